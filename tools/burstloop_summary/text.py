"""The summary as text: one run's figures, or runs side by side."""

import math

from .report import BUDGET, WHOLE

HIST_WIDTH = 40    # characters of the longest bar
SPAN_WIDTH = 17    # characters of a bin's span, wider only for a wider span

ENDINGS = {
    "unknown": "unknown: the report is cut short",
    "short frame": "a frame too short to use ({short} bytes)",
    "budget": f"the budget was spent ({BUDGET} replies)",
    "failed or interrupted": "a receive failed, or the run was interrupted",
}


def text(f):
    out = [f"replies: {f['replies']}", f"out of sequence: {len(f['out_of_sequence'])}"]
    out += [f"  host counter {w['host_counter']}: board counter {w['counter']} after {w['previous']}"
            for w in f["out_of_sequence"]]
    out.append(f"cut short (under {WHOLE} bytes): {len(f['cut_short'])}")
    out += [f"  host counter {c['host_counter']}: {c['length']} bytes" for c in f["cut_short"]]
    out += [f"foreign frames: {f['foreign_frames']}",
            "ended: " + ENDINGS[f["ended"]].format(short=f["short_frame"])]
    if f["summary_line"] is not None and f["summary_line"] != len(f["out_of_sequence"]):
        out.append(f"the summary line says {f['summary_line']} out of sequence")
    g = f["gaps"]
    if g is None:
        out.append("gaps: none (fewer than two replies)")
        return out
    out.append(f"gaps (us, first reply left out): min {g['min']}, median {g['median']}, "
               f"99th percentile {g['p99']}, max {g['max']}")
    out.append(f"mean {g['mean']:.1f} us, standard deviation {g['standard_deviation']:.1f} us; "
               f"90th percentile {g['p90']} us, 99.9th percentile {g['p99_9']} us")
    most = max(b["replies"] for b in f["histogram"])
    spans = ["0" if b["to"] == 0 else f"{b['from']}-{b['to']}" for b in f["histogram"]]
    width = max(SPAN_WIDTH, *map(len, spans))
    for span, b in zip(spans, f["histogram"]):
        bar = "#" * math.ceil(b["replies"] / most * HIST_WIDTH)
        out.append(f"  {span:>{width}} us  {bar:<{HIST_WIDTH}} {b['replies']}")
    out.append("slowest replies: " + ", ".join(f"host counter {s['host_counter']}: {s['gap']} us" for s in f["slowest"]))
    return out


# The rows of two runs side by side: label, how to read the figure from
# figures(), whether its change is worth a percentage.
COMPARED = [
    ("replies", lambda f: f["replies"], False),
    ("out of sequence", lambda f: len(f["out_of_sequence"]), False),
    ("cut short", lambda f: len(f["cut_short"]), False),
    ("foreign frames", lambda f: f["foreign_frames"], False),
    ("gap min (us)", lambda f: f["gaps"] and f["gaps"]["min"], True),
    ("gap median (us)", lambda f: f["gaps"] and f["gaps"]["median"], True),
    ("gap mean (us)", lambda f: f["gaps"] and f["gaps"]["mean"], True),
    ("gap std dev (us)", lambda f: f["gaps"] and f["gaps"]["standard_deviation"], True),
    ("gap p90 (us)", lambda f: f["gaps"] and f["gaps"]["p90"], True),
    ("gap p99 (us)", lambda f: f["gaps"] and f["gaps"]["p99"], True),
    ("gap p99.9 (us)", lambda f: f["gaps"] and f["gaps"]["p99_9"], True),
    ("gap max (us)", lambda f: f["gaps"] and f["gaps"]["max"], True),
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


def side_by_side(names, fa, fb):
    out = [f"A: {names[0]}", f"B: {names[1]}", f"{'':18}{'A':>{COLUMN}}{'B':>{COLUMN}}  change"]
    for label, get, relative in COMPARED:
        a, b = get(fa), get(fb)
        out.append(f"{label:18}{number(a):>{COLUMN}}{number(b):>{COLUMN}}  {change(a, b, relative)}".rstrip())
    if max(len(fa["ended"]), len(fb["ended"])) < COLUMN - 1:
        out.append(f"{'ended':18}{fa['ended']:>{COLUMN}}{fb['ended']:>{COLUMN}}")
    else:
        out += [f"ended, A: {fa['ended']}", f"ended, B: {fb['ended']}"]
    return out


def count(n, one, more):
    return f"{n} {one if n == 1 else more}"
