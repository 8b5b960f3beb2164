"""The program against the emulated board with its outputs closed, full,
blocked or broken, the link going down under it, and Ctrl-C on a pipeline
with tee: one clear line, a meaningful status, and never a frame on the
link that is not the link's own."""

import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "harness"))
import netns  # noqa: E402
import oracle  # noqa: E402

PROGRAM, BOARDSIM = sys.argv[1], sys.argv[3]
HOST = bytes([0, 0, 0, 0, 0, 2])
SUMMARY = b"the total number of wrong frames is:"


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


def shell_run(host, redirect):
    """The program under sh with the given redirections; the program's path
    reaches sh as an argument, never as part of its script."""
    return subprocess.run(netns.command_in(host, ["sh", "-c", f'exec "$0" {redirect}', PROGRAM]),
                          capture_output=True, timeout=60)


def closed(redirect, status, err, host_frames):
    def case(host, board, frames):
        run = shell_run(host, redirect)
        problems = [] if run.returncode == status else [f"status {run.returncode}, expected {status}"]
        if err is not None and run.stderr != err:
            problems.append(f"stderr {run.stderr!r}, expected {err!r}")
        return problems, host_frames
    return case


def link_down(host, board, frames):
    proc = subprocess.Popen(netns.command_in(host, [PROGRAM]), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = oracle.read_replies(proc.stdout, 5)  # the board's last: the run waits now
    subprocess.run(["ip", "-n", host, "link", "set", netns.HOST_IF, "down"], check=True)
    out, err, status = oracle.finish(proc)
    subprocess.run(["ip", "-n", host, "link", "set", netns.HOST_IF, "up"], check=True)
    if status == "hung":
        return ["the run went on waiting after the link went down"], 6
    problems = []
    if status != 1 or err != b"recvfrom(): Network is down\n" or not (seen + out).endswith(SUMMARY + b"0\n"):
        problems.append(f"status {status}, stderr {err!r}, end of report {(seen + out)[-60:]!r}")
    return problems, 6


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


def blocked_at_start_up(host, board, frames):
    """Standard output full before the program starts: a stop ends the run
    within its bounded wait, and no frame leaves."""
    read_end, write_end, _ = full_pipe(nonblocking=False)
    proc = subprocess.Popen(netns.command_in(host, [PROGRAM]), stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    try:
        if not oracle.wait_asleep(proc.pid):
            proc.kill()
            return ["the start-up text never blocked"], 0
        proc.send_signal(signal.SIGINT)
        try:
            err = proc.stderr.read()
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            return ["the run did not end on SIGINT while its start-up text was blocked"], 0
    finally:
        os.close(read_end)
    if proc.returncode != 1 or err != b"write(): Connection timed out\n":
        return [f"status {proc.returncode}, stderr {err!r}"], 0
    return [], 0


def no_room_at_start_up(host, board, frames):
    """A non-blocking standard output with no room at start-up: the text is
    waited for, not dropped, and the run goes on once a reader drains it."""
    read_end, write_end, held = full_pipe(nonblocking=True)
    proc = subprocess.Popen(netns.command_in(host, [PROGRAM]), stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    problems = []
    if not oracle.wait_asleep(proc.pid, ("poll_schedule_timeout", "do_sys_poll")):
        problems.append("the program did not wait for room")
    with os.fdopen(read_end, "rb") as f:
        out = f.read()
    err = proc.stderr.read()
    proc.wait(timeout=30)
    startup, _ = oracle.startup("random")
    if proc.returncode != 0 or err or not out[held:].startswith(startup.encode()) or out.count(b"received:\n") != 1001:
        problems.append(f"status {proc.returncode}, stderr {err!r}, {out.count(b'received:')} replies")
    return problems, ALL


def slow_reader(host, board, frames):
    """A reader that drains slowly (as a terminal scrolling), and a stop in
    the middle: the text of every reply that was answered is written whole,
    then the summary on a line of its own, whose count is the stars printed."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(netns.command_in(host, [PROGRAM]), stdout=write_end, stderr=subprocess.PIPE)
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
    while sum(c.count(b"received:\n") for c in chunks) < 20:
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
    if proc.returncode != 1 or err or not out.endswith(b"\n") or lines[-2] != SUMMARY + str(stars).encode():
        problems.append(f"status {proc.returncode}, stderr {err!r}, {stars} stars, last line {lines[-2][:80]!r}")
    return problems, ("replies", out.count(b"received:\n"))


def blocked(then_close):
    """Standard output a pipe that nobody reads: a stop ends the run all the
    same, after a bounded wait for the summary, which cannot be written and
    says so; or, when the reader leaves during that wait, the pipe is
    reported broken."""
    def case(host, board, frames):
        read_end, write_end = os.pipe()
        proc = subprocess.Popen(netns.command_in(host, [PROGRAM]), stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
        if not oracle.wait_asleep(proc.pid):
            proc.kill()
            proc.wait()
            os.close(read_end)
            return ["the run never blocked on its standard output"], None
        stopped = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        left = None
        if then_close:
            time.sleep(0.1)
            left = time.monotonic() - stopped
            os.close(read_end)
        try:
            err = proc.stderr.read()
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            return ["the run did not end on SIGTERM"], None
        if not then_close:
            os.close(read_end)
        want = {b"write(): Broken pipe\n"} if then_close else {b"write(): Connection timed out\n"}
        if left is not None and left > 0.5:
            # This process was held up so long that the wait may have
            # ended before the reader left: either ending is right then.
            want.add(b"write(): Connection timed out\n")
        problems = []
        if proc.returncode != 1 or err not in want:
            problems.append(f"status {proc.returncode}, stderr {err!r}")
        return problems, None
    return case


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


def tee_interrupted(host, board, frames):
    """Ctrl-C reaches every process of the pipeline; with tee -i the summary
    still reaches the file."""
    with tempfile.TemporaryDirectory() as tmp:
        saved = os.path.join(tmp, "run.txt")
        proc = subprocess.Popen(netns.command_in(host, ["sh", "-c", '"$0" | tee -i "$1" >/dev/null', PROGRAM, saved]),
                                start_new_session=True, stderr=subprocess.PIPE)
        if not wait_replies(saved, 5):
            os.killpg(proc.pid, signal.SIGKILL)
            return ["the pipeline never wrote five replies"], None
        os.killpg(proc.pid, signal.SIGINT)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            return ["the pipeline did not end on SIGINT"], None
        with open(saved, "rb") as f:
            text = f.read()
    if not text.endswith(SUMMARY + b"0\n"):
        return [f"the file ends {text[-60:]!r}"], None
    return [], None


FULL = b"write(): No space left on device\n"
ALL = 1002  # host frames in a full run
NONE = 0    # a start-up text that cannot be written ends the run before the first frame
CASES = [
    # (name, board options, case)
    ("stdin closed", [], closed("<&-", 0, b"", ALL)),
    ("stdout closed", [], closed(">&-", 0, b"", ALL)),
    ("stderr closed", [], closed("2>&-", 0, None, ALL)),
    ("stdout on /dev/full", [], closed(">/dev/full", 1, FULL, NONE)),
    ("stdout on /dev/full, stderr closed", [], closed(">/dev/full 2>&-", 1, None, NONE)),
    ("stdout on /dev/full, stdin closed", [], closed(">/dev/full <&-", 1, FULL, NONE)),
    ("the link goes down while the run waits", ["--stop-after", "5"], link_down),
    ("a stop while stdout is blocked", [], blocked(False)),
    ("a stop while stdout is blocked, then the reader leaves", [], blocked(True)),
    ("Ctrl-C on burstloop | tee -i", ["--stop-after", "5"], tee_interrupted),
    ("a stop while stdout is full from the start", [], blocked_at_start_up),
    ("a non-blocking stdout with no room at start-up", [], no_room_at_start_up),
    ("a stop while a slow reader drains the report", [], slow_reader),
]

netns.require_root()
wanted = sys.argv[4:]
verdict = oracle.Tally()
with tempfile.TemporaryDirectory() as tmp:
    for name, board_args, case in CASES:
        if wanted and not any(w in name for w in wanted):
            continue
        pcap = os.path.join(tmp, "board.pcap")
        with netns.link_pair() as (host, board):
            with netns.Board(board, BOARDSIM, "--pcap", pcap, *board_args) as b:
                problems, host_frames = case(host, board, None)
                b.stop()
        frames = [f for _, f in netns.read_pcap(pcap)]
        if isinstance(host_frames, tuple):
            # Every reply whose text was printed was answered, and no other.
            host_frames = host_frames[1] + 1
        if host_frames is not None:
            problems += only_link_frames(frames, host_frames)
        verdict(name, problems)
verdict.exit()
