"""./demo --help prints its help at once: it asks neither sudo nor apt,
and builds nothing. Every program that ./demo could reach for first is a
stand-in on PATH that notes it was called."""

import os
import stat
import subprocess

import pytest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(TOP, "demo")
STAND_INS = ["sudo", "apt-get", "apt", "dpkg", "cmake"]


@pytest.fixture
def stand_ins(tmp_path):
    """A folder of stand-ins for PATH, and the file they note their calls in."""
    calls = tmp_path / "calls"
    for name in STAND_INS:
        path = tmp_path / name
        path.write_text(f'#!/bin/sh\necho {name} "$@" >> "{calls}"\nexit 1\n')
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return tmp_path, calls


@pytest.mark.parametrize("argv", [["--help"], ["-h"], ["--he"], ["--faults", "--help"]])
def test_help_at_once(stand_ins, argv):
    folder, calls = stand_ins
    env = dict(os.environ, PATH=f"{folder}:{os.environ['PATH']}")
    want = subprocess.run(
        ["/usr/bin/python3", os.path.join(TOP, "harness", "demo.py"), "--help"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    run = subprocess.run([DEMO, *argv], env=env, capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stderr, run.stdout) == (0, "", want)
    assert not calls.exists(), calls.read_text()
