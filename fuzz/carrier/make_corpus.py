#!/usr/bin/env python3
"""Writes the seed corpus of carrier_fuzz: sessions with the test device cut
into chunks (a length byte, a byte of elapsed time in 4 ms units, the bytes),
some with garbage and the pause that ends it."""
import os
import struct
import sys

NOFID = 0xFFFFFFFF


def frame(kind, tag, body):
    return struct.pack("<IBH", 7 + len(body), kind, tag) + body


def text(s):
    b = s.encode()
    return struct.pack("<H", len(b)) + b


def version(msize=8192):
    return frame(100, 0xFFFF, struct.pack("<I", msize) + text("9P2000"))


def attach():
    return frame(104, 1, struct.pack("<II", 1, NOFID) + text("nobody") + text(""))


def walk(newfid, *names):
    body = struct.pack("<IIH", 1, newfid, len(names))
    return frame(110, 1, body + b"".join(text(n) for n in names))


def open_(fid, mode=0):
    return frame(112, 1, struct.pack("<IB", fid, mode))


def read(fid, count=512):
    return frame(116, 1, struct.pack("<IQI", fid, 0, count))


def write(fid, data):
    return frame(118, 1, struct.pack("<IQI", fid, 0, len(data)) + data)


def chunks(stream, size, gap=0):
    out = b""
    for i in range(0, len(stream), size):
        piece = stream[i:i + size]
        out += bytes([len(piece), gap]) + piece
    return out


SESSION = (version() + attach() + walk(2, "util") + open_(2) + read(2) +
           walk(3, "lg", "dataout") + open_(3) + read(3, 2000) +
           walk(4, "lg", "datain") + open_(4, 1) + write(4, b"123"))

SEEDS = {
    "whole": chunks(SESSION, 255),
    "bytes": chunks(SESSION[:120], 1),
    "sevens": chunks(SESSION, 7, 1),
    "garbage_then_pause": chunks(b"\xff\xff\xff\xffnoise", 9) + chunks(SESSION, 64, 60),
    "tiny_size": chunks(b"\x03\x00\x00\x00", 4) + chunks(SESSION, 200, 60),
    "broken_frame_then_pause": chunks(attach()[:10], 10) + chunks(SESSION, 100, 60),
    "oversize_read": chunks(version(1024) + attach() + walk(3, "lg", "dataout") +
                            open_(3) + read(3, 65535), 255),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
