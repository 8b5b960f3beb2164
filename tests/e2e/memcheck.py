"""Each program under valgrind's memcheck against the emulated board: no
errors, no leaks, and as many heap allocations in a full run as in a run
that ends after its first reply, so none of them comes from the replies."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "harness"))
import netns  # noqa: E402

PROGRAMS = sys.argv[1:3]
BOARDSIM = sys.argv[3]

netns.require_root()
if shutil.which("valgrind") is None:
    print("skipped: valgrind is not installed", file=sys.stderr)
    sys.exit(netns.SKIP)
if any(b"__asan_init" in open(p, "rb").read() for p in PROGRAMS):
    print("skipped: a sanitizer build does not run under valgrind", file=sys.stderr)
    sys.exit(netns.SKIP)


def memcheck(host, board, program, *faults):
    with tempfile.TemporaryDirectory() as tmp, netns.Board(board, BOARDSIM, *faults) as b:
        log = os.path.join(tmp, "memcheck.log")
        cmd = ["valgrind", "--tool=memcheck", "--leak-check=full", "--error-exitcode=99", f"--log-file={log}", program]
        run = subprocess.run(netns.command_in(host, cmd), capture_output=True, timeout=300)
        b.stop()
        text = open(log).read()
    allocs = re.search(r"total heap usage: ([\d,]+) allocs", text)
    return run.returncode, text, int(allocs.group(1).replace(",", "")) if allocs else None


failed = passed = 0
with netns.link_pair() as (host, board):
    for program in PROGRAMS:
        name = os.path.basename(program)
        status, text, allocs = memcheck(host, board, program)
        _, _, first_only = memcheck(host, board, program, "--short-after", "1")
        problems = []
        if status != 0:
            problems.append(f"exit status {status}")
        if "ERROR SUMMARY: 0 errors" not in text:
            problems.append("memcheck found errors")
        if not ("All heap blocks were freed" in text or "definitely lost: 0 bytes" in text
                and "indirectly lost: 0 bytes" in text and "possibly lost: 0 bytes" in text):
            problems.append("memory leaked")
        if allocs is None or allocs != first_only:
            problems.append(f"heap allocations: {allocs} in a full run, {first_only} after one reply")
        if problems:
            failed += 1
            print(f"FAIL {name}: " + "; ".join(problems) + "\n" + text[-3000:])
        else:
            passed += 1
            print(f"ok   {name}: no errors, no leaks, {allocs} heap allocations however many replies")
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
