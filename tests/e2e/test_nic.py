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

import pytest

import netns
import oracle

BROADCASTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "broadcasts.py")
# Longer than the ring's 256 slots.
BURST = 300
WHOLE = 64
WAITING = b"no frame from the board for 1 s; still waiting (Ctrl-C ends the run with its summary)"


@pytest.fixture
def silent_after_five(link_pair, boardsim):
    """(host, board): a board that answers five frames, then falls silent."""
    host, board = link_pair
    with netns.Board(board, boardsim, "--stop-after", "5"):
        yield host, board


def promiscuity(host):
    shown = subprocess.run(
        ["ip", "-d", "-n", host, "link", "show", netns.HOST_IF], capture_output=True, text=True, check=True
    ).stdout
    return int(re.search(r"\bpromiscuity (\d+)", shown).group(1))


def waiting_run(host, program, user="root"):
    """A program that has had its five replies and waits on a silent board."""
    proc = subprocess.Popen(netns.command_in(host, [program], user), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    oracle.read_replies(proc.stdout, 5)
    return proc


@pytest.mark.parametrize("end", [signal.SIGINT, signal.SIGKILL], ids=["stop", "kill"])
def test_address_taken_during_the_run_only(silent_after_five, programs, end):
    host, _ = silent_after_five
    before = promiscuity(host)
    proc = waiting_run(host, programs["random"])
    during = promiscuity(host)
    proc.send_signal(end)
    _, _, status = oracle.finish(proc)
    after = promiscuity(host)
    problems = []
    if (during, after) != (before + 1, before):
        problems.append(f"promiscuity {before} before, {during} during, {after} after the run")
    if status == "hung":
        problems.append("the run did not end")
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("user", ["root", "net_raw"])
def test_no_capability_once_the_socket_is_open(silent_after_five, programs, user):
    """Run as root, or by a user holding CAP_NET_RAW alone."""
    host, _ = silent_after_five
    proc = waiting_run(host, programs["random"], user)
    with open(f"/proc/{proc.pid}/status") as f:
        held = {k: v.strip() for k, _, v in (line.partition(":") for line in f) if k.startswith("Cap")}
    proc.send_signal(signal.SIGINT)
    _, err, status = oracle.finish(proc)
    problems = []
    if status != 1 or err:
        problems.append(f"status {status}, stderr {err!r}")
    if int(held["CapEff"], 16) or int(held["CapPrm"], 16) or int(held["CapAmb"], 16):
        problems.append(f"holds {held}")
    assert not problems, "\n".join(problems)


def held_through(host, board, program, count):
    """Runs the program, holds it (SIGSTOP) while count broadcasts arrive,
    lets it go on and stops it: the first line it then says on standard
    error, its report, the rest of standard error, its status."""
    proc = waiting_run(host, program)
    killer = threading.Timer(30, proc.kill)
    killer.start()
    proc.send_signal(signal.SIGSTOP)
    subprocess.run(["ip", "netns", "exec", board, sys.executable, BROADCASTS, netns.BOARD_IF, str(count)], check=True)
    proc.send_signal(signal.SIGCONT)
    said = proc.stderr.readline()
    proc.send_signal(signal.SIGINT)
    out, err, status = oracle.finish(proc)
    killer.cancel()
    return said, out, err, status


def test_held_through_a_whole_burst(silent_after_five, programs):
    """Held while WHOLE broadcasts arrive: the ring keeps every one, and
    they are shown in the order they came, none dropped."""
    said, out, err, status = held_through(*silent_after_five, programs["random"], WHOLE)
    sources = re.findall(rb"wrong mac of fpga:\n\t\t 02 00 00 00  00 ([0-9a-f]{2})\n", out)
    problems = []
    if status != 1 or said != WAITING + b"\n" or err:
        problems.append(f"status {status}, stderr {said!r}, then {err!r}")
    if [int(s, 16) for s in sources] != list(range(WHOLE)):
        problems.append(f"the burst shown as {sources!r}")
    assert not problems, "\n".join(problems)


def test_held_through_a_burst_longer_than_the_ring(silent_after_five, programs):
    """Held while BURST broadcasts arrive: the kernel keeps what the ring
    holds and drops the rest; every frame of the burst is either shown or
    counted as dropped, and what was dropped is said."""
    said, out, err, status = held_through(*silent_after_five, programs["random"], BURST)
    shown = out.count(b"wrong mac of fpga:\n")
    said_drops = re.fullmatch(re.escape(WAITING) + rb"; (\d+) frames dropped by the kernel so far\n", said)
    end_drops = re.fullmatch(rb"(\d+) frames dropped by the kernel: its receive buffer was full\n", err)
    assert said_drops and end_drops and status == 1, f"status {status}, stderr {said!r}, then {err!r}"
    dropped = int(end_drops.group(1))
    assert (
        int(said_drops.group(1)) == dropped and dropped >= 1 and dropped + shown == BURST
    ), f"{shown} frames of the burst shown, {said_drops.group(1)} and {dropped} said dropped, of {BURST}"
