"""The NIC's files in /proc/sys and /sys, read and written by a small
program run where the NIC is (its names and values as arguments, never
through a shell): /proc/sys/net shows the namespace of whoever opens it,
and /sys that of whoever mounted it, which `ip netns exec` does afresh."""

import json

from .calls import Failure, run

# The NIC's own settings, which the kernel makes afresh from the
# namespace's defaults each time the NIC enters one.
SETTINGS = ("net/ipv4/conf", "net/ipv6/conf", "net/ipv4/neigh", "net/ipv6/neigh")
PROGRAM = r"""
import json, os, sys
verb, nic = sys.argv[1], sys.argv[2]
if verb == "read":
    found = {}
    for folder in sys.argv[3:]:
        base = os.path.join("/proc/sys", folder, nic)
        for leaf in sorted(os.listdir(base)) if os.path.isdir(base) else ():
            try:
                with open(os.path.join(base, leaf)) as f:
                    found[folder + "/" + leaf] = f.read()
            except OSError:
                pass
    net = os.path.join("/sys/class/net", nic)
    device = os.path.realpath(os.path.join(net, "device")) if os.path.exists(os.path.join(net, "device")) else None
    def first(path):
        try:
            with open(path) as f:
                return f.read().strip()
        except OSError:
            return None
    uppers = sorted(n[len("upper_"):] for n in os.listdir(net) if n.startswith("upper_")) if os.path.isdir(net) else []
    print(json.dumps({"settings": found, "device": device, "uppers": uppers,
                      "numa_node": first(os.path.join(net, "device", "numa_node")),
                      "local_cpulist": first(os.path.join(net, "device", "local_cpulist"))}))
else:
    failed = []
    # A stable secret sets addr_gen_mode itself, and addr_gen_mode 2 needs
    # one: the secret goes first.
    settings = json.loads(sys.argv[3])
    for key, value in sorted(settings.items(), key=lambda kv: (not kv[0].endswith("/stable_secret"), kv[0])):
        folder, _, leaf = key.rpartition("/")
        path = os.path.join("/proc/sys", folder, nic, leaf)
        try:
            if os.stat(path).st_mode & 0o200:
                try:
                    with open(path) as f:
                        now = f.read()
                except OSError:  # a stable_secret not set reads as an error
                    now = None
                if now != value:
                    with open(path, "w") as f:
                        f.write(value)
        except OSError as e:
            failed.append(key + ": " + e.strerror)
    if failed:
        print("; ".join(failed), file=sys.stderr)
        sys.exit(1)
"""
PYTHON = "/usr/bin/python3"


def read(place, nic, step):
    text = run(place.command([PYTHON, "-c", PROGRAM, "read", nic, *SETTINGS]), step)
    try:
        found = json.loads(text)
    except ValueError:
        raise Failure(step, "the NIC's files read are not JSON")
    if not isinstance(found, dict):
        raise Failure(step, "the NIC's files read are not JSON")
    return found


def write_settings(place, nic, settings):
    """Writes back each of the NIC's settings that differs; returns what
    could not be written, or None. One refused key stops none of the rest,
    nor the end of the lending."""
    if not settings:
        return None
    try:
        run(
            place.command([PYTHON, "-c", PROGRAM, "write", nic, json.dumps(settings)]),
            step=f"giving back {nic}'s settings in /proc/sys",
        )
    except Failure as e:
        return e.detail
    return None
