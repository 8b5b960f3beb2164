"""What a run does to the NIC and asks of the kernel: the host's fixed
address is taken for as long as the socket lives (veth has no unicast
filter, so the kernel counts it promiscuous instead), and given back after
a stop and after a kill."""

import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "harness"))
import netns  # noqa: E402
import oracle  # noqa: E402

PROGRAM, BOARDSIM = sys.argv[1], sys.argv[3]


def promiscuity(host):
    shown = subprocess.run(["ip", "-d", "-n", host, "link", "show", netns.HOST_IF], capture_output=True, text=True,
                           check=True).stdout
    return int(re.search(r"\bpromiscuity (\d+)", shown).group(1))


def waiting_run(host):
    """A program that has had its five replies and waits on a silent board."""
    proc = subprocess.Popen(netns.command_in(host, [PROGRAM]), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    oracle.read_replies(proc.stdout, 5)
    return proc


def membership(end):
    def case(host):
        before = promiscuity(host)
        proc = waiting_run(host)
        during = promiscuity(host)
        proc.send_signal(end)
        _, _, status = oracle.finish(proc)
        after = promiscuity(host)
        problems = []
        if during != before + 1 or after != before:
            problems.append(f"promiscuity {before} before, {during} during, {after} after the run")
        if status == "hung":
            problems.append("the run did not end")
        return problems
    return case


CASES = {
    "the host's address is taken during a run and given back after a stop": membership(signal.SIGINT),
    "... and after a kill": membership(signal.SIGKILL),
}

netns.require_root()
failed = passed = 0
for name, case in CASES.items():
    with netns.link_pair() as (host, board), netns.Board(board, BOARDSIM, "--stop-after", "5"):
        problems = case(host)
    if problems:
        failed += 1
        print(f"FAIL {name}:\n  " + "\n  ".join(problems))
    else:
        passed += 1
        print(f"ok   {name}")
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
