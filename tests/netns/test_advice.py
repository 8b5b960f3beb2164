"""The processor advice, against a stand-in /proc and sysfs device."""

from burstloop_netns import advice

INTERRUPTS = """           CPU0       CPU1       CPU2       CPU3
  24:          0     912345          0          0   PCI-MSI 524288-edge      enp3s0-tx-0
  25:          0          0     812345          0   PCI-MSI 524289-edge      enp3s0-rx-0
  26:          3          0          0          0   PCI-MSI 524290-edge      enp3s0
  30:         77          0          0          0   PCI-MSI 1-edge      nvme0q0
"""


def stand_in(tmp_path, affinity):
    proc = tmp_path / "proc"
    (proc / "irq").mkdir(parents=True)
    (proc / "interrupts").write_text(INTERRUPTS)
    for n, cpus in affinity.items():
        (proc / "irq" / str(n)).mkdir()
        (proc / "irq" / str(n) / "effective_affinity_list").write_text(cpus + "\n")
    device = tmp_path / "device"
    (device / "msi_irqs").mkdir(parents=True)
    for n in (24, 25, 26):
        (device / "msi_irqs" / str(n)).write_text("msix\n")
    return str(proc), str(device)


def test_receive_interrupts_only_where_names_tell(tmp_path):
    proc, device = stand_in(tmp_path, {24: "1", 25: "2", 26: "0"})
    assert advice.interrupts(device, ("enp3s0",), proc) == [(25, "enp3s0-rx-0", "2")]


def test_program_off_the_interrupts_processor_on_the_nics_node_reader_on_a_third(tmp_path):
    proc, device = stand_in(tmp_path, {24: "1", 25: "2", 26: "0"})
    out, err = advice.advise("enp3s0", device, "1\n", "2-5", list(range(8)), " --netns b", proc=proc, me="tool")
    assert err == []
    assert out == [
        "enp3s0's receive interrupts: 25 enp3s0-rx-0 on 2",
        "run the program on processor 3 (on enp3s0's NUMA node 1, not 2, which takes its receive "
        "interrupts) and the reader of its output on 4: tool --netns b run -- taskset -c 3 burstloop | "
        "taskset -c 4 tee -i run.txt",
    ]


def test_no_numa_node_any_processor_but_the_interrupts(tmp_path):
    proc, device = stand_in(tmp_path, {25: "0-1"})
    assert advice.choose({0, 1}, advice.local_cpus("-1", ""), [0, 1, 2, 3]) == (2, 3)
    assert advice.choose({0}, None, [0, 1]) == (1, None)
    assert advice.choose({0, 1}, None, [0, 1]) == (None, None)
    out, err = advice.advise("enp3s0", device, "-1", None, [0, 1], "", proc=proc, me="tool")
    assert err == [
        "every processor this run may use (0,1) takes enp3s0's receive interrupts: no processor to " "suggest"
    ]


def test_a_virtual_nic_has_none(tmp_path):
    out, err = advice.advise("veth0", None, None, None, [0, 1], "", proc=str(tmp_path), me="tool")
    assert out == [] and err == ["veth0 has no interrupts of its own here (a virtual NIC?): no processor to suggest"]
