"""Before and after: whether a setting's gaps differ from the first
setting's by more than the noise, as pure functions.

A setting is one run or several runs of it (repeats). For each figure of
the gaps (median, p90, p99, p99.9, mean) the difference B - A gets a 95 %
confidence interval, d +- t * sqrt(var A + var B), with Welch's degrees of
freedom, and a word: `same` when the interval holds 0, `slower` when the
gaps of B are longer, `faster` when they are shorter. The variance of a
side:
- of repeats, the spread between its runs: the sample variance of the
  runs' figures over their number, with n - 1 degrees of freedom. Runs of
  one build on one bench differ by more than the replies of one run say
  (load, clocks, placement), and only repeats see it;
- of one run, its replies alone: for a percentile, the distribution-free
  interval of order statistics (the ranks n p +- z sqrt(n p (1 - p))),
  whose half width over z is taken as the standard error; for the mean,
  the standard deviation over the root of n. That interval cannot see the
  bench's run-to-run noise. Where the ranks reach past the run's gaps (too
  few gaps for that percentile: the 99.9th of 1000, or a mean of one gap),
  its replies cannot bound the figure: the variance is infinite, and the
  interval, unbounded, holds 0.
A figure of whole microseconds varies at least as a rounding to them
does (1/12 us^2), so that runs whose medians all agree do not make an
interval of no width. Nothing is drawn at random: a comparison gives the
same figures each time.

For the counts, whether B's share differs from A's by more than chance:
out of sequence and cut short by Fisher's exact test on the replies,
foreign frames by an exact binomial test of B's share of them against B's
share of the replies; repeats are pooled. `same` when p >= 0.05, else
`more` or `fewer`."""

import math
from statistics import NormalDist

LEVEL = 0.95
Z = NormalDist().inv_cdf(0.975)
ALPHA = 1 - LEVEL
ROUNDING = 1 / 12  # the variance of a rounding to whole microseconds
# The figures judged: the key in figures()' gaps, and the percentile as a
# fraction (None for the mean).
JUDGED = (("median", 0.5), ("p90", 0.9), ("p99", 0.99), ("p99_9", 0.999), ("mean", None))
COUNTS = ("out_of_sequence", "cut_short", "foreign_frames")
TESTS = {
    "out_of_sequence": "Fisher's exact test",
    "cut_short": "Fisher's exact test",
    "foreign_frames": "exact binomial test",
}


def run_gaps(r):
    """A run's gaps, ascending, the first reply left out."""
    return sorted(g.gap for g in r.replies[1:])


def one_run(ordered, g, figure, p):
    """(estimate, variance, degrees of freedom) of a figure of one run
    from its replies alone; g is its gap_figures()."""
    n = len(ordered)
    if p is None:
        if n < 2:
            return g["mean"], math.inf, math.inf
        sd = g["standard_deviation"] * math.sqrt(n / (n - 1))
        return g["mean"], sd * sd / n, math.inf
    half = Z * math.sqrt(n * p * (1 - p))
    low, high = math.floor(n * p - half), math.ceil(n * p + half)
    if low < 1 or high > n:
        return g[figure], math.inf, math.inf
    se = (ordered[high - 1] - ordered[low - 1]) / (2 * Z)
    return g[figure], max(se * se, ROUNDING), math.inf


def repeats(values, integral):
    """(estimate, variance of the mean, degrees of freedom) of a figure
    from the runs' values."""
    n = len(values)
    mean = sum(values) / n
    s2 = sum((v - mean) ** 2 for v in values) / (n - 1)
    if integral:
        s2 = max(s2, ROUNDING)
    return mean, s2 / n, n - 1


def side(runs, figure, p):
    """A setting's figure: runs is a list of (ordered gaps, gap_figures)."""
    if len(runs) == 1:
        return one_run(*runs[0], figure, p)
    return repeats([g[figure] for _, g in runs], p is not None)


def welch_df(va, dfa, vb, dfb):
    parts = sum(v * v / df for v, df in ((va, dfa), (vb, dfb)) if df != math.inf)
    return math.inf if parts == 0 else (va + vb) ** 2 / parts


def interval(a, b):
    """B - A, its interval and the degrees of freedom, of two sides'
    (estimate, variance, degrees of freedom)."""
    d = b[0] - a[0]
    df = welch_df(a[1], a[2], b[1], b[2])
    half = t_quantile(1 - ALPHA / 2, df) * math.sqrt(a[1] + b[1])
    return d, (d - half, d + half), df


def verdict_of(low, high):
    return "slower" if low > 0 else "faster" if high < 0 else "same"


def judge(runs_a, runs_b):
    """The verdict of each judged figure, B against A."""
    out = {}
    for figure, p in JUDGED:
        d, (low, high), df = interval(side(runs_a, figure, p), side(runs_b, figure, p))
        out[figure] = {
            "difference": d,
            "interval": [low, high],
            "verdict": verdict_of(low, high),
            "degrees_of_freedom": None if df == math.inf else df,
        }
    return out


def counted(figures_list, name):
    """A setting's count of name in all its runs, and the replies they had."""
    total = 0
    for f in figures_list:
        total += f[name] if name == "foreign_frames" else len(f[name])
    return total, sum(f["replies"] for f in figures_list)


def count_verdicts(figs_a, figs_b):
    out = {}
    for name in COUNTS:
        ka, na = counted(figs_a, name)
        kb, nb = counted(figs_b, name)
        p = binomial_share(ka, kb, na, nb) if name == "foreign_frames" else fisher(ka, na, kb, nb)
        rate_a, rate_b = ka / na if na else 0, kb / nb if nb else 0
        word = "same" if p >= ALPHA else "more" if rate_b > rate_a else "fewer"
        out[name] = {"a": ka, "a_replies": na, "b": kb, "b_replies": nb, "p": p, "test": TESTS[name], "verdict": word}
    return out


def two_sided(observed, outcomes):
    """The p of an outcome of log probability observed, given each
    outcome's (value, log probability): the sum of those no likelier."""
    most = max(lp for _, lp in outcomes)
    total = sum(math.exp(lp - most) for _, lp in outcomes)
    small = sum(math.exp(lp - most) for _, lp in outcomes if lp <= observed + 1e-7)
    return min(1.0, small / total)


def log_comb(n, k):
    return math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1)


def fisher(ka, na, kb, nb):
    """Two-sided p of Fisher's exact test: ka of na against kb of nb."""
    k = ka + kb
    if k == 0 or k == na + nb:
        return 1.0
    outcomes = [(x, log_comb(na, x) + log_comb(nb, k - x)) for x in range(max(0, k - nb), min(k, na) + 1)]
    observed = log_comb(na, ka) + log_comb(nb, kb)
    return two_sided(observed, outcomes)


def binomial_share(ka, kb, na, nb):
    """Two-sided p of an exact binomial test: kb of ka + kb events in B,
    against B's share of the replies, nb / (na + nb)."""
    k = ka + kb
    if k == 0 or na == 0 or nb == 0:
        return 1.0
    share = nb / (na + nb)
    outcomes = [(x, log_comb(k, x) + x * math.log(share) + (k - x) * math.log1p(-share)) for x in range(k + 1)]
    return two_sided(outcomes[kb][1], outcomes)


def t_quantile(q, df):
    """The q-th quantile (q > 1/2) of Student's t with df degrees of freedom."""
    if df == math.inf or df > 1e7:
        return NormalDist().inv_cdf(q)
    low, high = 0.0, 1.0
    while t_cdf(high, df) < q:
        high *= 2
    for _ in range(100):
        mid = (low + high) / 2
        if t_cdf(mid, df) < q:
            low = mid
        else:
            high = mid
    return (low + high) / 2


def t_cdf(t, df):
    """P(T <= t) for t >= 0."""
    x = df / (df + t * t)
    return 1 - 0.5 * incomplete_beta(df / 2, 0.5, x)


def incomplete_beta(a, b, x):
    """The regularized incomplete beta function I_x(a, b), by its
    continued fraction."""
    if x <= 0:
        return 0.0
    if x >= 1:
        return 1.0
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) + b * math.log1p(-x))
    if x < (a + 1) / (a + b + 2):
        return front * _fraction(a, b, x) / a
    return 1 - front * _fraction(b, a, 1 - x) / b


def _fraction(a, b, x):
    tiny = 1e-300
    c, d = 1.0, 1 - (a + b) * x / (a + 1)
    d = 1 / (d if abs(d) > tiny else tiny)
    h = d
    for m in range(1, 300):
        for num in (
            m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
            -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1)),
        ):
            d = 1 + num * d
            d = 1 / (d if abs(d) > tiny else tiny)
            c = 1 + num / c
            c = c if abs(c) > tiny else tiny
            h *= d * c
        if abs(d * c - 1) < 1e-15:
            break
    return h
