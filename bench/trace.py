"""What watching costs from Python: stat and readAll("/msg") per second on a
LocalConnection and over loopback TCP to a wicket.Server on a thread, with
the connection untraced, traced through the "wicket.trace" logger (to a
handler that formats each record and drops it), and captured to pcapng.
Untraced and traced runs alternate, so that drift falls on both.

    python bench/trace.py [--seconds S]
"""

import argparse
import logging
import os
import tempfile
import threading
import time

import wicket


class Dropping(logging.Handler):
    def emit(self, record):
        self.format(record)


def rate(operation, seconds):
    done, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        for _ in range(100):
            operation()
        done += 100
    return done / (time.perf_counter() - start)


def measure(make, how, seconds, folder):
    logger = logging.getLogger("wicket.trace")
    handler = Dropping()
    if how == "traced":
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
    try:
        connection = make()
        if how == "captured":
            connection.capture(os.path.join(folder, "bench.pcapng"))
        with wicket.Client(connection) as client:
            stat = rate(lambda: client.stat("/msg"), seconds)
            read = rate(lambda: client.readAll("/msg"), seconds)
        connection.close()
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
    return stat, read


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=0.5)
    seconds = parser.parse_args().seconds
    server = wicket.Server("127.0.0.1:0")
    worker = threading.Thread(target=server.run, daemon=True)
    worker.start()
    kinds = {"local": wicket.LocalConnection,
             "tcp": lambda: wicket.SocketConnection(server.address)}
    with tempfile.TemporaryDirectory() as folder:
        for kind, make in kinds.items():
            results = {}
            for how in ("untraced", "traced", "untraced", "captured"):
                stat, read = measure(make, how, seconds, folder)
                best = results.get(how, (0, 0))
                results[how] = (max(best[0], stat), max(best[1], read))
            base = results["untraced"]
            for how, (stat, read) in results.items():
                print("%-5s %-9s stat %8.0f/s (%.2fx)  readAll %8.0f/s (%.2fx)" % (
                    kind, how, stat, base[0] / stat, read, base[1] / read))
    server.stop()
    worker.join(10)
    server.close()


if __name__ == "__main__":
    main()
