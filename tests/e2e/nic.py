"""What a run does to the NIC and asks of the kernel: the host's fixed
address is taken for as long as the socket lives (veth has no unicast
filter, so the kernel counts it promiscuous instead), and given back after
a stop and after a kill; a burst of 64 frames while the program is held
waits whole, in order, in the receive ring; a silent board is said once,
with the frames the kernel dropped while the program was held (a burst
longer than the ring), and those are counted again at the end."""

import os
import re
import signal
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "harness"))
import netns  # noqa: E402
import oracle  # noqa: E402

PROGRAM, BOARDSIM = sys.argv[1], sys.argv[3]


def promiscuity(host):
    shown = subprocess.run(["ip", "-d", "-n", host, "link", "show", netns.HOST_IF], capture_output=True, text=True,
                           check=True).stdout
    return int(re.search(r"\bpromiscuity (\d+)", shown).group(1))


def waiting_run(host, user="root"):
    """A program that has had its five replies and waits on a silent board."""
    proc = subprocess.Popen(netns.command_in(host, [PROGRAM], user), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    oracle.read_replies(proc.stdout, 5)
    return proc


def membership(end):
    def case(host, board):
        before = promiscuity(host)
        proc = waiting_run(host)
        during = promiscuity(host)
        proc.send_signal(end)
        _, _, status = oracle.finish(proc)
        after = promiscuity(host)
        problems = []
        if during != before + 1 or after != before:
            problems.append(f"promiscuity {before} before, {during} during, {after} after the run")
        if status == "hung":
            problems.append("the run did not end")
        return problems
    return case


def capabilities(user):
    """Once the socket is open, the running program holds no capability."""
    def case(host, board):
        proc = waiting_run(host, user)
        with open(f"/proc/{proc.pid}/status") as f:
            held = {k: v.strip() for k, _, v in (line.partition(":") for line in f) if k.startswith("Cap")}
        proc.send_signal(signal.SIGINT)
        _, err, status = oracle.finish(proc)
        problems = [] if status == 1 and not err else [f"status {status}, stderr {err!r}"]
        if int(held["CapEff"], 16) or int(held["CapPrm"], 16) or int(held["CapAmb"], 16):
            problems.append(f"holds {held}")
        return problems
    return case


# Longer than the ring's 256 slots.
BURST = 300
WHOLE = 64
SENDER = """
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[1], 0))
for i in range(int(sys.argv[2])):
    s.send(bytes.fromhex("ffffffffff" "ff0200000000") + bytes([i & 255]) + bytes.fromhex("88b5") + bytes(46))
"""
WAITING = b"no frame from the board for 1 s; still waiting (Ctrl-C ends the run with its summary)"


def send_burst(board, count):
    subprocess.run(["ip", "netns", "exec", board, sys.executable, "-c", SENDER, netns.BOARD_IF, str(count)],
                   check=True)


def held_through(host, board, count):
    """Runs the program, holds it (SIGSTOP) while count broadcasts arrive,
    lets it go on and stops it: the first line it then says on standard
    error, its report, the rest of standard error, its status."""
    proc = waiting_run(host)
    killer = threading.Timer(30, proc.kill)
    killer.start()
    proc.send_signal(signal.SIGSTOP)
    send_burst(board, count)
    proc.send_signal(signal.SIGCONT)
    said = proc.stderr.readline()
    proc.send_signal(signal.SIGINT)
    out, err, status = oracle.finish(proc)
    killer.cancel()
    return said, out, err, status


def held_through_a_whole_burst(host, board):
    """Held (SIGSTOP) while WHOLE broadcasts arrive: the ring keeps every
    one, and they are shown in the order they came, none dropped."""
    said, out, err, status = held_through(host, board, WHOLE)
    sources = re.findall(rb"wrong mac of fpga:\n\t\t 02 00 00 00  00 ([0-9a-f]{2})\n", out)
    problems = [] if status == 1 and said == WAITING + b"\n" and not err else [
        f"status {status}, stderr {said!r}, then {err!r}"]
    if [int(s, 16) for s in sources] != list(range(WHOLE)):
        problems.append(f"the burst shown as {sources!r}")
    return problems


def held_through_a_burst(host, board):
    """Held (SIGSTOP) while BURST broadcasts arrive: the kernel keeps what
    the ring holds and drops the rest; every frame of the burst is either
    shown or counted as dropped."""
    said, out, err, status = held_through(host, board, BURST)
    shown = out.count(b"wrong mac of fpga:\n")
    said_drops = re.fullmatch(re.escape(WAITING) + rb"; (\d+) frames dropped by the kernel so far\n", said)
    end_drops = re.fullmatch(rb"(\d+) frames dropped by the kernel: its receive buffer was full\n", err)
    if not said_drops or not end_drops or status != 1:
        return [f"status {status}, stderr {said!r}, then {err!r}"]
    dropped = int(end_drops.group(1))
    problems = []
    if int(said_drops.group(1)) != dropped or dropped < 1 or dropped + shown != BURST:
        problems.append(f"{shown} frames of the burst shown, {said_drops.group(1)} and {dropped} said dropped, "
                        f"of {BURST}")
    return problems


CASES = {
    "the host's address is taken during a run and given back after a stop": membership(signal.SIGINT),
    "... and after a kill": membership(signal.SIGKILL),
    "a burst of 64 while the program is held: kept whole, in order": held_through_a_whole_burst,
    "a burst longer than the ring while the program is held: what the kernel dropped is said": held_through_a_burst,
    "no capability left once the socket is open, run as root": capabilities("root"),
    "... run by a user holding CAP_NET_RAW alone": capabilities("net_raw"),
}

netns.require_root()
verdict = oracle.Tally()
for name, case in CASES.items():
    with netns.link_pair() as (host, board), netns.Board(board, BOARDSIM, "--stop-after", "5"):
        verdict(name, case(host, board))
verdict.exit()
