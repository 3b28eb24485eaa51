"""`wicket mount` beside the wicket command over the same kind of
connection, in the same run: cat of a 64 MiB stream, ls -l of a 1,000-entry
directory of a Python-defined device, and one small read on a warm
connection. Figures only: nothing is judged. Needs root (or fusermount3)
and /dev/fuse.

    python bench/mount.py [--repeat N]

Each device is served by a process of its own over a Unix socket; the mount
is `wicket mount` in another, and the command side is `wicket` run afresh
(its start-up included, as a user meets it) or, for the warm figure, a
Client in this process.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import wicket

STREAM = 64 << 20
ENTRIES = 1000
WICKET = [sys.executable, "-m", "wicket"]

PYTHON_DEVICE = """
import sys, wicket
device = wicket.Device()
folder = device.directory("many")
for i in range(%d):
    folder.text("entry%%04d" %% i, "value %%d" %% i)
wicket.serve(device, unix=sys.argv[1], ready=lambda a: print(a, flush=True))
""" % ENTRIES


def served(command, socket_path):
    process = subprocess.Popen(command + [socket_path], stdout=subprocess.PIPE)
    process.stdout.readline()
    return process


def mounted(socket_path, point):
    process = subprocess.Popen(WICKET + ["--unix", socket_path, "mount", point])
    deadline = time.monotonic() + 30
    while not os.path.ismount(point):
        if time.monotonic() > deadline or process.poll() is not None:
            raise SystemExit("the mount never came")
        time.sleep(0.02)
    return process


def seconds(command, repeat, cwd=None, between=None):
    best = None
    for _ in range(repeat):
        if between:
            between()
        start = time.perf_counter()
        subprocess.run(command, shell=True, check=True, cwd=cwd, stdout=subprocess.DEVNULL)
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best


def per_call(call, count):
    call()
    start = time.perf_counter()
    for _ in range(count):
        call()
    return (time.perf_counter() - start) / count


def line(what, mount, command, unit="s"):
    ratio = mount / command if command else float("nan")
    print("%-44s mount %10.4f %s   wicket %10.4f %s   mount/wicket %.2f"
          % (what, mount, unit, command, unit, ratio))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="wicket-mount-bench-")
    processes = []
    try:
        # The built-in test device, served by `wicket serve` (C++).
        test_socket = os.path.join(scratch, "test.sock")
        processes.append(served(WICKET + ["serve", "--unix"], test_socket))
        point = os.path.join(scratch, "test")
        os.mkdir(point)
        processes.append(mounted(test_socket, point))
        head = "| head -c %d" % STREAM
        m = seconds("cat %s/lg/dataout %s" % (point, head), args.repeat)
        w = seconds("%s --unix %s cat lg/dataout %s"
                    % (" ".join(WICKET), test_socket, head), args.repeat)
        print("%-44s mount %10.1f MB/s wicket %10.1f MB/s mount/wicket %.2f"
              % ("cat of a 64 MiB stream", STREAM / m / 1e6, STREAM / w / 1e6, w / m))

        # Several readers at once share the device link's round trips.
        readers = 8
        each = 8 << 20
        one = seconds("head -c %d %s/lg/dataout >/dev/null" % (each, point), args.repeat)
        together = seconds(" & ".join(["head -c %d %s/lg/dataout >/dev/null" % (each, point)]
                                      * readers) + "; wait", args.repeat)
        print("%-44s one %10.1f MB/s   %d at once %10.1f MB/s in all"
              % ("8 MiB readers through the mount", each / one / 1e6, readers,
                 readers * each / together / 1e6))

        client = wicket.Client(wicket.SocketConnection(test_socket))
        path = os.path.join(point, "msg")

        def through_mount():
            with open(path, "rb", buffering=0) as f:
                f.read()

        line("one small read, warm (per call)", per_call(through_mount, 2000) * 1e6,
             per_call(lambda: client.readAll("msg"), 2000) * 1e6, "us")
        line("one small cat, each a process", seconds("cat %s" % path, 20),
             seconds("%s --unix %s cat msg" % (" ".join(WICKET), test_socket), 5))
        client.close()

        # A Python-defined device with a 1,000-entry directory.
        many_socket = os.path.join(scratch, "many.sock")
        processes.append(served([sys.executable, "-c", PYTHON_DEVICE], many_socket))
        many = os.path.join(scratch, "many")
        os.mkdir(many)
        processes.append(mounted(many_socket, many))
        # Cold each time: the kernel's attributes have run out.
        m = seconds("ls -l %s/many" % many, args.repeat, between=lambda: time.sleep(1.1))
        w = seconds("%s --unix %s ls -l many" % (" ".join(WICKET), many_socket), args.repeat)
        line("ls -l of %d entries (cold attributes)" % ENTRIES, m, w)
        line("ls -l of %d entries (warm attributes)" % ENTRIES,
             seconds("ls -l %s/many" % many, args.repeat), w)
    finally:
        for process in reversed(processes):
            process.terminate()
            process.wait(30)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
