"""Each program under valgrind's memcheck against the emulated board: no
errors, no leaks, and as many heap allocations in a full run as in a run
that ends after its first reply, so none of them comes from the replies."""

import os
import re
import shutil
import subprocess
import tempfile

import pytest

import netns
import oracle

FULL = oracle.BUDGET + 1  # host frames in a full run
FIRST_ONLY = 2  # the first, and the one the short reply to it ends the run on


@pytest.fixture
def program(programs, source):
    """The program of that source, if memcheck can run it."""
    if shutil.which("valgrind") is None:
        pytest.skip("valgrind is not installed")
    with open(programs[source], "rb") as f:
        if b"__asan_init" in f.read():
            pytest.skip("a sanitizer build does not run under valgrind")
    return programs[source]


def memcheck(pair, boardsim, program, *faults):
    """Runs the program under memcheck against a board given `faults`;
    returns its status, memcheck's log, the heap allocations it counted and
    the host frames the board received."""
    host, board = pair
    with tempfile.TemporaryDirectory() as tmp, netns.Board(board, boardsim, *faults) as b:
        log = os.path.join(tmp, "memcheck.log")
        cmd = ["valgrind", "--tool=memcheck", "--leak-check=full", "--error-exitcode=99", f"--log-file={log}", program]
        run = subprocess.run(netns.command_in(host, cmd), capture_output=True, timeout=300)
        seen = b.stop()
        with open(log) as f:
            text = f.read()
    allocs = re.search(r"total heap usage: ([\d,]+) allocs", text)
    allocs = int(allocs.group(1).replace(",", "")) if allocs else None
    return run.returncode, text, allocs, seen.get("host frames received")


@pytest.mark.parametrize("source", ["random", "zero"])
def test_memcheck(program, link_pair, boardsim):
    status, text, allocs, frames = memcheck(link_pair, boardsim, program)
    _, _, first_only, first_frames = memcheck(link_pair, boardsim, program, "--short-after", "1")
    # Allocations compared between runs that did not run prove nothing.
    problems = []
    if (frames, first_frames) != (FULL, FIRST_ONLY):
        problems.append(f"the board got {frames} and {first_frames} host frames, expected {FULL} and {FIRST_ONLY}")
    if status != 0:
        problems.append(f"exit status {status}")
    if "ERROR SUMMARY: 0 errors" not in text:
        problems.append("memcheck found errors")
    freed = "All heap blocks were freed" in text
    lost = all(f"{kind} lost: 0 bytes" in text for kind in ("definitely", "indirectly", "possibly"))
    if not (freed or lost):
        problems.append("memory leaked")
    if allocs is None or allocs != first_only:
        problems.append(f"heap allocations: {allocs} in a full run, {first_only} after one reply")
    assert not problems, "; ".join(problems) + "\n" + text[-3000:]
