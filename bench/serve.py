"""`wicket serve` as a process: what idle connections cost it (resident memory
each, the time to open them, its wake-ups while they idle, and one active
client's stat round trip beside them against the figure with none), and
readAll/s with 1 to 64 clients for one event loop and for several, all in the
same run beside the machine's load. Figures only: nothing is judged.

    python bench/serve.py [--seconds S] [--loops 1,4] [--idle 1000,10000]

Idle connections are raw sockets that completed Tversion, opened one after
another (each answered before the next is made); their cost is the
growth of the server's VmRSS (the kernel's socket buffers are not in it).
Wake-ups are the context switches of all the server's threads while every
connection idles. Clients are spread over up to 16 processes, so that the
client side's interpreter lock is not what is measured; they pipeline,
which wicket serve allows by answering in order.
"""

import argparse
import multiprocessing
import os
import resource
import socket
import struct
import subprocess
import sys
import time

import wicket

CLIENT_COUNTS = (1, 4, 16, 64)
CLIENT_PROCESSES = 16
TVERSION = struct.pack("<IBHI", 19, 100, 0xFFFF, 65535) + struct.pack("<H", 6) + b"9P2000"


def allow_descriptors(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = count + 256
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class Served:
    """wicket serve in a process of its own."""

    def __init__(self, loops):
        self.process = subprocess.Popen(
            [sys.executable, "-m", "wicket", "--tcp", "127.0.0.1:0", "serve",
             "--loops", str(loops), "--max-connections", "20000"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.process.stdout.readline().decode()
        if not line.startswith("serving the test device on "):
            raise RuntimeError("wicket serve did not start: %s" % self.process.stderr.read())
        self.address = line.split()[-1]

    def rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def close(self):
        self.process.terminate()
        self.process.wait(60)
        self.process.stdout.close()
        self.process.stderr.close()


def idle_connections(address, count):
    """count connections, each established (Rversion in) before the next is
    opened, as clients arriving one by one would be."""
    host, port = address.rsplit(":", 1)
    opened = []
    for _ in range(count):
        s = socket.create_connection((host, int(port)), 10)
        opened.append(s)
        s.sendall(TVERSION)
        got = b""
        while len(got) < 19:
            chunk = s.recv(19 - len(got))
            if not chunk:
                raise RuntimeError("server closed an idle connection")
            got += chunk
    return opened


def context_switches(pid):
    """Voluntary and involuntary switches of every thread of pid so far."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as status:
                for line in status:
                    if "ctxt_switches:" in line:
                        total += int(line.split()[1])
        except FileNotFoundError:  # a thread that has ended
            pass
    return total


def stat_round_trip_us(address, seconds=1.0):
    """The median of one client's stat("msg") round trips over seconds."""
    with wicket.SocketConnection(address) as connection:
        client = wicket.Client(connection)
        client.stat("msg")
        times = []
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            start = time.perf_counter()
            client.stat("msg")
            times.append(time.perf_counter() - start)
        client.close()
    times.sort()
    return times[len(times) // 2] * 1e6


def measure_idle(counts, quiet_seconds=2.0):
    print("%-22s %9s %10s %10s %12s %10s %8s" % (
        "idle connections", "open s", "VmRSS KiB", "KiB each", "wake-ups/%gs" % quiet_seconds,
        "stat us", "vs none"))
    for count in counts:
        served = Served(1)
        try:
            # One session first, so that what every server allocates once is
            # in the baseline.
            warm = idle_connections(served.address, 1)
            alone = stat_round_trip_us(served.address)
            time.sleep(0.2)
            base = served.rss_kib()
            start = time.perf_counter()
            held = idle_connections(served.address, count)
            opened = time.perf_counter() - start
            time.sleep(0.5)
            rss = served.rss_kib()
            before = context_switches(served.process.pid)
            time.sleep(quiet_seconds)
            wakeups = context_switches(served.process.pid) - before
            beside = stat_round_trip_us(served.address)
            print("%-22d %9.2f %10d %10.2f %12d %10.1f %8.2f" % (
                count, opened, rss - base, (rss - base) / count, wakeups, beside,
                beside / alone))
            print("%-22s %9s %10s %10s %12s %10.1f" % ("  (none held)", "", "", "", "", alone))
            for s in held + warm:
                s.close()
        finally:
            served.close()


def client_process(address, threads, seconds, start_at, results):
    import threading
    counts = [0] * threads
    failures = []

    def work(index):
        try:
            with wicket.SocketConnection(address) as connection:
                connection.setPipelining(True)
                client = wicket.Client(connection)
                client.readAll("msg")
                while time.time() < start_at:
                    time.sleep(0.001)
                end = start_at + seconds
                done = 0
                while time.time() < end:
                    client.readAll("msg")
                    done += 1
                counts[index] = done
        except Exception as error:  # reported by the parent
            failures.append(repr(error))

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    results.put((sum(counts), failures))


def throughput(address, clients, seconds):
    results = multiprocessing.Queue()
    processes = []
    start_at = time.time() + 1.0 + clients * 0.01
    count = min(clients, CLIENT_PROCESSES)
    for index in range(count):
        threads = clients // count + (1 if index < clients % count else 0)
        p = multiprocessing.Process(target=client_process,
                                    args=(address, threads, seconds, start_at, results))
        p.start()
        processes.append(p)
    total, failures = 0, []
    for _ in processes:
        done, failed = results.get(timeout=seconds + 60)
        total += done
        failures += failed
    for p in processes:
        p.join(60)
    if failures:
        raise RuntimeError("clients failed: %s" % failures[:3])
    return total / seconds


def measure_throughput(loop_counts, seconds):
    print("%-28s" % "readAll(\"msg\")/s, clients:" +
          "".join("%12d" % c for c in CLIENT_COUNTS))
    rates = {}
    for loops in loop_counts:
        served = Served(loops)
        try:
            rates[loops] = [throughput(served.address, c, seconds) for c in CLIENT_COUNTS]
        finally:
            served.close()
        print("%-28s" % ("%d loop%s" % (loops, "" if loops == 1 else "s")) +
              "".join("%12.0f" % r for r in rates[loops]))
    if 1 in rates:
        for loops in loop_counts:
            if loops != 1:
                print("%-28s" % ("%d loops / 1 loop" % loops) +
                      "".join("%12.2f" % (a / b) for a, b in zip(rates[loops], rates[1])))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="per throughput figure")
    parser.add_argument("--loops", default="1,4", help="event loop counts to compare")
    parser.add_argument("--idle", default="1000,10000", help="idle connection counts")
    args = parser.parse_args()
    idle = [int(n) for n in args.idle.split(",") if n]
    limit = allow_descriptors(max(idle + [0]))
    print("cores %d, load %s, open-file limit %d" % (os.cpu_count(), load(), limit))
    measure_idle(idle)
    print()
    measure_throughput([int(n) for n in args.loops.split(",")], args.seconds)
    print("load afterwards %s" % load())


if __name__ == "__main__":
    main()
