"""The summary, run as tools/summarize runs it, with a thread of its own
that waits until gnuplot has started a child (whose number it writes to
the file named by $CHILD) and the main thread sleeps waiting for gnuplot,
then gives itself the stop named by $STOP. The stop so comes when the main
thread cannot see it land: as one that comes in the instant before the
main thread begins to wait, whose handler has run before the wait began."""

import os
import signal
import sys
import threading

here = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(here, "..", "..", "tools"))
from burstloop_summary import stops  # noqa: E402

stops.end_at_once()
from burstloop_summary import cli  # noqa: E402

SLEEPS = ("pipe_read", "poll")  # the kernel's functions a wait sleeps in


def asleep(tid):
    with open(f"/proc/self/task/{tid}/wchan") as f:
        wchan = f.read()
    return any(name in wchan for name in SLEEPS)


def stop_when_asleep(main):
    with open(os.environ["READY"]) as f:
        child = f.read()
    with open(os.environ["CHILD"], "w") as f:
        f.write(child)
    while not asleep(main):
        signal.sigtimedwait([], 0.001)
    signal.pthread_kill(threading.get_ident(), signal.Signals[os.environ["STOP"]])


threading.Thread(target=stop_when_asleep, args=(threading.get_native_id(),), daemon=True).start()
sys.exit(cli.run())
