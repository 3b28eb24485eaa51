"""From a post on one thread to the event in the host program on another.

A reader waits in a read of a wicket.Device's events file, in process
(LocalConnection) and over TCP (wicket.Server on loopback); another thread
posts, and the time from just before the post to the read's return is taken.
Beside it, one stat round trip on the same connection. Figures only: nothing
is judged.

    python bench/events.py [--events N]
"""

import argparse
import statistics
import sys
import threading
import time

import wicket
from bench import rate


def latencies(client, events, count):
    """Post-to-read times in microseconds, one event at a time."""
    f = client.open("events", buffering=0)
    ready = threading.Event()
    stamps = []
    got = []

    def read_all():
        for _ in range(count):
            ready.set()
            data = f.read(256)
            got.append((time.perf_counter_ns(), data))

    reader = threading.Thread(target=read_all)
    reader.start()
    for n in range(count):
        ready.wait(10)
        ready.clear()
        # Time for the read to reach the device and be held there.
        time.sleep(0.0003)
        stamps.append(time.perf_counter_ns())
        events.post(b"e%d\n" % n)
        while len(got) <= n and reader.is_alive():
            time.sleep(0)
    reader.join(10)
    f.close()
    if len(got) != count or any(data != b"e%d\n" % n for n, (_, data) in enumerate(got)):
        sys.exit("events came wrong or short: %d of %d" % (len(got), count))
    return [(t - s) / 1000 for s, (t, _) in zip(stamps, got)]


def row(label, client, events, count):
    times = sorted(latencies(client, events, count))
    stat_us = 1e6 / rate(lambda: client.stat("events"), 0.5)
    median = statistics.median(times)
    p99 = times[int(len(times) * 0.99) - 1]
    print("%-8s post to read: median %7.1f us, p99 %7.1f us; one stat %6.1f us; median/stat %.2f"
          % (label, median, p99, stat_us, median / stat_us))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", type=int, default=2000, help="events timed per carrier")
    args = parser.parse_args(argv)
    device = wicket.Device()
    events = device.events("events", depth=16)
    row("local", device.client(), events, args.events)
    server = wicket.Server("127.0.0.1:0", device=device)
    worker = threading.Thread(target=server.run)
    worker.start()
    try:
        with wicket.SocketConnection(server.address) as connection:
            row("tcp", wicket.Client(connection), events, args.events)
    finally:
        server.stop()
        worker.join(10)
        server.close()


if __name__ == "__main__":
    main()
