"""The figures of a report, as pure functions of what report.read() gave:
the counts, how the run ended, and the gaps between replies (the first
reply, timed from the start, left out). Percentiles are nearest-rank: the
p-th of n gaps is the ceil(p/100 * n)-th smallest. Histogram bins double
in width."""

import collections
import math

from .report import BUDGET, WHOLE

# Per mille, so that 99.9 is exact: the rank is ceil(pm * n / 1000).
PERCENTILES = (("median", 500), ("p90", 900), ("p99", 990), ("p99_9", 999))


def percentile(ordered, per_mille):
    """Nearest rank of an ascending list."""
    return ordered[max(0, -(-per_mille * len(ordered) // 1000) - 1)]


def bin_of(gap):
    """Bins double in width: bin k holds [2^k, 2^(k+1)), bin -1 holds 0."""
    return gap.bit_length() - 1


def bin_span(k):
    return (0, 0) if k < 0 else (1 << k, (1 << (k + 1)) - 1)


def histogram(gaps):
    """(bin, replies) from the smallest gap's bin to the largest's, empty bins included."""
    counts = collections.Counter(bin_of(g) for g in gaps)
    return [(k, counts[k]) for k in range(min(counts), max(counts) + 1)]


def gap_figures(gaps):
    """Every figure of a list of gaps; the mean and the population standard
    deviation (as ping's mdev) are worked out in integers and divided once."""
    ordered = sorted(gaps)
    n, total, squares = len(ordered), sum(ordered), sum(g * g for g in ordered)
    f = {"count": n, "min": ordered[0]}
    f.update((name, percentile(ordered, pm)) for name, pm in PERCENTILES)
    f.update(max=ordered[-1], mean=total / n, standard_deviation=math.sqrt(n * squares - total * total) / n)
    return f


def ending(r):
    if r.summary is None:
        return "unknown"
    if r.short is not None:
        return "short frame"
    if len(r.replies) == BUDGET:
        return "budget"
    return "failed or interrupted"


SLOWEST = 5  # replies named by their gaps


def slowest_of(replies):
    """Where the replies of the largest gaps are, the first reply left out,
    largest first; of equal gaps the earlier first."""
    return sorted(range(1, len(replies)), key=lambda i: (-replies[i].gap, i))[:SLOWEST]


def slowest(replies):
    return [{"host_counter": replies[i].seqno, "gap": replies[i].gap} for i in slowest_of(replies)]


def figures(r):
    """Every figure of a report, as --json gives it."""
    gaps = [g.gap for g in r.replies[1:]]
    return {
        "replies": len(r.replies),
        "out_of_sequence": [
            {"host_counter": g.seqno, "previous": g.previous, "counter": g.counter} for g in r.replies if g.wrong
        ],
        "cut_short": [{"host_counter": g.seqno, "length": g.length} for g in r.replies if g.length < WHOLE],
        "foreign_frames": r.foreign,
        "after_foreign": [{"host_counter": g.seqno, "frames": g.foreign} for g in r.replies if g.foreign],
        "ended": ending(r),
        "short_frame": r.short,
        "summary_line": r.summary,
        "gaps": gap_figures(gaps) if gaps else None,
        "histogram": [
            {"from": bin_span(k)[0], "to": bin_span(k)[1], "replies": n} for k, n in (histogram(gaps) if gaps else [])
        ],
        "slowest": slowest(r.replies),
    }
