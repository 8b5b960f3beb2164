"""The order and form of what is given back."""

import copy

import pytest

from burstloop_netns import giveback, snapshot
from burstloop_netns.netlink import attr


def snap_of(machine):
    nic = machine["enp9s0"]
    return {
        "index": nic["index"],
        "addresses": snapshot.kept_addresses(nic["addresses"]),
        "neighbours": snapshot.kept_neighbours(nic["neighbours"]),
        "routes": snapshot.kept_routes(machine["routes"], nic["index"]),
    }


def test_addresses_then_neighbours_then_routes_ipv6_newest_first(machine):
    steps, expired = giveback.plan(snap_of(machine), machine["enp9s0"]["index"], 0)
    assert [what for _, _, what in steps] == [
        "address 10.8.0.1/24",
        "address 10.8.0.2/24",
        "address 2001:db8::1/64",
        "address 2001:db8:9::1/64",
        "the neighbour 10.8.0.5",
        "the neighbour 10.8.0.6",
        # Routes in the order the kernel dumps them: table 100 before main.
        "the route to 10.30.0.0/16",
        "the route to 10.20.0.0/16",
        "the route to 10.40.0.0/16",
    ]
    assert expired == []


def test_lifetimes_less_the_time_lent_and_expired_left(machine):
    steps, _ = giveback.plan(snap_of(machine), machine["enp9s0"]["index"], 1000.4)
    lifetimes = attr(next(m for _, m, w in steps if w == "address 2001:db8:9::1/64"), "IFA_CACHEINFO")
    assert (lifetimes["ifa_valid"], lifetimes["ifa_preferred"]) == (4000, 3000)
    steps, expired = giveback.plan(snap_of(machine), machine["enp9s0"]["index"], 5000)
    assert [snapshot.address_text(a) for a in expired] == ["2001:db8:9::1/64"]


def test_state_left_out_and_the_new_index_put_in(machine):
    steps, _ = giveback.plan(snap_of(machine), 77, 0)
    for kind, message, _ in steps:
        assert not any(pair[0] in ("RTA_CACHEINFO", "NDA_CACHEINFO", "NDA_PROBES") for pair in message["attrs"])
        index = {
            "address": message.get("index"),
            "neighbour": message.get("ifindex"),
            "route": attr(message, "RTA_OIF"),
        }[kind]
        hops = attr(message, "RTA_MULTIPATH") or []
        assert index == 77 or hops and 77 in [h["oif"] for h in hops]


def test_route_needing_an_expired_address():
    expired = [{"prefixlen": 24, "attrs": [["IFA_LOCAL", "10.3.0.1"], ["IFA_ADDRESS", "10.3.0.1"]]}]
    route = {"attrs": [["RTA_DST", "10.45.0.0"], ["RTA_GATEWAY", "10.3.0.254"]]}
    assert giveback.needs_expired(route, expired)
    assert not giveback.needs_expired({"attrs": [["RTA_GATEWAY", "10.4.0.254"]]}, expired)


def test_route_lifetime_from_its_cacheinfo_less_the_time_lent():
    # The kernel dumps an IPv6 route's expiry only in its cache info, in
    # hundredths of a second, and takes it back as RTA_EXPIRES in seconds.
    route = {
        "attrs": [
            ["RTA_DST", "2001:db8:77::"],
            ["RTA_OIF", 3],
            ["RTA_CACHEINFO", {"rta_expires": 49950, "rta_used": 0, "rta_error": 0}],
        ]
    }
    sent = giveback.prepared_route(route, 3, 5, 100.2)
    assert attr(sent, "RTA_EXPIRES") == 399 and attr(sent, "RTA_CACHEINFO") is None
    # Rounded, not cut: a NIC lent again and again keeps its route's time.
    assert attr(giveback.prepared_route(route, 3, 5, 99.8), "RTA_EXPIRES") == 400
    assert (
        attr(giveback.prepared_route({"attrs": [["RTA_CACHEINFO", {"rta_expires": 0}]]}, 3, 5, 0), "RTA_EXPIRES")
        is None
    )


def test_ip_json_with_a_name_that_is_not_utf8():
    # ip prints an interface's name as the bytes it is; the tool reads
    # programs' output with each byte that is not UTF-8 as \xNN.
    text = '[{"ifname":"d\\xff\\xfe","alias":"a\\\\x41\\"b"},{"ifname":"enp9s0"}]'
    assert giveback.json_of(text, "step") == [{"ifname": "d\xff\xfe", "alias": 'a\\x41"b'}, {"ifname": "enp9s0"}]


@pytest.mark.parametrize(
    "edit, why",
    [
        (lambda a: a.__setitem__("attrs", [5]), "its messages cannot be read: TypeError"),
        (
            lambda a: a.__setitem__("prefixlen", "x"),
            "address 10.8.0.1/x cannot be made: error: required argument is " "not an integer",
        ),
    ],
)
def test_a_snapshot_that_cannot_be_sent_is_named_before_any_change(machine, edit, why):
    snap = copy.deepcopy(snap_of(machine))
    assert giveback.unsendable(snap) is None
    edit(snap["addresses"][0])
    assert giveback.unsendable(snap) == why
