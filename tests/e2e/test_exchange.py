"""Both programs against the emulated board over a veth pair: whole reports
compared line by line (the gap field by range), and what crossed the wire
read back from the board's capture."""

import os
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import netns
import oracle

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = bytes([0, 0, 0, 0, 0, 2])
OTHER = bytes([2, 0, 0, 0, 0, 8])  # the other sender's own address
FULL = oracle.BUDGET + 1  # frames the host sends in a full run


class Exchange:
    """What one run left: its status and texts, and the board's capture
    split by sender."""


@pytest.fixture
def exchange(link_pair, programs, boardsim):
    """Runs one program against a board given `faults`; with interrupt_after,
    sends SIGINT once that many replies have been reported."""
    host, board = link_pair

    def run(source, *faults, user="root", interrupt_after=None):
        r = Exchange()
        with tempfile.TemporaryDirectory() as tmp:
            pcap = os.path.join(tmp, "board.pcap")
            with netns.Board(board, boardsim, "--pcap", pcap, *faults) as b:
                cmd = netns.command_in(host, [programs[source]], user)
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

    return run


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


def report(problems):
    return "\n".join(problems)


def file_capability(path):
    try:
        return bool(os.getxattr(path, "security.capability"))
    except OSError:
        return False


def require_file_capability(programs):
    """Only an installed program holds its capability in the file."""
    if not all(file_capability(p) for p in programs.values()):
        pytest.skip("the programs hold no file capability: only installed ones do")


# Who runs the program: root, a user holding CAP_NET_RAW alone, or a user
# who gains it by the program's file capability.
@pytest.mark.parametrize(
    "source, user",
    [
        ("random", "root"),
        ("zero", "root"),
        ("random", "net_raw"),
        ("random", "file_capability"),
        ("zero", "file_capability"),
    ],
)
def test_full_run(exchange, programs, source, user):
    if user == "file_capability":
        require_file_capability(programs)
    r = exchange(source, user="user" if user == "file_capability" else user)
    problems, gaps = check_report(r)
    problems += check_host_frames(r, FULL)
    if r.replies != oracle.BUDGET or r.err:
        problems.append(f"{r.replies} replies, stderr {r.err!r}")
    # The gaps run from just before the first send to the last reply, all
    # inside the process's life, however fast or loaded the machine is.
    if sum(gaps) > r.wall * 1e6:
        problems.append(f"the gaps add up to {sum(gaps)} us, in a run of {r.wall * 1e6:.0f} us")
    assert not problems, report(problems)


def test_skipped_repeated_and_wrapped_counters(exchange):
    r = exchange("zero", "--start", "16777214", "--skip", "5", "--repeat", "8")
    problems, _ = check_report(r)
    if stars(r) != [1, 5, 8]:
        problems.append(f"stars at replies {stars(r)}, expected [1, 5, 8]")
    if not r.out.endswith("the total number of wrong frames is:3\n"):
        problems.append("summary is not 3")
    assert not problems, report(problems)


def test_foreign_frames(exchange):
    r = exchange("zero", "--foreign", "4:3")
    problems, _ = check_report(r)
    problems += check_host_frames(r, FULL)
    dump = "received data length: 60\nwrong mac of fpga:\n\t\t 02 00 00 00  00 03\n\n"
    if r.out.count(dump) != 3 or stars(r) != [] or r.status != 0:
        problems.append(f"foreign dumps {r.out.count(dump)}, stars {stars(r)}, status {r.status}")
    assert not problems, report(problems)


def test_short_replies_read_as_zero_past_their_end(exchange):
    r = exchange("random", "--cut", "2:42", "--cut", "3:100", "--cut", "4:176")
    problems, _ = check_report(r)
    problems += check_host_frames(r, FULL)
    lengths = [len(f) for f in r.board_frames[:5]]
    if lengths != [177, 42, 100, 176, 177]:
        problems.append(f"board sent {lengths}")
    assert not problems, report(problems)


def test_41_byte_frame_ends_the_run(exchange):
    r = exchange("zero", "--short-after", "5")
    problems, _ = check_report(r)
    problems += check_host_frames(r, 6)
    if r.err != "recvfrom():: Bad message\n" or r.status != 1:
        problems.append(f"stderr {r.err!r}, status {r.status}")
    if not r.out.endswith("received data length: 41\nthe total number of wrong frames is:0\n"):
        problems.append("the run did not end on the short frame")
    assert not problems, report(problems)


def test_reply_delayed_by_1_3_s(exchange):
    r = exchange("zero", "--delay", "3:1300000")
    problems, gaps = check_report(r)
    if len(gaps) < 3 or not 1300000 <= gaps[2] <= r.wall * 1e6:
        problems.append(f"gap of the delayed reply: {gaps[2:3]}")
    assert not problems, report(problems)


def test_no_privilege(exchange):
    r = exchange("random", user="nobody")
    bad = "Bad file descriptor"
    err = (
        "socket(): Operation not permitted\n"
        f"RAWSocket::open(): ioctl(): {bad}\nRAWSocket::open(): bind(): {bad}\n"
        f"RAWSocket::read(): setsockopt(): {bad}\nRAWSocket::read(): setsockopt(): {bad}\n"
        f"sendto(): {bad}\nrecvfrom(): {bad}\n"
    )
    problems = []
    if r.out != r.startup + "the total number of wrong frames is:0\n":
        problems.append("stdout is not the start-up text and the summary")
    if r.err != err or r.status != 1:
        problems.append(f"stderr {r.err!r}, status {r.status}")
    if r.host_frames:
        problems.append(f"{len(r.host_frames)} frames reached the board")
    assert not problems, report(problems)


def test_sigint_while_the_board_is_silent(exchange):
    r = exchange("zero", "--stop-after", "5", interrupt_after=5)
    problems, _ = check_report(r)
    problems += check_host_frames(r, 6)
    if r.status != 1 or r.err or r.replies != 5:
        problems.append(f"status {r.status}, stderr {r.err!r}, {r.replies} replies")
    assert not problems, report(problems)


def test_bad_option_to_the_board(namespace, boardsim):
    run = netns.run_in(namespace, [boardsim, "--delay", "3"])
    assert (run.returncode, run.stdout, run.stderr) == (
        2,
        b"",
        b"burstloop-boardsim: bad value for --delay: 3 (see --help)\n",
    )


def test_another_sender_on_the_boards_end(link_pair, programs, boardsim):
    """Another program sends on the board's end all through a run: the
    board must not take its outgoing frames for work (its capture shows
    what it took), nor drop a host frame for them. That program answers
    each host frame with one of its own, so that the host's own small
    buffer never fills: that buffer is not what is under test."""
    host, board = link_pair
    with tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "board.pcap")
        sender = subprocess.Popen(
            ["ip", "netns", "exec", board, sys.executable, os.path.join(HERE, "peers", "sender.py"), netns.BOARD_IF],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        try:
            assert sender.stdout.readline() == b"ready\n", "the other sender did not start"
            with netns.Board(board, boardsim, "--pcap", pcap) as b:
                sender.stdin.write(b"go\n")
                sender.stdin.flush()
                run = subprocess.run(netns.command_in(host, [programs["zero"]]), capture_output=True, timeout=60)
                seen = b.stop()
        finally:
            sender.kill()
            sender.wait()
        taken = sum(1 for _, f in netns.read_pcap(pcap) if f[6:12] == OTHER)
    problems = [f"the board took {taken} of the other program's outgoing frames"] if taken else []
    if run.returncode != 0 or run.stdout.count(b"received:\n") != oracle.BUDGET:
        problems.append(
            f"status {run.returncode}, {run.stdout.count(b'received:')} replies, stderr {run.stderr[-200:]!r}"
        )
    if seen.get("host frames received") != FULL or seen.get("host counters out of order") != 0:
        problems.append(f"the board saw {seen}")
    assert not problems, report(problems)


def test_board_ends_at_once_on_sigterm_while_it_holds_a_reply_back(link_pair, programs, boardsim):
    """SIGTERM while the board holds a reply back (a minute) ends it at
    once, as its help promises."""
    host, board = link_pair
    with netns.Board(board, boardsim, "--delay-all", "60000000") as b:
        run = subprocess.Popen(
            netns.command_in(host, [programs["zero"]]),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        try:
            holding = oracle.wait_asleep(b.proc.pid, ("nanosleep",))
            b.proc.send_signal(signal.SIGTERM)
            try:
                out, err = b.proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                pytest.fail("the board went on holding its reply after SIGTERM")
        finally:
            run.kill()
            run.wait()
    assert (
        holding and b.proc.returncode == 0 and "host frames received: 1\nreplies sent: 0\n" in out
    ), f"holding {holding}, status {b.proc.returncode}, said {out!r} {err!r}"


def test_stdout_closed_as_a_user_by_the_file_capability(link_pair, programs, boardsim):
    """Run by a user with the file capability and standard output closed,
    the C library hands the program /dev/null read-only as fd 1: taken as
    closed, the run goes through as a root run does."""
    require_file_capability(programs)
    host, board = link_pair
    with netns.Board(board, boardsim) as b:
        run = subprocess.run(
            netns.command_in(host, ["sh", "-c", 'exec "$0" >&-', programs["random"]], "user"),
            capture_output=True,
            timeout=60,
        )
        seen = b.stop()
    assert (
        run.returncode == 0 and not run.stderr and seen.get("host frames received") == FULL
    ), f"status {run.returncode}, stderr {run.stderr!r}, the board saw {seen}"
