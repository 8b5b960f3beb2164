"""Stop signals at random moments over many runs: while the board answers
at once (a reply is queued at almost every wait), during start-up, and while
the link is silent. Every stop must give the summary line once, as the last
line, and exit status 1, with nothing on standard error."""

import os
import random
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "harness"))
import netns  # noqa: E402

PROGRAM, BOARDSIM = sys.argv[1], sys.argv[3]
RUNS = 40
SUMMARY = b"the total number of wrong frames is:"
SIGNALS = [signal.SIGINT, signal.SIGTERM]


def stopped_run(host, delay):
    """Starts the program, waits for its first line (its handlers are in
    place by then), waits `delay` seconds more and sends a stop signal.
    Returns (whether the run was still going, status, stdout, stderr)."""
    proc = subprocess.Popen(netns.command_in(host, [PROGRAM]), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = proc.stdout.readline()
    chunks = [first]
    reader = threading.Thread(target=lambda: chunks.append(proc.stdout.read()))
    reader.start()
    if delay:
        time.sleep(delay)
    going = proc.poll() is None
    if going:
        proc.send_signal(random.choice(SIGNALS))
    try:
        err = proc.stderr.read()
        status = proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        status, err = "hung", b""
    reader.join()
    return going, status, b"".join(chunks), err


def exchange_time(host):
    """Seconds from a run's first line to its end, without a stop."""
    proc = subprocess.Popen(netns.command_in(host, [PROGRAM]), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    proc.stdout.readline()
    start = time.monotonic()
    proc.communicate(timeout=30)
    return time.monotonic() - start


def scenario(host, board, board_args, delays):
    """delays(span) gives the wait before each stop; span is how long a
    whole run lasts here, for a board that answers, measured first."""
    problems, late = [], 0
    with netns.Board(board, BOARDSIM, *board_args):
        span = sorted(exchange_time(host) for _ in range(3))[1] if not board_args else None
        for n in range(RUNS):
            going, status, out, err = stopped_run(host, delays(span))
            lines = out.split(b"\n")
            whole = out.endswith(b"\n") and lines[-2].startswith(SUMMARY) and out.count(SUMMARY) == 1
            full = out.count(b"received:\n") == 1001
            if not going or (status == 0 and full and whole and not err):
                late += 1  # the run was over before the stop came
            elif status != 1 or not whole or err:
                problems.append(f"run {n}: status {status}, summary lines {out.count(SUMMARY)}, "
                                f"last line {lines[-2][:60] if len(lines) > 1 else b''!r}, stderr {err[:200]!r}")
    if late > RUNS // 2:
        problems.append(f"{late} of {RUNS} stops came after the run was over: the delays are too long")
    return problems, late


netns.require_root()
random.seed(os.getpid())
CASES = {
    # A board that answers at once: the stop lands anywhere in the exchange.
    "replies back to back": ([], lambda span: random.uniform(0, 0.5 * span)),
    # Straight after the first burst line, while the start-up text is printed.
    "start-up": ([], lambda span: random.uniform(0, 0.0005)),
    # The board answers its first reply only: the run waits on a silent link.
    "a silent link": (["--stop-after", "1"], lambda span: random.uniform(0.005, 0.05)),
}
failed = 0
with netns.link_pair() as (host, board):
    for name, (board_args, delays) in CASES.items():
        problems, late = scenario(host, board, board_args, delays)
        if problems:
            failed += 1
            print(f"FAIL {name}:\n  " + "\n  ".join(problems[:10]))
        else:
            print(f"ok   {name}: {RUNS - late} stops, each with one summary and status 1 ({late} came too late)")
print(f"{len(CASES) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
