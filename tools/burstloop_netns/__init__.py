"""burstloop-netns: lends a NIC of any name to the programs as eth0 in a
network namespace of its own, and gives it back exactly as it was.

The launcher (tools/bench-netns) blocks the stop signals from the first
instant and hands over to cli.main once its handler is in place."""
