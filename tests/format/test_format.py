"""tools/format --check on a small repository of its own, with the tree's
settings: what it finds wrong, which files it reads, and one clear line
when a tool it runs is missing."""

import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
SETTINGS = [".clang-format", "pyproject.toml", ".flake8"]
TOOLS = ["clang-format", "black", "flake8"]
GOOD_CPP = "int main()\n{\n    return 0;\n}\n"
BAD_CPP = "int  main( ){return 0;}\n"
GOOD_PY = 'print("x")\n'
BAD_PY = "x=1\n"


def git(repo, *args):
    subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True)


@pytest.fixture
def repo(tmp_path):
    if not all(shutil.which(tool) for tool in TOOLS):
        pytest.skip("clang-format, black or flake8 is missing: tools/deps installs them")
    top = str(tmp_path / "repo")
    os.makedirs(os.path.join(top, "tools"))
    shutil.copy(os.path.join(TOP, "tools", "format"), os.path.join(top, "tools", "format"))
    for name in SETTINGS:
        shutil.copy(os.path.join(TOP, name), os.path.join(top, name))
    write(top, "good.cpp", GOOD_CPP)
    write(top, "good.py", GOOD_PY)
    git(top, "init", "-q")
    git(top, "add", "-A")
    return top


def write(top, name, text):
    with open(os.path.join(top, name), "w") as f:
        f.write(text)


def run_format(top, *args, path=None):
    """Black's cache goes beside the repository, whoever runs it."""
    outside = os.path.dirname(top)
    env = dict(os.environ, HOME=outside, XDG_CACHE_HOME=os.path.join(outside, "cache"))
    if path is not None:
        env["PATH"] = path
    return subprocess.run(
        [os.path.join(top, "tools", "format"), *args], capture_output=True, text=True, env=env, timeout=120
    )


def check(top, path=None):
    return run_format(top, "--check", path=path)


# What a file holds, under what name, and whether git is told of it:
# each must fail the check, naming the file.
FAULTS = {
    "cpp": ("bad.cpp", BAD_CPP, True),
    "python": ("bad.py", BAD_PY, True),
    "script-without-suffix": ("tool", "#!/usr/bin/python3\n" + BAD_PY, True),
    "flake8-fault": ("unused.py", "import os\n", True),
    "name-with-a-space": ("a b.cpp", BAD_CPP, True),
    "name-with-a-leading-dash": ("-x.py", BAD_PY, True),
    "new-file-not-yet-added": ("new.py", BAD_PY, False),
}


@pytest.mark.parametrize("name, text, added", FAULTS.values(), ids=FAULTS.keys())
def test_fault_found(repo, name, text, added):
    write(repo, name, text)
    if added:
        git(repo, "add", "--", name)
    run = check(repo)
    assert run.returncode == 1 and name in run.stdout + run.stderr, run.stdout + run.stderr


def test_clean_tree_passes_and_stays_clean(repo):
    os.unlink(os.path.join(repo, "good.py"))  # removed, not yet from git
    before = open(os.path.join(repo, "good.cpp")).read()
    run = check(repo)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    apply = run_format(repo)
    assert (apply.returncode, apply.stderr) == (0, "")
    assert open(os.path.join(repo, "good.cpp")).read() == before


@pytest.mark.parametrize("missing", TOOLS)
def test_missing_tool_says_so(repo, tmp_path, missing):
    """A PATH of everything the tool needs but one."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in TOOLS + ["bash", "git", "head", "grep", "sort", "dirname", "env"]:
        if tool != missing:
            os.symlink(shutil.which(tool), bin_dir / tool)
    run = check(repo, path=str(bin_dir))
    assert (run.returncode, run.stdout, run.stderr) == (
        2,
        "",
        f"tools/format: {missing} is missing (tools/deps installs it)\n",
    )
