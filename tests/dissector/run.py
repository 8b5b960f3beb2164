"""The dissector on captures written here, whose frames and times are
known: the pairs, the board's response times and the host's turnarounds,
what went unanswered, the Info column, the expert warnings, frames cut on
the wire and by the snapshot length, and the records in hex as the report
prints them."""

import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "e2e"))
import oracle  # noqa: E402

DISSECTOR = os.path.join(here, "..", "..", "tools", "wireshark", "burstloop.lua")
SKIP = 77

if shutil.which("tshark") is None:
    print("skipped: tshark is not installed", file=sys.stderr)
    sys.exit(SKIP)

BOARD, HOST, OTHER = bytes(5) + b"\1", bytes(5) + b"\2", b"\2" + bytes(4) + b"\3"
EVERYONE = b"\xff" * 6
ARP = EVERYONE + OTHER + b"\x08\x06" + bytes(46)
NS = 1_000_000_000


def counter(c):
    return c.to_bytes(3, "little")


def transmit(seqno):
    return BOARD + HOST + b"\0\0" + counter(seqno) + bytes(148)


# Records 0 to 5 as the byte rows of the report's edge cases; 6 and 7 zero.
RECORDS = [b"\x01", b"\x20", b"\x00\x0f", b"\x00\x10", b"\x00\x00\x01", b"\xff\xff"]


def reply(c, length=177):
    records = b"".join(r.ljust(20, b"\0") for r in RECORDS).ljust(160, b"\0")
    return (HOST + BOARD + b"\0\0" + counter(c) + records)[:length]


# (time in ns, frame). Frame numbers count from 1.
FRAMES = [
    (0, ARP),  # 1: before any host frame: not in an exchange
    (1 * NS, transmit(0)),  # 2
    (1 * NS + 100_000, reply(16777215)),  # 3: the board does not start at 1
    (1 * NS + 103_500, transmit(1)),  # 4
    (1 * NS + 250_000, reply(0)),  # 5: wraps, in sequence
    (1 * NS + 251_000, ARP),  # 6: foreign, in the exchange
    (1 * NS + 260_000, transmit(2)),  # 7
    (1 * NS + 400_000, reply(2, 100)),  # 8: skips 1, and is cut short
    (1 * NS + 400_001, transmit(3)),  # 9: a turnaround of 1 ns
    (2 * NS + 500_000_000, reply(2)),  # 10: repeats 2, 1.499599999 s after its host frame; the 4th
    #     reply, and no host counter 4 answers it
    (2 * NS + 500_002_000, transmit(5)),  # 11: the host counter skips 4; no 5th reply to answer
    (3 * NS, transmit(0)),  # 12: a new exchange
    (3 * NS + 50_000, reply(1)),  # 13: follows the new exchange's 0
]

FIELDS = [
    "frame.number",
    "burstloop.kind",
    "burstloop.seqno",
    "burstloop.counter",
    "burstloop.expected",
    "burstloop.response_in",
    "burstloop.response_to",
    "burstloop.resptime",
    "burstloop.answer_to",
    "burstloop.answer_in",
    "burstloop.turnaround",
    "burstloop.truncated",
]

# The rows tshark -2 gives, worked out from the times above: host counter
# n answers the n-th reply of its exchange.
#  number kind      seqno counter expected resp_in resp_to resptime      ans_to ans_in turnaround   truncated
TWO_PASSES = """\
1
2	transmit	0			3
3	reply		16777215	1		2	0.000100000		4
4	transmit	1			5			3		0.000003500
5	reply		0			4	0.000146500		7
6	foreign
7	transmit	2			8			5		0.000010000
8	reply		2	1		7	0.000140000		9		1
9	transmit	3			10			8		0.000000001
10	reply		2	3		9	1.499599999
11	transmit	5		4
12	transmit	0			13
13	reply		1			12	0.000050000
"""


def one_pass(rows):
    """One pass cannot know a later frame: the links forward are empty."""
    out = []
    for row in rows.splitlines():
        cells = row.split("\t")
        cells += [""] * (len(FIELDS) - len(cells))
        cells[5] = cells[9] = ""
        out.append("\t".join(cells).rstrip("\t"))
    return "\n".join(out) + "\n"


# Every record's figures and bits, as the report's rows show them.
RECORD_FIELDS = ["burstloop.record.value", "burstloop.record.high", "burstloop.record.low", "burstloop.record.bits"]
ZERO = "0" * 37
RECORD_ROW = "\t".join(
    [
        "1,32,3840,0,0,4095,0,0",
        "0,1,120,0,0,127,0,0",
        "1,0,0,0,0,31,0,0",
        ",".join([ZERO, ZERO, ZERO, "8" + "0" * 36, "080" + "0" * 34, "f" + "0" * 36, ZERO, ZERO]),
    ]
)

# Frame number and its expert messages.
EXPERTS = {
    "3": "16777215 after 0, expected 1",
    "6": "Foreign frame in the exchange",
    "8": "100 of 177 bytes|2 after 0, expected 1",
    "10": "2 after 2, expected 3|No answer seen to board counter 2, frame 10",
    "11": "5 after 3, expected 4|No reply seen to host counter 5, frame 11",
    "13": "No answer seen to board counter 1, frame 13",
}

# Two replies before the host answers either: host counter 1 answers the
# first, 2 the second; no reply came after either.
FIVE = [
    (0, transmit(0)),
    (100_000, reply(1)),
    (200_000, reply(2)),
    (210_000, transmit(1)),
    (300_000, transmit(2)),
]
FIVE_PAIRS = """\
1	transmit	0			2
2	reply		1			1	0.000100000		4
3	reply		2			1	0.000200000		5
4	transmit	1						2		0.000110000
5	transmit	2						3		0.000100000
"""
FIVE_INFO = """\
1	burstloop transmit, host counter 0 (reply in 2)
2	burstloop reply, board counter 1 (reply to 1, answered in 4)
3	burstloop reply, board counter 2 (reply to 1, answered in 5)
4	burstloop transmit, host counter 1 (answers 2, no reply seen)
5	burstloop transmit, host counter 2 (answers 3, no reply seen)
"""

# (time, frame, its length on the wire): a reply of its header alone (the
# emulated board's --cut N:14), one cut to 60 bytes by the capture's
# snapshot length (its two whole records read), a host frame of its header
# alone. A reply without its counter leaves the next nothing to follow.
CUT = [
    (0, transmit(0), 165),
    (100_000, reply(1, 14), 14),
    (103_000, transmit(1), 165),
    (200_000, reply(2, 60), 177),
    (203_000, transmit(1)[:14], 14),
]
CUT_FIELDS = [
    "frame.number",
    "frame.len",
    "frame.cap_len",
    "burstloop.kind",
    "burstloop.seqno",
    "burstloop.counter",
    "burstloop.response_to",
    "burstloop.answer_in",
    "burstloop.answer_to",
    "burstloop.truncated",
    "burstloop.snapped",
    "burstloop.record.value",
]
CUT_ROWS = """\
1	165	165	transmit	0
2	14	14	reply			1	3		1
3	165	165	transmit	1				2
4	177	60	reply		2	3			1	1	1,32
5	14	14	transmit						1
"""
CUT_INFO = """\
1	burstloop transmit, host counter 0 (reply in 2)
2	burstloop reply, cut short before its counter (reply to 1, answered in 3)
3	burstloop transmit, host counter 1 (answers 2, reply in 4)
4	burstloop reply, board counter 2 (reply to 3, no answer seen)
5	burstloop transmit, cut short before its counter (no reply seen)
"""
# tshark -z expert on it: a frame cut on the wire is malformed, at Error;
# one cut by the capture is a note.
CUT_EXPERT = """
Errors (2)
=============
   Frequency      Group           Protocol  Summary
           1  Malformed          BURSTLOOP  14 of 177 bytes
           1  Malformed          BURSTLOOP  14 of 165 bytes

Warns (1)
=============
   Frequency      Group           Protocol  Summary
           1   Sequence          BURSTLOOP  No reply seen to frame 5

Notes (2)
=============
   Frequency      Group           Protocol  Summary
           1  Undecoded          BURSTLOOP  60 of its 177 bytes captured
           1   Sequence          BURSTLOOP  No answer seen to board counter 2, frame 4
"""


# Each kind against one rule: a frame is truncated when the capture holds
# fewer bytes than its layout, whatever the frame length recorded beside
# them. (time, frame, its recorded length): whole; a recorded length below
# what the capture holds, whole and then short of the layout; cut on the
# wire; cut by the snapshot length.
LENGTHS = [
    (0, transmit(0), 165),
    (10_000, reply(1), 177),
    (20_000, transmit(1), 100),
    (30_000, reply(2), 100),
    (40_000, transmit(2)[:120], 100),
    (50_000, reply(3, 120), 100),
    (60_000, transmit(3)[:100], 100),
    (70_000, reply(4, 100), 100),
    (80_000, transmit(4)[:100], 165),
    (90_000, reply(5, 100), 177),
]
LENGTH_FIELDS = [
    "frame.number",
    "frame.len",
    "frame.cap_len",
    "burstloop.kind",
    "burstloop.truncated",
    "burstloop.snapped",
    "_ws.expert.message",
]
# Wireshark flags a recorded length below the bytes captured of its own.
BELOW = "Frame length is less than captured length"
LENGTH_ROWS = f"""\
1	165	165	transmit
2	177	177	reply
3	100	165	transmit			{BELOW}
4	100	177	reply			{BELOW}
5	100	120	transmit	1		{BELOW}|120 of 165 bytes
6	100	120	reply	1		{BELOW}|120 of 177 bytes
7	100	100	transmit	1		100 of 165 bytes
8	100	100	reply	1		100 of 177 bytes
9	165	100	transmit	1	1	100 of its 165 bytes captured
10	177	100	reply	1	1	100 of its 177 bytes captured
"""


def write_pcap(path, frames):
    """A nanosecond pcap of frames, Ethernet: (time, frame) or (time, frame,
    its length on the wire)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 65535, 1))
        for ns, frame, *wire in frames:
            f.write(struct.pack("<IIII", ns // NS, ns % NS, len(frame), wire[0] if wire else len(frame)) + frame)


# tshark sees only the copy named here: an empty home (no personal
# plugins or preferences) and, when a copy is installed in the global
# plugin folder, a private mount in which that copy is empty.
HOME = tempfile.mkdtemp()
ENV = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WIRESHARK"))}
ENV["HOME"] = HOME


def installed_copies():
    run = subprocess.run(["tshark", "-G", "plugins"], env=ENV, capture_output=True, text=True)
    return [line.split("\t")[-1] for line in run.stdout.splitlines() if line.split("\t")[0] == "burstloop.lua"]


def private_view():
    """The command that runs tshark, the installed copies hidden."""
    copies = installed_copies()
    if not copies:
        return ["tshark"]
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print(f"skipped: {', '.join(copies)} is installed and only root can hide it", file=sys.stderr)
        sys.exit(SKIP)
    empty = os.path.join(HOME, "empty.lua")
    open(empty, "w").close()
    hide = " && ".join(f"mount --bind {shlex.quote(empty)} {shlex.quote(c)}" for c in copies)
    return ["unshare", "--mount", "sh", "-c", f'{hide} && exec tshark "$@"', "tshark"]


TSHARK = private_view()


def tshark(pcap, *args, env=ENV):
    run = subprocess.run(
        [*TSHARK, "-r", pcap, "-X", f"lua_script:{DISSECTOR}", *args], capture_output=True, text=True, env=env
    )
    return (
        run.returncode,
        run.stdout,
        "\n".join(line for line in run.stderr.splitlines() if "Running as user" not in line),
    )


def fields(names):
    return [a for name in names for a in ("-e", name)] + ["-E", "occurrence=a", "-E", "aggregator=,"]


verdict = oracle.Tally()


def compare(name, got, want, status, err):
    got = "\n".join(line.rstrip("\t") for line in got.splitlines()) + "\n"
    verdict(
        name,
        []
        if (got, status, err) == (want, 0, "")
        else [f"status {status}, stderr {err[-500:]!r}", f"got:\n{got}--- expected\n{want}"],
    )


with tempfile.TemporaryDirectory() as tmp:
    pcap = os.path.join(tmp, "known.pcap")
    write_pcap(pcap, FRAMES)

    status, out, err = tshark(pcap, "-2", "-T", "fields", *fields(FIELDS))
    compare("pairs and times, two passes", out, TWO_PASSES, status, err)
    status, out, err = tshark(pcap, "-T", "fields", *fields(FIELDS))
    compare("pairs and times, one pass", out, one_pass(TWO_PASSES), status, err)

    status, out, err = tshark(pcap, "-Y", "frame.number == 3", "-T", "fields", *fields(RECORD_FIELDS))
    compare("records in hex", out, RECORD_ROW + "\n", status, err)

    status, out, err = tshark(
        pcap,
        "-2",
        "-Y",
        "_ws.expert",
        "-T",
        "fields",
        "-e",
        "frame.number",
        "-e",
        "_ws.expert.message",
        "-E",
        "occurrence=a",
        "-E",
        "aggregator=|",
    )
    want = "".join(f"{n}\t{m}\n" for n, m in EXPERTS.items())
    compare("expert warnings", out, want, status, err)

    # The times as Wireshark's graphs and filters take them.
    status, out, err = tshark(pcap, "-2", "-Y", "burstloop.resptime > 0.001", "-T", "fields", "-e", "frame.number")
    compare("a filter on the response time", out, "10\n", status, err)

    # The detail view: the record as its report row, the times as generated.
    status, out, err = tshark(pcap, "-2", "-Y", "frame.number == 3", "-V")
    want = [
        "Record 5: 127 31 f" + "0" * 36,
        "[Board response time: 0.000100000 seconds]",
        "[Answered by the host frame in: 4]",
        "[Expected counter: 1]",
    ]
    verdict(
        "the detail view",
        [f"no line {w!r}" for w in want if w not in [line.strip() for line in out.splitlines()]]
        + ([f"status {status}, stderr {err!r}"] if status or err else []),
    )

    # A foreign frame keeps Ethernet's own layers, and the mark.
    status, out, err = tshark(
        pcap, "-Y", "frame.number == 6", "-T", "fields", "-e", "frame.protocols", "-e", "burstloop.kind"
    )
    compare("a foreign frame's layers", out, "eth:ethertype:arp\tforeign\n", status, err)
    # What went unanswered is known only once the whole capture is read.
    status, out, err = tshark(
        pcap, "-Y", "burstloop.no_reply || burstloop.no_answer", "-T", "fields", "-e", "frame.number"
    )
    compare("nothing unanswered on one pass", out, "\n", status, err)
    status, out, err = tshark(
        pcap, "-2", "-Y", "burstloop.no_reply || burstloop.no_answer", "-T", "fields", "-e", "frame.number"
    )
    compare("unanswered on two passes", out, "10\n11\n13\n", status, err)

    five = os.path.join(tmp, "five.pcap")
    write_pcap(five, FIVE)
    status, out, err = tshark(five, "-2", "-T", "fields", *fields(FIELDS))
    compare("two replies, then their answers", out, FIVE_PAIRS, status, err)
    status, out, err = tshark(five, "-2", "-T", "fields", "-e", "frame.number", "-e", "_ws.col.Info")
    compare("the pairs in the Info column", out, FIVE_INFO, status, err)

    cut = os.path.join(tmp, "cut.pcap")
    write_pcap(cut, CUT)
    status, out, err = tshark(cut, "-2", "-T", "fields", *fields(CUT_FIELDS))
    compare("cut on the wire and by the capture", out, CUT_ROWS, status, err)
    status, out, err = tshark(cut, "-2", "-T", "fields", "-e", "frame.number", "-e", "_ws.col.Info")
    compare("cut frames in the Info column", out, CUT_INFO, status, err)
    status, out, err = tshark(cut, "-2", "-q", "-z", "expert,note")
    verdict(
        "cut frames in -z expert",
        []
        if (out, status, err) == (CUT_EXPERT, 0, "")
        else [f"status {status}, stderr {err[-500:]!r}", f"got:\n{out}--- expected\n{CUT_EXPERT}"],
    )

    lengths = os.path.join(tmp, "lengths.pcap")
    write_pcap(lengths, LENGTHS)
    status, out, err = tshark(
        lengths,
        "-T",
        "fields",
        *[a for name in LENGTH_FIELDS for a in ("-e", name)],
        "-E",
        "occurrence=a",
        "-E",
        "aggregator=|",
    )
    compare("truncated by one rule, both kinds", out, LENGTH_ROWS, status, err)
    # The field's name alone matches the truncated frames, and no others.
    status, out, err = tshark(lengths, "-Y", "burstloop.truncated", "-T", "fields", "-e", "frame.number")
    compare("a filter on truncated", out, "5\n6\n7\n8\n9\n10\n", status, err)

    # A reply whose counter the snapshot length cut off: whole on the wire.
    snapped = os.path.join(tmp, "snapped.pcap")
    write_pcap(snapped, [(0, transmit(0), 165), (100_000, reply(1, 15), 177)])
    status, out, err = tshark(snapped, "-2", "-T", "fields", "-e", "frame.number", "-e", "_ws.col.Info")
    compare(
        "snapped before its counter, in the Info column",
        out,
        "1\tburstloop transmit, host counter 0 (reply in 2)\n"
        "2\tburstloop reply, snapped before its counter (reply to 1, no answer seen)\n",
        status,
        err,
    )

    # Times that go back (a capture merged out of order): -4.999 s and
    # -1 us, as Wireshark writes negative times.
    back = os.path.join(tmp, "back.pcap")
    write_pcap(back, [(5 * NS, transmit(0)), (1_000_000, reply(1)), (1 * NS, transmit(1)), (1 * NS - 1000, reply(2))])
    status, out, err = tshark(
        back, "-2", "-T", "fields", "-e", "frame.number", "-e", "burstloop.resptime", "-e", "burstloop.turnaround"
    )
    compare("times that go back", out, "1\n2\t-4.999000000\n3\t\t0.999000000\n4\t-0.000001000\n", status, err)

    # A copy loaded first, here a personal one: the copy named stands down
    # and says so once.
    plugins = os.path.join(HOME, ".local", "lib", "wireshark", "plugins")
    os.makedirs(plugins)
    shutil.copy(DISSECTOR, plugins)
    status, out, err = tshark(pcap, "-c", "1", "-T", "fields", "-e", "burstloop.kind")
    shutil.rmtree(os.path.join(HOME, ".local"))
    want = f"burstloop.lua: {DISSECTOR} stands down: another copy was loaded first (tshark -G plugins names it)"
    verdict(
        "a copy loaded first",
        [] if (status, out, err) == (0, "\n", want) else [f"status {status}, stdout {out!r}, stderr {err!r}"],
    )

shutil.rmtree(HOME)
verdict.exit()
