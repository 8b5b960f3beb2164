"""Which clock times the gaps, and what a reply's length line says, end to
end over a veth pair:
- with a shim that refuses the receive ring (the program says so in one
  line and takes its frames with the plain receive) and gives every board
  reply a stamp from "the NIC" (as a NIC that stamps in hardware and keeps
  time would), every gap after the first is exactly the difference of those
  stamps, truncated to whole microseconds, and the run ends with one line
  saying which clock timed how many (the clock faults a NIC can have are
  tried through the seam, where the ring's stamps are too);
- replies of 200 bytes from a board that sends them: each is taken as its
  first 177 bytes, and the length line says what was taken."""

import os
import subprocess
import sys

import netns
import oracle
from peers import long_board

LONG_BOARD = long_board.__file__


def test_gaps_on_the_nics_clock(link_pair, programs, boardsim, nicstamp, scratch):
    host, board = link_pair
    pcap = os.path.join(scratch, "board.pcap")
    log = os.path.join(scratch, "nic")
    # ASan wants its runtime first among the libraries; the shim comes first here.
    env = dict(os.environ, LD_PRELOAD=nicstamp, NICSTAMP_LOG=log, ASAN_OPTIONS="verify_asan_link_order=0")
    with netns.Board(board, boardsim, "--pcap", pcap) as b:
        run = subprocess.run(netns.command_in(host, [programs["random"]]), capture_output=True, timeout=120, env=env)
        b.stop()
    replies = [f for _, f in netns.read_pcap(pcap) if f[6:12] == oracle.BOARD]
    assert os.path.exists(log), f"the shim logged no stamp: status {run.returncode}, stderr {run.stderr[-300:]!r}"
    with open(log) as f:
        nic_ns = {int(c): int(ns) for c, ns in (line.split() for line in f)}
    expected, _, status = oracle.report(oracle.startup("random")[0], replies)
    problems, gaps = oracle.compare(run.stdout.decode(), expected)
    if run.returncode != status or status != 0:
        problems.append(f"status {run.returncode}, expected 0")
    counters = [f[14] | f[15] << 8 | f[16] << 16 for f in replies[: oracle.BUDGET]]
    want = [(nic_ns[c] - nic_ns[p]) // 1000 for p, c in zip(counters, counters[1:])]
    if gaps[1:] != want:
        wrong = [(i + 2, g, w) for i, (g, w) in enumerate(zip(gaps[1:], want)) if g != w]
        problems.append(f"{len(wrong)} gaps are not the NIC's: (reply, gap, NIC's) {wrong[:5]}")
    err = run.stderr.decode()
    said = (
        "setsockopt(PACKET_VERSION): Protocol not available; frames are taken without the receive ring\n"
        f"{oracle.BUDGET - 1} gaps timed by the NIC's clock, 1 by the kernel's\n"
    )
    if err != said:
        problems.append(f"stderr {err!r}, expected {said!r}")
    assert not problems, "\n".join(problems)


def test_replies_of_200_bytes(link_pair, programs):
    host, board = link_pair
    peer = subprocess.Popen(
        ["ip", "netns", "exec", board, sys.executable, LONG_BOARD, netns.BOARD_IF], stdout=subprocess.PIPE
    )
    try:
        assert peer.stdout.readline() == b"ready\n", "the board of long replies did not start"
        run = subprocess.run(netns.command_in(host, [programs["random"]]), capture_output=True, timeout=120)
    finally:
        peer.kill()
        peer.wait()
    frames = [long_board.reply(c) for c in range(1, oracle.BUDGET + 1)]
    expected, _, status = oracle.report(oracle.startup("random")[0], frames)
    problems, _ = oracle.compare(run.stdout.decode(), expected)
    if run.returncode != status or run.stderr:
        problems.append(f"status {run.returncode}, stderr {run.stderr[:200]!r}")
    assert not problems, "\n".join(problems)
