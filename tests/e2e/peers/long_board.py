"""A board of long replies: answers each host frame on INTERFACE at once
with a reply of 200 bytes, board counters from 1, records of a byte
pattern that runs past the 177 bytes the host takes; says "ready" once it
listens, and answers until it is killed.

    long_board.py INTERFACE
"""

import socket
import sys

HOST = bytes([0, 0, 0, 0, 0, 2])
BOARD = bytes([0, 0, 0, 0, 0, 1])
LENGTH = 200
HEADER = 17  # addresses, type and the 24-bit counter
BODY = bytes((i * 7 + 3) & 255 for i in range(LENGTH - HEADER))


def reply(counter):
    """The reply that carries board counter `counter`."""
    return HOST + BOARD + bytes(2) + bytes([counter & 255, counter >> 8 & 255, counter >> 16]) + BODY


def main(interface):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))  # ETH_P_ALL
    s.bind((interface, 0))
    print("ready", flush=True)
    counter = 0
    while True:
        if s.recv(2048)[6:12] == HOST:
            counter += 1
            s.send(reply(counter))


if __name__ == "__main__":
    main(sys.argv[1])
