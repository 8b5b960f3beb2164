"""The report summary on small fixture reports whose figures were worked out
by hand, and its pictures."""

import html
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "e2e"))
import oracle  # noqa: E402

SUMMARIZE = os.path.join(here, "..", "..", "tools", "summarize")
STOPPED_ASLEEP = os.path.join(here, "stopped_asleep.py")

# small.report: replies with gaps 250 (the first, left out), 100, 120, 110
# and 5000 us; the third one's counter jumps from 2 to 4; a foreign frame
# after the second; a 41-byte frame ends it. Sorted gaps 100 110 120 5000:
# the median is the 2nd (ceil(0.5 * 4)), the 90th, 99th and 99.9th
# percentiles the 4th. Mean 5330 / 4; deviations -1232.5, -1212.5, -1222.5
# and 3667.5, whose squares add up to 17934275: the standard deviation is
# the root of 17934275 / 4, 2117.44. The slowest, largest first: 5000 (host
# counter 5), 120 (3), 110 (4), 100 (2).
SMALL = """replies: 5
out of sequence: 1
  host counter 3: board counter 4 after 2
cut short (under 177 bytes): 0
foreign frames: 1
ended: a frame too short to use (41 bytes)
gaps (us, first reply left out): min 100, median 110, 99th percentile 5000, max 5000
mean 1332.5 us, standard deviation 2117.4 us; 90th percentile 5000 us, 99.9th percentile 5000 us
             64-127 us  ######################################## 3
            128-255 us                                           0
            256-511 us                                           0
           512-1023 us                                           0
          1024-2047 us                                           0
          2048-4095 us                                           0
          4096-8191 us  ##############                           1
slowest replies: host counter 5: 5000 us, host counter 3: 120 us, host counter 4: 110 us, host counter 2: 100 us
"""

# cut.report: small.report cut in the third reply's records; gaps 100, 120:
# mean 110, deviations -10 and 10, the 90th percentile the 2nd.
CUT = """replies: 3
out of sequence: 1
  host counter 3: board counter 4 after 2
cut short (under 177 bytes): 0
foreign frames: 1
ended: unknown: the report is cut short
gaps (us, first reply left out): min 100, median 100, 99th percentile 120, max 120
mean 110.0 us, standard deviation 10.0 us; 90th percentile 120 us, 99.9th percentile 120 us
             64-127 us  ######################################## 2
slowest replies: host counter 3: 120 us, host counter 2: 100 us
"""

CASES = [
    ("small.report", SMALL, "", 0),
    ("cut.report", CUT, "summarize: the report is cut short: it has no summary line\n", 1),
    (
        "stray-lines.report",
        SMALL,
        "summarize: line 21: not part of a report: 'hello from somewhere else'\n"
        "summarize: line 41: not part of a report: 'warning: not a line of the report'\n",
        1,
    ),
    ("empty.report", "", "summarize: no report in the input\n", 1),
]

verdict = oracle.Tally()


for fixture, out, err, status in CASES:
    for piped in (False, True):
        path = os.path.join(here, fixture)
        if piped:
            with open(path) as f:
                run = subprocess.run([sys.executable, SUMMARIZE], stdin=f, capture_output=True, text=True)
        else:
            run = subprocess.run([sys.executable, SUMMARIZE, path], capture_output=True, text=True)
        problems = []
        if run.stdout != out:
            problems.append(f"stdout:\n{run.stdout}--- expected\n{out}")
        if run.stderr != err:
            problems.append(f"stderr: {run.stderr!r}, expected {err!r}")
        if run.returncode != status:
            problems.append(f"exit status {run.returncode}, expected {status}")
        verdict(f"{fixture}{' piped' if piped else ''}", problems)

garbage = bytes(range(256)) * 8 + b"\nreceived data length: 177\n\xff\xfe\n"
run = subprocess.run([sys.executable, SUMMARIZE], input=garbage, capture_output=True)
verdict(
    "binary garbage piped",
    []
    if run.returncode == 1 and b"Traceback" not in run.stderr and run.stdout.startswith(b"replies: 0\n")
    else [f"status {run.returncode}, stderr {run.stderr[-300:]!r}"],
)


def report_of(rows, wrong=0):
    """A whole report of replies (gap, previous board counter, board
    counter, host counter, out of sequence)."""
    lines = [
        "received data length: 177\n"
        + f"{gap:5d}\t{previous:5d}\t{board:5d}\t{board % 100}\t{n:5d}"
        + ("\t*" if skip else "")
        + "\nreceived:\n"
        + "000 00 0000000000000000000000000000000000000\n" * 8
        for gap, previous, board, n, skip in rows
    ]
    return "".join(lines) + f"the total number of wrong frames is:{wrong}\n"


def ramp(gaps):
    """A whole report of replies with the gaps given, every counter in sequence."""
    return report_of((gap, n - 1, n, n, False) for n, gap in enumerate(gaps, 1))


# 1001 replies, the gap of each its host counter: the gaps counted are 2 to
# 1001, a thousand of them. Nearest rank: the 500th is 501, the 900th 901,
# the 990th 991, the 999th 1000. The mean is (2 + 1001) / 2; the standard
# deviation of a thousand consecutive integers is the root of
# (1000^2 - 1) / 12, 288.675. Bins 2-3 to 256-511 hold 2 to 256 gaps, the
# last 512 to 1001, 490: bars of ceil(n / 490 * 40).
RAMP = """replies: 1001
out of sequence: 0
cut short (under 177 bytes): 0
foreign frames: 0
ended: the budget was spent (1001 replies)
gaps (us, first reply left out): min 2, median 501, 99th percentile 991, max 1001
mean 501.5 us, standard deviation 288.7 us; 90th percentile 901 us, 99.9th percentile 1000 us
                2-3 us  #                                        2
                4-7 us  #                                        4
               8-15 us  #                                        8
              16-31 us  ##                                       16
              32-63 us  ###                                      32
             64-127 us  ######                                   64
            128-255 us  ###########                              128
            256-511 us  #####################                    256
           512-1023 us  ######################################## 490
slowest replies: host counter 1001: 1001 us, host counter 1000: 1000 us, host counter 999: 999 us, host counter 998: 998 us, host counter 997: 997 us
"""

# small.report's figures, as --json gives them.
SMALL_JSON = {
    "replies": 5,
    "out_of_sequence": [{"host_counter": 3, "previous": 2, "counter": 4}],
    "cut_short": [],
    "foreign_frames": 1,
    "after_foreign": [{"host_counter": 3, "frames": 1}],
    "ended": "short frame",
    "short_frame": 41,
    "summary_line": 1,
    "gaps": {
        "count": 4,
        "min": 100,
        "median": 110,
        "p90": 5000,
        "p99": 5000,
        "p99_9": 5000,
        "max": 5000,
        "mean": 1332.5,
        "standard_deviation": 2117.444,
    },
    "histogram": [
        {"from": 64, "to": 127, "replies": 3},
        *({"from": 1 << k, "to": (2 << k) - 1, "replies": 0} for k in range(7, 12)),
        {"from": 4096, "to": 8191, "replies": 1},
    ],
    "slowest": [
        {"host_counter": 5, "gap": 5000},
        {"host_counter": 3, "gap": 120},
        {"host_counter": 4, "gap": 110},
        {"host_counter": 2, "gap": 100},
    ],
}

# cut.report beside small.report: the changes worked out from the two
# summaries above; a change of 0 has no percentage. The verdicts, one run
# a side, from each run's replies alone: a percentile's 95 % ranks
# n p -+ z sqrt(n p (1 - p)), z = 1.96, here reach past the gaps (A's
# median: 1 - 1.39 < 1; B's p90: 3.6 + 1.18 > 4), so that its replies
# cannot bound it: -inf to +inf, same. Mean: A's sample variance 200 over
# 2, B's 17934275 / 3 over 4: 1222.5 +- 1.96 * sqrt(100 + 1494522.9) =
# 1222.5 +- 2396.1. Counts: 1 of 3 replies out of sequence against 1 of 5
# (Fisher: p 1), none cut short; foreign frames 1 and 1 against B's share
# 5/8 of the replies: every outcome of 2 is at most as likely as 1 of
# them, p 1.
SIDE = """A: {cut}
B: {small}
                               A             B  change                verdict, B - A: 95 % interval or p
replies                        3             5  +2
out of sequence                1             1  0                     same    p 1
cut short                      0             0  0                     same    p 1
foreign frames                 1             1  0                     same    p 1
gap min (us)                 100           100  0
gap median (us)              100           110  +10 (+10.0%)          same    [-inf, +inf]
gap mean (us)              110.0        1332.5  +1222.5 (+1111.4%)    same    [-1173.6, +3618.6]
gap std dev (us)            10.0        2117.4  +2107.4 (+21074.4%)
gap p90 (us)                 120          5000  +4880 (+4066.7%)      same    [-inf, +inf]
gap p99 (us)                 120          5000  +4880 (+4066.7%)      same    [-inf, +inf]
gap p99.9 (us)               120          5000  +4880 (+4066.7%)      same    [-inf, +inf]
gap max (us)                 120          5000  +4880 (+4066.7%)
ended                    unknown   short frame
verdict: same when the 95 % interval of B - A holds 0, slower or faster when it lies above or below; of repeats, from the spread between their runs
A and B are one run each: their sides of the intervals are from their replies alone and cannot see the bench's run-to-run noise, which only repeats show
an interval of -inf to +inf: a run has too few gaps to bound that figure from its replies (a percentile's 95 % ranks reach past its gaps, or a mean of one gap)
counts: Fisher's exact test (out of sequence, cut short), an exact binomial test (foreign frames), of all the replies of a setting; same when p >= 0.05
"""


def svg_texts(path):
    """The texts of an SVG picture, in order."""
    return [
        html.unescape(t)
        for t in re.findall(r"<text[^>]*>(?:<tspan[^>]*>)?([^<]*)", open(path, encoding="utf-8").read())
    ]


small = os.path.join(here, "small.report")
cut = os.path.join(here, "cut.report")
with tempfile.TemporaryDirectory() as tmp:
    ramp_report = os.path.join(tmp, "ramp.report")
    with open(ramp_report, "w") as f:
        f.write(ramp(range(1, 1002)))
    run = subprocess.run([sys.executable, SUMMARIZE, ramp_report], capture_output=True, text=True)
    verdict(
        "percentiles of 1000 gaps",
        []
        if (run.stdout, run.stderr, run.returncode) == (RAMP, "", 0)
        else [f"stdout:\n{run.stdout}--- expected\n{RAMP}stderr {run.stderr!r}, status {run.returncode}"],
    )

    run = subprocess.run([sys.executable, SUMMARIZE, "--json", small], capture_output=True, text=True)
    try:
        shown = json.loads(run.stdout)
    except ValueError as e:
        shown = f"not JSON: {e}"
    verdict("--json", [] if (shown, run.returncode) == (SMALL_JSON, 0) else [f"{shown!r}, status {run.returncode}"])
    run = subprocess.run([sys.executable, SUMMARIZE, "--json", cut, small], capture_output=True, text=True)
    shown = json.loads(run.stdout) if run.returncode == 1 else None
    verdict(
        "--json of two runs",
        []
        if shown and shown["b"] == SMALL_JSON and shown["a"]["gaps"]["p90"] == 120
        else [f"status {run.returncode}, {run.stdout[:200]!r}"],
    )

    run = subprocess.run([sys.executable, SUMMARIZE, cut, small], capture_output=True, text=True)
    side = SIDE.format(cut=cut, small=small)
    verdict(
        "two runs side by side",
        []
        if (run.stdout, run.returncode) == (side, 1)
        and run.stderr == f"summarize: {cut}: the report is cut short: it has no summary line\n"
        else [f"stdout:\n{run.stdout}--- expected\n{side}stderr {run.stderr!r}, status {run.returncode}"],
    )
    for argv in ([small, "/", "/", small], ["/", small], [small, "/"], ["--replies", "csv", small, small]):
        run = subprocess.run([sys.executable, SUMMARIZE, *argv], capture_output=True, text=True)
        verdict(
            f"refused: {' '.join(os.path.basename(a) for a in argv)}",
            []
            if run.returncode == 2 and not run.stdout and run.stderr.count("\n") == 2
            else [f"status {run.returncode}, {run.stdout!r}, {run.stderr!r}"],
        )

    for name, magic in (("gaps.svg", b"<svg"), ("gaps.png", b"\x89PNG")):
        picture = os.path.join(tmp, name)
        run = subprocess.run([sys.executable, SUMMARIZE, "--plot", picture, small], capture_output=True, text=True)
        problems = []
        if run.returncode != 0 or run.stdout != SMALL:
            problems.append(f"status {run.returncode}, stderr {run.stderr!r}")
        elif not os.path.exists(picture) or magic not in open(picture, "rb").read(512):
            problems.append("no picture written")
        verdict(f"picture {name}", problems)

    # What the picture says: its title, the marked replies' labels (of the
    # four gaps, the two above the median of 110 are called slowest), a
    # legend of what is there and of nothing else, the tail's figures and
    # the percentiles' names.
    picture = os.path.join(tmp, "small.svg")
    subprocess.run([sys.executable, SUMMARIZE, "--plot", picture, small], capture_output=True)
    texts = svg_texts(picture)
    want = [
        "small.report: 5 replies, 1 out of sequence, 0 cut short, 1 foreign frame",
        "gap median 110 µs, p99 5000 µs, max 5000 µs (first reply left out)",
        "gap",
        "median 110 µs",
        "p99 5000 µs",
        "out of sequence",
        "after foreign frames",
        "slowest",
        "reply 3: out of sequence, after foreign frames, slowest (120 µs)",
        "reply 5: slowest (5000 µs)",
        "gap (µs)",
        "gaps, first reply left out",
        "gap at each percentile",
        "0%",
        "50%",
        "90%",
        "99%",
        "99.9%",
        "p99.9 5000 µs",
        "max 5000 µs",
    ]
    problems = [f"no text {t!r}" for t in want if t not in texts]
    problems += [
        f"text {t!r}"
        for t in (
            "cut short",
            "us",
            "reply 1: slowest (250 µs)",
            "reply 2: slowest (100 µs)",
            "reply 4: slowest (110 µs)",
        )
        if t in texts
    ]
    # The histogram counts what the text counts: 100, 110, 120 in 64-127,
    # and 5000; the first reply's 250 is left out.
    bars = texts[texts.index("replies") + 2 : texts.index("gaps, first reply left out")]
    if bars != ["3", "1"]:
        problems.append(f"the histogram's counts {bars!r}")
    verdict("what the picture shows", problems)

    picture = os.path.join(tmp, "ramp.svg")
    subprocess.run([sys.executable, SUMMARIZE, "--plot", picture, ramp_report], capture_output=True)
    texts = svg_texts(picture)
    verdict(
        "a clean run's picture marks nothing",
        [f"text {t!r}" for t in ("out of sequence", "cut short", "after foreign frames") if t in texts],
    )

    # A counter skipped every 20 replies (10, 30, ... 990) at the run's usual
    # gap of 20 us, and one gap of 250 ms at host counter 995: more marks
    # than the rows above the graph hold. The slowest gets its row first,
    # and gaps that only tie with the usual one are not called slowest.
    board, rows = 0, []
    for n in range(1, 1002):
        skip = n % 20 == 10
        rows.append((250000 if n == 995 else 20, board, board + 1 + skip, n, skip))
        board += 1 + skip
    crowded = os.path.join(tmp, "crowded.report")
    with open(crowded, "w") as f:
        f.write(report_of(rows, wrong=50))
    picture = os.path.join(tmp, "crowded.svg")
    run = subprocess.run([sys.executable, SUMMARIZE, "--plot", picture, crowded], capture_output=True, text=True)
    texts = svg_texts(picture) if run.returncode == 0 else []
    slow = sorted({t for t in texts if "slowest (" in t})
    verdict(
        "the largest gap labelled first",
        []
        if slow == ["reply 995: slowest (250000 µs)"] and "have no label" in texts
        else [f"status {run.returncode}, stderr {run.stderr!r}, slowest labels {slow!r}"],
    )

    # Tic labels exact within a decade, as the tool gives them to gnuplot
    # (the stand-in keeps the values given to its program and draws with the
    # real one): gaps of 1005 to 1100 us on an axis from 1005 / 1.5 to
    # 1100 * 1.5 in steps of 200; gaps of 1 and 1.5 s on one from 1 / 1.5 to
    # 2.25 s in steps of 0.5 s.
    keep = os.path.join(tmp, "keep")
    os.mkdir(keep)
    with open(os.path.join(keep, "gnuplot"), "w") as f:
        f.write(f'#!/bin/sh\ncp "$6/values.gp" "$KEPT"\nexec {shutil.which("gnuplot")} "$@"\n')
    os.chmod(os.path.join(keep, "gnuplot"), 0o755)
    kept = os.path.join(tmp, "kept.gp")
    env = dict(os.environ, PATH=keep + os.pathsep + os.environ.get("PATH", ""), KEPT=kept)
    for gaps, want in (
        (range(1005, 1101, 5), "gap_tics = \"('800' 800, '1k' 1000, '1.2k' 1200, '1.4k' 1400, '1.6k' 1600)\""),
        ((1_000_000, 1_000_000, 1_500_000), "gap_tics = \"('1M' 1000000, '1.5M' 1500000, '2M' 2000000)\""),
        # a gap of 0, drawn at 1: decades from 1 / 1.5 to 1500
        ((5, 0, 1000), "gap_tics = \"('1' 1, '10' 10, '100' 100, '1k' 1000)\""),
    ):
        ramped = os.path.join(tmp, "tics.report")
        with open(ramped, "w") as f:
            f.write(ramp(gaps))
        run = subprocess.run(
            [sys.executable, SUMMARIZE, "--plot", os.path.join(tmp, "tics.svg"), ramped],
            env=env,
            capture_output=True,
            text=True,
        )
        first = (
            next((line for line in open(kept, encoding="utf-8") if line.startswith("gap_tics = ")), None)
            if run.returncode == 0
            else None
        )
        verdict(
            f"tic labels of gaps {gaps[0]} to {gaps[-1]}",
            [] if first == want + "\n" else [f"status {run.returncode}, stderr {run.stderr!r}, {first!r}"],
        )

    # Refused before the report is read: standard input stays open and unread.
    proc = subprocess.Popen(
        [sys.executable, SUMMARIZE, "--plot", os.path.join(tmp, "gaps.pdf")],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    out, err = proc.communicate(timeout=60)
    verdict(
        "picture of an unknown kind",
        []
        if proc.returncode == 2
        and out == ""
        and err.count("\n") == 2
        and err.endswith("gaps.pdf: the picture must be .svg or .png\n")
        and not os.path.exists(os.path.join(tmp, "gaps.pdf"))
        else [f"status {proc.returncode}, stdout {out[:100]!r}, stderr {err!r}"],
    )

# small.report reply by reply, as its status lines and the frames before
# them read: a foreign frame before the third.
SMALL_CSV = """host_counter,previous_counter,board_counter,gap_us,in_sequence,length,cut_short,foreign_before
1,0,1,250,1,177,0,0
2,1,2,100,1,177,0,0
3,2,4,120,0,177,0,1
4,4,5,110,1,177,0,0
5,5,6,5000,1,177,0,0
"""
SMALL_JSONL = [
    {
        "host_counter": 1,
        "previous_counter": 0,
        "board_counter": 1,
        "gap_us": 250,
        "in_sequence": True,
        "length": 177,
        "cut_short": False,
        "foreign_before": 0,
    },
    {
        "host_counter": 2,
        "previous_counter": 1,
        "board_counter": 2,
        "gap_us": 100,
        "in_sequence": True,
        "length": 177,
        "cut_short": False,
        "foreign_before": 0,
    },
    {
        "host_counter": 3,
        "previous_counter": 2,
        "board_counter": 4,
        "gap_us": 120,
        "in_sequence": False,
        "length": 177,
        "cut_short": False,
        "foreign_before": 1,
    },
    {
        "host_counter": 4,
        "previous_counter": 4,
        "board_counter": 5,
        "gap_us": 110,
        "in_sequence": True,
        "length": 177,
        "cut_short": False,
        "foreign_before": 0,
    },
    {
        "host_counter": 5,
        "previous_counter": 5,
        "board_counter": 6,
        "gap_us": 5000,
        "in_sequence": True,
        "length": 177,
        "cut_short": False,
        "foreign_before": 0,
    },
]
# A reply cut to 100 bytes, in the middle of the report's lines.
CUT_REPLY = (
    "received data length: 100\n    7\t    0\t    1\t1\t    1\nreceived:\n"
    + "000 00 0000000000000000000000000000000000000\n" * 8
    + "the total number of wrong frames is:0\n"
)
for name, argv, stdin, want in (
    ("every reply as CSV", ["--replies", "csv", os.path.join(here, "small.report")], None, SMALL_CSV),
    (
        "every reply as JSON lines",
        ["--replies", "jsonl", os.path.join(here, "small.report")],
        None,
        "".join(json.dumps(r) + "\n" for r in SMALL_JSONL),
    ),
    ("a cut reply as CSV", ["--replies", "csv"], CUT_REPLY, SMALL_CSV.splitlines()[0] + "\n1,0,1,7,1,100,1,0\n"),
):
    run = subprocess.run([sys.executable, SUMMARIZE, *argv], input=stdin, capture_output=True, text=True)
    rows = (
        run.stdout
        if "JSON" not in name
        else "".join(json.dumps(json.loads(line)) + "\n" for line in run.stdout.splitlines())
    )
    verdict(
        name,
        []
        if (rows, run.stderr, run.returncode) == (want, "", 0)
        else [f"stdout:\n{run.stdout}--- expected\n{want}stderr {run.stderr!r}, status {run.returncode}"],
    )

# Gaps of 100 and 200 s: bins wider than the usual column, which widens
# for them alone.
WIDE = """replies: 3
out of sequence: 0
cut short (under 177 bytes): 0
foreign frames: 0
ended: a receive failed, or the run was interrupted
gaps (us, first reply left out): min 100000000, median 100000000, 99th percentile 200000000, max 200000000
mean 150000000.0 us, standard deviation 50000000.0 us; 90th percentile 200000000 us, 99.9th percentile 200000000 us
   67108864-134217727 us  ######################################## 1
  134217728-268435455 us  ######################################## 1
slowest replies: host counter 3: 200000000 us, host counter 2: 100000000 us
"""
run = subprocess.run(
    [sys.executable, SUMMARIZE], input=ramp([5, 100_000_000, 200_000_000]), capture_output=True, text=True
)
verdict(
    "bins wider than the column",
    []
    if (run.stdout, run.stderr, run.returncode) == (WIDE, "", 0)
    else [f"stdout:\n{run.stdout}--- expected\n{WIDE}stderr {run.stderr!r}, status {run.returncode}"],
)

# A last line without its newline is named as it stands, and not taken.
with open(os.path.join(here, "small.report")) as f:
    unended = f.read()[:-1]
run = subprocess.run([sys.executable, SUMMARIZE], input=unended, capture_output=True, text=True)
want_out = SMALL.replace("ended: a frame too short to use (41 bytes)", "ended: unknown: the report is cut short")
want_err = (
    "summarize: line 78: the input ends inside this line, before its newline: "
    "'the total number of wrong frames is:1'\nsummarize: the report is cut short: it has no summary line\n"
)
verdict(
    "a last line without its newline",
    []
    if (run.stdout, run.stderr, run.returncode) == (want_out, want_err, 1)
    else [f"stdout:\n{run.stdout}stderr {run.stderr!r}, status {run.returncode}"],
)

# Hostile input: one clear line for each kind, never a traceback, status 1.
HOSTILE = [
    # a length, a gap and the summary of 5,000 digits each
    ("long-numbers.report", "summarize: line 29: not part of a report: 'received data length: " + "9" * 38 + "'\n"),
    # a gap written in Arabic-Indic digits
    (
        "arabic-digits.report",
        "summarize: line 30: not part of a report: '  \u0661\u0660\u0660\\t    1\\t    2\\t2\\t    2'\n",
    ),
    # lines that end in CR LF are not the programs' lines
    (
        "crlf.report",
        "summarize: line 1: not part of a report: '"
        + "00111010010010110111111110011001101010100011110000000000"
        + "0000'\n",
    ),
]
for (
    fixture,
    first,
) in HOSTILE:
    run = subprocess.run([sys.executable, SUMMARIZE, os.path.join(here, fixture)], capture_output=True)
    err = run.stderr.decode()
    problems = []
    if run.returncode != 1 or "Traceback" in err or not run.stdout.startswith(b"replies: "):
        problems.append(f"status {run.returncode}, stderr {err[-300:]!r}")
    elif not err.startswith(first):
        problems.append(f"first line of stderr {err.splitlines()[0]!r}, expected {first!r}")
    verdict(fixture, problems)

with tempfile.TemporaryDirectory() as tmp:
    junk = os.path.join(tmp, "junk")
    # Written a megabyte at a time: the child's resident size starts from
    # this process's.
    with open(junk, "wb") as f:
        for _ in range(100):
            f.write(b"junk\n" * 200_000)  # 100 MB of short lines
        for _ in range(50):
            f.write(b"x" * 1_000_000)  # and one line of 50 MB
        f.write(b"\n")
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([sys.executable, SUMMARIZE, junk], stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        err_lines = err.read().decode().splitlines()
    most_kb = usage.ru_maxrss
    problems = [] if most_kb < 50_000 else [f"{most_kb} kB resident at most"]
    if (
        proc.returncode != 1
        or len(err_lines) != 11
        or err_lines[-1] != "summarize: and 19999991 more lines that are not a report"
    ):
        problems.append(f"status {proc.returncode}, {len(err_lines)} lines on stderr, the last {err_lines[-1:]!r}")
    verdict("100 MB of junk lines, one line of 50 MB", problems)

    # Names that gnuplot would take as commands.
    small = os.path.join(here, "small.report")
    hostile = os.path.join(tmp, "x\n!touch PWNED\n.report")
    with open(small) as f, open(hostile, "w") as g:
        g.write(f.read())
    for argv, status, pictures in (
        (["--plot", "x\n!touch PWNED\n.png", small], 2, []),
        (["--plot", "gaps.svg", hostile], 2, []),
        (["--plot", "|touch PWNED;x.png", small], 0, ["|touch PWNED;x.png"]),
        (["--plot", "it's `touch PWNED`.svg", small], 0, ["it's `touch PWNED`.svg"]),
    ):
        run = subprocess.run([sys.executable, SUMMARIZE, *argv], cwd=tmp, capture_output=True, text=True)
        problems = []
        if run.returncode != status or os.path.exists(os.path.join(tmp, "PWNED")):
            problems.append(
                f"status {run.returncode}, PWNED {os.path.exists(os.path.join(tmp, 'PWNED'))}, "
                f"stderr {run.stderr!r}"
            )
        if status == 2 and run.stderr.count("\n") != 1:
            problems.append(f"stderr {run.stderr!r}")
        for picture in pictures:
            if not os.path.exists(os.path.join(tmp, picture)):
                problems.append(f"no picture named {picture!r}")
        verdict(f"hostile name {argv[1] if status != 2 or argv[1] != 'gaps.svg' else argv[2]!r}", problems)

    run = subprocess.run(
        [sys.executable, SUMMARIZE, "--plot", os.path.join(tmp, "no", "such", "dir.png"), small],
        capture_output=True,
        text=True,
    )
    verdict(
        "an unwritable picture",
        []
        if run.returncode == 1
        and run.stderr.endswith("dir.png: No such file or directory\n")
        and run.stderr.count("\n") == 1
        else [f"status {run.returncode}, stderr {run.stderr!r}"],
    )

    # A FIFO (or a device) named as the picture is refused at once, not waited on.
    fifo = os.path.join(tmp, "gaps.png")
    os.mkfifo(fifo)
    run = subprocess.run([sys.executable, SUMMARIZE, "--plot", fifo, small], capture_output=True, text=True, timeout=30)
    verdict(
        "a FIFO as the picture",
        []
        if run.returncode == 1 and run.stderr == f"summarize: {fifo}: not a regular file\n"
        else [f"status {run.returncode}, stderr {run.stderr!r}"],
    )


def limit_file_size():
    """Files of 500 bytes at most: a write across the limit is cut short, the
    next one fails."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (500, 500))


gone_r, gone_w = os.pipe()
os.close(gone_r)
# Outputs that cannot be written, and stops: one line, a status, no traceback.
with tempfile.TemporaryDirectory() as tmp:
    cut_off = os.path.join(tmp, "replies.jsonl")
    for name, argv, redirect, status, err in (
        (
            "a full disk",
            [small],
            {"stdout": open("/dev/full", "w")},
            1,
            "summarize: standard output: No space left on device\n",
        ),
        (
            "standard output closed",
            [small],
            {"stdout": subprocess.DEVNULL, "pass_fds": (), "preexec_fn": lambda: os.close(1)},
            1,
            "summarize: standard output is closed\n",
        ),
        # 777 bytes of replies into a file of 500 at most.
        (
            "a short write",
            ["--replies", "jsonl", small],
            {"stdout": open(cut_off, "w"), "preexec_fn": limit_file_size},
            1,
            "summarize: standard output: File too large\n",
        ),
        ("a reader that left", [small], {"stdout": gone_w}, 1, "summarize: standard output: Broken pipe\n"),
        (
            "the help on a full disk",
            ["--help"],
            {"stdout": open("/dev/full", "w")},
            1,
            "summarize: standard output: No space left on device\n",
        ),
    ):
        redirect.setdefault("stderr", subprocess.PIPE)
        run = subprocess.run([sys.executable, SUMMARIZE, *argv], text=True, **redirect)
        verdict(
            name, [] if (run.returncode, run.stderr) == (status, err) else [f"status {run.returncode}, {run.stderr!r}"]
        )
os.close(gone_w)
run = subprocess.run([sys.executable, SUMMARIZE, "-"], stdin=open(small), capture_output=True, text=True)
verdict(
    "- as standard input",
    []
    if (run.returncode, run.stdout, run.stderr) == (0, SMALL, "")
    else [f"status {run.returncode}, stdout {run.stdout!r}, stderr {run.stderr!r}"],
)
run = subprocess.run(
    [sys.executable, SUMMARIZE],
    stdout=subprocess.PIPE,
    stderr=subprocess.PIPE,
    text=True,
    preexec_fn=lambda: os.close(0),
)
verdict(
    "standard input closed",
    []
    if (run.returncode, run.stdout, run.stderr) == (1, "", "summarize: standard input is closed\n")
    else [f"status {run.returncode}, stdout {run.stdout!r}, stderr {run.stderr!r}"],
)
run = subprocess.run([sys.executable, SUMMARIZE, cut], capture_output=True, text=True, preexec_fn=lambda: os.close(2))
verdict(
    "standard error closed",
    []
    if (run.returncode, run.stdout, run.stderr) == (1, CUT, "")
    else [f"status {run.returncode}, stdout {run.stdout!r}"],
)


def default_stops():
    """The stops as a terminal gives them, whatever this test was started
    with: a stop ignored from the start stays ignored by the tool."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


for sig in (signal.SIGINT, signal.SIGTERM):
    r, w = os.pipe()
    proc = subprocess.Popen(
        [sys.executable, SUMMARIZE], stdin=r, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=default_stops
    )
    os.close(r)
    os.write(w, open(small, "rb").read(2000))
    oracle.wait_asleep(proc.pid, ("pipe_read",))
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=60)
    os.close(w)
    verdict(
        f"stopped by {sig.name}",
        []
        if (proc.returncode, out, err) == (128 + sig, b"", b"")
        else [f"status {proc.returncode}, stdout {out[:100]!r}, stderr {err[-300:]!r}"],
    )

with tempfile.TemporaryDirectory() as tmp:
    # Its messages carry the name it was run as.
    installed = os.path.join(tmp, "burstloop-summarize")
    os.symlink(os.path.abspath(SUMMARIZE), installed)
    run = subprocess.run(
        [sys.executable, installed, os.path.join(here, "empty.report")], capture_output=True, text=True
    )
    verdict(
        "named as run",
        []
        if (run.returncode, run.stderr) == (1, "burstloop-summarize: no report in the input\n")
        else [f"status {run.returncode}, stderr {run.stderr!r}"],
    )

    # A name with control characters, in argparse's usage and error lines too.
    odd = os.path.join(tmp, "sum\x1b[2Jmarize")
    os.symlink(os.path.abspath(SUMMARIZE), odd)
    run = subprocess.run([sys.executable, odd, "--no-such-option"], capture_output=True, text=True)
    verdict(
        "named as run, cleaned",
        []
        if run.returncode == 2
        and run.stderr.count("\n") == 2
        and run.stderr.startswith("usage: sum?[2Jmarize ")
        and "\x1b" not in run.stderr
        else [f"status {run.returncode}, stderr {run.stderr!r}"],
    )


def gone(pid):
    """Whether the process has ended; a process killed is gone at once, the
    wait only bounds a test that fails."""
    for _ in range(600):
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return True
        except FileNotFoundError:
            return True
        signal.sigtimedwait([], 0.1)
    return False


def stand_in(folder, body):
    """A gnuplot that runs body instead, first in PATH."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "gnuplot"), "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(os.path.join(folder, "gnuplot"), 0o755)


with tempfile.TemporaryDirectory() as tmp:
    # A stop while gnuplot draws: no new picture, an old one as it was, no
    # temporary file beside it or in TMPDIR, and gnuplot and what it started
    # ended. The stand-in gnuplot writes part of a picture, starts a child,
    # gives its number through a FIFO, and waits.
    fake = os.path.join(tmp, "bin")
    stand_in(fake, 'printf partial > "$4"\nsleep 600 &\necho $! > "$READY"\nwait\n')
    ready = os.path.join(tmp, "ready")
    os.mkfifo(ready)
    own_tmp = os.path.join(tmp, "tmp")
    os.mkdir(own_tmp)
    pictures = os.path.join(tmp, "pictures")
    os.mkdir(pictures)
    env = dict(os.environ, PATH=fake + os.pathsep + os.environ.get("PATH", ""), READY=ready, TMPDIR=own_tmp)
    # The stop is sent by this test once gnuplot has started, or comes from
    # a thread of the tool's own once its main thread waits for gnuplot, which
    # so misses the stop as it would one that came an instant before it
    # began to wait.
    child_file = os.path.join(tmp, "child")
    env["CHILD"] = child_file
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        for old in (None, b"an old picture"):
            for unseen in (False, True):
                picture = os.path.join(pictures, "gaps.png")
                if old is None:
                    if os.path.exists(picture):
                        os.unlink(picture)
                else:
                    with open(picture, "wb") as f:
                        f.write(old)
                tool = STOPPED_ASLEEP if unseen else SUMMARIZE
                proc = subprocess.Popen(
                    [sys.executable, tool, "--plot", picture, small],
                    env=dict(env, STOP=sig.name),
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    preexec_fn=default_stops,
                )
                problems = []
                if not unseen:
                    with open(ready) as f:
                        child = int(f.read())
                    proc.send_signal(sig)
                try:
                    out, err = proc.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    problems.append("still runs 60 s after the stop")
                    proc.kill()
                    out, err = proc.communicate()
                if unseen:
                    with open(child_file) as f:
                        child = int(f.read())
                    os.unlink(child_file)
                left = open(picture, "rb").read() if os.path.exists(picture) else None
                if (proc.returncode, out.decode(), err, left) != (128 + sig, SMALL, b"", old):
                    problems.append(f"status {proc.returncode}, stderr {err[-300:]!r}, picture {left!r}")
                files = sorted(os.listdir(pictures)) + sorted(os.listdir(own_tmp))
                if files != ([] if old is None else ["gaps.png"]):
                    problems.append(f"files left: {files!r}")
                    # Gone, so that the next case is judged alone.
                    for folder in (pictures, own_tmp):
                        for name in os.listdir(folder):
                            path = os.path.join(folder, name)
                            if os.path.isdir(path):
                                shutil.rmtree(path)
                            elif name != "gaps.png":
                                os.unlink(path)
                if not gone(child):
                    problems.append("gnuplot's child still runs")
                    os.kill(child, signal.SIGKILL)
                verdict(
                    f"{sig.name} while drawing{', unseen' if unseen else ''}, "
                    f"{'an old' if old else 'no'} picture before",
                    problems,
                )

    # gnuplot that ends well but draws nothing.
    stand_in(fake, "exit 0\n")
    picture = os.path.join(pictures, "gaps.png")
    run = subprocess.run([sys.executable, SUMMARIZE, "--plot", picture, small], env=env, capture_output=True, text=True)
    left = open(picture, "rb").read()
    verdict(
        "gnuplot draws nothing",
        []
        if (run.returncode, run.stdout, run.stderr, left)
        == (1, SMALL, "summarize: gnuplot drew no picture\n", b"an old picture")
        and sorted(os.listdir(pictures)) + os.listdir(own_tmp) == ["gaps.png"]
        else [f"status {run.returncode}, stderr {run.stderr!r}, picture {left!r}"],
    )

    # A picture replaced whole: through a symbolic link, which stays, with
    # the old picture's mode.
    os.chmod(picture, 0o640)
    link = os.path.join(tmp, "link.png")
    os.symlink(picture, link)
    run = subprocess.run([sys.executable, SUMMARIZE, "--plot", link, small], capture_output=True, text=True)
    verdict(
        "a picture through a link",
        []
        if run.returncode == 0
        and os.path.islink(link)
        and open(picture, "rb").read(8) == b"\x89PNG\r\n\x1a\n"
        and os.stat(picture).st_mode & 0o777 == 0o640
        and sorted(os.listdir(pictures)) == ["gaps.png"]
        else [f"status {run.returncode}, stderr {run.stderr!r}"],
    )

verdict.exit()
