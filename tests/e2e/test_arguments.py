"""Arguments: --help and --version print their text and exit 0, or 1 with
one line when it cannot be written; any other argument gives the usage
line on standard error and status 2. In no case is anything opened or
sent: the board's capture stays empty."""

import contextlib
import os
import subprocess
import tempfile

import pytest

import netns

NAMES = {"random": "burstloop", "zero": "burstloop-zero"}


class Bench:
    """The emulated board answering on the far end of the host's eth0,
    capturing whatever reaches it."""

    def __init__(self, pair, boardsim, stack):
        self.host, self.board = pair
        self.boardsim = boardsim
        self.pcap = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "board.pcap")
        self.sim = stack.enter_context(netns.Board(self.board, boardsim, "--pcap", self.pcap))

    def run(self, ns, argv, **how):
        return subprocess.run(netns.command_in(ns, argv), timeout=60, **how)

    def reached(self):
        """Ends the board; returns the problems if anything reached it."""
        seen = self.sim.stop()
        frames = netns.read_pcap(self.pcap)
        if frames or seen.get("host frames received"):
            return [f"the board saw {len(frames)} frames, {seen.get('host frames received')} of them the host's"]
        return []


@pytest.fixture
def bench(link_pair, boardsim):
    with contextlib.ExitStack() as stack:
        yield Bench(link_pair, boardsim, stack)


def usage(name):
    return f"usage: {name} [--help | --version]\n"


# argv, status, what standard output must be (by the program's name), and
# whether standard error holds the usage line.
ARGUMENTS = {
    "help": (["--help"], 0, lambda name, out: out.startswith(usage(name)) and f"See {name}(1).\n" in out, False),
    "version": (["--version"], 0, lambda name, out: out == f"{name} 1.0.0\n", False),
    "dash-h": (["-h"], 2, lambda name, out: out == "", True),
    "help-and-version": (["--help", "--version"], 2, lambda name, out: out == "", True),
    "empty": ([""], 2, lambda name, out: out == "", True),
}


@pytest.mark.parametrize("argv, status, out_ok, says_usage", ARGUMENTS.values(), ids=ARGUMENTS.keys())
@pytest.mark.parametrize("source", NAMES)
def test_arguments(bench, programs, source, argv, status, out_ok, says_usage):
    name = NAMES[source]
    run = bench.run(bench.host, [programs[source], *argv], capture_output=True, text=True)
    err = usage(name) if says_usage else ""
    problems = []
    if run.returncode != status or not out_ok(name, run.stdout) or run.stderr != err:
        problems.append(f"status {run.returncode}, stdout {run.stdout[:80]!r}, stderr {run.stderr!r}")
    problems += bench.reached()
    assert not problems, "\n".join(problems)


def unwritable(where):
    """A descriptor to write to: a pipe whose reader has gone, or /dev/full."""
    if where == "dev-full":
        return os.open("/dev/full", os.O_WRONLY)
    reader, out = os.pipe()
    os.close(reader)
    return out


ERRORS = {"pipe-without-reader": "Broken pipe", "dev-full": "No space left on device"}


@pytest.mark.parametrize("where", ERRORS)
@pytest.mark.parametrize("argv", [["--help"], ["--version"]], ids=["help", "version"])
@pytest.mark.parametrize("source", NAMES)
def test_text_that_cannot_be_written(bench, programs, source, argv, where):
    """A reader that has gone, and a full disk: one line and status 1,
    never a death by SIGPIPE."""
    out = unwritable(where)
    try:
        run = bench.run(bench.host, [programs[source], *argv], stdout=out, stderr=subprocess.PIPE, text=True)
    finally:
        os.close(out)
    problems = []
    if run.returncode != 1 or run.stderr != f"write(): {ERRORS[where]}\n":
        problems.append(f"status {run.returncode}, stderr {run.stderr!r}")
    problems += bench.reached()
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("source", NAMES)
def test_usage_line_to_a_pipe_without_a_reader(bench, programs, source):
    """A usage line that finds no reader still ends with the status of a bad argument."""
    err = unwritable("pipe-without-reader")
    try:
        run = bench.run(bench.host, [programs[source], "-h"], stdout=subprocess.PIPE, stderr=err)
    finally:
        os.close(err)
    problems = [] if run.returncode == 2 and not run.stdout else [f"status {run.returncode}, stdout {run.stdout!r}"]
    problems += bench.reached()
    assert not problems, "\n".join(problems)


# The emulated board calls itself by its installed name, and has a version
# as the programs have: argv, where its standard output goes (None: a
# pipe), status, what standard output must be, standard error.
BOARD_ARGUMENTS = {
    "help": (["--help"], None, 0, lambda out: out.startswith("usage: burstloop-boardsim [options]\n"), ""),
    "version": (["--version"], None, 0, lambda out: out == "burstloop-boardsim 1.0.0\n", ""),
    "version-to-dev-full": (
        ["--version"],
        "/dev/full",
        1,
        lambda out: True,
        "burstloop-boardsim: write(): No space left on device\n",
    ),
    "dash-v": (["-v"], None, 2, lambda out: out == "", "burstloop-boardsim: unknown option: -v (see --help)\n"),
}


@pytest.mark.parametrize("argv, where, status, out_ok, err", BOARD_ARGUMENTS.values(), ids=BOARD_ARGUMENTS.keys())
def test_board_arguments(bench, boardsim, argv, where, status, out_ok, err):
    out = os.open(where, os.O_WRONLY) if where else subprocess.PIPE
    try:
        run = bench.run(bench.board, [boardsim, *argv], stdout=out, stderr=subprocess.PIPE, text=True)
    finally:
        if where:
            os.close(out)
    problems = []
    if run.returncode != status or not out_ok(run.stdout or "") or run.stderr != err:
        problems.append(f"status {run.returncode}, stdout {(run.stdout or '')[:80]!r}, stderr {run.stderr!r}")
    problems += bench.reached()
    assert not problems, "\n".join(problems)
