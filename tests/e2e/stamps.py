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
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "harness"))
import netns  # noqa: E402
import oracle  # noqa: E402

HOST = bytes([0, 0, 0, 0, 0, 2])
LONG_BODY = bytes((i * 7 + 3) & 255 for i in range(200 - 17))


def long_board():
    """Answers each host frame at once with a 200-byte reply, counters from 1,
    records of a byte pattern that runs past byte 177; until it is killed."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
    s.bind((netns.BOARD_IF, 0))
    print("ready", flush=True)
    counter = 0
    while True:
        if s.recv(2048)[6:12] == HOST:
            counter += 1
            s.send(HOST + oracle.BOARD + bytes(2) + bytes([counter & 255, counter >> 8 & 255, counter >> 16]) + LONG_BODY)


# The board of long replies runs as this script in the board's namespace.
if sys.argv[1:] == ["long-board"]:
    long_board()
PROGRAM, BOARDSIM, SHIM = sys.argv[1], sys.argv[3], sys.argv[4]


def run_host(host, log):
    # ASan wants its runtime first among the libraries; the shim comes first here.
    env = dict(os.environ, LD_PRELOAD=SHIM, NICSTAMP_LOG=log, ASAN_OPTIONS="verify_asan_link_order=0")
    return subprocess.run(netns.command_in(host, [PROGRAM]), capture_output=True, timeout=120, env=env)


def nic_clock():
    with netns.link_pair() as (host, board), tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "board.pcap")
        log = os.path.join(tmp, "nic")
        with netns.Board(board, BOARDSIM, "--pcap", pcap) as b:
            run = run_host(host, log)
            b.stop()
        replies = [f for _, f in netns.read_pcap(pcap) if f[6:12] == oracle.BOARD]
        with open(log) as f:
            nic_ns = {int(c): int(ns) for c, ns in (line.split() for line in f)}
    expected, _, status = oracle.report(oracle.startup("random")[0], replies)
    problems, gaps = oracle.compare(run.stdout.decode(), expected)
    if run.returncode != status or status != 0:
        problems.append(f"status {run.returncode}, expected 0")
    counters = [f[14] | f[15] << 8 | f[16] << 16 for f in replies[:oracle.BUDGET]]
    want = [(nic_ns[c] - nic_ns[p]) // 1000 for p, c in zip(counters, counters[1:])]
    if gaps[1:] != want:
        wrong = [(i + 2, g, w) for i, (g, w) in enumerate(zip(gaps[1:], want)) if g != w]
        problems.append(f"{len(wrong)} gaps are not the NIC's: (reply, gap, NIC's) {wrong[:5]}")
    err = run.stderr.decode()
    if err != (f"setsockopt(PACKET_VERSION): Protocol not available; frames are taken without the receive ring\n"
               f"{oracle.BUDGET - 1} gaps timed by the NIC's clock, 1 by the kernel's\n"):
        problems.append(f"stderr {err!r}")
    return problems


def long_replies():
    with netns.link_pair() as (host, board):
        proc = subprocess.Popen(["ip", "netns", "exec", board, sys.executable, __file__, "long-board"],
                                stdout=subprocess.PIPE)
        try:
            if proc.stdout.readline() != b"ready\n":
                return ["the board of long replies did not start"]
            run = subprocess.run(netns.command_in(host, [PROGRAM]), capture_output=True, timeout=120)
        finally:
            proc.kill()
            proc.wait()
    frames = [HOST + oracle.BOARD + bytes(2) + bytes([c & 255, c >> 8 & 255, c >> 16]) + LONG_BODY
              for c in range(1, oracle.BUDGET + 1)]
    expected, _, status = oracle.report(oracle.startup("random")[0], frames)
    problems, _ = oracle.compare(run.stdout.decode(), expected)
    if run.returncode != status or run.stderr:
        problems.append(f"status {run.returncode}, stderr {run.stderr[:200]!r}")
    return problems


netns.require_root()
verdict = oracle.Tally()
verdict("gaps on the NIC's clock", nic_clock())
verdict("replies of 200 bytes", long_replies())
verdict.exit()
