"""Cost of listing a directory per entry, by the directory's size.

A wicket.Device with one directory of N text files, listed whole with
ls() in process (LocalConnection) and over a Unix socket (served by a
child process). A reader whose cost per entry grows with N shows here as a
ratio above 1. Figures only: nothing is judged.

    python bench/listing.py [--seconds S] [--sizes 100,1000,10000]
"""

import argparse
import os
import signal
import statistics
import sys
import subprocess
import tempfile
import time

import wicket
from bench import check


def device_of(entries):
    device = wicket.Device()
    folder = device.directory("d")
    for i in range(entries):
        folder.text("entry%05d" % i, "x")
    return device


def seconds_per_listing(client, entries, seconds):
    """Median of rounds of about seconds/5 each, seconds per ls()."""
    check("listing of %d" % entries, len(client.ls("/d")), entries)
    rounds = []
    for _ in range(5):
        calls = 0
        start = time.perf_counter()
        while True:
            client.ls("/d")
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= seconds / 5:
                break
        rounds.append(elapsed / calls)
    return statistics.median(rounds)


def serve(entries, where):
    """The device served on a Unix socket until killed (a child process, so
    that the client's figures share no interpreter lock with the server)."""
    wicket.serve(device_of(entries), unix=where,
                 ready=lambda address: print("ready", flush=True))


def over_unix_socket(entries, seconds):
    folder = tempfile.mkdtemp(prefix="wicket-listing-")
    where = os.path.join(folder, "listing.sock")
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", str(entries),
                              where], stdout=subprocess.PIPE, text=True)
    try:
        check("server start", child.stdout.readline().strip(), "ready")
        with wicket.SocketConnection(where) as connection:
            with wicket.Client(connection) as client:
                return seconds_per_listing(client, entries, seconds)
    finally:
        child.send_signal(signal.SIGINT)
        child.wait(60)
        if os.path.exists(where):
            os.unlink(where)
        os.rmdir(folder)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=1.0,
                        help="time spent on each measurement (default 1)")
    parser.add_argument("--sizes", default="100,1000,10000", help="directory sizes")
    parser.add_argument("--serve", nargs=2, metavar=("ENTRIES", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.serve:
        serve(int(args.serve[0]), args.serve[1])
        return 0
    sizes = [int(n) for n in args.sizes.split(",")]
    print("%-10s %18s %18s" % ("entries", "in process", "Unix socket"))
    per_entry = {}
    for entries in sizes:
        with device_of(entries).client() as client:
            local = seconds_per_listing(client, entries, args.seconds) / entries
        unix = over_unix_socket(entries, args.seconds) / entries
        per_entry[entries] = (local, unix)
        print("%-10d %12.3f us/ent %12.3f us/ent" % (entries, local * 1e6, unix * 1e6))
    smallest, largest = min(sizes), max(sizes)
    if smallest != largest:
        ratios = [per_entry[largest][i] / per_entry[smallest][i] for i in range(2)]
        print("%-10s %18.2f %18.2f" % ("%d/%d" % (largest, smallest), ratios[0], ratios[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
