"""Failures, what the tool says, and the programs it calls: each under a
time limit, its output read as bytes, a stop taken at any moment."""

import os
import re
import signal
import subprocess
import sys

ME = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "burstloop-netns"
STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Longer than any ip, ethtool or hwstamp_ctl takes on a sound NIC (a driver
# that resets the NIC for a coalescing change takes a few seconds).
CALL_LIMIT = 20.0


class Failure(Exception):
    """A step that failed: its name and what went wrong, for one line."""

    def __init__(self, step, detail):
        super().__init__(f"{step}: {detail}" if step else detail)
        self.step, self.detail = step, detail


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def raise_interrupted(signum, frame):
    raise Interrupted(signum)


def quiet():
    """From here on a stop changes nothing: the work is over, or what is
    left is giving back."""
    for signum in STOPS:
        signal.signal(signum, signal.SIG_IGN)


def shown(text):
    # A name with a newline or an escape in it stays on its line, inert.
    return re.sub(r"[\x00-\x1f\x7f]", lambda m: f"\\x{ord(m.group()):02x}", text)


def say(text, out=None):
    out = out or sys.stdout
    try:
        print(f"{ME}: {shown(text)}", file=out, flush=True)
    except (OSError, ValueError):
        pass  # a closed or broken output: the status still tells


def warn(text):
    say(text, sys.stderr)


def text_of(data):
    return data.decode("utf-8", "backslashreplace")


# The locks that every program this run calls holds with it (see locks).
CALLS_HELD = []


def call(argv, limit=CALL_LIMIT):
    """Runs a program and returns (status, output, error), its output as
    text whatever bytes it printed. A program that outlives its limit, or
    a stop that comes meanwhile, ends it (SIGKILL) and it is waited for,
    so that nothing it does lands after this run goes on: the first a
    Failure, the second the stop itself."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)

    def child():
        for signum in STOPS:
            signal.signal(signum, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, ())

    try:
        proc = subprocess.Popen(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            pass_fds=CALLS_HELD,
            preexec_fn=child,
            start_new_session=True,
        )
    except OSError as e:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        raise Failure(None, f"cannot run {argv[0]}: {e.strerror}")
    except BaseException:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        raise
    try:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        out, err = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        end(proc)
        raise Failure(None, f"{argv[0]} did not end within {limit:g} s: it is stopped")
    except BaseException:
        end(proc)
        raise
    return proc.returncode, text_of(out), text_of(err)


def end(proc):
    with_stops_held = signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    try:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
        proc.communicate()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, with_stops_held)


def last_line(err, argv, status):
    lines = [line.strip() for line in err.splitlines() if line.strip()]
    return lines[-1] if lines else f"{os.path.basename(argv[0])} exited with status {status}"


def run(argv, step):
    """Runs a program that must succeed; returns its output."""
    try:
        status, out, err = call(argv)
    except Failure as e:
        raise Failure(step, e.detail)
    if status != 0:
        raise Failure(step, last_line(err, argv, status))
    return out
