"""Another program on the board's end of the link: once told to go on its
standard input, it sends two frames of its own, then one for each host
frame it sees, so that it sends all through a run without ever filling the
host's small receive buffer, however slow the machine.

usage: sender.py INTERFACE (it says "ready" once its socket is bound)
"""

import socket
import sys

ETH_P_ALL = 0x0003
HOST = bytes([0, 0, 0, 0, 0, 2])
FRAME = bytes.fromhex("020000000009" "020000000008" "88b5") + bytes(46)


def drain(s):
    try:
        while True:
            s.recv(2048, socket.MSG_DONTWAIT)
    except BlockingIOError:
        pass


def main():
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((sys.argv[1], 0))
    print("ready", flush=True)
    sys.stdin.readline()
    for _ in range(2):
        s.send(FRAME)
    while True:
        data, addr = s.recvfrom(2048)
        if addr[2] == socket.PACKET_OUTGOING or data[6:12] != HOST:
            continue
        drain(s)
        s.send(FRAME)


main()
