"""The benchmark refuses values that leave nothing to measure, with one
clear line and status 2, before it builds or measures anything."""

import os
import subprocess
import sys

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "run")
CASES = [
    (["--only", "times", "--runs", "0"], "argument --runs: must be at least 1, not 0"),
    (["--pairs", "0"], "argument --pairs: must be at least 1, not 0"),
    (["--per-sample", "-3"], "argument --per-sample: must be at least 1, not -3"),
    (["--runs", "many"], "argument --runs: not a whole number: 'many'"),
    (["--jobs", "0"], "argument --jobs: must be at least 1, not 0"),
    (["--cpus", "7"], "argument --cpus: needs two processors at least, the host's and the peer's: '7'"),
    (["--cpus", "12-10"], "argument --cpus: not a list of processors: '12-10'"),
    (["--cpus", "1,,2"], "argument --cpus: not a list of processors: '1,,2'"),
]
failed = 0
for argv, words in CASES:
    run = subprocess.run([sys.executable, BENCH, *argv], capture_output=True, text=True, timeout=30)
    last = run.stderr.strip().splitlines()[-1:] or [""]
    if run.returncode != 2 or "Traceback" in run.stderr or not last[0].endswith(words) or run.stdout:
        failed += 1
        print(f"FAIL bench/run {' '.join(argv)}: status {run.returncode}, stderr {run.stderr[-300:]!r}")
    else:
        print(f"ok   bench/run {' '.join(argv)}")
print(f"{len(CASES) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
