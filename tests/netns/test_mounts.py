"""Whether a namespace made here outlives the command that made it."""

from burstloop_netns import mounts

INIT = """28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw
46 28 254:0 /run/netns /run/netns rw,relatime shared:7 - ext4 /dev/vda rw
54 46 0:4 net:[4026532307] /run/netns/burstloop rw shared:9 - nsfs nsfs rw
"""
# As under ip netns exec: a mount namespace of its own, its mounts slaves.
PRIVATE = """300 299 254:0 / / rw,relatime master:1 - ext4 /dev/vda rw
301 300 254:0 /run/netns /run/netns rw,relatime master:7 - ext4 /dev/vda rw
"""
# Another mount namespace whose /run/netns is shared with the machine's.
SHARED = """400 399 254:0 / / rw,relatime master:1 - ext4 /dev/vda rw
401 400 254:0 /run/netns /run/netns rw,relatime shared:7 - ext4 /dev/vda rw
"""


def test_propagation():
    assert mounts.propagates(INIT, INIT)
    assert mounts.propagates(SHARED, INIT)
    assert not mounts.propagates(PRIVATE, INIT)


def test_the_deepest_mount_holds_the_folder():
    assert mounts.mount_of(INIT, "/run/netns") == ("/run/netns", ["shared:7"])
    assert mounts.mounted_at(INIT, "/run/netns/burstloop") == ["net:[4026532307]"]
