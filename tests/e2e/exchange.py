"""Both programs against the emulated board over a veth pair: whole reports
compared line by line (the gap field by range), and what crossed the wire
read back from the board's capture."""

import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "harness"))
import netns  # noqa: E402
import oracle  # noqa: E402

PROGRAMS = {"random": sys.argv[1], "zero": sys.argv[2]}
BOARDSIM = sys.argv[3]
HOST = bytes([0, 0, 0, 0, 0, 2])
FULL = oracle.BUDGET + 1  # frames the host sends in a full run


class Run:
    pass


def exchange(source, *faults, user="root", interrupt_after=None):
    """Runs one program against a board given `faults`; with interrupt_after,
    sends SIGINT once that many replies have been reported."""
    r = Run()
    with netns.link_pair() as (host, board), tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "board.pcap")
        with netns.Board(board, BOARDSIM, "--pcap", pcap, *faults) as b:
            cmd = netns.command_in(host, [PROGRAMS[source]], user)
            if interrupt_after is None:
                start = time.monotonic()
                done = subprocess.run(cmd, capture_output=True, timeout=60)
                r.wall = time.monotonic() - start
                r.status, out, err = done.returncode, done.stdout, done.stderr
            else:
                proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                seen = oracle.read_replies(proc.stdout, interrupt_after)  # or less: the checks say why
                time.sleep(0.2)
                proc.send_signal(signal.SIGINT)
                out, err, r.status = oracle.finish(proc)
                out = seen + out
            r.board = b.stop()
        frames = [f for _, f in netns.read_pcap(pcap)]
    r.out, r.err = out.decode(), err.decode()
    r.host_frames = [f for f in frames if f[6:12] == HOST]
    r.board_frames = [f for f in frames if f[6:12] != HOST]
    r.startup, r.payload = oracle.startup(source)
    return r


def check_report(r):
    """The whole report against what the board's frames call for; returns
    the problems and the gaps."""
    expected, r.replies, status = oracle.report(r.startup, r.board_frames)
    problems, gaps = oracle.compare(r.out, expected)
    if r.status != status:
        problems.append(f"exit status {r.status}, expected {status}")
    return problems, gaps


def check_host_frames(r, count):
    problems = []
    if len(r.host_frames) != count:
        problems.append(f"board got {len(r.host_frames)} host frames, expected {count}")
    for n, f in enumerate(r.host_frames):
        if len(f) != 165 or f[14] | f[15] << 8 | f[16] << 16 != n or f[17:] != r.payload or f[:6] != oracle.BOARD:
            problems.append(f"host frame {n} is not the frame printed with counter {n}: {f[:20].hex()}")
            break
    if r.board.get("host counters out of order") != 0:
        problems.append(f"board saw host counters out of order: {r.board}")
    return problems


def stars(r):
    return [int(line.split("\t")[4]) for line in r.out.splitlines() if line.endswith("\t*")]


def full_run(source, user="root"):
    r = exchange(source, user=user)
    problems, gaps = check_report(r)
    problems += check_host_frames(r, FULL)
    if r.replies != oracle.BUDGET or r.err:
        problems.append(f"{r.replies} replies, stderr {r.err!r}")
    # The gaps run from just before the first send to the last reply, all
    # inside the process's life, however fast or loaded the machine is.
    if sum(gaps) > r.wall * 1e6:
        problems.append(f"the gaps add up to {sum(gaps)} us, in a run of {r.wall * 1e6:.0f} us")
    return problems


def sequence_faults():
    r = exchange("zero", "--start", "16777214", "--skip", "5", "--repeat", "8")
    problems, _ = check_report(r)
    if stars(r) != [1, 5, 8]:
        problems.append(f"stars at replies {stars(r)}, expected [1, 5, 8]")
    if not r.out.endswith("the total number of wrong frames is:3\n"):
        problems.append("summary is not 3")
    return problems


def foreign_frames():
    r = exchange("zero", "--foreign", "4:3")
    problems, _ = check_report(r)
    problems += check_host_frames(r, FULL)
    dump = "received data length: 60\nwrong mac of fpga:\n\t\t 02 00 00 00  00 03\n\n"
    if r.out.count(dump) != 3 or stars(r) != [] or r.status != 0:
        problems.append(f"foreign dumps {r.out.count(dump)}, stars {stars(r)}, status {r.status}")
    return problems


def short_replies():
    r = exchange("random", "--cut", "2:42", "--cut", "3:100", "--cut", "4:176")
    problems, _ = check_report(r)
    problems += check_host_frames(r, FULL)
    lengths = [len(f) for f in r.board_frames[:5]]
    if lengths != [177, 42, 100, 176, 177]:
        problems.append(f"board sent {lengths}")
    return problems


def too_short_frame():
    r = exchange("zero", "--short-after", "5")
    problems, _ = check_report(r)
    problems += check_host_frames(r, 6)
    if r.err != "recvfrom():: Bad message\n" or r.status != 1:
        problems.append(f"stderr {r.err!r}, status {r.status}")
    if not r.out.endswith("received data length: 41\nthe total number of wrong frames is:0\n"):
        problems.append("the run did not end on the short frame")
    return problems


def delayed_reply():
    r = exchange("zero", "--delay", "3:1300000")
    problems, gaps = check_report(r)
    if len(gaps) < 3 or not 1300000 <= gaps[2] <= r.wall * 1e6:
        problems.append(f"gap of the delayed reply: {gaps[2:3]}")
    return problems


def no_privilege():
    r = exchange("random", user="nobody")
    bad = "Bad file descriptor"
    err = ("socket(): Operation not permitted\n"
           f"RAWSocket::open(): ioctl(): {bad}\nRAWSocket::open(): bind(): {bad}\n"
           f"RAWSocket::read(): setsockopt(): {bad}\nRAWSocket::read(): setsockopt(): {bad}\n"
           f"sendto(): {bad}\nrecvfrom(): {bad}\n")
    problems = []
    if r.out != r.startup + "the total number of wrong frames is:0\n":
        problems.append("stdout is not the start-up text and the summary")
    if r.err != err or r.status != 1:
        problems.append(f"stderr {r.err!r}, status {r.status}")
    if r.host_frames:
        problems.append(f"{len(r.host_frames)} frames reached the board")
    return problems


def interrupted():
    r = exchange("zero", "--stop-after", "5", interrupt_after=5)
    problems, _ = check_report(r)
    problems += check_host_frames(r, 6)
    if r.status != 1 or r.err or r.replies != 5:
        problems.append(f"status {r.status}, stderr {r.err!r}, {r.replies} replies")
    return problems


SENDER = """
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
s.bind((sys.argv[1], 0))
frame = bytes.fromhex("020000000009" "020000000008" "88b5") + bytes(46)
print("ready", flush=True)
sys.stdin.readline()
for _ in range(2):
    s.send(frame)
while True:
    data, addr = s.recvfrom(2048)
    if addr[2] == socket.PACKET_OUTGOING or data[6:12] != bytes([0, 0, 0, 0, 0, 2]):
        continue
    try:
        while True:
            s.recv(2048, socket.MSG_DONTWAIT)
    except BlockingIOError:
        pass
    s.send(frame)
"""


def another_sender():
    """Another program sends on the board's end all through a run: the
    board must not take its outgoing frames for work (its capture shows
    what it took), nor drop a host frame for them. The other program sends
    a few frames once the board is up, then one for each host frame it
    sees, so that the host's own small buffer never fills, however slow
    the machine: that buffer is not what is under test."""
    with netns.link_pair() as (host, board), tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "board.pcap")
        sender = subprocess.Popen(["ip", "netns", "exec", board, sys.executable, "-c", SENDER, netns.BOARD_IF],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        sender.stdout.readline()
        try:
            with netns.Board(board, BOARDSIM, "--pcap", pcap) as b:
                sender.stdin.write(b"go\n")
                sender.stdin.flush()
                run = subprocess.run(netns.command_in(host, [PROGRAMS["zero"]]), capture_output=True, timeout=60)
                seen = b.stop()
        finally:
            sender.kill()
            sender.wait()
        taken = sum(1 for _, f in netns.read_pcap(pcap) if f[6:12] == bytes([2, 0, 0, 0, 0, 8]))
    problems = [f"the board took {taken} of the other program's outgoing frames"] if taken else []
    if run.returncode != 0 or run.stdout.count(b"received:\n") != 1001:
        problems.append(f"status {run.returncode}, {run.stdout.count(b'received:')} replies, stderr {run.stderr[-200:]!r}")
    if seen.get("host frames received") != FULL or seen.get("host counters out of order") != 0:
        problems.append(f"the board saw {seen}")
    return problems


def bad_board_options():
    with netns.namespaces(netns.unique("o")) as (ns,):
        run = netns.run_in(ns, [BOARDSIM, "--delay", "3"])
    if run.returncode != 2 or run.stderr != b"burstloop-boardsim: bad value for --delay: 3 (see --help)\n" or run.stdout:
        return [f"status {run.returncode}, stderr {run.stderr!r}"]
    return []


def board_stopped_while_holding():
    """SIGTERM while the board holds a reply back (a minute) ends it at
    once, as its help promises."""
    with netns.link_pair() as (host, board), netns.Board(board, BOARDSIM, "--delay-all", "60000000") as b:
        run = subprocess.Popen(netns.command_in(host, [PROGRAMS["zero"]]), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        holding = oracle.wait_asleep(b.proc.pid, ("nanosleep",))
        b.proc.send_signal(signal.SIGTERM)
        try:
            out, err = b.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            return ["the board went on holding its reply after SIGTERM"]
        finally:
            run.kill()
            run.wait()
    if not holding or b.proc.returncode != 0 or "host frames received: 1\nreplies sent: 0\n" not in out:
        return [f"holding {holding}, status {b.proc.returncode}, said {out!r} {err!r}"]
    return []


CASES = {
    "full run, burstloop": lambda: full_run("random"),
    "full run, burstloop-zero": lambda: full_run("zero"),
    "full run with CAP_NET_RAW alone": lambda: full_run("random", user="net_raw"),
    "skipped, repeated and wrapped counters": sequence_faults,
    "foreign frames": foreign_frames,
    "short replies read as zero past their end": short_replies,
    "a 41-byte frame ends the run": too_short_frame,
    "a reply delayed by 1.3 s": delayed_reply,
    "no privilege": no_privilege,
    "SIGINT while the board is silent": interrupted,
    "a bad option to the board": bad_board_options,
    "another sender on the board's end": another_sender,
    "the board ends at once on SIGTERM while it holds a reply back": board_stopped_while_holding,
}

def file_capability(path):
    try:
        return bool(os.getxattr(path, "security.capability"))
    except OSError:
        return False


def closed_stdout_by_file_capability():
    """Run by a user with the file capability and standard output closed,
    the C library hands the program /dev/null read-only as fd 1: taken as
    closed, the run goes through as a root run does."""
    with netns.link_pair() as (host, board), netns.Board(board, BOARDSIM) as b:
        run = subprocess.run(netns.command_in(host, ["sh", "-c", 'exec "$0" >&-', PROGRAMS["random"]], "user"),
                             capture_output=True, timeout=60)
        seen = b.stop()
    if run.returncode != 0 or run.stderr or seen.get("host frames received") != FULL:
        return [f"status {run.returncode}, stderr {run.stderr!r}, the board saw {seen}"]
    return []


# Only an installed program holds its capability in the file.
if all(file_capability(p) for p in PROGRAMS.values()):
    CASES["full run as a user, by the file capability"] = lambda: full_run("random", user="user")
    CASES["full run as a user, by the file capability, burstloop-zero"] = lambda: full_run("zero", user="user")
    CASES["stdout closed, as a user, by the file capability"] = closed_stdout_by_file_capability

netns.require_root()
wanted = sys.argv[4:]
verdict = oracle.Tally()
for name, case in CASES.items():
    if wanted and not any(w in name for w in wanted):
        continue
    verdict(name, case())
verdict.exit()
