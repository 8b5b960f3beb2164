"""Locks: one a namespace and one a NIC, so that two runs for the same
thing exclude each other; each paired with the lock of the programs the
run calls, which outlive a run that is killed. The end-to-end harness
takes its namespaces' locks here too."""

import fcntl
import os

from . import names
from .calls import CALLS_HELD, ME, Failure, say


def lock_file(folder, key, wait):
    """The lock file `key` in folder, locked: (path, file); None when another
    holds it and wait is false. A lock taken on a file that its holder
    removed meanwhile is no lock: the file that now has the name is tried
    instead."""
    path = os.path.join(folder, key)
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
    except OSError as e:
        raise Failure("locking", f"{folder}: {e.strerror}")
    while True:
        try:
            fd = os.open(
                path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o600
            )
        except OSError as e:
            raise Failure("locking", f"{path}: {e.strerror}")
        f = os.fdopen(fd, "a")
        try:
            fcntl.flock(f, fcntl.LOCK_EX if wait else fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            f.close()
            return None
        try:
            if os.stat(path).st_ino == os.fstat(f.fileno()).st_ino:
                return path, f
        except FileNotFoundError:
            pass
        f.close()


def gate(how):
    """The lock that keeps a sweep of lock files (exclusive) from the
    moment a run tries its own (shared): the sweep holds each file it
    looks at for an instant, and a run trying it then would take the
    sweep for another run at work."""
    try:
        os.makedirs(names.LOCKS, mode=0o700, exist_ok=True)
        fd = os.open(
            os.path.join(names.LOCKS, ".gate"),
            os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
            0o600,
        )
        f = os.fdopen(fd, "a")
    except OSError as e:
        raise Failure("locking", f"{names.LOCKS}: {e.strerror}")
    fcntl.flock(f, how)
    return f


def take(key, what):
    """Holds the lock `key` or fails: another run is lending or giving back
    the same thing. Two files: the run's own, which goes with it, and its
    calls' lock, which every program it calls holds too, so that a program
    still at work after its run was killed holds it until it ends. A run
    waits on the calls' lock only once it has the run's own: by then it
    waits for nothing but the calls of a run that is dead."""
    with gate(fcntl.LOCK_SH):
        own = lock_file(names.LOCKS, key, wait=False)
        if own is None:
            raise Failure("locking", f"another {ME} is working on {what} right now")
        try:
            calls = lock_file(names.LOCKS, "calls-" + key, wait=False)
        except BaseException:
            drop([[own]], sweep=False)  # the sweep would wait for this gate
            raise
    try:
        if calls is None:
            say(f"a program called by a {ME} that was stopped is still at work on {what}: waiting for it to end")
            calls = lock_file(names.LOCKS, "calls-" + key, wait=True)
    except BaseException:
        drop([[own]])
        raise
    CALLS_HELD.append(calls[1].fileno())
    return [own, calls]


def drop(held, sweep=True):
    for path, f in reversed([lock for pair in held for lock in pair]):
        if f.fileno() in CALLS_HELD:
            CALLS_HELD.remove(f.fileno())
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        f.close()
    if sweep:
        sweep_locks()


def sweep_locks():
    """Removes the lock files of runs that were killed: those that nobody
    holds. Whoever opens one meanwhile finds it gone once it has the lock,
    and takes the new one instead."""
    try:
        found = [name for name in os.listdir(names.LOCKS) if not name.startswith(".")]
    except FileNotFoundError:
        return
    with gate(fcntl.LOCK_EX):
        for name in found:
            path = os.path.join(names.LOCKS, name)
            try:
                fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
            except OSError:
                continue
            with os.fdopen(fd, "a") as f:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    if os.stat(path).st_ino == os.fstat(f.fileno()).st_ino:
                        os.unlink(path)
                except (BlockingIOError, FileNotFoundError):
                    pass
