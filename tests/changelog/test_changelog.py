"""The package's changelog as packaging/changelog.cmake makes it from a
change log: a small one against the changelog written out by hand, each
refusal with the line it names, and the build's own changelog as dpkg
reads it, of the package's version."""

import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(TOP, "packaging", "changelog.cmake")
CMAKE = os.environ.get("CMAKE", "cmake")
MAINTAINER = "Some One <some.one@example.org>"
EPOCH = "1861919999"  # Sun, 31 Dec 2028 23:59:59 UTC


def make(changes, out, released="2.1.0"):
    env = dict(os.environ, SOURCE_DATE_EPOCH=EPOCH)
    return subprocess.run(
        [
            CMAKE,
            f"-DCHANGES={changes}",
            f"-DOUT={out}",
            "-DNAME=burstloop",
            f"-DRELEASED={released}",
            f"-DMAINTAINER={MAINTAINER}",
            f"-DSOURCE={TOP}",
            "-P",
            SCRIPT,
        ],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )


def test_the_change_log_makes_the_changelog_written_by_hand(tmp_path):
    out = tmp_path / "changelog"
    run = make(os.path.join(HERE, "CHANGES.md"), out)
    assert run.returncode == 0, run.stderr
    with open(os.path.join(HERE, "changelog"), "rb") as f:
        assert out.read_bytes() == f.read()


def test_an_unchanged_changelog_is_not_written_again(tmp_path):
    out = tmp_path / "changelog"
    assert make(os.path.join(HERE, "CHANGES.md"), out).returncode == 0
    os.utime(out, (1, 1))
    assert make(os.path.join(HERE, "CHANGES.md"), out).returncode == 0
    assert out.stat().st_mtime == 1


LONG = "- " + "x" * 73
REFUSALS = [
    # (change log, the project's version, what is said)
    ("## 2.1.0\n\n- a change\n", "2.1.0", "CHANGES.md:1: a version's heading is '## Unreleased' or"),
    ("## 2.1.0 (2028-02-30)\n\n- a change\n", "2.1.0", "CHANGES.md:1: '## 2.1.0 (2028-02-30)': no such day"),
    (
        "## 2.1.0 (2028-02-29)\n\n- a change\nnot an item\n",
        "2.1.0",
        "CHANGES.md:4: not an item's line (the first '- ' and its text, the next indented by two blanks)",
    ),
    ("## 2.1.0 (2028-02-29)\n\n  a line of no item\n", "2.1.0", "CHANGES.md:3: not an item's line"),
    (f"## 2.1.0 (2028-02-29)\n\n{LONG}\n", "2.1.0", "CHANGES.md:3: 75 characters, more than 74"),
    (
        "## 2.1.0 (2028-02-29)\n\n- a change\n",
        "2.2.0",
        "the newest release is '2.1.0', not the project's version 2.2.0",
    ),
    (
        "## 2.1.0 (2028-02-29)\n\n- a change\n\n## Unreleased\n\n- later\n",
        "2.1.0",
        "CHANGES.md:5: '## Unreleased' comes first or not at all",
    ),
    (
        "## Unreleased\n\n## 2.1.0 (2028-02-29)\n\n- a change\n",
        "2.1.0",
        "CHANGES.md:3: '## Unreleased' lists no change",
    ),
]


@pytest.mark.parametrize("text, released, said", REFUSALS)
def test_what_cannot_be_made_a_changelog_is_refused(tmp_path, text, released, said):
    changes, out = tmp_path / "CHANGES.md", tmp_path / "changelog"
    changes.write_text(text)
    run = make(changes, out, released)
    assert run.returncode != 0
    assert said in " ".join(run.stderr.split()), run.stderr
    assert not out.exists()


@pytest.mark.skipif(
    "CHANGELOG" not in os.environ or shutil.which("dpkg-parsechangelog") is None,
    reason="needs the build's changelog (CTest gives it) and dpkg-parsechangelog",
)
def test_the_build_s_changelog_is_of_the_package_s_version():
    fields = subprocess.run(
        ["dpkg-parsechangelog", "-l", os.environ["CHANGELOG"], "-S", "Version"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert fields == os.environ["PACKAGE_VERSION"] + "\n"
