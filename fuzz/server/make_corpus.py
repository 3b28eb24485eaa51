#!/usr/bin/env python3
"""Writes the seed corpus of server_fuzz: small request sequences, each
file a session with the test device (frames back to back)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from styx_frames import (attach, auth, clunk, create, flush, open_, read, remove,  # noqa: E402
                         stat, version, walk, wstat, write, write_corpus)


def value_file(name, *writes):
    """Open a util file read-write, write each text, read it back each time."""
    seq = [attach(), walk(1, 10, "util", name), open_(10, 2)]
    for w in writes:
        seq += [write(10, w), read(10, 0, 64)]
    return seq


SESSIONS = {
    "version": [version()],
    "version_dialect": [version(65535, "9P2000.u"), attach()],
    "version_unknown": [version(8192, "styx"), attach()],
    "version_small": [version(100), attach(), stat(1)],
    "attach": [attach()],
    "auth_flush": [auth(), flush(), attach(), flush(7)],
    "attach_twice": [attach(), walk(1, 2), attach(3), stat(2), stat(3)],
    "walk_partial": [attach(), walk(1, 10, "lg", "nothere"), stat(10)],
    "walk_dotdot": [attach(), walk(1, 10, ".."), walk(1, 10, "lg", ".."), stat(10)],
    "walk_after_file": [attach(), walk(1, 10, "msg", "x")],
    "walk_self": [attach(), walk(1, 10), walk(10, 10, "util"), walk(10, 10, "msg", "x"), stat(10)],
    "walk_replace": [attach(), walk(1, 11, "msg"), walk(1, 11, "lg", "datain"), stat(11)],
    "walk_deep": [attach(), walk(1, 10, *(["lg", ".."] * 8))],
    "walk_open_fid": [attach(), walk(1, 10, "lg"), open_(10, 0), walk(10, 11, "datain")],
    "fid_alias": [attach(1), stat(65537), clunk(65537), stat(1)],
    "list_root": [attach(), walk(1, 10), open_(10, 0), read(10), read(10, 424)],
    "list_util": [attach(), walk(1, 10, "util"), open_(10, 0), read(10, 0, 512),
                  read(10, 509, 512), read(10, 1015, 512), read(10, 1156, 512), read(10, 0, 73)],
    "open_modes": [attach(), walk(1, 10, "lg"), open_(10, 1), open_(10, 0x10), open_(10, 0x40),
                   open_(10, 3), open_(10, 0), open_(10, 0)],
    "msg": [attach(), walk(1, 10, "msg"), open_(10, 0), read(10, 0, 100), read(10, 4, 3),
            read(10, 10, 100), write(10, b"x")],
    "inc": [attach(), walk(1, 10, "inc"), open_(10, 0), read(10, 0, 10), read(10, 1, 10),
            read(10, 0, 0), clunk(10)],
    "str": [attach(), walk(1, 10, "str"), open_(10, 2), write(10, b"hello"), write(10, b"ab", 1),
            read(10, 0, 64), write(10, b"x" * 100, 60), read(10, 56, 64), stat(10)],
    "str_trunc": [attach(), walk(1, 10, "str"), open_(10, 0x11), write(10, b"abc"),
                  wstat(10, length=0), stat(10), clunk(10), walk(1, 10, "str"), open_(10, 0x10)],
    "no_open": [attach(), walk(1, 10, "no_open"), open_(10, 0), open_(10, 1), read(10),
                write(10, b"x"), clunk(10)],
    "datain": [attach(), walk(1, 10, "lg", "datain"), open_(10, 1), walk(1, 11, "lg", "dataincrc"),
               open_(11, 0), write(10, b"123"), write(10, b"456789", 77), write(10, b""),
               read(11, 0, 100), read(11, 4, 100)],
    "dataout": [attach(), walk(1, 10, "lg", "dataout"), open_(10, 0),
                walk(1, 11, "lg", "dataoutcrc"), open_(11, 0), read(10, 0, 8), read(10, 0, 0),
                read(10, 5000, 4), read(11, 0, 100), read(10, 0, 65535)],
    "bool_switches": [attach(), walk(1, 10, "util", "bool"), open_(10, 2), write(10, b"1"),
                      walk(1, 11, "util", "boolr"), open_(11, 1), walk(1, 12, "util", "boolw"),
                      open_(12, 1), write(11, b"0"), walk(1, 13, "util", "bool"), open_(13, 0),
                      stat(13), write(12, b"0"), write(11, b"1"), write(12, b"1"), read(10, 0, 4)],
    "data": [attach(), walk(1, 10, "util", "data"), open_(10, 2), read(10, 0, 100),
             write(10, b"abc"), read(10, 60, 10), write(10, b"z", 1), write(10, b"y" * 100)],
    "s32": value_file("s32", b"-2147483648", b"abc", b"  42xyz", b"99999999999"),
    "u32": value_file("u32", b"-5", b"0x1f", b"0X1F", b"99999999999"),
    "u32hex": value_file("u32hex4", b"31", b"0xdeadbeef", b"0x"),
    "enum": value_file("enum", b"cow", b"3", b"waaaaay_toooo_loooongggg", b"17"),
    "enumstr": value_file("enumstr", b"sheep", b"cow\n", b"4", b"mmmbbbaaaaaaaaaaaaaaa"),
    "float": value_file("float", b" 3.5", b"abc", b"   ", b"1e30", b"-0.25x"),
    "refused": [attach(), create(1, "new"), walk(1, 20, "msg"), remove(20), clunk(20),
                wstat(1), wstat(1, length=0), wstat(1, mode=0o777), wstat(1, name="x")],
    "malformed": [attach(), bytes.fromhex("070000006a0100"), bytes.fromhex("0b000000780100"),
                  stat(1)],
}


def main():
    write_corpus(__file__, {name: b"".join(seq) for name, seq in SESSIONS.items()})


if __name__ == "__main__":
    main()
