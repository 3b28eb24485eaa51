"""The Python module over loopback sockets, and py9p's client against the
same server in the same run; then the peak memory of a whole-file read.
Figures only: nothing is judged.

    python bench/sockets.py [--rounds N]
"""

import argparse
import glob
import os
import subprocess
import sys
import tempfile
import threading
import time

import wicket

MIB = 1 << 20

# py9p 1.0.8 is Python 2 code; it times itself so that the interpreter's
# start-up is not counted.
PY9P_SCRIPT = r"""
import socket, sys, time
from py9p import py9p
address, rounds = sys.argv[1], int(sys.argv[2])
host, port = address.rsplit(':', 1)
client = py9p.Client(socket.create_connection((host, int(port)), 10),
                     py9p.Credentials('nobody'), msize=65535)
times = []
for i in range(rounds + 1):
    start = time.time()
    client.open('msg', py9p.OREAD)
    data = client.read(4096)
    while client.read(4096):
        pass
    client.close()
    times.append(time.time() - start)
assert data == 'orlop test', data
times = sorted(times[1:])
print(times[len(times) // 2])
"""


def median_seconds(action, rounds):
    action()
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    times.sort()
    return times[len(times) // 2]


def py9p_python():
    for candidate in sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/2.7*/bin/python2.7"))):
        if subprocess.run([candidate, "-c", "from py9p import py9p"],
                          capture_output=True).returncode == 0:
            return candidate
    return None


def peak_of_whole_file_read(size):
    """Peak RSS growth (kernel's high-water mark, reset first) of a child
    that reads size bytes of lg/dataout whole."""
    code = ("import wicket\n"
            "def peak():\n"
            "    for line in open('/proc/self/status'):\n"
            "        if line.startswith('VmHWM:'):\n"
            "            return int(line.split()[1])\n"
            "def rss():\n"
            "    for line in open('/proc/self/status'):\n"
            "        if line.startswith('VmRSS:'):\n"
            "            return int(line.split()[1])\n"
            "c = wicket.Client(wicket.LocalConnection())\n"
            "c.readAll('msg')\n"
            "open('/proc/self/clear_refs', 'w').write('5')\n"
            "before = rss()\n"
            "data = c.readAll('lg/dataout', %d)\n"
            "assert len(data) == %d\n"
            "print(peak() - before)\n") % (size, size)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, check=True)
    return int(done.stdout) * 1024


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3000)
    args = parser.parse_args(argv)

    print("load average %.2f %.2f %.2f, %d cores" % (os.getloadavg() + (os.cpu_count(),)))
    folder = tempfile.mkdtemp(prefix="wicket-bench-")
    servers = {"TCP": wicket.Server("127.0.0.1:0"),
               "Unix": wicket.Server(os.path.join(folder, "served"))}
    workers = [threading.Thread(target=s.run) for s in servers.values()]
    for w in workers:
        w.start()
    try:
        print("%-26s %14s %14s %10s" % ("Python over wicket serve", "one at a time",
                                        "pipelined", "ops/s"))
        for kind, server in servers.items():
            for label, call in (('stat("util")', lambda c: c.stat("util")),
                                ('readAll("msg")', lambda c: c.readAll("msg"))):
                seconds = []
                for pipelined in (False, True):
                    with wicket.SocketConnection(server.address) as connection:
                        connection.setPipelining(pipelined)
                        client = wicket.Client(connection)
                        seconds.append(median_seconds(lambda: call(client), args.rounds))
                print("%-5s %-20s %11.1f us %11.1f us %10.0f"
                      % (kind, label, seconds[0] * 1e6, seconds[1] * 1e6, 1 / seconds[1]))
            with wicket.SocketConnection(server.address) as connection:
                client = wicket.Client(connection)
                start = time.perf_counter()
                client.readAll("lg/dataout", 64 * MIB)
                rate = 64 * MIB / (time.perf_counter() - start) / 1e6
            print("%-5s %-20s %14.0f MB/s (the generator's own work included)"
                  % (kind, "readAll 64 MiB", rate))

        python2 = py9p_python()
        if python2 is None:
            print("py9p: no Python 2.7 with py9p found (tools/test-all.sh installs one)")
        else:
            with wicket.SocketConnection(servers["TCP"].address) as connection:
                connection.setPipelining(True)
                client = wicket.Client(connection)
                ours = median_seconds(lambda: client.readAll("msg"), args.rounds)
            done = subprocess.run([python2, "-c", PY9P_SCRIPT, servers["TCP"].address,
                                   str(args.rounds)], capture_output=True, text=True, check=True)
            theirs = float(done.stdout)
            print("TCP   readAll(\"msg\"): wicket %.1f us, py9p's client %.1f us (%.1fx)"
                  % (ours * 1e6, theirs * 1e6, theirs / ours))
    finally:
        for s, w in zip(servers.values(), workers):
            s.stop()
            w.join(60)
            s.close()
        os.rmdir(folder)

    size = 64 * MIB
    peak = peak_of_whole_file_read(size)
    print("peak RSS growth of a 64 MiB readAll: %.1f MiB (%.2f x the file)"
          % (peak / MIB, peak / size))
    return 0


if __name__ == "__main__":
    sys.exit(main())
