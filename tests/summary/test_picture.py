"""What the picture of one run shows, as pure functions."""

import pytest

from burstloop_summary import picture as p
from burstloop_summary.report import Reply, Report


def crossings(placed, marked, xlow=0, xhigh=1000):
    """Pairs (a label, a reply under it whose label is in a row above)."""
    per_px = (xhigh - xlow) / ((p.RIGHT - p.LEFT) * p.WIDTH)
    spans = {x: (x, x + (len(text) + 1) * p.CHAR_PX * per_px, row) for x, row, text, _, _ in placed}
    return [
        (x, at)
        for x, (s, e, row) in spans.items()
        for at, (_, _, above) in spans.items()
        if at != x and above > row and s <= at <= e
    ]


def test_no_label_sits_on_another_reply_s_leader():
    # On an axis of 0 to 1000 (about 10 units a character): 600 in row 0;
    # 540 and 480, each over the reply before, in rows 1 and 2; then 300's
    # label, to 567, would fit in row 0, where the leaders of 480 and 540
    # would pass behind it: it goes above them, to row 3. Every label starts
    # at its reply (over the legend if need be: 950's).
    marked = [(600, "a" * 9), (540, "b" * 9), (480, "c" * 9), (300, "d" * 25), (950, "e" * 20)]
    placed, left_out = p.lanes(marked, 0, 1000)
    rows = {x: (row, right) for x, row, _, right, _ in placed}
    assert left_out == 0
    assert rows == {600: (0, False), 540: (1, False), 480: (2, False), 300: (3, False), 950: (0, False)}
    assert crossings(placed, marked) == []


def test_labels_that_cannot_avoid_a_leader_still_get_a_row():
    # Each of the three covers the next reply: the last two cannot be placed
    # with nothing crossed, and take the lowest rows they overlap nothing in.
    marked = [(100, "reply 100: " + "x" * 60), (150, "reply 150: " + "x" * 60), (200, "reply 200: " + "x" * 60)]
    placed, left_out = p.lanes(marked, 0, 1000)
    assert left_out == 0 and sorted(row for _, row, _, _, _ in placed) == [0, 1, 2]


@pytest.mark.parametrize(
    "bins, tics",
    [
        # 8-15 to 64-127: edges 8, 16, 32, 64, 128, every one labelled.
        ([(8, 15, 3), (16, 31, 0), (32, 63, 1), (64, 127, 9)], "('8' 8, '16' 16, '32' 32, '64' 64, '128' 128)"),
        # the bin of 0 and 1-1: 0 at its middle, then edges 1 and 2.
        ([(0, 0, 1), (1, 1, 2)], "('0' 0.3535533905932738, '1' 1, '2' 2)"),
    ],
)
def test_histogram_tics_meet_the_bins_edges(bins, tics):
    assert p.edge_tics(bins, 0.3535533905932738) == tics


def test_many_edges_label_some_and_mark_the_rest_minor():
    bins = [(1 << k, (2 << k) - 1, 1) for k in range(0, 28)]  # 1 to 2^28
    tics = p.edge_tics(bins, 0.35)[1:-1].split(", ")
    labelled = [t for t in tics if not t.startswith("''")]
    assert len(tics) == 29 and len(labelled) <= p.EDGE_LABELS
    assert labelled[0] == "'1' 1" and "'1048576' 1048576" in labelled and "'2^24' 16777216" in labelled
    assert all(t.endswith(" 1") for t in tics if t.startswith("''"))


def reply(seqno, previous, counter, wrong=False):
    return Reply(seqno=seqno, gap=20, wrong=wrong, previous=previous, counter=counter, length=177, foreign=0)


def test_a_wrapped_counter_is_marked_and_a_reply_is_named_as_one():
    wrap = next(m for m in p.MARKS if m[0] == "wrap")
    assert wrap[1](0, reply(100, 16777215, 0), set())
    assert not wrap[1](0, reply(101, 0, 1), set())
    assert not wrap[1](0, reply(250, 149, 151, wrong=True), set())
    assert p.label_of(reply(100, 16777215, 0), [("counter wrapped", "#009988")]) == "reply 100: counter wrapped"


@pytest.mark.parametrize(
    "bins, labelled",
    [
        # Bins 8-15 to 64-127: each labelled.
        (list(range(3, 7)), ["'8-15' 0", "'16-31' 1", "'32-63' 2", "'64-127' 3"]),
        # The bin of 0 to 131072-262143, 19 bins: every third labelled, 0 first.
        (
            list(range(-1, 18)),
            [
                "'0' 0",
                "'4-7' 3",
                "'32-63' 6",
                "'256-511' 9",
                "'2048-4095' 12",
                "'16384-32767' 15",
                "'131072-262143' 18",
            ],
        ),
        # 1-1 to a gap of 10^10 us, 34 bins: every fifth; past 2^20 by edges.
        (
            list(range(0, 34)),
            [
                "'1-1' 0",
                "'32-63' 5",
                "'1024-2047' 10",
                "'32768-65535' 15",
                "'2^20-2^21' 20",
                "'2^25-2^26' 25",
                "'2^30-2^31' 30",
            ],
        ),
    ],
)
def test_the_histograms_of_settings_label_a_few_bins(bins, labelled):
    tics = p.share_bin_tics(bins)[1:-1].split(", ")
    assert len(tics) == len(bins) and [t for t in tics if not t.startswith("''")] == labelled


def run_of(gaps):
    r = Report()
    r.replies = [
        Reply(seqno=n, gap=g, wrong=False, previous=n - 1, counter=n, length=177, foreign=0)
        for n, g in enumerate(gaps, 1)
    ]
    return r


def test_gaps_of_0_keep_their_figures_and_bin_in_the_picture_of_settings(tmp_path):
    # Gaps 0 0 0 5 against 3 3 3: the median of the first is 0, not the
    # 1 that its curve is drawn at on the logarithmic axis.
    settings = [[run_of([500, 0, 0, 0, 5])], [run_of([500, 3, 3, 3])]]
    assert p.setting_keys(settings, ["a", "b"]) == [
        "A: a, 1 run: median 0 µs, p99 5 µs",
        "B: b, 1 run: median 3 µs, p99 3 µs",
    ]
    p.comparison_script(settings, str(tmp_path))
    # Bins 0, 1-1, 2-3, 4-7 at 0 to 3; A's bars left of B's.
    assert (tmp_path / "share-1").read_text() == "-0.2 75.0 0.4\n2.8 25.0 0.4\n"
    assert (tmp_path / "share-2").read_text() == "2.2 100.0 0.4\n"
    assert (tmp_path / "curve-1").read_text().splitlines()[0] == "1 1"
