"""Every reply, a line each, as CSV or JSON lines."""

import json

from .report import WHOLE

# Every reply, one row each, for a spreadsheet, pandas, gnuplot or jq: the
# columns, and how to read each from a Reply.
COLUMNS = [
    ("host_counter", lambda g: g.seqno),
    ("previous_counter", lambda g: g.previous),
    ("board_counter", lambda g: g.counter),
    ("gap_us", lambda g: g.gap),
    ("in_sequence", lambda g: not g.wrong),
    ("length", lambda g: g.length),
    ("cut_short", lambda g: g.length < WHOLE),
    ("foreign_before", lambda g: g.foreign),
]


def replies_csv(r):
    """A header, then a row a reply; yes and no as 1 and 0, which gnuplot reads too."""
    rows = [",".join(name for name, _ in COLUMNS)]
    rows += [",".join(str(int(get(g))) for _, get in COLUMNS) for g in r.replies]
    return rows


def replies_jsonl(r):
    return [json.dumps({name: get(g) for name, get in COLUMNS}) for g in r.replies]


PER_REPLY = {"csv": replies_csv, "jsonl": replies_jsonl}
