"""The harness removes only namespaces that are provably abandoned: of its
own naming, their lock free and no process in them."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "harness"))
import netns  # noqa: E402

netns.require_root()


def exists(name):
    return name in subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()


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
    holder = subprocess.Popen(["flock", os.path.join(netns.LOCKS, names["w"]), "sleep", "30"])
    # x: its lock free, but a process is in it
    lock_file(names["x"])
    sleeper = subprocess.Popen(["ip", "netns", "exec", names["x"], "sleep", "30"])
    # y: its lock free and nobody in it: abandoned
    lock_file(names["y"])
    # z: no lock at all: not provably the harness's
    time.sleep(0.3)
    with netns.namespaces(base + "a"):
        pass
    expected = {"w": True, "x": True, "y": False, "z": True}
    got = {tag: exists(name) for tag, name in names.items()}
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
