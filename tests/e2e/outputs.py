"""The program against the emulated board with its outputs closed, full,
blocked or broken, the link going down under it, and Ctrl-C on a pipeline
with tee: one clear line, a meaningful status, and never a frame on the
link that is not the link's own."""

import os
import signal
import subprocess
import sys
import tempfile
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
    time.sleep(0.5)
    subprocess.run(["ip", "-n", host, "link", "set", netns.HOST_IF, "down"], check=True)
    try:
        out, err = proc.communicate(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        return ["the run went on waiting after the link went down"], 6
    finally:
        subprocess.run(["ip", "-n", host, "link", "set", netns.HOST_IF, "up"], check=True)
    problems = []
    if proc.returncode != 1 or err != b"recvfrom(): Network is down\n" or not out.endswith(SUMMARY + b"0\n"):
        problems.append(f"status {proc.returncode}, stderr {err!r}, end of report {out[-60:]!r}")
    return problems, 6


def blocked(then_close):
    """Standard output a pipe that nobody reads: a stop ends the run within
    a second all the same; the summary cannot be written, and says so."""
    def case(host, board, frames):
        read_end, write_end = os.pipe()
        proc = subprocess.Popen(netns.command_in(host, [PROGRAM]), stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
        time.sleep(0.5)
        stopped = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        if then_close:
            time.sleep(0.1)
            os.close(read_end)
        try:
            err = proc.stderr.read()
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            return ["the run did not end on SIGTERM"], None
        took = time.monotonic() - stopped
        if not then_close:
            os.close(read_end)
        want = b"write(): Broken pipe\n" if then_close else b"write(): Connection timed out\n"
        problems = []
        if proc.returncode != 1 or err != want or took > 1.5:
            problems.append(f"status {proc.returncode}, stderr {err!r}, ended {took:.2f} s after the stop")
        return problems, None
    return case


def tee_interrupted(host, board, frames):
    """Ctrl-C reaches every process of the pipeline; with tee -i the summary
    still reaches the file."""
    with tempfile.TemporaryDirectory() as tmp:
        saved = os.path.join(tmp, "run.txt")
        proc = subprocess.Popen(netns.command_in(host, ["sh", "-c", '"$0" | tee -i "$1" >/dev/null', PROGRAM, saved]),
                                start_new_session=True, stderr=subprocess.PIPE)
        time.sleep(0.5)
        os.killpg(proc.pid, signal.SIGINT)
        try:
            proc.wait(timeout=5)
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
ONE = 2     # the first frame and the answer to the reply whose text could not be written
CASES = [
    # (name, board options, case)
    ("stdin closed", [], closed("<&-", 0, b"", ALL)),
    ("stdout closed", [], closed(">&-", 0, b"", ALL)),
    ("stderr closed", [], closed("2>&-", 0, None, ALL)),
    ("stdout on /dev/full", [], closed(">/dev/full", 1, FULL, ONE)),
    ("stdout on /dev/full, stderr closed", [], closed(">/dev/full 2>&-", 1, None, ONE)),
    ("stdout on /dev/full, stdin closed", [], closed(">/dev/full <&-", 1, FULL, ONE)),
    ("the link goes down while the run waits", ["--stop-after", "5"], link_down),
    ("a stop while stdout is blocked", [], blocked(False)),
    ("a stop while stdout is blocked, then the reader leaves", [], blocked(True)),
    ("Ctrl-C on burstloop | tee -i", ["--stop-after", "5"], tee_interrupted),
]

netns.require_root()
wanted = sys.argv[4:]
failed = passed = 0
with tempfile.TemporaryDirectory() as tmp:
    for name, board_args, case in CASES:
        if wanted and not any(w in name for w in wanted):
            continue
        pcap = os.path.join(tmp, "board.pcap")
        with netns.link_pair() as (host, board):
            with netns.Board(board, BOARDSIM, "--pcap", pcap, *board_args) as b:
                problems, host_frames = case(host, board, None)
                b.stop()
        if host_frames is not None:
            problems += only_link_frames([f for _, f in netns.read_pcap(pcap)], host_frames)
        if problems:
            failed += 1
            print(f"FAIL {name}:\n  " + "\n  ".join(problems))
        else:
            passed += 1
            print(f"ok   {name}")
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
