"""Summarizes a burstloop report (a saved standard output, or piped in):
replies, the replies out of sequence (host counter, previous and current
board counter), the replies cut short (under 177 bytes, their records read
as zeros past the end), foreign frames, how the run ended, and the gaps
between replies (the first reply, timed from the start, left out) as
minimum, median, 99th percentile and maximum, then mean, standard deviation
(of the population, as ping's mdev), 90th and 99.9th percentile, with a
histogram in text, and the five slowest replies by host counter. --json
prints the same figures as one JSON object; --replies csv or jsonl prints
every reply instead, a line each.

Before and after: two or more reports are settings side by side, each
against the first, every figure with its change. Repeats of a setting are
given as a group, the settings apart by a lone /:
  burstloop-summarize before-1 before-2 before-3 / after-1 after-2 after-3
(without a /, each report is a setting of one run). The gaps' median, p90,
p99, p99.9 and mean get the difference with its 95 % confidence interval
and a verdict: same (the interval holds 0), slower or faster. Of repeats,
the interval comes from the spread between their runs; of one run, from
its replies alone, which cannot see the bench's run-to-run noise. The
counts get whether they differ by more than chance: Fisher's exact test
(out of sequence, cut short), an exact binomial test (foreign frames).

With --plot FILE.svg or FILE.png, also draws with gnuplot: of settings,
their percentile curves one over the other and their histograms side by
side, a colour each; of one run, the gap of every reply over the run,
every reply out of sequence, cut short, after foreign frames, whose
counter wrapped or among the slowest (above the median) marked and
labelled as the reply it is, the slowest first, the median and the 99th
percentile as lines; below, the histogram of the gaps on a logarithmic
count and the gap at each percentile, on a scale of 1 / (1 - p).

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
import math
import os
import sys

from .compare import LEVEL, count_verdicts, judge, run_gaps
from .draw import Stopped, plot, plot_settings, terminal_of
from .figures import figures
from .jsonform import as_json
from .output import own_name, put, say
from .replies import PER_REPLY
from .report import CONTROL, read
from .text import comparison, count, text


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
    """A report's name in messages, the text and the JSON: bytes of the
    name that are not UTF-8 shown as U+FFFD, so that the output is UTF-8
    whatever the name."""
    if name in (None, "-"):
        return "standard input"
    return name.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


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
    parser = argparse.ArgumentParser(
        prog=own_name(),
        description=__doc__,
        add_help=False,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [options] [report ...] [/ report ...]...",
    )
    parser.add_argument("-h", "--help", action="store_true", help="show this help message and exit")
    parser.add_argument(
        "reports",
        nargs="*",
        metavar="report",
        help="the saved report (default, or -: standard input); more put each run beside the first; "
        "a / between them makes the reports between slashes repeats of one setting",
    )
    parser.add_argument("--plot", metavar="FILE", help="also draw the gaps into FILE (.svg or .png)")
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON object")
    parser.add_argument(
        "--replies",
        choices=sorted(PER_REPLY),
        metavar="csv|jsonl",
        help="print every reply instead, one line each: CSV with a header, or JSON lines",
    )
    args = parser.parse_args(joined_values(sys.argv[1:]))
    if args.help:
        problem = put(parser.format_help())
        if problem:
            say(problem)
            return 1
        return 0
    settings, problem = settings_of(args.reports)
    if problem:
        parser.error(problem)
    names = [n for group in settings for n in group]
    if names.count("-") > 1:
        parser.error("standard input (-) can be read once")
    if args.replies and (args.json or len(names) > 1):
        parser.error("--replies prints the replies of one report, without --json")
    for name in (*names, args.plot):
        if name is not None and CONTROL.search(name):
            say(f"a file name with control characters is refused: {name!r}")
            return 2
    if args.plot and terminal_of(args.plot) is None:
        parser.error(f"{args.plot}: the picture must be .svg or .png")
    reports = {}
    for i, name in enumerate(names):
        try:
            r = load(name)
        except OSError as e:
            say(f"{e.filename or 'standard input'}: {e.strerror}")
            return 1
        except Closed:
            say("standard input is closed")
            return 1
        where = f"{shown_name(name)}: " if len(names) > 1 else ""
        if r.summary is None and not r.replies and not r.foreign and not r.problems:
            say(f"{where}no report in the input")
            return 1
        for problem in r.problems:
            say(f"{where}{problem}")
        if r.unnamed:
            say(f"{where}and {count(r.unnamed, 'more line that is not a report', 'more lines that are not a report')}")
        reports[i] = r
    reports = [reports[i] for i in range(len(names))]
    found = [figures(r) for r in reports]
    # The runs of each setting, in the order given.
    runs, at = [], 0
    for group in settings:
        runs.append(list(range(at, at + len(group))))
        at += len(group)
    status = 1 if any(r.problems or r.unnamed for r in reports) else 0
    if len(settings) == 1 and len(names) == 1:
        if args.replies:
            # A line a reply, so that no reply is no line.
            shown = "".join(line + "\n" for line in PER_REPLY[args.replies](reports[0]))
        elif args.json:
            shown = json.dumps(as_json(found[0]), indent=2, ensure_ascii=False) + "\n"
        else:
            shown = "\n".join(text(found[0])) + "\n"
        judgements = []
    else:
        judgements = [judgement(reports, found, runs[0], each) for each in runs[1:]]
        shown_names = [[shown_name(n) for n in group] for group in settings]
        if args.json:
            shown = (
                json.dumps(comparison_json(found, runs, shown_names, judgements), indent=2, ensure_ascii=False) + "\n"
            )
        else:
            shown = (
                "\n".join(
                    comparison(
                        [[n for n in g] for g in shown_names], [[found[i] for i in each] for each in runs], judgements
                    )
                )
                + "\n"
            )
    problem = put(shown)
    if problem:
        say(problem)
        return 1
    if args.plot:
        titles = [title_of(group) for group in settings]
        if len(settings) == 1:
            problem = plot(reports[0], found[0], args.plot, titles[0])
        else:
            problem = plot_settings([[reports[i] for i in each] for each in runs], titles, args.plot)
        if problem:
            say(problem)
            status = 1
    return status


SEPARATOR = "/"  # between settings: the root folder is never a report
SETTINGS = 26  # settings at most, each named by a letter


def settings_of(reports):
    """The settings given, each a list of its reports' names, and a problem
    or None: with a / among the reports, those between slashes are repeats
    of one setting; without, each report is a setting of its own."""
    if SEPARATOR not in reports:
        settings = [[name] for name in reports] or [[None]]
    else:
        settings = [[]]
        for name in reports:
            if name == SEPARATOR:
                settings.append([])
            else:
                settings[-1].append(name)
        if any(not s for s in settings):
            return None, f"a setting without a report: {SEPARATOR} first, last or twice in a row"
    if len(settings) > SETTINGS:
        return None, f"at most {SETTINGS} settings"
    return settings, None


def title_of(group):
    """A setting's name in the picture: its first report's file name, and
    how many runs it has; UTF-8, which an SVG must be."""
    first = shown_name(os.path.basename(group[0]) if group[0] not in (None, "-") else None)
    return first if len(group) == 1 else f"{first} and {len(group) - 1} more"


def judgement(reports, found, runs_a, runs_b):
    """The verdicts of setting B against setting A (the runs' indices)."""
    figs_a, figs_b = [found[i] for i in runs_a], [found[i] for i in runs_b]
    judged = {"counts": count_verdicts(figs_a, figs_b), "verdicts": {}}
    if all(f["gaps"] for f in figs_a + figs_b):
        judged["verdicts"] = judge(
            [(run_gaps(reports[i]), found[i]["gaps"]) for i in runs_a],
            [(run_gaps(reports[i]), found[i]["gaps"]) for i in runs_b],
        )
    return judged


def comparison_json(found, runs, names, judgements):
    """Each setting by its letter, a run's figures or a list of its runs';
    then each setting against the first."""
    letters = [chr(ord("a") + i) for i in range(len(runs))]
    shown = {}
    for letter, each in zip(letters, runs):
        figs = [as_json(found[i]) for i in each]
        shown[letter] = figs[0] if len(figs) == 1 else figs
    shown["comparisons"] = []
    for i, j in enumerate(judgements, 1):
        # An unbounded end is null: JSON has no infinity.
        verdicts = {
            k: dict(
                v,
                difference=round(v["difference"], 3),
                interval=[None if math.isinf(x) else round(x, 3) for x in v["interval"]],
                degrees_of_freedom=None if v["degrees_of_freedom"] is None else round(v["degrees_of_freedom"], 3),
            )
            for k, v in j["verdicts"].items()
        }
        shown["comparisons"].append(
            {
                "a": letters[0],
                "b": letters[i],
                "reports_a": names[0],
                "reports_b": names[i],
                "runs_a": len(runs[0]),
                "runs_b": len(runs[i]),
                "replies_alone": [
                    letter for letter, n in ((letters[0], len(runs[0])), (letters[i], len(runs[i]))) if n == 1
                ],
                "level": LEVEL,
                "verdicts": verdicts,
                "counts": {k: dict(v, p=round(v["p"], 6)) for k, v in j["counts"].items()},
            }
        )
    return shown


def run():
    """main(), with a stop while drawing ended by its status."""
    try:
        return main()
    except Stopped as e:
        return 128 + e.args[0]
