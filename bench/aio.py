"""The asyncio client beside the blocking one, in the same run: readAll/s of
1,000 concurrent small reads on one TCP connection to `wicket serve --loops
4` against one blocking client in a loop; the event loop's lag (how long a
call_soon callback waits) while a 64 MiB read runs; the per-call cost on the
in-process device; and the time from task.cancel(), timeout= or Ctrl-C's
signal to the exception during a reply that would take 5 s. Figures only.

    python bench/aio.py [--rounds N]
"""

import argparse
import asyncio
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

import wicket
import wicket.aio

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
from hostile_server import Server as HeldServer, Tree  # noqa: E402

BIG = 64 << 20
BIG_DEVICE = r"""
import sys, wicket
n = %d
d = wicket.Device()
d.file("big", read=lambda o, c: bytes(max(0, min(c, n - o))), length=lambda: n)
wicket.serve(d, tcp="127.0.0.1:0", ready=lambda a: print(a, flush=True))
""" % BIG


class Served:
    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.address = self.process.stdout.readline().split()[-1]

    def close(self):
        self.process.terminate()
        self.process.wait(30)


def throughput(address, calls):
    with wicket.SocketConnection(address) as connection:
        client = wicket.Client(connection)
        started = time.perf_counter()
        for _ in range(calls):
            client.readAll("msg")
        blocking = calls / (time.perf_counter() - started)

    async def run():
        with wicket.SocketConnection(address) as connection:
            async with wicket.aio.Client(connection) as client:
                started = time.perf_counter()
                await asyncio.gather(*(client.readAll("msg") for _ in range(calls)))
                return calls / (time.perf_counter() - started)

    return blocking, asyncio.run(run())


def loop_lag(address):
    async def run():
        loop = asyncio.get_running_loop()
        lags = []
        with wicket.SocketConnection(address) as connection:
            async with wicket.aio.Client(connection) as client:
                reading = asyncio.ensure_future(client.readAll("big", None))
                while not reading.done():
                    asked = time.perf_counter()
                    waited = loop.create_future()
                    loop.call_soon(lambda: waited.set_result(time.perf_counter() - asked))
                    lags.append(await waited)
                    await asyncio.sleep(0.001)
                assert len(await reading) == BIG
        return lags

    lags = sorted(asyncio.run(run()))
    return statistics.median(lags), lags[int(len(lags) * 0.99)], lags[-1], len(lags)


def per_call(rounds):
    with wicket.LocalConnection() as connection:
        client = wicket.Client(connection)
        started = time.perf_counter()
        for _ in range(rounds):
            client.readAll("msg")
        blocking = (time.perf_counter() - started) / rounds

    async def run():
        with wicket.LocalConnection() as connection:
            async with wicket.aio.Client(connection) as client:
                started = time.perf_counter()
                for _ in range(rounds):
                    await client.readAll("msg")
                return (time.perf_counter() - started) / rounds

    return blocking, asyncio.run(run())


def cancel_task(address):
    async def run():
        with wicket.SocketConnection(address, timeout_ms=8000) as connection:
            async with wicket.aio.Client(connection) as client:
                task = asyncio.ensure_future(client.readAll("file"))
                await asyncio.sleep(0.2)
                started = time.perf_counter()
                task.cancel()
                try:
                    await task
                except asyncio.CancelledError:
                    pass
                return time.perf_counter() - started

    return asyncio.run(run())


def cancel_timeout(address):
    with wicket.SocketConnection(address, timeout_ms=8000) as connection:
        client = wicket.Client(connection)
        started = time.perf_counter()
        try:
            client.readAll("file", timeout=0.2)
        except TimeoutError:
            pass
        return time.perf_counter() - started - 0.2


CTRL_C = r"""
import sys, time, wicket
client = wicket.Client(wicket.SocketConnection(sys.argv[1], timeout_ms=8000))
print("reading", flush=True)
try:
    client.readAll("file")
except KeyboardInterrupt:
    print(time.monotonic(), flush=True)
"""


def cancel_ctrl_c(address):
    child = subprocess.Popen([sys.executable, "-c", CTRL_C, address], stdout=subprocess.PIPE,
                             text=True)
    child.stdout.readline()
    time.sleep(0.3)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(30)
    return float(out.split()[0]) - sent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=20000)
    args = parser.parse_args()
    print("machine load: %.2f %.2f %.2f" % os.getloadavg())

    served = Served([sys.executable, "-m", "wicket", "--tcp", "127.0.0.1:0", "serve",
                     "--loops", "4"])
    try:
        blocking, concurrent = throughput(served.address, 1000)
        print("1000 readAll on one TCP connection: blocking loop %.0f/s, aio gather %.0f/s "
              "(%.2fx)" % (blocking, concurrent, concurrent / blocking))
    finally:
        served.close()

    big = Served([sys.executable, "-c", BIG_DEVICE])
    try:
        median, p99, worst, samples = loop_lag(big.address)
        print("loop lag during a 64 MiB read: median %.3f ms, p99 %.3f ms, max %.3f ms "
              "(%d samples)" % (median * 1e3, p99 * 1e3, worst * 1e3, samples))
    finally:
        big.close()

    blocking, asynchronous = per_call(args.rounds)
    print("per call on the in-process device: blocking %.1f us, aio %.1f us (%.2fx)"
          % (blocking * 1e6, asynchronous * 1e6, asynchronous / blocking))

    with HeldServer(Tree(hold_reads=True)) as held:
        print("to the exception, over TCP, reply held: task.cancel() %.1f ms, timeout= %.1f ms "
              "past it, Ctrl-C %.1f ms" % (cancel_task(held.address) * 1e3,
                                          cancel_timeout(held.address) * 1e3,
                                          cancel_ctrl_c(held.address) * 1e3))


if __name__ == "__main__":
    main()
