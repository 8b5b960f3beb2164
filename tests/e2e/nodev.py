"""Each program in a namespace with no eth0, once as root and once with no
privilege: the start-up text, the error reports, the summary, status 1."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "harness"))
import netns  # noqa: E402
import oracle  # noqa: E402

programs = {"random": sys.argv[1], "zero": sys.argv[2]}

BADF = "Bad file descriptor"
LATER = (f"RAWSocket::open(): bind(): {BADF}\n"
         f"RAWSocket::read(): setsockopt(): {BADF}\n"
         f"RAWSocket::read(): setsockopt(): {BADF}\n"
         f"sendto(): {BADF}\n"
         f"recvfrom(): {BADF}\n")
reports = {
    "root": ("no interface eth0 here: lend the board's NIC under that name with "
             "'burstloop-netns up NIC' (burstloop-netns(8))\n"
             "RAWSocket::open(): ioctl(): No such device\n" + LATER),
    "nobody": ("socket(): Operation not permitted\n"
               f"RAWSocket::open(): ioctl(): {BADF}\n" + LATER),
}

netns.require_root()
failures = 0
with netns.namespaces(netns.unique("h")) as (ns,):
    for source, program in programs.items():
        text, _ = oracle.startup(source)
        expected = text + "the total number of wrong frames is:0\n"
        for user, err in reports.items():
            run = netns.run_in(ns, [program], user=user)
            who = f"{source} as {user}"
            for what, got, want in (("stdout", run.stdout.decode(), expected),
                                    ("stderr", run.stderr.decode(), err),
                                    ("status", run.returncode, 1)):
                if got != want:
                    failures += 1
                    print(f"FAIL {who}: {what}\n--- got\n{got}\n--- expected\n{want}")
print(f"{4 * 3 - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)
