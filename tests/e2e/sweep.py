"""The harness removes only namespaces that are provably abandoned: of its
own naming, their lock free and no process in them."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "harness"))
import netns  # noqa: E402

netns.require_root()


# Holds a lock and says so once it has it, so that the sweep below comes
# after, however slow the machine is.
HOLDER = """
import fcntl, sys, time
f = open(sys.argv[1], "a")
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(600)
"""


def lock_file(name):
    os.makedirs(netns.LOCKS, exist_ok=True)
    open(os.path.join(netns.LOCKS, name), "a").close()


base = f"bl{os.getpid()}"
names = {tag: base + tag for tag in "wxyz"}
holder = sleeper = None
try:
    for name in names.values():
        subprocess.run(["ip", "netns", "add", name], check=True)
    # w: its lock held by a live process, in whatever PID namespace
    lock_file(names["w"])
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, os.path.join(netns.LOCKS, names["w"])],
                              stdout=subprocess.PIPE)
    holder.stdout.readline()
    # x: its lock free, but a process is in it (it says so from inside)
    lock_file(names["x"])
    sleeper = subprocess.Popen(["ip", "netns", "exec", names["x"], "sh", "-c", "echo in; exec sleep 600"],
                               stdout=subprocess.PIPE)
    sleeper.stdout.readline()
    # y: its lock free and nobody in it: abandoned
    lock_file(names["y"])
    # z: no lock at all: not provably the harness's
    with netns.namespaces(base + "a"):
        pass
    expected = {"w": True, "x": True, "y": False, "z": True}
    got = {tag: netns.exists(name) for tag, name in names.items()}
finally:
    for p in (holder, sleeper):
        if p:
            p.kill()
            p.wait()
    for name in names.values():
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
        netns._unlink_lock(name)
if got != expected:
    print(f"FAIL kept after the sweep: {got}, expected {expected}")
    print("0 passed, 1 failed")
    sys.exit(1)
print("ok   the sweep removed only the abandoned namespace")
print("1 passed, 0 failed")
