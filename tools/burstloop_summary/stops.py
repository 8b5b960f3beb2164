"""The stops the tool answers (SIGINT, SIGTERM, SIGHUP), less those that
were ignored when it started (nohup, a background job), which stay ignored."""

import contextlib
import os
import signal

STOP_BYTES = 64  # read from the pipe of noted stops at once; one is enough


def _answered():
    return tuple(s for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP) if signal.getsignal(s) != signal.SIG_IGN)


STOPS = _answered()


class Stopped(BaseException):
    """A stop while there is something to clean up (gnuplot, temporary
    files), raised where the tool looks for one so that those go before it
    ends with the stop's status."""


def stop_at_once(signum, frame):
    os._exit(128 + signum)


def end_at_once():
    """A stop before there is anything to clean up ends the tool at once,
    with the status of a stop and no traceback."""
    for s in STOPS:
        signal.signal(s, stop_at_once)


def _note(signum, frame):
    """The stop is in the pipe already: the tool acts on it where it looks."""


@contextlib.contextmanager
def noted():
    """While there is something to clean up, a stop is noted, not acted on
    where it lands; yields the reading end of a pipe that holds the number
    of each stop, for the tool to wait on (with what else it waits for) and
    to look at between steps (check()). A handler that raised would raise
    wherever the main thread happened to be (inside a finally, inside
    subprocess's own cleanup), and one that ran an instant before a
    blocking call began would leave that call waiting on; the pipe is
    written by the signal's own handler, whenever the stop comes. A stop
    noted and not yet acted on when the block ends is raised then."""
    r, w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        previous = signal.set_wakeup_fd(w, warn_on_full_buffer=False)
        try:
            for s in STOPS:
                signal.signal(s, _note)
            yield r
        finally:
            # From here a stop ends the tool at once; one before is in the pipe.
            end_at_once()
            signal.set_wakeup_fd(previous)
            late = stop_in(r)
    finally:
        os.close(r)
        os.close(w)
    if late is not None:
        raise Stopped(late)


def stop_in(fd):
    """The first stop in the pipe of noted stops, or None."""
    try:
        numbers = os.read(fd, STOP_BYTES)
    except BlockingIOError:
        return None
    return next((n for n in numbers if n in STOPS), None)


def check(fd):
    """Raises Stopped if a stop is noted in the pipe fd."""
    signum = stop_in(fd)
    if signum is not None:
        raise Stopped(signum)
