#!/usr/bin/env python3
"""Writes the seed corpus of gadget_fuzz: sessions of a USB host with the
carrier, each OUT transfer filled to whole packets as USBConnection sends it."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from styx_frames import attach, open_, read, version, walk, write, write_corpus  # noqa: E402

READ, TAKE, EVENT, SHUTDOWN, FAIL, ENABLE = 0, 3, 4, 5, 6, 7
DISABLE_EVENT = 4 + (3 << 3)  # op 4 carries the event type in its high bits


def transfer(message, packet):
    """The host's transfer, cut into the device's reads: one packet, then the rest."""
    whole = message + b"\x01" * ((len(message) // packet + 1) * packet - len(message))
    steps = b""
    for at, length in ((0, packet), (packet, len(whole) - packet)):
        piece = whole[at:at + length]
        while piece:
            chunk, piece = piece[:0xFFFF], piece[0xFFFF:]
            steps += struct.pack("<BH", READ, len(chunk)) + chunk
    return steps + bytes([TAKE])


def session(packet, *messages):
    return bytes([1 if packet == 512 else 0]) + b"".join(transfer(m, packet) for m in messages)


SEEDS = {
    "small_64": session(64, version(), attach(), walk(1, 2, "msg"), open_(2, 0), read(2, 0, 100)),
    "small_512": session(512, version(), attach(), walk(1, 2, "lg", "dataout"), open_(2, 0),
                         read(2, 0, 3000)),
    "large_write_64": session(64, attach(), walk(1, 3, "lg", "datain"), open_(3, 1),
                              write(3, bytes(range(256)) * 20)),
    "exact_packet_512": session(512, attach(), write(9, b"x" * (512 - 23))),
    "disable_mid_request": session(64, attach())[:-1]
    + bytes([DISABLE_EVENT, SHUTDOWN, ENABLE]) + transfer(attach(), 64)[1:],
    "failures": session(64, version()) + bytes([FAIL]) + transfer(attach(), 64)
    + bytes([SHUTDOWN, ENABLE]) + transfer(attach(), 64),
    "filler_and_junk": session(64) + struct.pack("<BH", READ, 64) + b"\x01" * 64
    + struct.pack("<BH", READ, 5) + b"\xff" * 5 + transfer(version(), 64),
}


def main():
    write_corpus(__file__, SEEDS)


if __name__ == "__main__":
    main()
