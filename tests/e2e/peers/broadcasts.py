"""Sends COUNT broadcasts on INTERFACE at once, as a burst the host must
take while it is held: each from 02:00:00:00:00:NN, NN its number (mod
256), so that the host's report shows their order.

    broadcasts.py INTERFACE COUNT
"""

import socket
import sys


def main(interface, count):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((interface, 0))
    for i in range(count):
        s.send(bytes.fromhex("ffffffffff" "ff0200000000") + bytes([i & 255]) + bytes.fromhex("88b5") + bytes(46))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
