"""Stops noted while there is something to clean up: none is lost, wherever
it comes."""

import os
import signal

import pytest

from burstloop_summary import stops


@pytest.fixture
def handlers():
    """The stops' handlers as they were, again after the test."""
    before = {s: signal.getsignal(s) for s in stops.STOPS}
    yield
    for s, handler in before.items():
        signal.signal(s, handler)


def test_a_stop_is_noted_not_acted_on_where_it_lands(handlers):
    with pytest.raises(stops.Stopped) as stopped:
        with stops.noted() as stop:
            stops.check(stop)
            os.kill(os.getpid(), signal.SIGTERM)
            reached = True
            stops.check(stop)
    assert reached and stopped.value.args == (signal.SIGTERM,)


def test_a_stop_after_the_last_look_is_raised_as_the_block_ends(handlers):
    with pytest.raises(stops.Stopped) as stopped:
        with stops.noted():
            os.kill(os.getpid(), signal.SIGHUP)
    assert stopped.value.args == (signal.SIGHUP,)
    assert signal.getsignal(signal.SIGHUP) is stops.stop_at_once
    assert signal.set_wakeup_fd(-1) == -1


def test_without_a_stop_the_block_ends_quietly(handlers):
    with stops.noted() as stop:
        stops.check(stop)
    assert all(signal.getsignal(s) is stops.stop_at_once for s in stops.STOPS)
