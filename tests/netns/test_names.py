"""Names and the identity of a namespace."""

import os

from burstloop_netns import names


def test_a_namespace_is_found_by_identity_and_cookie_not_by_name(tmp_path):
    for name in ("alpha", "beta"):
        (tmp_path / name).write_text("")
    wanted = names.identity(str(tmp_path / "beta"))
    cookies = {str(tmp_path / "beta"): 7}
    found = names.find_namespace(wanted, 7, cookies.get, netns_dir=str(tmp_path))
    assert found == (str(tmp_path / "beta"), "beta")
    os.unlink(tmp_path / "beta")
    # Another namespace, which may have the inode the dead one had.
    (tmp_path / "beta").write_text("")
    cookies = {str(tmp_path / "beta"): 8}
    assert names.find_namespace(wanted, 7, cookies.get, netns_dir=str(tmp_path)) is None


def test_this_process_s_own_namespace_first():
    assert names.find_namespace(names.identity(names.OWN)) == (names.OWN, None)


def test_locks_of_one_nic_name_in_two_namespaces_differ():
    assert names.lock_key("nic", "enp3s0", "4:1") != names.lock_key("nic", "enp3s0", "4:2")


def test_names():
    assert names.valid_name("enp3s0") and names.valid_name("a:b.c-d_e")
    assert not names.valid_name("sixteen-letters!") and not names.valid_name("..") and not names.valid_name("a/b")
    assert not names.valid_netns(".x.new")
