"""Small reads and stats through the Python module against py9p's 9pfs
server (a Python 2 server that writes each reply apart and leaves Nagle's
algorithm on), pipelined and one request at a time, in the same run.
Figures only: nothing is judged.
    python bench/py9p_server.py [--rounds N] [--python2 PATH]
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

import wicket

from sockets import median_seconds, py9p_python


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def connect(address, deadline):
    while True:
        try:
            return wicket.SocketConnection(address)
        except wicket.StyxError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--python2")
    args = parser.parse_args()
    python2 = args.python2 or py9p_python()
    if python2 is None:
        sys.exit("no Python 2 with py9p found; give --python2")
    scripts = subprocess.run([python2, "-c", "import sysconfig; print(sysconfig.get_path('scripts'))"],
                             capture_output=True, text=True, check=True).stdout.strip()
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "msg"), "w") as f:
            f.write("orlop test")
        port = free_port()
        server = subprocess.Popen([python2, os.path.join(scripts, "9pfs"), "-a", "127.0.0.1",
                                   "-p", str(port), "-r", root],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            address = "127.0.0.1:%d" % port
            print("py9p's 9pfs over TCP, median of %d calls" % args.rounds)
            print("  %-16s %14s %14s %8s" % ("", "one at a time", "pipelined", "ratio"))
            for name, call in (("readAll(\"msg\")", lambda c: c.readAll("msg")),
                               ("stat(\"msg\")", lambda c: c.stat("msg"))):
                seconds = []
                for pipelined in (False, True):
                    connection = connect(address, time.monotonic() + 20)
                    connection.setPipelining(pipelined)
                    client = wicket.Client(connection)
                    seconds.append(median_seconds(lambda: call(client), args.rounds))
                    client.close()
                    connection.close()
                print("  %-16s %11.1f us %11.1f us %7.2fx" % (
                    name, seconds[0] * 1e6, seconds[1] * 1e6, seconds[1] / seconds[0]))
        finally:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
