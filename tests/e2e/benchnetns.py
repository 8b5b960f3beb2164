"""tools/bench-netns on a NIC that is not called eth0 (a veth end named
enp9s0, in a namespace that stands for the machine): up, a full run against
the emulated board through it, and down, which gives the NIC back."""

import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "harness"))
import netns  # noqa: E402
import oracle  # noqa: E402

PROGRAM, BOARDSIM = sys.argv[1], sys.argv[3]
SCRIPT = os.path.join(here, "..", "..", "tools", "bench-netns")
NIC = "enp9s0"

netns.require_root()
env = {k: v for k, v in os.environ.items() if k not in ("SUDO_UID", "SUDO_GID")}
machine, board = netns.unique("m"), netns.unique("b")
lent = netns.unique("n")
problems = []


def script(*args):
    return subprocess.run([SCRIPT, "--netns", lent, "--from", machine, *args], capture_output=True, env=env, timeout=60)


with netns.namespaces(machine, board):
    try:
        for ns in (machine, board):
            subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                            "net.ipv6.conf.default.disable_ipv6=1"], check=True)
        subprocess.run(["ip", "-n", machine, "link", "add", NIC, "type", "veth", "peer", "name", netns.BOARD_IF,
                        "netns", board], check=True)
        subprocess.run(["ip", "netns", "exec", board, "sysctl", "-qw",
                        f"net.ipv6.conf.{netns.BOARD_IF}.disable_ipv6=1"], check=True)
        subprocess.run(["ip", "-n", board, "link", "set", netns.BOARD_IF, "up"], check=True)
        up = script("up", NIC)
        if up.returncode != 0:
            problems.append(f"up: {up.stderr!r}")
        else:
            with netns.Board(board, BOARDSIM) as b:
                run = script("run", "--", PROGRAM)
                b.stop()
            startup, _ = oracle.startup("random")
            if run.returncode != 0 or not run.stdout.decode().startswith(startup) or run.stderr \
                    or run.stdout.count(b"received:\n") != 1001:
                problems.append(f"run: status {run.returncode}, stderr {run.stderr!r}, "
                                f"{run.stdout.count(b'received:')} replies")
            down = script("down")
            back = subprocess.run(["ip", "-n", machine, "link", "show", NIC], capture_output=True)
            if down.returncode != 0 or back.returncode != 0:
                problems.append(f"down: {down.stderr!r}; {NIC} back: {back.returncode == 0}")
            if netns.exists(lent):
                problems.append(f"namespace {lent} is still there")
    finally:
        subprocess.run(["ip", "netns", "del", lent], capture_output=True)
if problems:
    print("FAIL tools/bench-netns:\n  " + "\n  ".join(problems))
    print("0 passed, 1 failed")
    sys.exit(1)
print(f"ok   tools/bench-netns: {NIC} lent as eth0, a full run, and given back")
print("1 passed, 0 failed")
