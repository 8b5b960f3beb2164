"""What the tool writes: its output whole to standard output, and its
messages, one line each, to standard error under the name it was run as."""

import os
import sys

from .report import CONTROL


def own_name():
    """The name this tool was run as, for its messages: the last part of the
    path it was started by, without control characters."""
    return CONTROL.sub("?", os.path.basename(sys.argv[0] if sys.argv and sys.argv[0] else "")) or "summarize"


def say(line):
    """One line on standard error, if there is one to write to."""
    if sys.stderr is None:
        return
    try:
        sys.stderr.write(f"{own_name()}: {line}\n")
        sys.stderr.flush()
    except OSError:
        pass


def write_all(fd, data):
    """Writes every byte, however few each write() takes."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


def put(shown):
    """Writes the output to standard output and closes it, so that a short
    write, a full disk or a reader that left is seen each time; returns
    what went wrong, or None. Nothing goes through Python's buffer, which
    would write it again at the end."""
    if sys.stdout is None:
        return "standard output is closed"
    try:
        write_all(1, shown.encode("utf-8"))
        os.close(1)
    except OSError as e:
        return f"standard output: {e.strerror}"
    finally:
        # What Python holds for standard output goes nowhere from here on.
        sys.stdout = None
    return None
