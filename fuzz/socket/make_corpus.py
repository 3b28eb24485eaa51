#!/usr/bin/env python3
"""Writes the seed corpus of socket_fuzz: two bytes that choose the chunk
sizes, then a connection's input: pipelined sessions, frames cut anywhere,
full-size writes that fill the input buffer, garbage."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from styx_frames import attach, clunk, open_, read, version, walk, write, write_corpus  # noqa: E402


def session(*frames, msize=65535):
    return version(msize) + attach(1) + b"".join(frames)


SEEDS = {
    "pipelined": session(walk(1, 2, "msg"), open_(2, 0), read(2), clunk(2)),
    "full_writes": session(walk(1, 2, "lg", "datain"), open_(2, 1),
                           *[write(2, b"w" * (65535 - 23))] * 3),
    "trace_flood": session(walk(1, 2, "util", "boolr"), open_(2, 1),
                           *[write(2, b"01"[i % 2:i % 2 + 1]) for i in range(64)]),
    "small_msize": session(walk(1, 2, "lg", "dataout"), open_(2, 0), read(2, 0, 65535),
                           msize=256),
    "cut_frame": session(walk(1, 2, "msg"))[:-3],
    "oversized": session() + struct.pack("<I", 70000) + b"x" * 100,
    "garbage": b"this is no 9P at all\r\n" * 4,
    "seekdir": session(walk(1, 2, "util"), open_(2, 0), read(2, 0, 512), read(2, 509, 512),
                       read(2, 0, 512), read(2, 100, 512)),
}


def main():
    # Chunk-size seeds differ per file, so that cuts fall differently.
    write_corpus(__file__, {name: struct.pack("<H", 977 * (i + 1)) + body
                            for i, (name, body) in enumerate(sorted(SEEDS.items()))})


if __name__ == "__main__":
    main()
