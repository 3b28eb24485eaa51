"""Speed of devices modelled in Python beside the built-in test device.

The same operations on files the built-in device serves from C++ and on
files of a wicket.Device whose callbacks are Python: what a callback costs
a request. Figures only: nothing is judged.

    python bench/device_bench.py [--seconds S]
"""

import argparse
import sys

import wicket
from bench import MIB, check, rate


def modelled():
    state = {"s32": 0}
    block = bytes(range(256)) * (MIB // 256)
    device = wicket.Device()
    device.text("msg", "orlop test")
    device.signed("s32", get=lambda: state["s32"], set=lambda v: state.__setitem__("s32", v))
    device.file("data", read=lambda offset, count: block[offset % MIB:offset % MIB + count],
                write=lambda offset, data: None)
    return device


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=1.0,
                        help="time spent on each measurement (default 1)")
    args = parser.parse_args(argv)
    block = bytes(range(256)) * (MIB // 256)
    builtin = wicket.Client(wicket.LocalConnection())
    python = modelled().client()
    check("modelled s32", python.write("s32", "7"), 1)
    check("modelled read", len(python.readAll("data", MIB)), MIB)

    rows = [
        ("text file, readAll", lambda c: c.readAll("msg"), lambda c: c.readAll("util/msg"), None),
        ("signed file, readAll", lambda c: c.readAll("s32"), lambda c: c.readAll("util/s32"), None),
        ("signed file, write", lambda c: c.write("s32", "7"), lambda c: c.write("util/s32", "7"),
         None),
        ("1 MiB read", lambda c: c.readAll("data", MIB), lambda c: c.readAll("lg/dataout", MIB),
         MIB),
        ("1 MiB write", lambda c: c.write("data", block), lambda c: c.write("lg/datain", block),
         MIB),
    ]
    print("%-22s %16s %16s" % ("", "built-in", "wicket.Device"))
    for label, on_python, on_builtin, size in rows:
        fast = rate(lambda: on_builtin(builtin), args.seconds)
        slow = rate(lambda: on_python(python), args.seconds)
        if size:
            print("%-22s %11.1f MB/s %11.1f MB/s" % (label, fast * size / 1e6, slow * size / 1e6))
        else:
            print("%-22s %10.0f ops/s %10.0f ops/s" % (label, fast, slow))
    return 0


if __name__ == "__main__":
    sys.exit(main())
