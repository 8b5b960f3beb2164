"""Whether a namespace that ip makes here outlives this run: ip keeps a
named namespace alive by a bind mount on its file in /run/netns, and a
mount made in a mount namespace of its own (as under `ip netns exec`)
dies with it unless it propagates to the machine's (init's)."""

import os

from . import names


def mount_of(mountinfo, path):
    """The deepest mount that holds path, as (mount point, optional fields)."""
    best = None
    for line in mountinfo.splitlines():
        fields = line.split()
        if len(fields) < 7 or "-" not in fields:
            continue
        point = fields[4].replace("\\040", " ")
        tags = fields[6 : fields.index("-")]
        inside = path == point or path.startswith(point.rstrip("/") + "/")
        if inside and (best is None or len(point) >= len(best[0])):
            best = (point, tags)
    return best


def shared_group(tags):
    return next((t for t in tags if t.startswith("shared:")), None)


def propagates(own_mountinfo, init_mountinfo, path=names.NETNS_DIR):
    """Whether a mount made at path here is seen in init's mount namespace:
    the mount that holds path is shared here and there in one peer group."""
    own, init = mount_of(own_mountinfo, path), mount_of(init_mountinfo, path)
    if own is None or init is None:
        return False
    group = shared_group(own[1])
    return group is not None and group == shared_group(init[1])


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def outlives(proc="/proc"):
    """None when a namespace made here outlives this run, else the reason."""
    own, init = names.identity(f"{proc}/self/ns/mnt"), names.identity(f"{proc}/1/ns/mnt")
    if own is not None and own == init:
        return None
    own_info, init_info = read(f"{proc}/self/mountinfo"), read(f"{proc}/1/mountinfo")
    if own_info is not None and init_info is not None and propagates(own_info, init_info):
        return None
    return (
        "this runs in a mount namespace of its own (as under ip netns exec), where the lending's namespace "
        "would die with the command"
    )


def mounted_at(mountinfo, point):
    """The roots of the mounts at point ("net:[INODE]" for a namespace)."""
    found = []
    for line in (mountinfo or "").splitlines():
        fields = line.split()
        if len(fields) > 4 and fields[4].replace("\\040", " ") == point:
            found.append(fields[3])
    return found


def seen_by_init(name, proc="/proc"):
    """Whether the machine's mount namespace holds the namespace made here,
    mounted on its file: then it outlives this run."""
    path = names.netns_path(name)
    try:
        inode = os.stat(path).st_ino
    except OSError:
        return False
    return f"net:[{inode}]" in mounted_at(read(f"{proc}/1/mountinfo"), path)
