"""The summary as JSON."""


def as_json(f):
    """Floats to the nanosecond: the gaps are whole microseconds."""
    if f["gaps"] is not None:
        f = dict(f, gaps={k: round(v, 3) if isinstance(v, float) else v for k, v in f["gaps"].items()})
    return f
