"""The companion tools on a real exchange: the dissector decodes the board's
capture of it, and the summary reads its report."""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "harness"))
import netns  # noqa: E402
import oracle  # noqa: E402

PROGRAM, BOARDSIM = sys.argv[1], sys.argv[3]
DISSECTOR = os.path.join(here, "..", "..", "tools", "wireshark", "burstloop.lua")
SUMMARIZE = os.path.join(here, "..", "..", "tools", "summarize")
FIELDS = ["frame.number", "frame.len", "burstloop.kind", "burstloop.seqno", "burstloop.counter", "burstloop.slot.kind",
          "burstloop.slot.bits", "burstloop.record.value", "burstloop.record.high", "burstloop.record.low",
          "burstloop.record.bits", "burstloop.truncated"]

netns.require_root()
if shutil.which("tshark") is None:
    print("skipped: tshark is not installed", file=sys.stderr)
    sys.exit(netns.SKIP)

tmp = tempfile.mkdtemp()
with netns.link_pair() as (host, board):
    pcap = os.path.join(tmp, "board.pcap")
    with netns.Board(board, BOARDSIM, "--pcap", pcap, "--cut", "2:100", "--skip", "5", "--foreign", "4:2") as b:
        run = subprocess.run(netns.command_in(host, [PROGRAM]), capture_output=True, timeout=60)
        b.stop()
    shark = subprocess.run(["tshark", "-r", pcap, "-X", f"lua_script:{DISSECTOR}", "-T", "fields",
                            "-E", "occurrence=a", "-E", "aggregator=,", *sum((["-e", f] for f in FIELDS), [])],
                           capture_output=True, text=True)

lines = oracle.bursts("random")
kinds = ",".join("normal" if line[:3] == "000" else "access" for line in lines)
frames = [dict(zip(FIELDS, row.split("\t"))) for row in shark.stdout.splitlines()]
# The records' bits as the program printed them for its first and second
# replies: each row after its two numbers.
report = run.stdout.decode().splitlines()
blocks = [i + 1 for i, line in enumerate(report) if line == "received:"]
printed = [[row[7:] for row in report[b:b + 8]] for b in blocks[:2]]
problems = []
if shark.returncode != 0 or len(frames) < 10:
    problems.append(f"tshark failed: {shark.stderr[-500:]}")
else:
    expected = {
        # the first transmit frame, as the program printed its bursts
        0: {"frame.len": "165", "burstloop.kind": "transmit", "burstloop.seqno": "0", "burstloop.slot.kind": kinds,
            "burstloop.slot.bits": ",".join(lines), "burstloop.truncated": ""},
        # the first reply: record r holds 32 r + 1 and timeslot r
        1: {"frame.len": "177", "burstloop.kind": "reply", "burstloop.counter": "1",
            "burstloop.record.value": ",".join(str(32 * r + 1) for r in range(8)),
            "burstloop.record.high": "0,1,2,3,4,5,6,7", "burstloop.record.low": "1,1,1,1,1,1,1,1",
            "burstloop.record.bits": ",".join(printed[0]), "burstloop.truncated": ""},
        # the second reply, cut to 100 bytes: four whole records, marked
        3: {"frame.len": "100", "burstloop.kind": "reply", "burstloop.counter": "2",
            "burstloop.record.value": "2,34,66,98", "burstloop.record.bits": ",".join(printed[1][:4]),
            "burstloop.truncated": "1"},
        # the foreign frames before the fourth reply are marked, not taken
        7: {"frame.len": "60", "burstloop.kind": "foreign", "burstloop.counter": ""},
        8: {"frame.len": "60", "burstloop.kind": "foreign", "burstloop.counter": ""},
        9: {"burstloop.kind": "reply", "burstloop.counter": "4"},
    }
    for index, want in expected.items():
        got = frames[index]
        for field, value in want.items():
            if got.get(field, "") != value:
                problems.append(f"frame {index + 1} {field}: {got.get(field)!r}, expected {value!r}"[:300])

# Ethernet keeps its fields under the dissector; the README's command for a
# line a frame gives every field for both kinds.
def count(display_filter):
    run = subprocess.run(["tshark", "-r", pcap, "-X", f"lua_script:{DISSECTOR}", "-Y", display_filter],
                         capture_output=True, text=True)
    return len(run.stdout.splitlines())


for display_filter, want in (("eth.src==00:00:00:00:00:01", 1002), ("eth.src==00:00:00:00:00:02", 1002),
                             ("burstloop.counter", 1002), ("burstloop.seqno", 1002)):
    got = count(display_filter)
    if got != want:
        problems.append(f"tshark -Y '{display_filter}': {got} frames, expected {want}")
# On a whole run, host counter n answers the n-th reply; every host frame
# had its reply, and only the last reply, which came after the program
# had stopped, went unanswered.
paired = subprocess.run(["tshark", "-r", pcap, "-X", f"lua_script:{DISSECTOR}", "-2", "-Y", "burstloop", "-T", "fields",
                         "-e", "frame.number", "-e", "burstloop.kind", "-e", "burstloop.seqno", "-e",
                         "burstloop.answer_to", "-e", "burstloop.no_reply", "-e", "burstloop.no_answer",
                         "-E", "occurrence=f"], capture_output=True, text=True)
rows = [r.split("\t") for r in paired.stdout.splitlines()]
replies = [r[0] for r in rows if r[1] == "reply"]
wrong = [r for r in rows if r[1] == "transmit" and r[2] != "0" and r[3] != replies[int(r[2]) - 1]]
unanswered = [r[0] for r in rows if r[4] or r[5]]
if paired.returncode != 0 or len(replies) != 1002 or wrong or unanswered != [replies[-1]]:
    problems.append(f"pairs: status {paired.returncode}, {len(replies)} replies, host frames paired otherwise "
                    f"{wrong[:3]!r}, unanswered {unanswered[:5]!r}")
readme = open(os.path.join(here, "..", "..", "README.md")).read()
line = next(l.strip() for l in readme.splitlines() if "-Y burstloop -T fields" in l)
argv = [pcap if a == "board.pcap" else a for a in shlex.split(line)]
shown = subprocess.run(argv, cwd=os.path.join(here, "..", ".."), capture_output=True, text=True)
rows = [r.split("\t") for r in shown.stdout.splitlines()]
links = [r for r in rows if len(r) > 3 and r[3] != "foreign"]
# Only a frame that was cut carries the truncated column: the one cut reply.
cut = [r[0] for r in links if len(r) == 6 and r[5]]
if (shown.returncode != 0 or len(rows) != 2006 or len(links) != 2004 or any(len(r) != 6 or "" in r[:5] for r in links)
        or cut != [rows[3][0]] or links[3][5] != "1"):
    problems.append(f"the README's field example: status {shown.returncode}, {len(rows)} lines, "
                    f"first {rows[:2]!r}, {shown.stderr[-200:]!r}")
shutil.rmtree(tmp)

summary = subprocess.run([sys.executable, SUMMARIZE], input=run.stdout.decode(), capture_output=True, text=True)
head = ("replies: 1001\nout of sequence: 1\n  host counter 5: board counter 6 after 4\n"
        "cut short (under 177 bytes): 1\n  host counter 2: 100 bytes\n"
        "foreign frames: 2\nended: the budget was spent (1001 replies)\ngaps (us, first reply left out): min ")
if summary.returncode != 0 or not summary.stdout.startswith(head) or summary.stderr:
    problems.append(f"summary of the run: {summary.stdout[:300]!r} {summary.stderr!r}")

if problems:
    print("FAIL\n  " + "\n  ".join(problems))
    print("0 passed, 1 failed")
    sys.exit(1)
print("ok   the dissector decodes the capture, the summary reads the report")
print("1 passed, 0 failed")
