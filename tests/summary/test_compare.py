"""The verdicts' statistics, on small fixtures worked out by hand."""

import math

import pytest

from burstloop_summary import compare as c
from burstloop_summary.figures import gap_figures
from burstloop_summary.text import judged


@pytest.mark.parametrize(
    "df, t", [(1, 12.7062), (2, 4.3027), (4, 2.7764), (8, 2.3060), (30, 2.0423), (math.inf, 1.9600)]
)
def test_t_quantile_matches_the_tables(df, t):
    assert c.t_quantile(0.975, df) == pytest.approx(t, abs=5e-5)


@pytest.mark.parametrize(
    "ka, na, kb, nb, p",
    [
        (3, 10, 0, 10, 0.210526),  # 2 * C(10,3) C(10,0) / C(20,3) = 2 * 120 / 1140
        (0, 1001, 0, 1001, 1.0),
        (1, 3, 1, 5, 1.0),
        (10, 1000, 0, 1000, 0.001909),
    ],
)
def test_fisher(ka, na, kb, nb, p):
    assert c.fisher(ka, na, kb, nb) == pytest.approx(p, abs=1e-6)


@pytest.mark.parametrize(
    "ka, kb, na, nb, p",
    [
        (0, 10, 1000, 1000, 2 * 0.5**10),
        (3, 5, 1000, 1000, 0.726562),  # every outcome but 0, 1, 7 and 8 of 8: 1 - 2 * (1 + 8) / 256
        (0, 0, 1000, 1000, 1.0),
    ],
)
def test_binomial_share(ka, kb, na, nb, p):
    assert c.binomial_share(ka, kb, na, nb) == pytest.approx(p, abs=1e-6)


def runs_of(medians):
    """Runs whose every gap is their median: as judge() takes them."""
    out = []
    for m in medians:
        gaps = [m] * 10
        out.append((gaps, gap_figures(gaps)))
    return out


def test_repeats_judged_by_the_spread_between_runs():
    # Medians 10 12 11 against 20 21 22: variances of the means 1/3 each,
    # Welch's degrees of freedom (2/3)^2 / (2 (1/3)^2 / 2) = 4, t 2.7764:
    # 10 +- 2.7764 * sqrt(2/3).
    v = c.judge(runs_of([10, 12, 11]), runs_of([20, 21, 22]))["median"]
    assert v["difference"] == 10
    assert v["interval"] == pytest.approx([10 - 2.7764 * math.sqrt(2 / 3), 10 + 2.7764 * math.sqrt(2 / 3)], abs=1e-3)
    assert (v["verdict"], v["degrees_of_freedom"]) == ("slower", pytest.approx(4))


def test_repeats_that_agree_keep_an_interval_of_their_rounding():
    # Every run's median 10: the spread is taken as a rounding's, 1/12.
    v = c.judge(runs_of([10] * 3), runs_of([10] * 3))["median"]
    half = 2.7764 * math.sqrt(2 * (1 / 12) / 3)
    assert v["interval"] == pytest.approx([-half, half], abs=1e-3) and v["verdict"] == "same"
    v = c.judge(runs_of([10] * 3), runs_of([9] * 3))["median"]
    assert v["verdict"] == "faster"


def test_one_run_judged_by_its_order_statistics():
    # 1000 gaps 1..1000: the median's ranks 500 -+ 1.96 * sqrt(250),
    # 469 and 531, a standard error of 62 / 3.92.
    gaps = list(range(1, 1001))
    estimate, variance, df = c.one_run(gaps, gap_figures(gaps), "median", 0.5)
    assert (estimate, df) == (500, math.inf)
    assert math.sqrt(variance) == pytest.approx(62 / (2 * 1.959964), abs=1e-4)


def test_a_run_against_a_shifted_copy_of_itself():
    # Every gap 30 us longer: every percentile 30 longer, the intervals of
    # the same width; slower for 30 us, same for none. The 99.9th of 1000
    # gaps is bounded by no rank within them (see below): same.
    gaps = [20 + (n * 7919) % 40 for n in range(1000)]
    a = [(sorted(gaps), gap_figures(gaps))]
    b = [(sorted(g + 30 for g in gaps), gap_figures([g + 30 for g in gaps]))]
    judged = c.judge(a, b)
    assert all(judged[k]["difference"] == pytest.approx(30) for k in ("median", "p90", "p99", "p99_9", "mean"))
    assert {k: v["verdict"] for k, v in judged.items()} == {
        "median": "slower",
        "p90": "slower",
        "p99": "slower",
        "p99_9": "same",
        "mean": "slower",
    }
    assert {v["verdict"] for v in c.judge(a, a).values()} == {"same"}


@pytest.mark.parametrize(
    "n, figure, p, bounded",
    [
        # The 95 % ranks n p -+ 1.96 sqrt(n p (1 - p)) must lie within 1..n:
        # for the median from 8 gaps (7: 3.5 - 2.59 < 1); for the 99th of 1000,
        # 983 to 997; the 99.9th of 1000 reaches 1001, past the largest gap,
        # which lies under that percentile with a chance of 0.999^1000 = 37 %.
        (7, "median", 0.5, False),
        (8, "median", 0.5, True),
        (1000, "p99", 0.99, True),
        (1000, "p99_9", 0.999, False),
        (3840, "p99_9", 0.999, True),
        (1, "mean", None, False),
        (2, "mean", None, True),
    ],
)
def test_one_run_bounds_a_figure_only_within_its_gaps(n, figure, p, bounded):
    gaps = [10 + i % 7 for i in range(n)]
    _, variance, _ = c.one_run(sorted(gaps), gap_figures(gaps), figure, p)
    assert math.isfinite(variance) == bounded


def test_one_gap_a_side_is_same_by_an_unbounded_interval():
    # One gap of 10 against one of 11: nothing says how they spread.
    judged = c.judge([([10], gap_figures([10]))], [([11], gap_figures([11]))])
    assert {v["verdict"] for v in judged.values()} == {"same"}
    assert all(v["interval"] == [-math.inf, math.inf] for v in judged.values())


def test_counts_more_and_same():
    a = {"replies": 1000, "out_of_sequence": [], "cut_short": [], "foreign_frames": 0}
    b = {"replies": 1000, "out_of_sequence": [{}] * 10, "cut_short": [{}], "foreign_frames": 0}
    got = c.count_verdicts([a], [b])
    assert (got["out_of_sequence"]["verdict"], got["out_of_sequence"]["test"]) == ("more", "Fisher's exact test")
    assert got["cut_short"]["verdict"] == "same"
    assert got["foreign_frames"]["p"] == 1.0
    # Repeats are pooled: 3 runs of A, 3000 replies.
    assert c.count_verdicts([b] * 3, [a])["out_of_sequence"]["a_replies"] == 3000


@pytest.mark.parametrize(
    "interval, verdict, shown",
    [
        ([0.02, 15.18], "slower", "slower  [+0.02, +15.2]"),
        ([-3.0, -0.0004], "faster", "faster  [-3.0, -0.0004]"),
        ([-0.4, 0.0], "same", "same    [-0.4, +0.0]"),
    ],
)
def test_an_interval_that_misses_0_never_shows_it(interval, verdict, shown):
    assert judged("median", {"median": {"interval": interval, "verdict": verdict}}, {}) == shown
