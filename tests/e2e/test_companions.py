"""The companion tools on a real exchange: the dissector decodes the board's
capture of it, the documented tshark command for a line a frame gives
every field, and the summary reads the run's report."""

import glob
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

import pytest

import netns
import oracle

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DISSECTOR = os.path.join(TOP, "tools", "wireshark", "burstloop.lua")
SUMMARIZE = os.path.join(TOP, "tools", "summarize")
# The documented command for a line a frame is the first line holding
# RECIPE_MARK in these files (patterns under the top of the tree, in order);
# it runs from the top of the tree, on the capture in place of board.pcap.
RECIPE_FILES = ["README.md", "doc/*.md"]
RECIPE_MARK = "-Y burstloop -T fields"
# The board cuts host counter 2's reply to 100 bytes, skips counter 5 and
# sends two foreign frames before its fourth reply.
FAULTS = ["--cut", "2:100", "--skip", "5", "--foreign", "4:2"]
FIELDS = [
    "frame.number",
    "frame.len",
    "burstloop.kind",
    "burstloop.seqno",
    "burstloop.counter",
    "burstloop.slot.kind",
    "burstloop.slot.bits",
    "burstloop.record.value",
    "burstloop.record.high",
    "burstloop.record.low",
    "burstloop.record.bits",
    "burstloop.truncated",
]
FRAMES = 1002 * 2 + 2  # each side's frames and the two foreign ones

needs_tshark = pytest.mark.skipif(shutil.which("tshark") is None, reason="tshark is not installed")


@pytest.fixture(scope="module")
def exchange(programs, boardsim):
    """A whole run against a board with FAULTS: (its report, the board's
    capture of it); the namespaces are gone once the run is over."""
    with tempfile.TemporaryDirectory(prefix="burstloop-e2e-") as tmp:
        pcap = os.path.join(tmp, "board.pcap")
        with netns.link_pair() as (host, board), netns.Board(board, boardsim, "--pcap", pcap, *FAULTS) as b:
            run = subprocess.run(netns.command_in(host, [programs["random"]]), capture_output=True, timeout=60)
            b.stop()
        yield run.stdout.decode(), pcap


def each_field(names):
    """tshark's options that print the fields named."""
    return [option for name in names for option in ("-e", name)]


def tshark(pcap, *args):
    return subprocess.run(
        ["tshark", "-r", pcap, "-X", f"lua_script:{DISSECTOR}", *args], capture_output=True, text=True
    )


@needs_tshark
def test_dissector_decodes_each_kind(exchange):
    report, pcap = exchange
    shark = tshark(pcap, "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,", *each_field(FIELDS))
    frames = [dict(zip(FIELDS, row.split("\t"))) for row in shark.stdout.splitlines()]
    assert shark.returncode == 0 and len(frames) >= 10, f"tshark failed: {shark.stderr[-500:]}"
    lines = oracle.bursts("random")
    kinds = ",".join("normal" if line[:3] == "000" else "access" for line in lines)
    # The records' bits as the program printed them for its first and second
    # replies: each row after its two numbers.
    report = report.splitlines()
    blocks = [i + 1 for i, line in enumerate(report) if line == "received:"]
    printed = [[row[7:] for row in report[b:][:8]] for b in blocks[:2]]
    expected = {
        # the first transmit frame, as the program printed its bursts
        0: {
            "frame.len": "165",
            "burstloop.kind": "transmit",
            "burstloop.seqno": "0",
            "burstloop.slot.kind": kinds,
            "burstloop.slot.bits": ",".join(lines),
            "burstloop.truncated": "",
        },
        # the first reply: record r holds 32 r + 1 and timeslot r
        1: {
            "frame.len": "177",
            "burstloop.kind": "reply",
            "burstloop.counter": "1",
            "burstloop.record.value": ",".join(str(32 * r + 1) for r in range(8)),
            "burstloop.record.high": "0,1,2,3,4,5,6,7",
            "burstloop.record.low": "1,1,1,1,1,1,1,1",
            "burstloop.record.bits": ",".join(printed[0]),
            "burstloop.truncated": "",
        },
        # the second reply, cut to 100 bytes: four whole records, marked
        3: {
            "frame.len": "100",
            "burstloop.kind": "reply",
            "burstloop.counter": "2",
            "burstloop.record.value": "2,34,66,98",
            "burstloop.record.bits": ",".join(printed[1][:4]),
            "burstloop.truncated": "1",
        },
        # the foreign frames before the fourth reply are marked, not taken
        7: {"frame.len": "60", "burstloop.kind": "foreign", "burstloop.counter": ""},
        8: {"frame.len": "60", "burstloop.kind": "foreign", "burstloop.counter": ""},
        9: {"burstloop.kind": "reply", "burstloop.counter": "4"},
    }
    problems = []
    for index, want in expected.items():
        got = frames[index]
        for field, value in want.items():
            if got.get(field, "") != value:
                problems.append(f"frame {index + 1} {field}: {got.get(field)!r}, expected {value!r}"[:300])
    assert not problems, "\n".join(problems)


# Ethernet keeps its fields under the dissector: each side's 1002 frames by
# its address, and by the field that only its kind of frame carries.
@needs_tshark
@pytest.mark.parametrize(
    "display_filter",
    ["eth.src==00:00:00:00:00:01", "eth.src==00:00:00:00:00:02", "burstloop.counter", "burstloop.seqno"],
    ids=["eth-src-board", "eth-src-host", "counter", "seqno"],
)
def test_display_filter_keeps_every_frame(exchange, display_filter):
    _, pcap = exchange
    shown = tshark(pcap, "-Y", display_filter)
    got = len(shown.stdout.splitlines())
    assert got == 1002, f"tshark -Y '{display_filter}': {got} frames, expected 1002; {shown.stderr[-300:]!r}"


@needs_tshark
def test_each_host_frame_answers_its_reply(exchange):
    """On a whole run, host counter n answers the n-th reply; every host
    frame had its reply, and only the last reply, which came after the
    program had stopped, went unanswered."""
    _, pcap = exchange
    pairs = ["frame.number", "burstloop.kind", "burstloop.seqno"]
    pairs += ["burstloop.answer_to", "burstloop.no_reply", "burstloop.no_answer"]
    paired = tshark(pcap, "-2", "-Y", "burstloop", "-T", "fields", *each_field(pairs), "-E", "occurrence=f")
    rows = [r.split("\t") for r in paired.stdout.splitlines()]
    replies = [r[0] for r in rows if r[1] == "reply"]
    wrong = [r for r in rows if r[1] == "transmit" and r[2] != "0" and r[3] != replies[int(r[2]) - 1]]
    unanswered = [r[0] for r in rows if r[4] or r[5]]
    assert paired.returncode == 0 and len(replies) == 1002 and not wrong and unanswered == replies[-1:], (
        f"pairs: status {paired.returncode}, {len(replies)} replies, host frames paired otherwise "
        f"{wrong[:3]!r}, unanswered {unanswered[:5]!r}, {paired.stderr[-300:]!r}"
    )


def documented_command():
    """The first line holding RECIPE_MARK in RECIPE_FILES, and where it is."""
    for pattern in RECIPE_FILES:
        for path in sorted(glob.glob(os.path.join(TOP, pattern))):
            with open(path) as f:
                for line in f:
                    if RECIPE_MARK in line:
                        return line.strip(), os.path.relpath(path, TOP)
    pytest.fail(f"no line holds {RECIPE_MARK!r} in {', '.join(RECIPE_FILES)}")


@needs_tshark
def test_documented_command_for_a_line_a_frame(exchange):
    """Only a frame that was cut carries the truncated column: the one cut
    reply."""
    _, pcap = exchange
    line, where = documented_command()
    argv = [pcap if a == "board.pcap" else a for a in shlex.split(line)]
    shown = subprocess.run(argv, cwd=TOP, capture_output=True, text=True)
    rows = [r.split("\t") for r in shown.stdout.splitlines()]
    links = [r for r in rows if len(r) > 3 and r[3] != "foreign"]
    cut = [r[0] for r in links if len(r) == 6 and r[5]]
    assert (
        shown.returncode == 0
        and len(rows) == FRAMES
        and len(links) == FRAMES - 2
        and all(len(r) == 6 and "" not in r[:5] for r in links)
        and cut == [rows[3][0]]
        and links[3][5] == "1"
    ), (
        f"{where}'s {line!r}: status {shown.returncode}, {len(rows)} lines, "
        f"first {rows[:2]!r}, {shown.stderr[-200:]!r}"
    )


def test_summary_reads_the_report(exchange):
    report, _ = exchange
    summary = subprocess.run([sys.executable, SUMMARIZE], input=report, capture_output=True, text=True)
    head = (
        "replies: 1001\nout of sequence: 1\n  host counter 5: board counter 6 after 4\n"
        "cut short (under 177 bytes): 1\n  host counter 2: 100 bytes\n"
        "foreign frames: 2\nended: the budget was spent (1001 replies)\ngaps (us, first reply left out): min "
    )
    assert (summary.returncode, summary.stdout[: len(head)], summary.stderr) == (
        0,
        head,
        "",
    ), f"summary of the run: {summary.stdout[:300]!r} {summary.stderr!r}"
