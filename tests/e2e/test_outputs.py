"""The program against the emulated board with its outputs closed, full,
blocked or broken, the link going down under it, and Ctrl-C on a pipeline
with tee: one clear line, a meaningful status, and never a frame on the
link that is not the link's own."""

import contextlib
import os
import signal
import subprocess
import tempfile
import threading
import time

import pytest

import netns
import oracle

HOST = bytes([0, 0, 0, 0, 0, 2])
SUMMARY = b"the total number of wrong frames is:"
NO_SPACE = b"write(): No space left on device\n"
TIMED_OUT = b"write(): Connection timed out\n"
ALL = oracle.BUDGET + 1  # host frames in a full run
NONE = 0  # a start-up text that cannot be written ends the run before the first frame


class Wire:
    """The host's end of a link on whose far end the emulated board answers,
    capturing what crosses."""

    def __init__(self, pair, program, boardsim, stack):
        self.host, self.board = pair
        self.program, self.boardsim, self.stack = program, boardsim, stack
        self.pcap = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "board.pcap")

    def start(self, *args):
        self.sim = self.stack.enter_context(netns.Board(self.board, self.boardsim, "--pcap", self.pcap, *args))
        return self

    def frames(self):
        """Ends the board; returns the frames it captured."""
        self.sim.stop()
        return [f for _, f in netns.read_pcap(self.pcap)]

    def command(self, argv=()):
        return netns.command_in(self.host, [*argv] or [self.program])


@pytest.fixture
def wire(link_pair, programs, boardsim):
    with contextlib.ExitStack() as stack:
        yield Wire(link_pair, programs["random"], boardsim, stack)


def only_link_frames(frames, host_frames):
    """Problems if anything but host frames and board replies crossed."""
    problems = []
    own = [f for f in frames if f[6:12] == HOST]
    other = [f for f in frames if f[6:12] not in (HOST, oracle.BOARD)]
    if other:
        problems.append(f"{len(other)} frames that are not the link's own, first {other[0][:40]!r}")
    if len(own) != host_frames or any(len(f) != 165 for f in own):
        problems.append(f"{len(own)} host frames, expected {host_frames} of 165 bytes")
    return problems


def report(problems):
    return "\n".join(problems)


# (redirections, status, standard error or None where it cannot be read, host frames)
CLOSED = {
    "stdin-closed": ("<&-", 0, b"", ALL),
    "stdout-closed": (">&-", 0, b"", ALL),
    "stderr-closed": ("2>&-", 0, None, ALL),
    "stdout-full": (">/dev/full", 1, NO_SPACE, NONE),
    "stdout-full-stderr-closed": (">/dev/full 2>&-", 1, None, NONE),
    "stdout-full-stdin-closed": (">/dev/full <&-", 1, NO_SPACE, NONE),
}


@pytest.mark.parametrize("redirect, status, err, host_frames", CLOSED.values(), ids=CLOSED.keys())
def test_closed_or_full(wire, redirect, status, err, host_frames):
    """The program under sh with the given redirections; the program's path
    reaches sh as an argument, never as part of its script."""
    wire.start()
    run = subprocess.run(
        wire.command(["sh", "-c", f'exec "$0" {redirect}', wire.program]), capture_output=True, timeout=60
    )
    problems = [] if run.returncode == status else [f"status {run.returncode}, expected {status}"]
    if err is not None and run.stderr != err:
        problems.append(f"stderr {run.stderr!r}, expected {err!r}")
    problems += only_link_frames(wire.frames(), host_frames)
    assert not problems, report(problems)


def test_link_goes_down_while_the_run_waits(wire):
    wire.start("--stop-after", "5")
    proc = subprocess.Popen(wire.command(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = oracle.read_replies(proc.stdout, 5)  # the board's last: the run waits now
    subprocess.run(["ip", "-n", wire.host, "link", "set", netns.HOST_IF, "down"], check=True)
    out, err, status = oracle.finish(proc)
    subprocess.run(["ip", "-n", wire.host, "link", "set", netns.HOST_IF, "up"], check=True)
    problems = []
    if status == "hung":
        problems.append("the run went on waiting after the link went down")
    elif status != 1 or err != b"recvfrom(): Network is down\n" or not (seen + out).endswith(SUMMARY + b"0\n"):
        problems.append(f"status {status}, stderr {err!r}, end of report {(seen + out)[-60:]!r}")
    problems += only_link_frames(wire.frames(), 6)
    assert not problems, report(problems)


def stderr_at_end(proc):
    """The standard error of a run that was told to stop, once it has ended;
    None, and the run killed, when it is still there 10 s later."""
    try:
        return proc.communicate(timeout=10)[1]
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return None


def stop_while_blocked(wire, then_close):
    """Stops a run whose standard output is a pipe that nobody reads;
    returns the problems."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(wire.command(), stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    if not oracle.wait_asleep(proc.pid):
        proc.kill()
        proc.wait()
        os.close(read_end)
        return ["the run never blocked on its standard output"]
    stopped = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    left = None
    if then_close:
        time.sleep(0.1)
        left = time.monotonic() - stopped
        os.close(read_end)
    try:
        err = stderr_at_end(proc)
    finally:
        if not then_close:
            os.close(read_end)
    if err is None:
        return ["the run did not end on SIGTERM"]
    want = {b"write(): Broken pipe\n"} if then_close else {TIMED_OUT}
    if left is not None and left > 0.5:
        # This process was held up so long that the wait may have ended
        # before the reader left: either ending is right then.
        want.add(TIMED_OUT)
    if proc.returncode != 1 or err not in want:
        return [f"status {proc.returncode}, stderr {err!r}"]
    return []


@pytest.mark.parametrize("then_close", [False, True], ids=["reader-stays", "reader-leaves"])
def test_stop_while_stdout_is_blocked(wire, then_close):
    """Standard output a pipe that nobody reads: a stop ends the run all the
    same, after a bounded wait for the summary, which cannot be written and
    says so; or, when the reader leaves during that wait, the pipe is
    reported broken."""
    wire.start()
    problems = stop_while_blocked(wire, then_close)
    wire.frames()
    assert not problems, report(problems)


def wait_replies(path, count):
    """Waits until the file holds the text of `count` replies."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                if f.read().count(b"received:\n") >= count:
                    return True
        except FileNotFoundError:
            pass  # tee has not made it yet
        time.sleep(0.01)
    return False


def test_ctrl_c_on_burstloop_into_tee(wire):
    """Ctrl-C reaches every process of the pipeline; with tee -i the summary
    still reaches the file."""
    wire.start("--stop-after", "5")
    with tempfile.TemporaryDirectory() as tmp:
        saved = os.path.join(tmp, "run.txt")
        proc = subprocess.Popen(
            wire.command(["sh", "-c", '"$0" | tee -i "$1" >/dev/null', wire.program, saved]),
            start_new_session=True,
            stderr=subprocess.PIPE,
        )
        try:
            assert wait_replies(saved, 5), "the pipeline never wrote five replies"
            os.killpg(proc.pid, signal.SIGINT)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pytest.fail("the pipeline did not end on SIGINT")
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        with open(saved, "rb") as f:
            text = f.read()
    wire.frames()
    assert text.endswith(SUMMARY + b"0\n"), f"the file ends {text[-60:]!r}"


def full_pipe(nonblocking):
    """A pipe whose buffer is full already; returns (read end, write end,
    the bytes in it)."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    filler = b"x" * 4096 + b"\n"
    held = 0
    try:
        while True:
            held += os.write(write_end, filler)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, not nonblocking)
    return read_end, write_end, held


def stop_while_full_at_start_up(wire):
    read_end, write_end, _ = full_pipe(nonblocking=False)
    proc = subprocess.Popen(wire.command(), stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    try:
        if not oracle.wait_asleep(proc.pid):
            proc.kill()
            proc.wait()
            return ["the start-up text never blocked"]
        proc.send_signal(signal.SIGINT)
        err = stderr_at_end(proc)
    finally:
        os.close(read_end)
    if err is None:
        return ["the run did not end on SIGINT while its start-up text was blocked"]
    if proc.returncode != 1 or err != TIMED_OUT:
        return [f"status {proc.returncode}, stderr {err!r}"]
    return []


def test_stop_while_stdout_is_full_from_the_start(wire):
    """Standard output full before the program starts: a stop ends the run
    within its bounded wait, and no frame leaves."""
    wire.start()
    problems = stop_while_full_at_start_up(wire)
    problems += only_link_frames(wire.frames(), 0)
    assert not problems, report(problems)


def test_nonblocking_stdout_with_no_room_at_start_up(wire):
    """A non-blocking standard output with no room at start-up: the text is
    waited for, not dropped, and the run goes on once a reader drains it."""
    wire.start()
    read_end, write_end, held = full_pipe(nonblocking=True)
    proc = subprocess.Popen(wire.command(), stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    problems = []
    if not oracle.wait_asleep(proc.pid, ("poll_schedule_timeout", "do_sys_poll")):
        problems.append("the program did not wait for room")
    with os.fdopen(read_end, "rb") as f:
        out = f.read()
    err = proc.stderr.read()
    proc.wait(timeout=30)
    startup, _ = oracle.startup("random")
    replies = out.count(b"received:\n")
    if proc.returncode != 0 or err or not out[held:].startswith(startup.encode()) or replies != oracle.BUDGET:
        problems.append(f"status {proc.returncode}, stderr {err!r}, {replies} replies")
    problems += only_link_frames(wire.frames(), ALL)
    assert not problems, report(problems)


def test_stop_while_a_slow_reader_drains_the_report(wire):
    """A reader that drains slowly (as a terminal scrolling), and a stop in
    the middle: the text of every reply that was answered is written whole,
    then the summary on a line of its own, whose count is the stars printed."""
    wire.start()
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(wire.command(), stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    chunks = []

    def drain():
        while True:
            chunk = os.read(read_end, 2048)
            if not chunk:
                return
            chunks.append(chunk)
            time.sleep(0.002)

    reader = threading.Thread(target=drain)
    reader.start()
    while sum(c.count(b"received:\n") for c in chunks) < 20 and reader.is_alive():
        time.sleep(0.01)
    proc.send_signal(signal.SIGINT)
    err = proc.stderr.read()
    proc.wait(timeout=10)
    reader.join()
    os.close(read_end)
    out = b"".join(chunks)
    problems = []
    lines = out.split(b"\n")
    stars = sum(1 for line in lines if line.endswith(b"\t*"))
    last = lines[-2] if len(lines) > 1 else b""
    if proc.returncode != 1 or err or not out.endswith(b"\n") or last != SUMMARY + str(stars).encode():
        problems.append(f"status {proc.returncode}, stderr {err!r}, {stars} stars, last line {last[:80]!r}")
    # Every reply whose text was printed was answered, and no other.
    problems += only_link_frames(wire.frames(), out.count(b"received:\n") + 1)
    assert not problems, report(problems)
