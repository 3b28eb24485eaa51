"""Speed of the Python module on the built-in test device.

Prints operations per second for small whole-file operations and MB/s for
bulk transfers through the data streams. Figures only: nothing is judged.

    python bench/bench.py [--seconds S]
"""

import argparse
import sys
import time
from importlib import metadata

import wicket

MIB = 1 << 20


def rate(action, seconds):
    """Calls action repeatedly for about `seconds`; returns calls per second."""
    action()  # warm up and fail early
    calls = 0
    start = time.perf_counter()
    deadline = start + seconds
    while True:
        action()
        calls += 1
        now = time.perf_counter()
        if now >= deadline:
            return calls / (now - start)


def installed_version():
    try:
        return metadata.version("wicket")
    except metadata.PackageNotFoundError:
        return "(not installed)"


def check(label, got, expected):
    # A benchmark of a broken path measures nothing; stop instead.
    if got != expected:
        sys.exit("bench: %s gave %r, expected %r" % (label, got, expected))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=1.0,
                        help="time spent on each measurement (default 1)")
    args = parser.parse_args(argv)

    client = wicket.Client(wicket.LocalConnection())
    block = bytes(range(256)) * (MIB // 256)

    check('readAll("msg")', client.readAll("msg"), b"orlop test")
    check('ls("util")', len(client.ls("util")), 16)
    check('write("util/u32", "7")', client.write("util/u32", "7"), 1)
    check("read 1 MiB", len(client.readAll("/lg/dataout", MIB)), MIB)
    check("write 1 MiB", client.write("/lg/datain", block), MIB)

    small = [
        ('readAll("msg")', lambda: client.readAll("msg")),
        ('ls("util")', lambda: client.ls("util")),
        ('write("util/u32", "7")', lambda: client.write("util/u32", "7")),
    ]
    def buffered_read():
        with client.open("/lg/dataout") as f:
            return f.read(MIB)

    def raw_readinto():
        room = memoryview(bytearray(MIB))
        with client.open("/lg/dataout", buffering=0) as f:
            done = 0
            while done < MIB:
                done += f.readinto(room[done:])

    def buffered_write():
        with client.open("/lg/datain", "wb") as f:
            f.write(block)

    bulk = [
        ('readAll("/lg/dataout", 1 MiB)', lambda: client.readAll("/lg/dataout", MIB)),
        ('write("/lg/datain", 1 MiB)', lambda: client.write("/lg/datain", block)),
        ("open(...).read(1 MiB), buffered", buffered_read),
        ("raw readinto, 1 MiB", raw_readinto),
        ('open(..., "wb").write(1 MiB)', buffered_write),
    ]
    check("buffered read", len(buffered_read()), MIB)
    try:
        from wicket.fsspec import WicketFileSystem
    except ImportError:  # fsspec is optional
        pass
    else:
        fs = WicketFileSystem(client=client)
        check("fsspec cat_file", len(fs.cat_file("/lg/dataout", 0, MIB)), MIB)
        bulk.append(("fsspec cat_file, 1 MiB", lambda: fs.cat_file("/lg/dataout", 0, MIB)))

    print("wicket %s on LocalConnection, Python %s" % (installed_version(), sys.version.split()[0]))
    for label, action in small:
        print("%-34s %12.0f ops/s" % (label, rate(action, args.seconds)))
    for label, action in bulk:
        print("%-34s %12.1f MB/s" % (label, rate(action, args.seconds) * MIB / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
