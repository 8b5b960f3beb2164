"""Each program in a namespace with no eth0, once as root and once with no
privilege: the start-up text, the error reports, the summary, status 1."""

import pytest

import netns
import oracle

BADF = "Bad file descriptor"
LATER = (
    f"RAWSocket::open(): bind(): {BADF}\n"
    f"RAWSocket::read(): setsockopt(): {BADF}\n"
    f"RAWSocket::read(): setsockopt(): {BADF}\n"
    f"sendto(): {BADF}\n"
    f"recvfrom(): {BADF}\n"
)
REPORTS = {
    "root": (
        "no interface eth0 here: lend the board's NIC under that name with "
        "'burstloop-netns up NIC' (burstloop-netns(8))\n"
        "RAWSocket::open(): ioctl(): No such device\n" + LATER
    ),
    "nobody": ("socket(): Operation not permitted\n" f"RAWSocket::open(): ioctl(): {BADF}\n" + LATER),
}


@pytest.mark.parametrize("user", REPORTS)
@pytest.mark.parametrize("source", ["random", "zero"])
def test_no_interface(namespace, programs, source, user):
    text, _ = oracle.startup(source)
    run = netns.run_in(namespace, [programs[source]], user=user)
    assert (run.stdout.decode(), run.stderr.decode(), run.returncode) == (
        text + "the total number of wrong frames is:0\n",
        REPORTS[user],
        1,
    )
