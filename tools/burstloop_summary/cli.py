"""Summarizes a burstloop report (a saved standard output, or piped in):
replies, the replies out of sequence (host counter, previous and current
board counter), the replies cut short (under 177 bytes, their records read
as zeros past the end), foreign frames, how the run ended, and the gaps
between replies (the first reply, timed from the start, left out) as
minimum, median, 99th percentile and maximum, then mean, standard deviation
(of the population, as ping's mdev), 90th and 99.9th percentile, with a
histogram in text, and the five slowest replies by host counter. --json
prints the same figures as one JSON object; --replies csv or jsonl prints
every reply instead, a line each. Two reports are put side by side, each
figure with its change.

With --plot FILE.svg or FILE.png, also draws with gnuplot the gap of every
reply over the run, every reply out of sequence, cut short, after foreign
frames or among the slowest (above the median) marked and labelled with
its host counter, the slowest first, the median and the 99th percentile as
lines; below, the histogram of the gaps
on a logarithmic count and the gap at each percentile, on a scale of
1 / (1 - p).

Percentiles are nearest-rank: the p-th percentile of n gaps is the
ceil(p/100 * n)-th smallest. Histogram bins double in width.

Only ASCII digits count as numbers, and lines end in a newline alone. Lines
that are not part of a report are counted and the first few named; a line
is read only as far as a report's longest line goes.

The report "-" is standard input. The picture is written whole beside
its file and renamed over it: a failure or a stop before the rename leaves
an old picture as it was, a stop after it the new one.

Exit status: 0, or 1 when the input is not a whole report (what it could
read is still summarized), the picture could not be drawn or standard
output could not be written whole, or 2 for a bad command line or a
picture of another kind, before anything is read; 128 + the signal when
stopped by SIGINT, SIGTERM or SIGHUP."""

import argparse
import io
import json
import os
import sys

from .draw import Stopped, plot, terminal_of
from .figures import figures
from .jsonform import as_json
from .output import own_name, put, say
from .replies import PER_REPLY
from .report import CONTROL, read
from .text import count, side_by_side, text


class Closed(Exception):
    """Standard input was closed before the tool started."""


def load(name):
    """The report in the file name, or on standard input when name is None or -."""
    if name is not None and name != "-":
        with open(name, encoding="utf-8", errors="replace", newline="\n") as f:
            return read(f)
    if sys.stdin is None:
        raise Closed()
    return read(io.TextIOWrapper(sys.stdin.buffer, encoding="utf-8", errors="replace", newline="\n"))


def shown_name(name):
    """A report's name in messages and titles."""
    return "standard input" if name in (None, "-") else name


# Options whose value is the next argument, whatever it is, as getopt
# has it: a picture named -.png is a file, not an option.
WITH_VALUE = ("--plot",)


def joined_values(argv):
    """argv with each option of WITH_VALUE (or its abbreviation) and the
    argument after it given as one, --plot=FILE, up to a --."""
    out = []
    rest = iter(argv)
    for arg in rest:
        if arg == "--":
            out.append(arg)
            out.extend(rest)
            break
        option = next((o for o in WITH_VALUE if len(arg) > 2 and o.startswith(arg)), None)
        value = next(rest, None) if option else None
        out.append(arg if value is None else f"{option}={value}")
    return out


def main():
    # A usage of one line, whatever the width of the terminal and the name run as.
    parser = argparse.ArgumentParser(prog=own_name(), description=__doc__, add_help=False,
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     usage="%(prog)s [options] [report [report-b]]")
    parser.add_argument("-h", "--help", action="store_true", help="show this help message and exit")
    parser.add_argument("reports", nargs="*", metavar="report",
                        help="the saved report (default, or -: standard input); two put the runs side by side")
    parser.add_argument("--plot", metavar="FILE", help="also draw the gaps into FILE (.svg or .png)")
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON object")
    parser.add_argument("--replies", choices=sorted(PER_REPLY), metavar="csv|jsonl",
                        help="print every reply instead, one line each: CSV with a header, or JSON lines")
    args = parser.parse_args(joined_values(sys.argv[1:]))
    if args.help:
        problem = put(parser.format_help())
        if problem:
            say(problem)
            return 1
        return 0
    if len(args.reports) > 2:
        parser.error("at most two reports")
    if args.reports.count("-") > 1:
        parser.error("standard input (-) can be read once")
    if args.plot and len(args.reports) == 2:
        parser.error("--plot draws one report")
    if args.replies and (args.json or len(args.reports) == 2):
        parser.error("--replies prints the replies of one report, without --json")
    for name in (*args.reports, args.plot):
        if name is not None and CONTROL.search(name):
            say(f"a file name with control characters is refused: {name!r}")
            return 2
    if args.plot and terminal_of(args.plot) is None:
        parser.error(f"{args.plot}: the picture must be .svg or .png")
    names = args.reports or [None]
    reports = []
    for name in names:
        try:
            r = load(name)
        except OSError as e:
            say(f"{e.filename or 'standard input'}: {e.strerror}")
            return 1
        except Closed:
            say("standard input is closed")
            return 1
        where = f"{shown_name(name)}: " if len(names) == 2 else ""
        if r.summary is None and not r.replies and not r.foreign and not r.problems:
            say(f"{where}no report in the input")
            return 1
        for problem in r.problems:
            say(f"{where}{problem}")
        if r.unnamed:
            say(f"{where}and {count(r.unnamed, 'more line that is not a report', 'more lines that are not a report')}")
        reports.append(r)
    found = [figures(r) for r in reports]
    if args.replies:
        # A line a reply, so that no reply is no line.
        shown = "".join(line + "\n" for line in PER_REPLY[args.replies](reports[0]))
    elif args.json:
        shown = as_json(found[0]) if len(found) == 1 else {"a": as_json(found[0]), "b": as_json(found[1])}
        shown = json.dumps(shown, indent=2, ensure_ascii=False)
    elif len(found) == 1:
        shown = "\n".join(text(found[0]))
    else:
        shown = "\n".join(side_by_side([shown_name(n) for n in names], *found))
    problem = put(shown if args.replies else shown + "\n")
    if problem:
        say(problem)
        return 1
    status = 1 if any(r.problems or r.unnamed for r in reports) else 0
    if args.plot:
        name = os.path.basename(names[0]) if names[0] not in (None, "-") else shown_name(None)
        problem = plot(reports[0], found[0], args.plot, name)
        if problem:
            say(problem)
            status = 1
    return status


def run():
    """main(), with a stop while drawing ended by its status."""
    try:
        return main()
    except Stopped as e:
        return 128 + e.args[0]
