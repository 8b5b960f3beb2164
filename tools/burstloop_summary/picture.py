"""What the picture of one run shows, worked out for its gnuplot program
(picture.gp): the files of data it plots, the numbers of its axes, and the
labels of the marked replies, every one made of numbers and this tool's
own words. Names and titles never go into these files: they reach gnuplot
only as the arguments of `gnuplot -c`."""

import math
import os

from .figures import bin_span, histogram, percentile, slowest_of
from .report import WHOLE
from .text import count

MARKS = [  # (its data file, whether the reply at i is one, its words, point type, colour)
    ("wrong", lambda i, g, slow: g.wrong, "out of sequence", 7, "#cc3311"),
    ("cut", lambda i, g, slow: g.length < WHOLE, "cut short", 9, "#ee7733"),
    ("foreign", lambda i, g, slow: g.foreign > 0, "after foreign frames", 5, "#aa3377"),
    # The board's 24-bit counter starting again from 0, in sequence: as it
    # should, and worth seeing where.
    ("wrap", lambda i, g, slow: not g.wrong and g.counter < g.previous, "counter wrapped", 13, "#009988"),
    ("slow", lambda i, g, slow: i in slow, "slowest", 11, "#000000"),
]
ZERO_BIN = (0.25, 0.5)  # where the bin of 0 is drawn on the log axis: apart from the bin of 1
PERCENT_HIGH = 2000  # the percentile axis' end: a run has 1000 gaps at most
WIDTH, HEIGHT = 1000, 900  # pixels of the picture
LEFT, RIGHT = 0.08, 0.76  # the top graph's sides, as fractions of the width, the legend at the right
KEY_CHAR_PX, KEY_PX = 8, 110  # of the legend: a character of its titles, and its samples and margins
CHAR_PX = 7  # about the width of a label's character
LEADER_PX = 3  # clearance between a label and another's leader line
LABEL_MARGIN = 0.01  # of the width, kept clear at the right of a row of labels
LANES = 7  # rows of labels above the top graph
LANE_STEP = 0.019  # of the height, a row of labels
TOP_LOW, TOP_HIGH = 0.47, 0.91  # the top graph's bottom, and its top with no labels over it


def lanes(marked, xlow, xhigh, right=RIGHT):
    """Places each label (x, text), in the order given, in the lowest row
    where it overlaps no label placed before and crosses no leader line:
    where it can, a label covers no reply whose label sits in a row above
    (that leader would seem to end at it), and its own leader passes no
    label in a row below; where it cannot, in the lowest row it overlaps
    nothing. The rows reach over the legend to the picture's edge; only a
    label too long for that ends at its reply instead of starting there.
    Returns (x, row, text, right-aligned, which of marked) and how many
    found no row."""
    per_px = (xhigh - xlow) / ((right - LEFT) * WIDTH)
    clear = LEADER_PX * per_px
    # The rows run on over the legend, to the picture's edge.
    limit = xhigh + (1 - LABEL_MARGIN - right) * WIDTH * per_px
    taken = []  # (start, end, x, row) of each label placed
    placed, left_out = [], 0
    for which, (x, label) in enumerate(marked):
        width = (len(label) + 1) * CHAR_PX * per_px
        right = x + width > limit
        start, end = (x - width, x) if right else (x, x + width)

        def apart(row):
            return all(r != row or e < start or end < s for s, e, _, r in taken)

        def uncrossed(row):
            return all(
                not (r > row and start - clear <= at <= end + clear) and not (r < row and s - clear <= x <= e + clear)
                for s, e, at, r in taken
                if at != x
            )

        lane = next((i for i in range(LANES) if apart(i) and uncrossed(i)), None)
        if lane is None:
            lane = next((i for i in range(LANES) if apart(i)), None)
        if lane is None:
            left_out += 1
            continue
        taken.append((start, end, x, lane))
        placed.append((x, lane, label, right, which))
    return placed, left_out


def log_tics(low, high):
    """Tics for a logarithmic axis of whole microseconds from low to high:
    the decades alone over a wide range, 1, 2 and 5 of each decade over a
    narrower one, and evenly spaced tics within less than a decade. A tic's
    label is a format to gnuplot: these hold no %."""
    if high / low < 10:
        rough = (high - low) / 5
        scale = 10 ** math.floor(math.log10(rough)) if rough >= 1 else 1
        step = next(m * scale for m in (1, 2, 5, 10) if m * scale >= rough)
        return list(range(math.ceil(low / step) * step, int(high) + 1, step))
    steps = (1, 2, 5) if high / low < 1000 else (1,)
    decade = 10 ** max(0, math.floor(math.log10(low)))  # whole microseconds
    tics = []
    while decade <= high:
        tics += [decade * m for m in steps if low <= decade * m <= high]
        decade *= 10
    return tics


PREFIXES = ("", "k", "M", "G", "T", "P")


def tic_label(value):
    """A whole number shortened by its SI prefix, exactly: 1200 is 1.2k,
    1500000 is 1.5M."""
    power = 0
    while power + 1 < len(PREFIXES) and value >= 1000 ** (power + 1):
        power += 1
    whole, rest = divmod(value, 1000**power)
    decimals = str(rest).rjust(3 * power, "0").rstrip("0") if rest else ""
    return f"{whole}{'.' + decimals if decimals else ''}{PREFIXES[power]}"


def tics(values, first=()):
    """gnuplot's list of tics, each labelled by the tool: a tic label
    written by gnuplot's own format would round (1k for 1200)."""
    return "(" + ", ".join([*first, *(f"'{tic_label(v)}' {v}" for v in values)]) + ")"


EDGE_LABELS = 8  # labelled bin edges at most under the histogram


def edge_tics(hist, zero_at):
    """gnuplot's tics of the histogram at its bins' edges, 2^k, as the text
    has them (8-15, 16-31): every edge a tic, some labelled, evenly, the
    others minor; the bin of 0 labelled 0 at its middle."""
    ks = [b.bit_length() - 1 for b, _, _ in hist if b] + [hist[-1][1].bit_length()]
    ks = list(range(ks[0], ks[-1] + 1))
    step = -(-len(ks) // EDGE_LABELS)
    first = [f"'0' {zero_at!r}"] if hist[0][0] == 0 else []
    return (
        "("
        + ", ".join(first + [f"'{edge_label(1 << k)}' {1 << k}" if k % step == 0 else f"'' {1 << k} 1" for k in ks])
        + ")"
    )


def edge_label(value):
    """A power of two as a label: in full up to 2^20, beyond as 2^k."""
    return str(value) if value <= 1 << 20 else f"2^{value.bit_length() - 1}"


def write_rows(path, rows):
    with open(path, "w", encoding="utf-8") as f:
        for row in rows:
            f.write(" ".join(str(v) for v in row) + "\n")


def unusual_slowest(replies, g):
    """The slowest replies that the picture marks: of the five largest gaps,
    those above the median, so that a gap that only ties with the run's
    usual one is not called slow."""
    return [i for i in slowest_of(replies) if replies[i].gap > g["median"]]


def right_of(g, words):
    """The top graph's right side: room at the right for the legend's
    longest title."""
    titles = ["gap", f"median {g['median']} µs", f"p99 {g['p99']} µs", *words]
    return min(RIGHT, 1 - (max(map(len, titles)) * KEY_CHAR_PX + KEY_PX) / WIDTH)


def label_of(x, present):
    """A marked reply's label: the reply, by its host counter, then what it
    was; a bare number before "out of sequence" would read as a count."""
    words = [words for words, _ in present]
    if words[-1] == "slowest":
        words[-1] = f"slowest ({x.gap} µs)"
    return f"reply {x.seqno}: " + ", ".join(words)


def percentile_rows(ordered, high=PERCENT_HIGH):
    """The gap at each percentile as steps that gnuplot's fsteps draws: the
    k-th smallest of n gaps holds from 1 / (1 - (k-1)/n) to 1 / (1 - k/n),
    as nearest rank has it; the largest from there to the axis' end."""
    n = len(ordered)
    rows = [(1, ordered[0])] + [(n / (n - k), ordered[k - 1]) for k in range(1, n)]
    return rows + [(high, ordered[-1])]


def write_values(path, values):
    """gnuplot assignments of numbers, tic lists (tool-made gnuplot text,
    used as macros) and arrays of strings that hold no quote."""
    with open(path, "w", encoding="utf-8") as f:
        for name, v in values:
            if isinstance(v, list):
                items = v or [""]
                shown = ", ".join(repr(x) if isinstance(x, str) else str(x) for x in items)
                f.write(f"array {name}[{len(items)}] = [{shown}]\n")
            elif isinstance(v, str):
                f.write(f'{name} = "{v}"\n')
            else:
                f.write(f"{name} = {v!r}\n")


def script(r, f, data):
    """Writes into the folder data the files that picture.gp reads."""
    replies = r.replies
    gaps = [max(g.gap, 1) for g in replies]
    xlow, xhigh = min(x.seqno for x in replies), max(x.seqno for x in replies)
    pad = max(1, (xhigh - xlow) * 0.015)
    xlow, xhigh = xlow - pad, xhigh + pad
    g = f["gaps"]

    write_rows(os.path.join(data, "gaps"), ((x.seqno, y) for x, y in zip(replies, gaps)))
    write_rows(
        os.path.join(data, "levels"),
        [
            (xlow, max(g["median"], 1)),
            (xhigh, max(g["median"], 1)),
            ("",),
            ("",),
            (xlow, max(g["p99"], 1)),
            (xhigh, max(g["p99"], 1)),
        ],
    )
    slow = set(unusual_slowest(replies, g))
    marked, colour_of = [], {}
    # The slowest, largest first, get their rows before the others, which
    # follow left to right.
    order = [i for i in slowest_of(replies) if i in slow]
    order += [i for i in range(len(replies)) if i not in slow]
    for i in order:
        x = replies[i]
        present = [(words, colour) for _, has, words, _, colour in MARKS if has(i, x, slow)]
        if present:
            marked.append((x.seqno, label_of(x, present)))
            colour_of[len(marked) - 1] = present[0][1]
    edge = right_of(
        g, [words for name, has, words, _, _ in MARKS if any(has(i, x, slow) for i, x in enumerate(replies))]
    )
    placed, left_out = lanes(marked, xlow, xhigh, edge)
    graph_top = TOP_HIGH - (1 + max((lane for _, lane, _, _, _ in placed), default=-1)) * LANE_STEP
    labels = []
    for n, (x, lane, label, right, which) in enumerate(placed, 1):
        y = graph_top + (lane + 0.8) * LANE_STEP
        labels.append(
            f"set label {n} '{label}' at first {x}, screen {y:.4f} "
            f"{'right offset -0.4,0' if right else 'left offset 0.4,0'} tc rgb '{colour_of[which]}' "
            "boxed front"
        )
        labels.append(
            f"set arrow {n} from first {x}, graph 0 to first {x}, screen {y - 0.006:.4f} nohead dt 3 "
            f"lc rgb '{colour_of[which]}' back"
        )
    if left_out:
        unlabelled = count(left_out, "more marked reply\\nhas no label", "more marked replies\\nhave no label")
        labels.append(
            f'set label {len(placed) + 1} "{unlabelled}" at screen {edge + 0.02}, ' f"screen {TOP_LOW + 0.03} left"
        )
    with open(os.path.join(data, "labels.gp"), "w", encoding="utf-8") as out:
        out.write("".join(line + "\n" for line in labels))
    marks = []
    for name, has, words, point, colour in MARKS:
        rows = [(x.seqno, max(x.gap, 1)) for i, x in enumerate(replies) if has(i, x, slow)]
        if rows:
            write_rows(os.path.join(data, name), rows)
            marks.append((name, point, colour, words))

    hist = [(b["from"], b["to"], b["replies"]) for b in f["histogram"]]
    zero_at = math.sqrt(ZERO_BIN[0] * ZERO_BIN[1])
    write_rows(
        os.path.join(data, "bins"),
        ((zero_at, n, ZERO_BIN[1] - ZERO_BIN[0]) if low == 0 else (1.5 * low, n, low) for low, _, n in hist if n),
    )
    ordered = sorted(max(x.gap, 1) for x in replies[1:])
    write_rows(os.path.join(data, "percentiles"), percentile_rows(ordered))
    write_rows(
        os.path.join(data, "tail"),
        [
            (100, max(g["p99"], 1)),
            ("",),
            ("",),
            (1000, max(g["p99_9"], 1)),
            ("",),
            ("",),
            (PERCENT_HIGH, max(g["max"], 1)),
        ],
    )
    most = max(n for _, _, n in hist)
    y_range = (min(gaps) / 1.5, max(gaps) * 1.5)
    bin_range = ((ZERO_BIN[0] if hist[0][0] == 0 else hist[0][0]) / 1.5, (hist[-1][1] + 1) * 1.5)
    bin_tics = edge_tics(hist, zero_at)
    doubling_px = 0.38 * WIDTH * math.log(2) / math.log(bin_range[1] / bin_range[0])
    crowded = max(len(str(n)) for _, _, n in hist) * CHAR_PX > doubling_px - 2
    tail_range = (ordered[0] / 1.5, ordered[-1] * 4)
    write_values(
        os.path.join(data, "values.gp"),
        [
            ("width", WIDTH),
            ("height", HEIGHT),
            ("left", LEFT),
            ("edge", float(f"{edge:.4f}")),
            ("top_low", TOP_LOW),
            ("graph_top", float(f"{graph_top:.4f}")),
            ("xlow", xlow),
            ("xhigh", xhigh),
            ("ylow", y_range[0]),
            ("yhigh", y_range[1]),
            ("gap_tics", tics(log_tics(*y_range))),
            ("median", g["median"]),
            ("p99", g["p99"]),
            ("p99_9", g["p99_9"]),
            ("gap_max", g["max"]),
            ("marks", len(marks)),
            ("mark_file", [m[0] for m in marks]),
            ("mark_point", [m[1] for m in marks]),
            ("mark_colour", [m[2] for m in marks]),
            ("mark_words", [m[3] for m in marks]),
            ("bin_low", bin_range[0]),
            ("bin_high", bin_range[1]),
            ("bin_tics", bin_tics),
            ("most_high", most * 6),
            ("count_tics", tics(log_tics(1, most * 6))),
            ("crowded", int(crowded)),
            ("percent_high", PERCENT_HIGH),
            ("tail_low", tail_range[0]),
            ("tail_high", tail_range[1]),
            ("tail_tics", tics(log_tics(*tail_range))),
        ],
    )


# The picture of settings side by side (comparison.gp): their percentile
# curves one over the other, their histograms side by side, a colour each
# (Paul Tol's bright scheme, which reads apart also to the colour-blind),
# the colours again with another dash past the seventh.
COLOURS = ("#4477aa", "#ee6677", "#228833", "#ccbb44", "#66ccee", "#aa3377", "#bbbbbb")
CLUSTER = 0.8  # of a bin's width on the histogram, the bars of all settings


def setting_gaps(runs):
    """A setting's gaps, ascending: those of all its runs, the first reply
    of each left out."""
    return sorted(g.gap for r in runs for g in r.replies[1:])


def setting_keys(settings, names):
    """The key's line for each setting: its letter, name, runs, and the
    median and p99 of its gaps."""
    keys = []
    for i, (runs, name) in enumerate(zip(settings, names)):
        ordered = setting_gaps(runs)
        median, p99 = (percentile(ordered, pm) for pm in (500, 990))
        keys.append(
            f"{chr(ord('A') + i)}: {name}, {count(len(runs), 'run', 'runs')}: " f"median {median} µs, p99 {p99} µs"
        )
    return keys


def comparison_script(settings, data):
    """Writes into the folder data the files that comparison.gp reads."""
    gaps = [setting_gaps(runs) for runs in settings]
    high = max(PERCENT_HIGH, 2 * max(len(g) for g in gaps))
    # The curves on logarithmic axes, each gap at least 1; the histograms
    # keep the bin of 0.
    curves = [[max(g, 1) for g in ordered] for ordered in gaps]
    for i, ordered in enumerate(curves, 1):
        write_rows(os.path.join(data, f"curve-{i}"), percentile_rows(ordered, high))
    # The bins of all settings, the empty ones between included, by their
    # place on the axis; each setting's share of its gaps in each.
    shares = [{k: n / len(g) * 100 for k, n in histogram(g)} for g in gaps]
    bins = sorted({k for s in shares for k in s})
    bins = list(range(bins[0], bins[-1] + 1))
    width = CLUSTER / len(settings)
    for i, share in enumerate(shares):
        offset = (i - (len(settings) - 1) / 2) * width
        write_rows(
            os.path.join(data, f"share-{i + 1}"),
            [(at + offset, share[k], width) for at, k in enumerate(bins) if share.get(k)],
        )
    least = min(v for s in shares for v in s.values() if v)
    bin_tics = share_bin_tics(bins)
    low, top = min(g[0] for g in curves) / 1.5, max(g[-1] for g in curves) * 4
    write_values(
        os.path.join(data, "values.gp"),
        [
            ("width", WIDTH),
            ("height", HEIGHT),
            ("settings", len(settings)),
            ("colour", [COLOURS[i % len(COLOURS)] for i in range(len(settings))]),
            ("dash", [1 + i // len(COLOURS) for i in range(len(settings))]),
            ("percent_high", high),
            ("gap_low", low),
            ("gap_high", top),
            ("gap_tics", tics(log_tics(low, top))),
            ("bins", len(bins)),
            ("bin_tics", bin_tics),
            ("share_low", least / 2),
            ("share_tics", share_tics(least / 2)),
        ],
    )


def share_bin_tics(bins):
    """gnuplot's tics of the histograms of settings, one at each bin's
    middle: a label (its span, or 0) on no more than EDGE_LABELS of them,
    evenly, so that they do not run into each other; the others minor."""
    step = -(-len(bins) // EDGE_LABELS)
    tics = []
    for at, k in enumerate(bins):
        tics.append(f"'{span_label(k)}' {at}" if at % step == 0 else f"'' {at} 1")
    return "(" + ", ".join(tics) + ")"


def span_label(k):
    """A bin's span as a label: in full up to 2^20, beyond as its edges
    2^k-2^(k+1), which 1073741824-2147483647 would be too long for."""
    low, top = bin_span(k)
    if not top:
        return "0"
    return f"{low}-{top}" if low < 1 << 20 else f"2^{k}-2^{k + 1}"


def share_tics(low):
    """Tics of a logarithmic axis of percentages from low to 100: 1, 2 and
    5 of each decade over a narrow range, the decades alone over a wide one.
    A tic label is a format, so % is written %%."""
    steps = (1, 2, 5) if 100 / low < 1000 else (1,)
    values = [m * 10.0**e for e in range(math.floor(math.log10(low)), 3) for m in steps]
    return "(" + ", ".join(f"'{v:g}%%' {v!r}" for v in values if low <= v <= 100) + ")"
