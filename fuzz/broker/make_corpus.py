#!/usr/bin/env python3
"""Writes the seed corpus of broker_fuzz: two bytes that choose the chunk
sizes, then one downstream session's input: requests in flight under tags of
their own, flushes of them, fids left open, a second Tversion, garbage."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from styx_frames import (attach, clunk, flush, open_, read, stat, version, walk, write,  # noqa: E402
                         write_corpus)


def tagged(frames):
    """The frames under tags 1, 2, 3... (a tag in flight twice ends the session)."""
    out = b""
    for i, f in enumerate(frames):
        out += f[:5] + struct.pack("<H", 1 + i) + f[7:] if f[4] != 100 else f
    return out


def session(*frames, msize=65535):
    return version(msize) + tagged((attach(1),) + frames)


SEEDS = {
    "pipelined": session(walk(1, 2, "msg"), open_(2, 0), read(2), stat(2), clunk(2)),
    "left_open": session(*[walk(1, 10 + i, "util", "msg") for i in range(20)],
                         open_(10, 0), read(10, 0, 100)),
    "flushes": session(walk(1, 2, "lg", "dataout"), open_(2, 0), read(2, 0, 8000),
                       flush(4), read(2, 0, 8000), flush(77)),
    "writes": session(walk(1, 2, "str"), open_(2, 1), write(2, b"x" * 4000), clunk(2)),
    "reversion": session(walk(1, 2, "msg")) + version(4096) + tagged([attach(3), stat(3)]),
    "small_msize": session(walk(1, 2, "lg", "dataout"), open_(2, 0), read(2, 0, 65535),
                           msize=256),
    "cut_frame": session(walk(1, 2, "msg"))[:-3],
    "garbage": b"this is no 9P at all\r\n" * 4,
    "same_tag": version() + attach(1) + walk(1, 2, "msg") + walk(1, 3, "msg"),
}


def main():
    write_corpus(__file__, {name: struct.pack("<H", 977 * (i + 1)) + body
                            for i, (name, body) in enumerate(sorted(SEEDS.items()))})


if __name__ == "__main__":
    main()
