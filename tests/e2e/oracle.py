"""What the programs must print at start-up, worked out from the burst
layouts and the row format, independently of the programs' own code."""

import ctypes

TSC0 = "00100101110000100010010111"
ACCESS = "00111010" + "01001011011111111001100110101010001111000"


class Rand:
    """The C library's rand(), from its default seed."""

    def __init__(self):
        self.libc = ctypes.CDLL("libc.so.6")
        self.libc.srand(1)

    def __call__(self):
        return self.libc.rand()


def bursts(source):
    """The eight burst lines; source is "random" or "zero"."""
    rand = Rand()
    data = (lambda: str(rand() % 2)) if source == "random" else (lambda: "0")
    lines = []
    for _ in range(8):
        if rand() % 2 == 0:
            first = "000" + "".join(data() for _ in range(3, 61))
            lines.append(first + TSC0 + "".join(data() for _ in range(87, 148)))
        else:
            lines.append(ACCESS + "".join(data() for _ in range(49, 148)))
    return lines


def burst_row(line):
    groups = [line[i:i + 8] for i in range(0, 148, 8)]
    return "".join("%02x" % int(g, 2) for g in groups)


def payload(lines):
    stream = "".join(lines)
    return bytes(int(stream[i:i + 8][::-1], 2) for i in range(0, len(stream), 8))


def startup(source):
    lines = bursts(source)
    text = "".join(line + "\n" for line in lines)
    text += "original data format:\n" + "".join(burst_row(line) + "\n" for line in lines)
    return text, payload(lines)
