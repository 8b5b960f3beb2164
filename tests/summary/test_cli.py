"""The command line, run as a user runs it, outputs compared whole."""

import html
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SUMMARIZE = os.path.join(HERE, "..", "..", "tools", "summarize")
SMALL = os.path.join(HERE, "small.report")
NO_REPLIES = "the total number of wrong frames is:0\n"


def summarize(*argv, stdin=None, cwd=None):
    return subprocess.run([sys.executable, SUMMARIZE, *argv], input=stdin, capture_output=True, text=True, cwd=cwd)


def test_no_replies_as_json_lines_is_no_line():
    run = summarize("--replies", "jsonl", stdin=NO_REPLIES)
    assert (run.stdout, run.stderr, run.returncode) == ("", "", 0)


def test_no_replies_as_csv_is_the_header_alone():
    run = summarize("--replies", "csv", stdin=NO_REPLIES)
    assert (
        run.stdout == "host_counter,previous_counter,board_counter,gap_us,in_sequence,length,cut_short,"
        "foreign_before\n"
    )


def test_a_picture_named_like_an_option_is_a_file(tmp_path):
    for argv in (["--plot", "-.png"], ["--pl", "--.svg"]):
        run = summarize(*argv, SMALL, cwd=tmp_path)
        assert (run.stderr, run.returncode) == ("", 0)
        assert open(tmp_path / argv[1], "rb").read(4) in (b"\x89PNG", b"<?xm")


def test_plot_without_a_file_is_refused():
    run = summarize("--plot")
    assert run.returncode == 2 and run.stderr.endswith("error: argument --plot: expected one argument\n")


def test_a_picture_with_nothing_marked(tmp_path):
    # Twenty equal gaps: none above the median, none out of sequence.
    lines = "".join(
        "received data length: 177\n"
        + f"    7\t{n - 1:5d}\t{n:5d}\t{n % 100}\t{n:5d}\nreceived:\n"
        + "000 00 0000000000000000000000000000000000000\n" * 8
        for n in range(1, 21)
    )
    run = summarize("--plot", str(tmp_path / "flat.svg"), stdin=lines + "the total number of wrong frames is:0\n")
    assert (run.stderr, run.returncode) == ("", 0)
    svg = open(tmp_path / "flat.svg", encoding="utf-8").read()
    assert "median 7 µs" in svg and "slowest" not in svg


def report_of(gaps):
    """A whole report of replies with the gaps given, every counter in sequence."""
    return (
        "".join(
            "received data length: 177\n"
            + f"{gap:5d}\t{n - 1:5d}\t{n:5d}\t{n % 100}\t{n:5d}\nreceived:\n"
            + "000 00 0000000000000000000000000000000000000\n" * 8
            for n, gap in enumerate(gaps, 1)
        )
        + "the total number of wrong frames is:0\n"
    )


def runs(tmp_path, name, medians):
    """Reports of 11 replies, one a median given: gaps m-1, m, m+1 and so on."""
    paths = []
    for i, m in enumerate(medians):
        path = tmp_path / f"{name}-{i + 1}.report"
        path.write_text(report_of([500] + [m - 1, m, m + 1] * 3 + [m]))
        paths.append(str(path))
    return paths


def test_repeats_between_slashes(tmp_path):
    # Medians 10 12 11 against 20 21 22: 10 +- 2.7764 * sqrt(2/3) = 10 +- 2.27.
    a, b = runs(tmp_path, "before", [10, 12, 11]), runs(tmp_path, "after", [20, 21, 22])
    run = summarize(*a, "/", *b)
    assert (run.stderr, run.returncode) == ("", 0)
    lines = run.stdout.splitlines()
    assert lines[0] == "A: 3 runs: " + ", ".join(a)
    assert lines[1] == "B: 3 runs: " + ", ".join(b)
    median = next(line for line in lines if line.startswith("gap median (us)"))
    assert median == "gap median (us)               11            21  +10 (+90.9%)          slower  [+7.7, +12.3]"
    assert not any("one run" in line for line in lines)


def test_one_run_a_side_says_what_its_interval_cannot_see(tmp_path):
    a, b = runs(tmp_path, "before", [10]), runs(tmp_path, "after", [10, 11, 12])
    out = summarize(*a, "/", *b).stdout
    assert (
        "A is one run: its side of the intervals is from its replies alone and cannot see the bench's "
        "run-to-run noise, which only repeats show\n" in out
    )
    js = json.loads(summarize("--json", *a, "/", *b).stdout)
    assert isinstance(js["a"], dict) and len(js["b"]) == 3
    (c,) = js["comparisons"]
    assert (c["a"], c["b"], c["runs_a"], c["runs_b"], c["replies_alone"]) == ("a", "b", 1, 3, ["a"])
    assert set(c["verdicts"]) == {"median", "p90", "p99", "p99_9", "mean"}
    assert c["counts"]["out_of_sequence"]["test"] == "Fisher's exact test"


def test_an_unbounded_interval_is_said_and_null_in_json(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.write_text(report_of([500, 10]))
    b.write_text(report_of([500, 11]))
    lines = summarize(str(a), str(b)).stdout.splitlines()
    assert "gap mean (us)               10.0          11.0  +1.0 (+10.0%)         same    [-inf, +inf]" in lines
    assert (
        "an interval of -inf to +inf: a run has too few gaps to bound that figure from its replies "
        "(a percentile's 95 % ranks reach past its gaps, or a mean of one gap)" in lines
    )
    run = summarize("--json", str(a), str(b))
    mean = json.loads(run.stdout)["comparisons"][0]["verdicts"]["mean"]
    assert (mean["interval"], mean["verdict"], run.returncode) == ([None, None], "same", 0)


def test_a_name_that_is_not_utf8_is_shown_replaced(tmp_path):
    name = os.fsdecode(bytes(tmp_path) + b"/run-\xff.report")
    with open(name, "w") as f:
        f.write(report_of([500, 10, 11]))
    run = summarize(name, SMALL)
    assert (run.stderr, run.returncode) == ("", 0)
    assert run.stdout.startswith(f"A: {tmp_path}/run-\ufffd.report\nB: {SMALL}\n")
    run = summarize("--json", name, "/", SMALL)
    assert json.loads(run.stdout)["comparisons"][0]["reports_a"] == [f"{tmp_path}/run-\ufffd.report"]
    # The picture names it too, in an SVG that must be UTF-8.
    for argv in ([name], [name, SMALL]):
        run = summarize("--plot", str(tmp_path / "named.svg"), *argv)
        assert (run.stderr, run.returncode) == ("", 0)
        shown = ("run-\ufffd.report: ", "A: run-\ufffd.report, ")
        assert any(t.startswith(shown) for t in svg_texts(tmp_path / "named.svg"))


def test_a_run_without_gaps_says_why_the_gaps_have_no_verdict(tmp_path):
    (tmp_path / "none").write_text(NO_REPLIES)
    a = runs(tmp_path, "a", [10])
    run = summarize(*a, str(tmp_path / "none"), "/", *runs(tmp_path, "b", [10, 11]))
    assert run.returncode == 0
    lines = run.stdout.splitlines()
    assert lines[-1] == "gaps: no verdict, as a run of A has fewer than two replies"
    assert lines[8] == "gap median (us)                -          10.5"


def test_each_setting_against_the_first(tmp_path):
    a, b, c = (runs(tmp_path, n, [m]) for n, m in (("a", 10), ("b", 10), ("c", 40)))
    js = json.loads(summarize("--json", *a, *b, *c).stdout)
    assert [(x["a"], x["b"]) for x in js["comparisons"]] == [("a", "b"), ("a", "c")]
    assert [x["verdicts"]["median"]["verdict"] for x in js["comparisons"]] == ["same", "slower"]


def test_a_comparison_is_the_same_each_time(tmp_path):
    a, b = runs(tmp_path, "a", [10, 13, 11]), runs(tmp_path, "b", [12, 11, 14])
    assert summarize(*a, "/", *b).stdout == summarize(*a, "/", *b).stdout


def svg_texts(path):
    return [
        html.unescape(t)
        for t in re.findall(r"<text[^>]*>(?:<tspan[^>]*>)?([^<]*)", open(path, encoding="utf-8").read())
    ]


def test_the_picture_of_settings_names_each_as_data(tmp_path):
    # A name gnuplot would run, were it in its commands.
    hostile = tmp_path / 'it\'s `touch PWNED` "q" @x.report'
    hostile.write_text(report_of([500, 10, 11, 12]))
    plain = runs(tmp_path, "after", [20, 21])
    picture = tmp_path / "change.svg"
    run = summarize("--plot", str(picture), str(hostile), "/", *plain, cwd=tmp_path)
    assert (run.stderr, run.returncode) == ("", 0)
    texts = svg_texts(picture)
    assert 'A: it\'s `touch PWNED` "q" @x.report, 1 run: median 11 µs, p99 12 µs' in texts
    # Of all 20 gaps of both runs: 19 three times, 20 seven, 21 seven, 22 three.
    assert "B: after-1.report and 1 more, 2 runs: median 20 µs, p99 22 µs" in texts
    assert not (tmp_path / "PWNED").exists()
