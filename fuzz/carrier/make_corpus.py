#!/usr/bin/env python3
"""Writes the seed corpus of carrier_fuzz: sessions with the test device cut
into chunks (a length byte, a byte of elapsed time in 4 ms units, the bytes),
some with garbage and the pause that ends it."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from styx_frames import attach, open_, read, version, walk, write, write_corpus  # noqa: E402


def chunks(stream, size, gap=0):
    out = b""
    for i in range(0, len(stream), size):
        piece = stream[i:i + size]
        out += bytes([len(piece), gap]) + piece
    return out


SESSION = (version() + attach() + walk(1, 2, "util") + open_(2, 0) + read(2) +
           walk(1, 3, "lg", "dataout") + open_(3, 0) + read(3, 0, 2000) +
           walk(1, 4, "lg", "datain") + open_(4, 1) + write(4, b"123"))

SEEDS = {
    "whole": chunks(SESSION, 255),
    "bytes": chunks(SESSION[:120], 1),
    "sevens": chunks(SESSION, 7, 1),
    "garbage_then_pause": chunks(b"\xff\xff\xff\xffnoise", 9) + chunks(SESSION, 64, 60),
    "tiny_size": chunks(b"\x03\x00\x00\x00", 4) + chunks(SESSION, 200, 60),
    "broken_frame_then_pause": chunks(attach()[:10], 10) + chunks(SESSION, 100, 60),
    "oversize_read": chunks(version(1024) + attach() + walk(1, 3, "lg", "dataout") +
                            open_(3, 0) + read(3, 0, 65535), 255),
}


def main():
    write_corpus(__file__, SEEDS)


if __name__ == "__main__":
    main()
