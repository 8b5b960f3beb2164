"""The command line, run as a user runs it, outputs compared whole."""

import os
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
    assert run.stdout == "host_counter,previous_counter,board_counter,gap_us,in_sequence,length,cut_short," \
                         "foreign_before\n"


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
    lines = "".join("received data length: 177\n" + f"    7\t{n - 1:5d}\t{n:5d}\t{n % 100}\t{n:5d}\nreceived:\n"
                    + "000 00 0000000000000000000000000000000000000\n" * 8 for n in range(1, 21))
    run = summarize("--plot", str(tmp_path / "flat.svg"), stdin=lines + "the total number of wrong frames is:0\n")
    assert (run.stderr, run.returncode) == ("", 0)
    svg = open(tmp_path / "flat.svg", encoding="utf-8").read()
    assert "median 7 µs" in svg and "slowest" not in svg
