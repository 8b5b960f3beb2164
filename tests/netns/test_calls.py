"""The programs the tool calls: a time limit, and output of any bytes."""

import os
import subprocess
import sys

import pytest

from burstloop_netns import calls
from burstloop_netns.calls import Failure

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "bench-netns")


def test_a_program_past_its_limit_is_ended_in_one_failure():
    with pytest.raises(Failure, match=r"^sleep did not end within 0.2 s: it is stopped$"):
        calls.call(["sleep", "600"], limit=0.2)


def test_output_that_is_not_utf8_is_text():
    status, out, err = calls.call([sys.executable, "-c", "import os; os.write(1, b'a\\xff\\xfeb\\n')"])
    assert (status, out, err) == (0, "a\\xff\\xfeb\n", "")


def test_a_failure_names_the_program_s_last_line():
    with pytest.raises(Failure, match=r"^step: second$"):
        calls.run([sys.executable, "-c", "import sys; sys.exit('first\\nsecond')"], "step")


def test_help_on_standard_output_status_0():
    done = subprocess.run([TOOL, "--help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.startswith("usage: bench-netns [--netns NAME]")
    for verb in ("  up NIC ", "  down ", "  run -- CMD ", "  --netns NAME ", "  --from NS ", "  --wait SECONDS "):
        assert verb in done.stdout


@pytest.mark.parametrize(
    "where, said",
    [
        ({"stdout": "/dev/full"}, "bench-netns: standard output: No space left on device\n"),
        ({"preexec_fn": lambda: os.close(1)}, "bench-netns: standard output is closed\n"),
    ],
)
def test_help_that_cannot_be_printed_one_line_status_1(where, said):
    if "stdout" in where:
        where = {"stdout": open(where["stdout"], "w")}
    done = subprocess.run([TOOL, "--help"], stderr=subprocess.PIPE, text=True, timeout=60, **where)
    assert (done.returncode, done.stderr) == (1, said)
