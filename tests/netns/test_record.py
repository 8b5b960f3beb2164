"""The record's checks: anything that is not what up writes is one line."""

import copy
import os

import pytest

from burstloop_netns import names, record
from burstloop_netns.calls import Failure

GOOD = {
    "netns": "burstloop",
    "from": "",
    "home": "4:4026531840",
    "nic": "enp3s0",
    "steps": ["netns", "move"],
    "snapshot": {
        "link": {"ifname": "enp3s0", "ifindex": 3},
        "index": 3,
        "addresses": [],
        "routes": [],
        "neighbours": [],
        "settings": {"net/ipv4/conf/rp_filter": "2\n"},
        "taken": 12.5,
        "device": None,
    },
    "timing": {"hwstamp": [0, 0], "coalescing": {"rx-usecs": "50"}},
}


def edited(path, value):
    r = copy.deepcopy(GOOD)
    *folders, leaf = path
    where = r
    for key in folders:
        where = where[key]
    if value is KeyError:
        del where[leaf]
    else:
        where[leaf] = value
    return r


def test_the_record_up_writes_passes():
    assert record.check(GOOD, "burstloop") is None


@pytest.mark.parametrize(
    "bad",
    [
        [],
        "soon",
        None,
        5,
        edited(["steps"], KeyError),
        edited(["steps"], None),
        edited(["steps"], ["format the disk"]),
        edited(["nic"], 5),
        edited(["nic"], "a/b"),
        edited(["home"], "here"),
        edited(["from"], 3),
        edited(["snapshot", "taken"], "soon"),
        edited(["snapshot", "taken"], True),
        edited(["snapshot"], []),
        edited(["snapshot", "link"], None),
        edited(["snapshot", "routes"], {"a": 1}),
        edited(["snapshot", "addresses"], [5]),
        edited(["snapshot", "settings"], {"a": 1}),
        edited(["timing", "hwstamp"], [0]),
        edited(["timing"], "x"),
        edited(["netns"], "other"),
        # What down reads of the link, and where it writes the settings.
        edited(["snapshot", "link", "flags"], 5),
        edited(["snapshot", "link", "mtu"], -1),
        edited(["snapshot", "link", "master"], 5),
        edited(["snapshot", "link", "linkinfo"], "x"),
        edited(["snapshot", "settings"], {"../../../../tmp/x/y": "1"}),
        edited(["snapshot", "settings"], {"net/ipv4/conf/../y": "1"}),
    ],
)
def test_any_other_record_is_named(bad):
    assert isinstance(record.check(bad, "burstloop"), str)


def test_a_fifo_is_refused_without_blocking(tmp_path):
    fifo = tmp_path / "burstloop"
    os.mkfifo(fifo)
    with pytest.raises(Failure, match="is not a regular file"):
        record.read_file(str(fifo))


def test_a_folder_is_refused(tmp_path):
    with pytest.raises(Failure, match="is a folder"):
        record.read_file(str(tmp_path))


def test_a_record_not_json_is_one_failure(tmp_path, monkeypatch):
    monkeypatch.setattr(names, "LENT", str(tmp_path))
    (tmp_path / "burstloop").write_bytes(b"\xff\xfe not json")
    with pytest.raises(Failure, match=r"is not a record as up writes it \(not a JSON object\)"):
        record.read("burstloop")
    assert record.others() == []
