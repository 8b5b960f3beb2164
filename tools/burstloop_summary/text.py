"""The summary as text: one run's figures, or runs side by side."""

import math

from .report import BUDGET, WHOLE

HIST_WIDTH = 40  # characters of the longest bar
SPAN_WIDTH = 17  # characters of a bin's span, wider only for a wider span

ENDINGS = {
    "unknown": "unknown: the report is cut short",
    "short frame": "a frame too short to use ({short} bytes)",
    "budget": f"the budget was spent ({BUDGET} replies)",
    "failed or interrupted": "a receive failed, or the run was interrupted",
}


def text(f):
    out = [f"replies: {f['replies']}", f"out of sequence: {len(f['out_of_sequence'])}"]
    out += [
        f"  host counter {w['host_counter']}: board counter {w['counter']} after {w['previous']}"
        for w in f["out_of_sequence"]
    ]
    out.append(f"cut short (under {WHOLE} bytes): {len(f['cut_short'])}")
    out += [f"  host counter {c['host_counter']}: {c['length']} bytes" for c in f["cut_short"]]
    out += [f"foreign frames: {f['foreign_frames']}", "ended: " + ENDINGS[f["ended"]].format(short=f["short_frame"])]
    if f["summary_line"] is not None and f["summary_line"] != len(f["out_of_sequence"]):
        out.append(f"the summary line says {f['summary_line']} out of sequence")
    g = f["gaps"]
    if g is None:
        out.append("gaps: none (fewer than two replies)")
        return out
    out.append(
        f"gaps (us, first reply left out): min {g['min']}, median {g['median']}, "
        f"99th percentile {g['p99']}, max {g['max']}"
    )
    out.append(
        f"mean {g['mean']:.1f} us, standard deviation {g['standard_deviation']:.1f} us; "
        f"90th percentile {g['p90']} us, 99.9th percentile {g['p99_9']} us"
    )
    most = max(b["replies"] for b in f["histogram"])
    spans = ["0" if b["to"] == 0 else f"{b['from']}-{b['to']}" for b in f["histogram"]]
    width = max(SPAN_WIDTH, *map(len, spans))
    for span, b in zip(spans, f["histogram"]):
        bar = "#" * math.ceil(b["replies"] / most * HIST_WIDTH)
        out.append(f"  {span:>{width}} us  {bar:<{HIST_WIDTH}} {b['replies']}")
    out.append(
        "slowest replies: " + ", ".join(f"host counter {s['host_counter']}: {s['gap']} us" for s in f["slowest"])
    )
    return out


# The rows of two settings side by side: label, how to read the figure
# from figures(), whether its change is worth a percentage, and the key of
# its verdict, if it has one.
COMPARED = [
    ("replies", lambda f: f["replies"], False, None),
    ("out of sequence", lambda f: len(f["out_of_sequence"]), False, "out_of_sequence"),
    ("cut short", lambda f: len(f["cut_short"]), False, "cut_short"),
    ("foreign frames", lambda f: f["foreign_frames"], False, "foreign_frames"),
    ("gap min (us)", lambda f: f["gaps"] and f["gaps"]["min"], True, None),
    ("gap median (us)", lambda f: f["gaps"] and f["gaps"]["median"], True, "median"),
    ("gap mean (us)", lambda f: f["gaps"] and f["gaps"]["mean"], True, "mean"),
    ("gap std dev (us)", lambda f: f["gaps"] and f["gaps"]["standard_deviation"], True, None),
    ("gap p90 (us)", lambda f: f["gaps"] and f["gaps"]["p90"], True, "p90"),
    ("gap p99 (us)", lambda f: f["gaps"] and f["gaps"]["p99"], True, "p99"),
    ("gap p99.9 (us)", lambda f: f["gaps"] and f["gaps"]["p99_9"], True, "p99_9"),
    ("gap max (us)", lambda f: f["gaps"] and f["gaps"]["max"], True, None),
]


def number(v):
    return "-" if v is None else f"{v:.1f}" if isinstance(v, float) else str(v)


def change(a, b, relative):
    if a is None or b is None:
        return ""
    d = b - a
    if round(d, 1) == 0:
        return "0"
    shown = f"{d:+.1f}" if isinstance(d, float) else f"{d:+d}"
    if relative and a:
        shown += f" ({d / a * 100:+.1f}%)"
    return shown


COLUMN = 14
CHANGE = 20  # characters of the change column, where a verdict follows it


def of_setting(runs, get):
    """A setting's figure: a run's own, or the mean of its runs'."""
    values = [get(f) for f in runs]
    if any(v is None for v in values):
        return None
    total = sum(values)
    # Whole when it is whole: 1001 replies in each run is 1001, not 1001.0.
    return total // len(values) if isinstance(total, int) and total % len(values) == 0 else total / len(values)


def ended_of(runs):
    endings = {f["ended"] for f in runs}
    return endings.pop() if len(endings) == 1 else "mixed"


def judged(key, verdicts, counts):
    """The verdict column of a row: its word, and the interval or the p."""
    if key in counts:
        c = counts[key]
        return f"{c['verdict']:<7} p {c['p']:.3g}"
    v = verdicts[key]
    low, high = v["interval"]
    return f"{v['verdict']:<7} [{bound(low)}, {bound(high)}]"


def bound(x):
    """An end of an interval to a tenth, or to two figures where a tenth
    would show 0: a slower of [+0.0, +15.2] would seem to hold 0."""
    return f"{x:+.2g}" if x and abs(x) < 0.05 else f"{x:+.1f}"


def setting_line(letter, names):
    if len(names) == 1:
        return f"{letter}: {names[0]}"
    return f"{letter}: {len(names)} runs: " + ", ".join(names)


def side_by_side(letters, runs_a, runs_b, judgement):
    """The table of setting B against setting A, each a list of figures(),
    with the verdicts of judgement (None: without them)."""
    la, lb = letters
    head = f"{'':18}{la:>{COLUMN}}{lb:>{COLUMN}}  change"
    if judgement:
        head = f"{head:<{18 + 2 * COLUMN + 2 + CHANGE}}  verdict, {lb} - {la}: 95 % interval or p"
    out = [head]
    for label, get, relative, key in COMPARED:
        a, b = of_setting(runs_a, get), of_setting(runs_b, get)
        line = f"{label:18}{number(a):>{COLUMN}}{number(b):>{COLUMN}}  {change(a, b, relative)}"
        if judgement and key and (key in judgement["counts"] or judgement["verdicts"]):
            line = f"{line:<{18 + 2 * COLUMN + 2 + CHANGE}}  {judged(key, judgement['verdicts'], judgement['counts'])}"
        out.append(line.rstrip())
    ea, eb = ended_of(runs_a), ended_of(runs_b)
    if max(len(ea), len(eb)) < COLUMN - 1:
        out.append(f"{'ended':18}{ea:>{COLUMN}}{eb:>{COLUMN}}")
    else:
        out += [f"ended, {la}: {ea}", f"ended, {lb}: {eb}"]
    return out


def notes(letters, sizes, verdicts):
    """What the verdicts rest on, after a table of two settings, whose
    verdicts of the gaps are given (none: not judged)."""
    la, lb = letters
    gaps = bool(verdicts)
    out = []
    if gaps:
        out.append(
            f"verdict: same when the 95 % interval of {lb} - {la} holds 0, slower or faster when it lies "
            "above or below; of repeats, from the spread between their runs"
        )
    alone = [letter for letter, n in zip(letters, sizes) if n == 1]
    if gaps and alone:
        which = (
            f"{alone[0]} and {alone[1]} are one run each: their sides of the intervals are from their"
            if len(alone) == 2
            else f"{alone[0]} is one run: its side of the intervals is from its"
        )
        out.append(f"{which} replies alone and cannot see the bench's run-to-run noise, which only repeats show")
    if any(math.isinf(v["interval"][1]) for v in verdicts.values()):
        out.append(
            "an interval of -inf to +inf: a run has too few gaps to bound that figure from its replies "
            "(a percentile's 95 % ranks reach past its gaps, or a mean of one gap)"
        )
    out.append(
        "counts: Fisher's exact test (out of sequence, cut short), an exact binomial test (foreign frames), "
        "of all the replies of a setting; same when p >= 0.05"
    )
    return out


def comparison(names, runs, judgements):
    """Every setting against the first: names and runs, a list a setting;
    judgements, one for each setting after the first."""
    letters = [chr(ord("A") + i) for i in range(len(names))]
    out = [setting_line(letter, n) for letter, n in zip(letters, names)]
    for i in range(1, len(names)):
        if i > 1:
            out.append("")
        out += side_by_side((letters[0], letters[i]), runs[0], runs[i], judgements[i - 1])
        out += notes((letters[0], letters[i]), (len(runs[0]), len(runs[i])), judgements[i - 1]["verdicts"])
        short = [
            letter
            for letter, each in ((letters[0], runs[0]), (letters[i], runs[i]))
            if any(f["gaps"] is None for f in each)
        ]
        if short:
            out.append("gaps: no verdict, as a run of " + " and of ".join(short) + " has fewer than two replies")
    return out


def count(n, one, more):
    return f"{n} {one if n == 1 else more}"
