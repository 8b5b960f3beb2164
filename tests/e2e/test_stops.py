"""Stop signals at random moments of many runs: while the board answers at
once (the program spends most of such a run looking for the next reply
without blocking, so most stops land there, some in the blocking receive,
the send or the write), during start-up, and while the link is silent
(blocked in the receive), and with two boards answering every frame (so
that a stop lands inside a batch of replies). Every stop that lands inside
a run must give the summary line once, as the last line, with the count of
the stars printed, and exit status 1, with nothing on standard error; and
no frame may leave after it: the host frames on the wire are the reply
blocks printed plus one, run by run.

A stop that came after the run was over is no fault of the program: each
case goes on until it has STOPS stops inside a run, up to RUNS runs, so the
verdict does not depend on how fast the machine is or how busy."""

import contextlib
import os
import random
import re
import signal
import subprocess
import threading
import time

import pytest

import netns
import oracle

STOPS = 20  # stops inside a run that each case needs
RUNS = 200  # runs each case may take to get them
SUMMARY = b"the total number of wrong frames is:"
SIGNALS = [signal.SIGINT, signal.SIGTERM]
HOST = bytes([0, 0, 0, 0, 0, 2])

# Each case: the board's options, how many boards answer, and when the stop
# comes: moment(rng) gives the replies to read, then the seconds to wait.
CASES = {
    # A board that answers at once: the stop lands anywhere in the exchange,
    # found by the report's progress rather than by time.
    "back-to-back": ([], 1, lambda rng: (rng.randrange(oracle.BUDGET), rng.uniform(0, 0.001))),
    # Straight after the first burst line, while the start-up text is printed.
    "start-up": ([], 1, lambda rng: (0, rng.uniform(0, 0.0005))),
    # The board answers its first reply only: the run waits on a silent link.
    "silent-link": (["--stop-after", "1"], 1, lambda rng: (0, rng.uniform(0.005, 0.05))),
    # Two boards answer every frame: receives take several replies, and the
    # stop lands inside a batch.
    "two-boards": ([], 2, lambda rng: (rng.randrange(oracle.BUDGET), rng.uniform(0, 0.001))),
}


def stopped_run(host, program, rng, replies, delay):
    """Starts the program, reads its report until `replies` replies are
    whole (its first line only, for 0: its handlers are in place by then),
    then reads on as fast as it comes, so that the program is not held by
    its output, waits `delay` seconds and sends a stop signal. Returns
    (whether the process was still there, status, stdout, stderr)."""
    proc = subprocess.Popen(netns.command_in(host, [program]), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = oracle.read_replies(proc.stdout, replies) if replies else proc.stdout.readline()
    rest = []
    reader = threading.Thread(target=lambda: rest.append(proc.stdout.read()))
    reader.start()
    if delay:
        time.sleep(delay)
    going = proc.poll() is None
    if going:
        proc.send_signal(rng.choice(SIGNALS))
    killed = []
    killer = threading.Timer(10, lambda: killed.append(proc.kill()))
    killer.start()
    reader.join()
    err = proc.stderr.read()
    proc.wait()
    killer.cancel()
    return going, "hung" if killed else proc.returncode, seen + rest[0], err


def wire_problems(reports, pcap):
    """The host frames on the wire against the reports, run by run: a run
    that shows n reply blocks sent n + 1 frames (a run that shows none sent
    one or none); each run's frames start at host counter 0."""
    runs = []
    for _, frame in netns.read_pcap(pcap):
        if frame[6:12] == HOST:
            if frame[14:17] == bytes(3) or not runs:
                runs.append(0)
            runs[-1] += 1
    problems = []
    for n, blocks in enumerate(reports, 1):
        if blocks == 0 and runs[:1] != [1]:
            continue
        sent = runs.pop(0) if runs else 0
        if sent != blocks + 1:
            problems.append(f"run {n}: {blocks} reply blocks shown, {sent} host frames on the wire")
    if runs:
        problems.append(f"{len(runs)} runs' frames on the wire that no report shows")
    return problems


@pytest.mark.parametrize("case", CASES)
def test_stop_gives_the_summary_and_sends_no_more(link_pair, programs, boardsim, scratch, case):
    board_args, boards, moment = CASES[case]
    host, board = link_pair
    rng = random.Random(os.getpid())
    problems, inside, runs, reports = [], 0, 0, []
    pcap = os.path.join(scratch, "board.pcap")
    with contextlib.ExitStack() as stack:
        first = stack.enter_context(netns.Board(board, boardsim, "--pcap", pcap, *board_args))
        for _ in range(boards - 1):
            stack.enter_context(netns.Board(board, boardsim, *board_args))
        while inside < STOPS and runs < RUNS and len(problems) < 10:
            runs += 1
            going, status, out, err = stopped_run(host, programs["random"], rng, *moment(rng))
            # Two boards double the frames at every answer: the kernel drops
            # what the receive buffer cannot hold, and the run says so.
            err = re.sub(rb"^\d+ frames dropped by the kernel: its receive buffer was full\n", b"", err, flags=re.M)
            reports.append(out.count(b"received:\n"))
            lines = out.split(b"\n")
            whole = out.endswith(b"\n") and lines[-2].startswith(SUMMARY) and out.count(SUMMARY) == 1
            full = out.count(b"received:\n") == oracle.BUDGET
            stars = out.count(b"\t*\n")
            if whole and lines[-2] != SUMMARY + b"%d" % stars:
                problems.append(f"run {runs}: {lines[-2]!r} after {stars} stars")
            if not going or (status == 0 and full and whole and not err):
                continue  # the run was over before the stop came
            inside += 1
            if status != 1 or not whole or err:
                problems.append(
                    f"run {runs}: status {status}, summary lines {out.count(SUMMARY)}, "
                    f"last line {lines[-2][:60] if len(lines) > 1 else b''!r}, stderr {err[:200]!r}"
                )
        first.stop()
    problems += wire_problems(reports, pcap)[:10]
    if inside < STOPS and not problems:
        problems.append(
            f"only {inside} of {runs} stops landed inside a run, {STOPS} wanted: "
            "the runs end before a stop can reach them"
        )
    assert not problems, "\n".join(problems[:10])
    print(f"{inside} stops inside a run, each with one summary and status 1 ({runs - inside} of {runs} came after it)")
