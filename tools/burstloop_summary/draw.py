"""Draws the picture of a run with gnuplot, aside, and puts it in place
whole: a failure or a stop before the rename leaves an old picture as it
was, a stop after it the new one; gnuplot and what it started end with a
stop, and no temporary file stays."""

import os
import select
import shutil
import signal
import stat
import subprocess
import tempfile

from . import stops
from .stops import Stopped  # noqa: F401 (the tool's stop, ended by its status)
from .picture import comparison_script, script, setting_keys
from .report import CONTROL
from .output import write_all
from .text import count

# The gnuplot programs, beside this module: of one run, and of settings
# side by side.
PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "picture.gp")
COMPARISON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "comparison.gp")
NO_GNUPLOT = "no picture: gnuplot is not installed (apt-get install gnuplot-nox)"

ERRORS_READ = 65536  # bytes of gnuplot's errors read at once

TERMINALS = {".svg": "svg", ".png": "pngcairo"}


def terminal_of(output):
    return TERMINALS.get(os.path.splitext(output)[1].lower())


def plot(r, f, output, name):
    """Draws the picture of one run with gnuplot; returns a problem, or None."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        return NO_GNUPLOT
    if len(r.replies) < 2:
        return "no picture: fewer than two replies"
    g = f["gaps"]
    title = (
        f"{name}: {count(f['replies'], 'reply', 'replies')}, {len(f['out_of_sequence'])} out of sequence, "
        f"{len(f['cut_short'])} cut short, {count(f['foreign_frames'], 'foreign frame', 'foreign frames')}\n"
        f"gap median {g['median']} µs, p99 {g['p99']} µs, max {g['max']} µs (first reply left out)"
    )
    return put_picture(output, gnuplot, PROGRAM, lambda data: script(r, f, data), (title,))


def plot_settings(settings, names, output):
    """Draws the picture of settings side by side, each a list of its runs'
    reports, named by names; returns a problem, or None."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        return NO_GNUPLOT
    if any(sum(max(0, len(r.replies) - 1) for r in runs) == 0 for runs in settings):
        return "no picture: a setting with fewer than two replies"
    title = (
        f"the gaps of {len(settings)} settings, the first reply of each run left out; "
        "a setting of several runs drawn from all their gaps"
    )
    keys = setting_keys(settings, names)
    return put_picture(
        output, gnuplot, COMPARISON, lambda data: comparison_script(settings, data), (title, "\n".join(keys))
    )


def put_picture(output, gnuplot, program, prepare, words):
    """Has program draw the picture, prepare(folder) having written the
    files it reads, words its arguments after the folder's.

    The picture is drawn in a folder of its own, written whole to a
    temporary file beside the target, and renamed over the target: the
    rename is the one step that changes what the target holds. A failure
    or a stop before it leaves an old picture as it was and no new one
    (the temporary files and gnuplot gone); a stop after it leaves the new
    picture. Two runs on one picture never see each other's files."""
    terminal = terminal_of(output)
    try:
        with stops.noted() as stop:
            return drawn_in_place(output, gnuplot, program, prepare, words, terminal, stop)
    except OSError as e:
        # No pipe for the stops (out of descriptors): nothing was drawn.
        return f"{output}: {e.strerror}"


def drawn_in_place(output, gnuplot, program, prepare, words, terminal, stop):
    """put_picture()'s steps, stop the pipe of noted stops, looked at before
    each step that a stop must come before."""
    aside = None
    try:
        target, mode, problem = target_of(output)
        if problem is not None:
            return problem
        try:
            fd, aside = tempfile.mkstemp(
                dir=os.path.dirname(target) or ".", prefix="." + os.path.basename(target) + ".", suffix=".part"
            )
        except OSError as e:
            return f"{output}: {e.strerror}"
        with open(fd, "wb") as out:
            problem = draw(program, prepare, words, terminal, gnuplot, out, output, stop)
            if problem is not None:
                return problem
            os.fchmod(out.fileno(), mode)
        stops.check(stop)
        failure = put_in_place(aside, target)
        if failure is None:
            aside = None
            return None
        return f"{output}: {os.strerror(failure)}"
    except OSError as e:
        return f"{output}: {e.strerror}"
    finally:
        if aside is not None:
            try:
                os.unlink(aside)
            except OSError:
                pass


def target_of(output):
    """The file that the picture replaces (a symbolic link is followed, so
    that the link stays), the mode the new one gets, and a problem or None.
    Only a regular file is replaced: a FIFO or a device named by mistake is
    refused, not opened."""
    target = os.path.realpath(output)
    try:
        st = os.stat(target)
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return target, 0o666 & ~umask, None
    except OSError as e:
        return target, 0, f"{output}: {e.strerror}"
    if not stat.S_ISREG(st.st_mode):
        return target, 0, f"{output}: not a regular file"
    return target, stat.S_IMODE(st.st_mode), None


def put_in_place(aside, target):
    """Renames the whole picture over the target: None, or the errno of a
    failure."""
    try:
        os.rename(aside, target)
        return None
    except OSError as e:
        return e.errno


def draw(program, prepare, words, terminal, gnuplot, out, output, stop):
    """Has gnuplot draw the picture in a folder of its own, then writes it
    to out and to the disk; returns a problem, or None."""
    picture, problem = drawn_aside(program, prepare, words, terminal, gnuplot, stop)
    if problem is not None:
        return problem
    try:
        write_all(out.fileno(), picture)
        os.fsync(out.fileno())
    except OSError as e:
        return f"{output}: {e.strerror}"
    return None


def drawn_aside(program, prepare, words, terminal, gnuplot, stop):
    """The picture as gnuplot draws it in a folder of its own, and a problem
    or None; the folder goes, also with a stop."""
    tmp = tempfile.mkdtemp()
    try:
        prepare(tmp)
        stops.check(stop)
        drawn = os.path.join(tmp, "picture")
        # The words (titles, names) go after the folder: gnuplot has them as
        # ARG3, ARG5 and on, string values that it never reads as commands.
        status, reason = run_gnuplot([gnuplot, "-c", program, terminal, drawn, words[0], tmp, *words[1:]], stop)
        if status != 0:
            return None, f"gnuplot failed: {reason or f'status {status}'}"
        try:
            with open(drawn, "rb") as d:
                picture = d.read()
        except FileNotFoundError:
            picture = b""
        return picture, None if picture else "gnuplot drew no picture"
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def run_gnuplot(argv, stop):
    """Runs gnuplot in a process group of its own, which a stop (noted in
    the pipe stop) ends with whatever it started; its status and the last
    line of its errors."""
    proc = subprocess.Popen(
        argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True
    )
    try:
        with proc.stderr:
            err = waited(proc, stop)
    except BaseException:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
        proc.wait()
        raise
    lines = err.decode(errors="replace").strip().splitlines()
    return proc.returncode, CONTROL.sub("?", lines[-1]) if lines else ""


def waited(proc, stop):
    """Waits until proc has ended and its errors' pipe is closed, or until
    a stop is noted (raised); returns its errors. It waits on the pipe of
    noted stops with the rest, so that a stop that came at any moment ends
    the wait."""
    ended = os.pidfd_open(proc.pid)
    try:
        poller = select.poll()
        for fd in (stop, ended, proc.stderr.fileno()):
            poller.register(fd, select.POLLIN)
        err = bytearray()
        waiting = {ended, proc.stderr.fileno()}
        while waiting:
            for fd, _ in poller.poll():
                if fd == stop:
                    stops.check(stop)
                elif fd == ended:
                    waiting.discard(fd)
                    poller.unregister(fd)
                else:
                    chunk = os.read(fd, ERRORS_READ)
                    err += chunk
                    if not chunk:
                        waiting.discard(fd)
                        poller.unregister(fd)
        proc.wait()
        return bytes(err)
    finally:
        os.close(ended)
