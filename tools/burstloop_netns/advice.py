"""Which processors to run on. The program waits for each reply by
looking, then blocking: a processor of its own keeps the looks from
competing with the NIC's receive interrupt, which the kernel handles on
the processors it is given to; one on the NIC's own NUMA node keeps the
frame's memory near; and the reader of the program's output (tee, a
terminal) on a third keeps its writes from either. The files are read
under roots that a test can point elsewhere."""

import os


def cpu_list(text):
    cpus = set()
    for part in (text or "").strip().split(","):
        low, _, high = part.strip().partition("-")
        if low.isdigit() and (not high or high.isdigit()):
            cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def format_cpus(cpus):
    return ",".join(str(c) for c in sorted(cpus))


def first_line(path):
    try:
        with open(path) as f:
            return f.readline().strip()
    except OSError:
        return None


def interrupts(device, names, proc="/proc"):
    """The NIC's interrupts as [(number, name, processors)]: those of its
    device (msi_irqs, or its one irq), and any /proc/interrupts names after
    one of names; receive ones only where their names tell them apart."""
    numbers = set()
    if device:
        try:
            numbers = {int(n) for n in os.listdir(os.path.join(device, "msi_irqs")) if n.isdigit()}
        except OSError:
            irq = first_line(os.path.join(device, "irq"))
            numbers = {int(irq)} if irq and irq.isdigit() and int(irq) > 0 else set()
    labels = {}
    try:
        with open(os.path.join(proc, "interrupts")) as f:
            for line in f:
                head, _, rest = line.partition(":")
                if head.strip().isdigit():
                    words = rest.split()
                    labels[int(head)] = words[-1] if words else ""
    except OSError:
        pass
    for number, label in labels.items():
        if any(label == n or label.startswith(n + "-") for n in names if n):
            numbers.add(number)
    found = []
    for n in sorted(numbers):
        cpus = first_line(os.path.join(proc, "irq", str(n), "effective_affinity_list")) or first_line(
            os.path.join(proc, "irq", str(n), "smp_affinity_list")
        )
        found.append((n, labels.get(n, "?"), cpus))
    receive = [i for i in found if "rx" in i[1].lower()]
    return receive or found


def local_cpus(numa_node, local_cpulist):
    """The processors of the NIC's NUMA node, or None where it has none."""
    if numa_node is None or numa_node.strip() in ("", "-1"):
        return None
    return cpu_list(local_cpulist) or None


def choose(taking, local, usable):
    """(program, reader): the program on a processor that takes none of
    the NIC's receive interrupts, on its NUMA node where it has one; the
    reader on a third, near too where one is left. None where there is
    no such processor."""
    near = sorted((local or set(usable)) & set(usable))
    free = [c for c in near if c not in taking] or [c for c in sorted(usable) if c not in taking]
    if not free:
        return None, None
    program = free[0]
    rest = [c for c in free[1:]] + [c for c in sorted(usable) if c not in taking and c not in free]
    return program, rest[0] if rest else None


def advise(nic, device, numa_node, local_cpulist, usable, netns_option, names=(), proc="/proc", me="burstloop-netns"):
    """The lines to say: (to standard output, to standard error)."""
    out, err = [], []
    irqs = interrupts(device, (nic, *names), proc)
    if not irqs:
        err.append(f"{nic} has no interrupts of its own here (a virtual NIC?): no processor to suggest")
        return out, err
    out.append(f"{nic}'s receive interrupts: " + ", ".join(f"{n} {name} on {cpus or '?'}" for n, name, cpus in irqs))
    taking = set()
    for _, _, cpus in irqs:
        taking |= cpu_list(cpus)
    if not taking:
        err.append(f"the processors that take {nic}'s interrupts are not known: no processor to suggest")
        return out, err
    local = local_cpus(numa_node, local_cpulist)
    program, reader = choose(taking, local, usable)
    if program is None:
        err.append(
            f"every processor this run may use ({format_cpus(usable)}) takes {nic}'s receive interrupts: "
            "no processor to suggest"
        )
        return out, err
    where = f"on {nic}'s NUMA node {numa_node.strip()}, " if local and program in local else ""
    if reader is None:
        err.append(
            f"run the program on processor {program} ({where}not {format_cpus(taking)}, which "
            f"take{'s' if len(taking) == 1 else ''} its receive interrupts); no third processor is left for "
            f"the reader of its output"
        )
        return out, err
    out.append(
        f"run the program on processor {program} ({where}not {format_cpus(taking)}, which "
        f"take{'s' if len(taking) == 1 else ''} its receive interrupts) and the reader of its output on "
        f"{reader}: {me}{netns_option} run -- taskset -c {program} burstloop | "
        f"taskset -c {reader} tee -i run.txt"
    )
    return out, err
