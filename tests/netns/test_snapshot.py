"""Choosing from the kernel's dumps what a NIC loses as it leaves, and
the reasons it must not leave."""

from burstloop_netns import snapshot
from burstloop_netns.netlink import attr


def refusal(machine, name, **changes):
    nic = machine[name]
    link = {"ifname": name, "ifindex": nic["index"], "link_type": "ether"}
    args = dict(
        links=machine["links"],
        routes=machine["routes"],
        qdiscs=nic["qdiscs"],
        uppers=[],
        nexthop_ids=[],
        addresses=nic["addresses"],
    )
    args.update(changes)
    return snapshot.refusal(name, nic["index"], link, **args)


def test_routes_kept_are_those_not_made_by_the_kernel_in_every_table(machine):
    kept = snapshot.kept_routes(machine["routes"], machine["enp9s0"]["index"])
    assert sorted(snapshot.destination(r) for r in kept) == ["10.20.0.0/16", "10.30.0.0/16", "10.40.0.0/16"]
    congestion = next(r for r in kept if attr(r, "RTA_DST") == "10.20.0.0")
    assert ["RTAX_CC_ALGO", "cubic"] in attr(congestion, "RTA_METRICS")["attrs"]


def test_addresses_kept_with_secondaries_and_lifetimes(machine):
    kept = snapshot.kept_addresses(machine["enp9s0"]["addresses"])
    assert [snapshot.address_text(a) for a in kept] == [
        "10.8.0.1/24",
        "10.8.0.2/24",
        "2001:db8:9::1/64",
        "2001:db8::1/64",
    ]


def test_permanent_and_extern_learn_neighbours_kept(machine):
    kept = snapshot.kept_neighbours(machine["enp9s0"]["neighbours"])
    assert sorted(attr(n, "NDA_DST") for n in kept) == ["10.8.0.5", "10.8.0.6"]


def test_proxy_entries_kept_though_they_have_no_link_address():
    # As the kernel dumps an entry of `ip neigh add proxy`: no state, no lladdr.
    proxy = {"family": 2, "ifindex": 3, "state": 0, "flags": 8, "ndm_type": 0, "attrs": [["NDA_DST", "10.8.0.42"]]}
    assert snapshot.kept_neighbours([proxy]) == [proxy]


def test_multipath_over_another_nic_refused(machine):
    assert refusal(machine, "enp9s0") == (
        "the route to 10.40.0.0/16 also goes through enp10s0, and the kernel " "would delete all of it as enp9s0 leaves"
    )


def test_default_route_in_another_table_refused(machine):
    assert refusal(machine, "enp10s0") == (
        "enp10s0 carries a default route (IPv4, table 200): lent, it would take " "the machine's network with it"
    )


def test_vxlan_found_by_its_link_in_its_kinds_data(machine):
    routes = [r for r in machine["routes"] if r.get("dst_len") != 0 and not attr(r, "RTA_MULTIPATH")]
    assert refusal(machine, "enp10s0", routes=routes, qdiscs=[]) == (
        "vx1 is on top of enp10s0, and the kernel would delete it as it leaves"
    )


def test_upper_device_found_in_sysfs_but_the_nics_own_bridge(machine):
    nic = machine["enp9s0"]
    link = {"ifname": "enp9s0", "ifindex": nic["index"], "link_type": "ether", "master": "br9"}
    assert snapshot.refusal("enp9s0", nic["index"], link, [], [], [], ["br9"], []) is None
    assert snapshot.refusal("enp9s0", nic["index"], link, [], [], [], ["br9", "bond3"], []) == (
        "bond3 is on top of enp9s0, and the kernel would delete it as it leaves"
    )


def test_tc_queueing_refused(machine):
    routes = [r for r in machine["routes"] if r.get("dst_len") != 0 and not attr(r, "RTA_MULTIPATH")]
    links = [lk for lk in machine["links"] if attr(lk, "IFLA_IFNAME") != "vx1"]
    assert refusal(machine, "enp10s0", routes=routes, links=links) == (
        "enp10s0 has queueing set up by tc (clsact ffff:), which the kernel deletes with its filters as it leaves"
    )


def test_loopback_refused(machine):
    assert snapshot.refusal("lo", 1, {"ifname": "lo", "link_type": "loopback"}, [], [], [], [], []) == (
        "lo is the namespace's loopback, which cannot leave it"
    )


def test_autojoin_refused(machine):
    joined = {"family": 2, "prefixlen": 32, "attrs": [["IFA_LOCAL", "224.0.0.251"], ["IFA_FLAGS", 0x480]]}
    assert snapshot.refusal("enp9s0", 3, {"link_type": "ether"}, [], [], [], [], [], [joined]) == (
        "enp9s0 has the multicast address 224.0.0.251/32 with autojoin, whose membership the kernel keeps as the "
        "NIC leaves and will not make again"
    )
