"""The check table run against one device, in a process of its own (both
devices keep process-wide state, which must start fresh for the results to
compare): python device_checks.py builtin|python RESULTS.json

Every step's outcome is recorded, errors as their text, so that two devices
compare by their result lists alone.
"""

import json
import os
import random
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "examples"))

import wicket  # noqa: E402

FILES = ["msg", "inc", "str", "no_open", "lg/datain", "lg/dataincrc", "lg/dataout",
         "lg/dataoutcrc", "util/bool", "util/msg", "util/data", "util/s32", "util/u32",
         "util/u32hex", "util/u32hex2", "util/u32hex4", "util/u32hex6", "util/u32hex8",
         "util/u32hex9", "util/boolr", "util/boolw", "util/enum", "util/enumstr", "util/float"]
READABLE = [f for f in FILES if f not in ("no_open", "lg/datain", "util/boolr", "util/boolw")]

WRITES = [
    ("util/s32", "42"), ("util/s32", "-2147483648"), ("util/s32", "abc"), ("util/s32", "  7"),
    ("util/u32", "0x1f"), ("util/u32", "0X1F"), ("util/u32", "-5"), ("util/u32", "99999999999"),
    ("util/u32hex4", "255"),
    ("util/enum", "cow"), ("util/enum", "3"), ("util/enum", "pear"), ("util/enum", "pear\n"),
    ("util/enumstr", "4"), ("util/enumstr", "sheep"), ("util/enum", "4294967295"),
    ("util/float", " 3.5"), ("util/float", "x"), ("util/float", "1e40"), ("util/float", "-0.25"),
    ("util/bool", "1"), ("util/bool", "2"), ("util/bool", "0\n"),
    ("util/data", "abc"), ("util/data", "x" * 100),
    ("str", "hello"), ("str", "x" * 100), ("str", "ab"),
    ("msg", "no"), ("no_open", "x"), ("util/msg", "x"), ("lg/dataincrc", "1"), ("missing", "x"),
]


def outcome(step):
    try:
        return ["ok", step()]
    except wicket.StyxError as error:
        return ["error", error.message, error.code]


def text(data):
    return data.decode("latin-1")


def listing(client, path):
    return [[e.name(), e.mode(), e.size()] for e in client.ls(path)]


def entry(client, path):
    e = client.stat(path)
    return [e.name(), e.mode(), e.size()]


def run(client):
    results = []

    def record(label, step):
        results.append([label, outcome(step)])

    for path in ["/", "lg", "util"]:
        record("ls " + path, lambda: listing(client, path))
    for path in FILES:
        record("stat " + path, lambda: entry(client, path))
    for path in READABLE:
        record("read " + path, lambda: text(client.readAll(path, 200)))
    record("read inc again", lambda: text(client.readAll("inc")))
    for path, data in WRITES:
        record("write %s %r" % (path, data), lambda: client.write(path, data))
        if path in READABLE:
            record("then read " + path, lambda: text(client.readAll(path)))
    record("u32hex shared", lambda: [text(client.readAll("util/u32hex%s" % d))
                                     for d in ("", "2", "4", "6", "8", "9")])

    # A string written in pieces, then emptied by a truncating open.
    def pieces():
        with client.open("str", "wb", buffering=0) as f:
            return [f.write(b"abcde"), f.write(b"xy"), text(client.readAll("str"))]
    record("str pieces", pieces)

    def past_the_end():
        with client.open("str", "wb", buffering=0) as f:
            return [f.write(b"z" * 64), outcome(lambda: f.write(b"more")),
                    entry(client, "str")]
    record("str past its end", past_the_end)
    record("str truncated", lambda: [client.write("str", b""), entry(client, "str")])

    # The permission switches of "bool".
    for label, path, data in [("read off", "util/boolr", "0"), ("write off", "util/boolw", "0"),
                              ("read on", "util/boolr", "1"), ("write on", "util/boolw", "1")]:
        record("switch " + label, lambda: client.write(path, data))
        record("bool after " + label, lambda: [entry(client, "util/bool"),
                                               outcome(lambda: text(client.readAll("util/bool"))),
                                               outcome(lambda: client.write("util/bool", "1"))])

    # The CRC streams: 100 KiB in, 20 000 bytes out in reads of 4096.
    data = random.Random(7).randbytes(100 * 1024)
    record("datain", lambda: [client.write("lg/datain", data[:50000]),
                              client.write("lg/datain", data[50000:])])
    record("dataincrc", lambda: [text(client.readAll("lg/dataincrc")),
                                 "%08X" % zlib.crc32(data)])

    def stream_out():
        got = b""
        with client.open("lg/dataout", "rb", buffering=0) as f:
            while len(got) < 20000:
                got += f.read(min(4096, 20000 - len(got)))
        return ["%08X" % zlib.crc32(got), text(client.readAll("lg/dataoutcrc")), got[:16].hex()]
    record("dataout", stream_out)

    record("ls util at the end", lambda: listing(client, "util"))
    record("not a directory", lambda: listing(client, "msg"))
    return results


def main():
    which, out = sys.argv[1], sys.argv[2]
    if which == "builtin":
        connection = wicket.LocalConnection()
    else:
        import testdevice
        connection = wicket.LocalConnection(testdevice.build())
    with wicket.Client(connection) as client:
        results = run(client)
    connection.close()
    with open(out, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
