"""Speed over USB beside the in-process connection.

Prints transactions per second (one Tread of one byte on an open file,
and readAll("msg"), which is five transactions) and MB/s through the data
streams, for the in-process test device and for the gadget carrier on the
USB bus. With --usbmon it also counts the bulk transfers the kernel's host
side submits for one small transaction and for a 1 MiB read. Figures only:
nothing is judged.

    python bench/usb_bench.py [--seconds S] [--usbmon /sys/kernel/debug/usb/usbmon/1u]
"""

import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import MIB, check, rate  # noqa: E402

import wicket  # noqa: E402

VENDOR, PRODUCT = 0x1209, 0x0001


def usb_client():
    usb = wicket.USBConnection()
    if not usb.search(VENDOR, PRODUCT):
        sys.exit("bench: no USB device %04x:%04x" % (VENDOR, PRODUCT))
    return wicket.Client(usb)


def figures(client, seconds):
    block = bytes(range(256)) * (MIB // 256)
    check('readAll("msg")', client.readAll("msg"), b"orlop test")
    stream = client.open("lg/dataout", "rb", buffering=0)  # each read one Tread
    check("read(1)", len(stream.read(1)), 1)
    return [
        ("transactions/s, one Tread of 1 byte", rate(lambda: stream.read(1), seconds), 1),
        ('readAll("msg")/s (5 transactions)', rate(lambda: client.readAll("msg"), seconds), 1),
        ("MB/s, readAll of 1 MiB from lg/dataout",
         rate(lambda: client.readAll("lg/dataout", MIB), seconds), MIB / 1e6),
        ("MB/s, write of 1 MiB to lg/datain",
         rate(lambda: client.write("lg/datain", block), seconds), MIB / 1e6),
    ]


class Usbmon:
    """Counts the bulk submissions usbmon's text interface reports."""

    def __init__(self, path):
        self.lines = []
        self.source = open(path, "rb", buffering=0)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = b""
        while True:
            chunk = self.source.read(65536)
            if not chunk:
                return
            pending += chunk
            *whole, pending = pending.split(b"\n")
            self.lines.extend(whole)

    def count(self, action, times=1):
        time.sleep(0.3)
        start = len(self.lines)
        for _ in range(times):
            action()
        time.sleep(0.5)  # let the reader catch up
        seen = self.lines[start:]
        out = sum(1 for line in seen if b" S Bo:" in line)
        into = sum(1 for line in seen if b" S Bi:" in line)
        return out / times, into / times


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=1.0,
                        help="time spent on each measurement (default 1)")
    parser.add_argument("--usbmon", help="usbmon's text file of the gadget's bus")
    args = parser.parse_args(argv)

    local = figures(wicket.Client(wicket.LocalConnection()), args.seconds)
    client = usb_client()
    over_usb = figures(client, args.seconds)
    print("%-42s %14s %14s" % ("", "in-process", "USB"))
    for (label, here, scale), (_, there, _) in zip(local, over_usb):
        print("%-42s %14.1f %14.1f" % (label, here * scale, there * scale))

    if args.usbmon:
        monitor = Usbmon(args.usbmon)
        stream = client.open("lg/dataout", "rb", buffering=0)  # each read one Tread
        out, into = monitor.count(lambda: stream.read(1), 200)
        print("bulk transfers per small transaction: %.2f OUT, %.2f IN" % (out, into))
        out, into = monitor.count(lambda: client.readAll("lg/dataout", MIB), 3)
        print("bulk transfers per 1 MiB readAll: %.1f OUT, %.1f IN" % (out, into))
    return 0


if __name__ == "__main__":
    sys.exit(main())
