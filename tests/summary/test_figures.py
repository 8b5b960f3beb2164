"""The figures as pure functions, on small lists whose figures are worked
out by hand."""

import io
import math
import os

import pytest

from burstloop_summary import figures as fg
from burstloop_summary.report import Reply, read

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize(
    "n, per_mille, rank",
    [
        (1, 500, 1),
        (1, 999, 1),
        (4, 500, 2),
        (4, 900, 4),  # ceil(0.5 * 4) = 2, ceil(3.6) = 4
        (10, 500, 5),
        (10, 900, 9),
        (10, 990, 10),
        (1000, 500, 500),
        (1000, 990, 990),
        (1000, 999, 999),
        (1001, 500, 501),
        (1001, 999, 1000),  # ceil(500.5), ceil(999.999)
    ],
)
def test_percentile_is_nearest_rank(n, per_mille, rank):
    assert fg.percentile(list(range(1, n + 1)), per_mille) == rank


@pytest.mark.parametrize(
    "gap, k, span",
    [
        (0, -1, (0, 0)),
        (1, 0, (1, 1)),
        (2, 1, (2, 3)),
        (3, 1, (2, 3)),
        (64, 6, (64, 127)),
        (127, 6, (64, 127)),
        (128, 7, (128, 255)),
    ],
)
def test_bins_double_in_width(gap, k, span):
    assert fg.bin_of(gap) == k
    assert fg.bin_span(k) == span


def test_histogram_holds_the_empty_bins_between():
    # 0 in the bin of 0, 1 alone, 5 and 6 in 4-7, 40 in 32-63.
    assert fg.histogram([6, 0, 40, 1, 5]) == [(-1, 1), (0, 1), (1, 0), (2, 2), (3, 0), (4, 0), (5, 1)]


def test_gap_figures():
    # 100 110 120 5000: mean 1332.5; squared deviations add up to 17934275.
    f = fg.gap_figures([5000, 100, 120, 110])
    assert {k: v for k, v in f.items() if k not in ("mean", "standard_deviation")} == {
        "count": 4,
        "min": 100,
        "median": 110,
        "p90": 5000,
        "p99": 5000,
        "p99_9": 5000,
        "max": 5000,
    }
    assert f["mean"] == 1332.5
    assert f["standard_deviation"] == pytest.approx(math.sqrt(17934275 / 4), abs=1e-9)


def test_standard_deviation_of_equal_gaps_is_zero():
    # Worked out in integers: no rounding leaves a root of a negative number.
    assert fg.gap_figures([333333333] * 7)["standard_deviation"] == 0


def reply(seqno, gap):
    return Reply(seqno=seqno, gap=gap, wrong=False, previous=seqno - 1, counter=seqno, length=177, foreign=0)


def test_slowest_leaves_out_the_first_and_ties_go_to_the_earlier():
    replies = [
        reply(1, 9999),
        reply(2, 50),
        reply(3, 70),
        reply(4, 50),
        reply(5, 70),
        reply(6, 10),
        reply(7, 20),
        reply(8, 5),
    ]
    assert fg.slowest_of(replies) == [2, 4, 1, 3, 6]


@pytest.mark.parametrize(
    "summary, short, replies, ended",
    [
        (None, None, 3, "unknown"),
        (0, 41, 3, "short frame"),
        (0, None, 1001, "budget"),
        (0, None, 3, "failed or interrupted"),
    ],
)
def test_ending(summary, short, replies, ended):
    r = read(io.StringIO(""))
    r.summary, r.short, r.replies = summary, short, [reply(n, 1) for n in range(1, replies + 1)]
    assert fg.ending(r) == ended


def test_figures_of_a_report():
    with open(os.path.join(HERE, "small.report")) as f:
        got = fg.figures(read(f))
    assert got["replies"] == 5
    assert got["out_of_sequence"] == [{"host_counter": 3, "previous": 2, "counter": 4}]
    assert got["after_foreign"] == [{"host_counter": 3, "frames": 1}]
    assert (got["ended"], got["short_frame"], got["summary_line"]) == ("short frame", 41, 1)
    assert got["gaps"]["median"] == 110  # the first reply's 250 left out
    assert got["slowest"][0] == {"host_counter": 5, "gap": 5000}


def test_one_reply_has_no_gaps():
    r = read(io.StringIO(""))
    r.replies = [reply(1, 250)]
    got = fg.figures(r)
    assert (got["gaps"], got["histogram"], got["slowest"]) == (None, [], [])
