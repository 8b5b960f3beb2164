"""Reads a burstloop report line by line into its replies, foreign frames,
how it ended, and what in it was not a report. Only ASCII digits count as
numbers, lines end in a newline alone, and a line is read only as far as a
report's longest line goes, so that no input can make it slow or large."""

import collections
import re

BUDGET = 1001
SHORTEST = 42
WHOLE = 177

# Numbers no longer than the programs can print: a length, a gap of a day
# in microseconds, 24-bit counters, the host counter and the summary's count.
BURST_LINE = re.compile(r"[01]{148}")
BURST_ROW = re.compile(r"[0-9a-f]{38}")
LENGTH = re.compile(r"received data length: (-?[0-9]{1,10})")
STATUS = re.compile(r" *([0-9]{1,11})\t *([0-9]{1,8})\t *([0-9]{1,8})\t([0-9]{1,2})\t *([0-9]{1,10})(\t\*)?")
RECORD_ROW = re.compile(r"[0-9]{3} [0-9]{2} [0-9a-f]{37}")
DUMP = re.compile(r"\t\t(( [0-9a-f]{2}){4} ){0,3}( [0-9a-f]{2}){0,4}")
SUMMARY = re.compile(r"the total number of wrong frames is:([0-9]{1,10})")
# Any line a report can hold: what matches none of them is passed over at once.
ANY_LINE = re.compile(
    "|".join(f"(?:{p.pattern})" for p in (BURST_LINE, BURST_ROW, LENGTH, STATUS, RECORD_ROW, DUMP, SUMMARY))
    + "|original data format:|received:|wrong mac of fpga:|"
)
LONGEST = 200  # characters of a report's longest line, its newline included
NAMED = 10  # lines that are not a report named one by one; the rest are counted
CONTROL = re.compile(r"[\x00-\x1f\x7f]")


# foreign: the foreign frames that came since the reply before.
Reply = collections.namedtuple("Reply", "seqno gap wrong previous counter length foreign")


class Report:
    def __init__(self):
        self.replies = []  # Reply, in the order they came
        self.foreign = 0
        self.short = None  # length of the frame too short to use, if one ended the run
        self.summary = None  # what the summary line says
        self.problems = []  # the first NAMED of what was not a report
        self.unnamed = 0  # how many more there were

    def note(self, number, line, why):
        if len(self.problems) < NAMED:
            self.problems.append(f"line {number}: {why}: {line[:60]!r}")
        else:
            self.unnamed += 1


def bounded_lines(f):
    """The lines of f without their newlines, none longer than LONGEST, each
    with whether it ended: the rest of a longer line is passed over, and the
    line given cut; a last line without its newline is given as it is."""
    while True:
        line = f.readline(LONGEST)
        if not line:
            return
        if line.endswith("\n"):
            yield line[:-1], True
            continue
        if len(line) < LONGEST:
            # The input ends inside this line: a newline may have been all
            # it lacked, but it is not a whole line.
            yield line, False
            return
        rest = line
        while rest and not rest.endswith("\n"):
            rest = f.readline(65536)
        yield line + "...", True


def read(lines):
    """Reads a report line by line; whatever does not fit is noted and passed over."""
    r = Report()
    expect = "start"  # what the next line should be
    rows = 0
    length = WHOLE
    foreign = 0  # foreign frames since the last reply
    for number, (line, ended) in enumerate(bounded_lines(lines), 1):
        if not ended:
            r.note(number, line, "the input ends inside this line, before its newline")
            continue
        if not ANY_LINE.fullmatch(line):
            r.note(number, line, "not part of a report")
            continue
        if r.summary is not None:
            r.note(number, line, "after the summary line")
            continue
        if expect == "record" and RECORD_ROW.fullmatch(line):
            rows += 1
            expect = "record" if rows < 8 else "frame"
            continue
        if expect == "dump" and DUMP.fullmatch(line):
            expect = "blank"
            continue
        if expect == "blank" and line == "":
            expect = "frame"
            continue
        if expect == "status" and STATUS.fullmatch(line):
            m = STATUS.fullmatch(line)
            expect = "title"
            if len(r.replies) == BUDGET:
                r.note(number, line, f"more than the {BUDGET} replies of a run")
                continue
            r.replies.append(
                Reply(
                    seqno=int(m.group(5)),
                    gap=int(m.group(1)),
                    wrong=m.group(6) is not None,
                    previous=int(m.group(2)),
                    counter=int(m.group(3)),
                    length=length,
                    foreign=foreign,
                )
            )
            foreign = 0
            continue
        if expect == "title" and line == "received:":
            expect, rows = "record", 0
            continue
        if expect == "status" and line == "wrong mac of fpga:":
            r.foreign += 1
            foreign += 1
            expect = "dump"
            continue
        if BURST_LINE.fullmatch(line) or BURST_ROW.fullmatch(line) or line == "original data format:":
            if expect in ("start", "frame"):
                continue
        m = LENGTH.fullmatch(line)
        if m:
            if expect not in ("start", "frame"):
                r.note(number, line, "a frame's text is cut short before it")
            length = int(m.group(1))
            expect = "end" if length < SHORTEST else "status"
            if length < SHORTEST:
                r.short = length
            continue
        m = SUMMARY.fullmatch(line)
        if m:
            if expect not in ("start", "frame", "end"):
                r.note(number, line, "a frame's text is cut short before it")
            r.summary = int(m.group(1))
            continue
        r.note(number, line, "not part of a report")
    if r.summary is None and (r.replies or r.foreign or expect != "start"):
        r.problems.append("the report is cut short: it has no summary line")
    return r
