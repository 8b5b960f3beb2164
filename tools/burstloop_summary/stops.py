"""The stops the tool answers (SIGINT, SIGTERM, SIGHUP), less those that
were ignored when it started (nohup, a background job), which stay ignored."""

import os
import signal


def _answered():
    return tuple(s for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP) if signal.getsignal(s) != signal.SIG_IGN)


STOPS = _answered()


def stop_at_once(signum, frame):
    os._exit(128 + signum)


def end_at_once():
    """A stop before there is anything to clean up ends the tool at once,
    with the status of a stop and no traceback."""
    for s in STOPS:
        signal.signal(s, stop_at_once)


def held():
    """Holds the stops back until released(): for a step that must be
    done whole or not at all."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)


def released():
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)
