#!/usr/bin/env python3
"""Footprint of the test device firmware, from the linker's map files and
from the image running under qemu-system-arm.

    footprint.py --board BOARD [--run] LABEL=BUILD_DIR ...

For each build: code (text + rodata, with the initial values of data that
flash also holds) and RAM (data + bss) of the orlop core, the file kinds,
the test device, the board support, the C library and the whole image,
read from BUILD_DIR/testdevice.map. With --run, each image is also booted
and exercised through wicket.SerialConnection (listings, every file read,
streams through lg/datain and lg/dataout) on BOARD (as QEMU names the
machine; tests/firmware/boards.py says how it starts), and the marks the
firmware prints on its console are added: stack, orlop's pool and the C
library's heap. Prints a Markdown table."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "firmware"))
from boards import qemu_command  # noqa: E402

# Members of liborlop.a that are the file kinds; the rest is the core.
KIND_OBJECTS = {"common", "window", "access", "text", "bool", "buffer", "integer", "enum",
                "float", "float_format", "float_print", "float_scan", "events"}
COMPONENTS = ["orlop core", "file kinds", "test device", "board", "C library", "whole image"]

SECTION = re.compile(r"^ (\.\S+|COMMON)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*))?$")
CONTINUED = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
RESERVED = re.compile(r"^\.(heap|stack)\s+0x[0-9a-f]+\s+0x([0-9a-f]+)")


def component(source):
    name = os.path.basename(source)
    if "liborlop_testdevice.a(" in name:
        return "test device"
    if "libstyx_wire.a(" in name:
        return "orlop core"
    if "liborlop.a(" in name:
        member = name.split("(", 1)[1].split(".", 1)[0]
        return "file kinds" if member in KIND_OBJECTS else "orlop core"
    if source.startswith("CMakeFiles/"):
        return "board"
    return "C library"


def kind_of(section):
    if section.startswith((".text", ".rodata", ".vectors", ".ARM.exidx", ".init_array")):
        return "code"
    if section.startswith(".data"):
        return "data"
    if section.startswith((".bss", "COMMON", ".noinit")):
        return "bss"
    return None


def read_map(path):
    """{component: {"code": n, "data": n, "bss": n}} and the reserved regions."""
    sizes = {c: {"code": 0, "data": 0, "bss": 0} for c in COMPONENTS}
    reserved = {}
    with open(path) as f:
        lines = f.read().split("Linker script and memory map", 1)[1].splitlines()
    pending = None
    for line in lines:
        match = RESERVED.match(line)
        if match:
            reserved[match.group(1)] = int(match.group(2), 16)
            continue
        match = SECTION.match(line)
        if match:
            pending = match.group(1)
            if match.group(2) is None:
                continue
            size, source = int(match.group(3), 16), match.group(4)
        else:
            match = CONTINUED.match(line)
            if not match or pending is None:
                continue
            size, source = int(match.group(2), 16), match.group(3)
        section, pending = pending, None
        kind = kind_of(section)
        if kind is None or size == 0 or source.startswith("*fill*"):
            continue
        part = component(source.strip())
        for c in (part, "whole image"):
            sizes[c][kind] += size
    return sizes, reserved


def exercise(board, image):
    """Boots the image, works every file and returns the console's last
    figures: (stack, pool peak, pool size, heap, heap size)."""
    import wicket
    with tempfile.TemporaryDirectory() as folder:
        console = os.path.join(folder, "console.txt")
        qemu = subprocess.Popen(
            ["timeout", "-s", "KILL", "300"] + qemu_command(board, image, console),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        try:
            line = qemu.stdout.readline().decode()
            path = re.search(r"(/dev/pts/\d+)", line).group(1)
            connection = wicket.SerialConnection(path, timeout_ms=5000)
            with wicket.Client(connection) as client:
                for directory in ("/", "lg", "util"):
                    for entry in client.ls(directory):
                        name = directory.rstrip("/") + "/" + entry.name()
                        if entry.mode() & 0x80000000 or not entry.mode() & 0o444:
                            continue
                        client.readAll(name)
                client.write("lg/datain", bytes(range(256)) * 80)
                client.readAll("lg/dataout", 20000)
                if "float" in client.ls("util").names():
                    client.write("util/float", b"2.5")
                client.write("str", b"x" * 64)
            connection.close()
            deadline = time.monotonic() + 5
            figures = None
            while time.monotonic() < deadline:
                time.sleep(0.5)
                with open(console) as f:
                    found = re.findall(r"stack (\d+), pool peak (\d+) of (\d+), heap (\d+) of (\d+)",
                                       f.read())
                if found and found[-1] == figures:
                    break
                figures = found[-1] if found else None
            return tuple(int(x) for x in figures)
        finally:
            # The whole session: killing timeout alone would orphan QEMU.
            os.killpg(qemu.pid, signal.SIGKILL)
            qemu.wait()
            qemu.stdout.close()


def main(argv):
    run = "--run" in argv
    argv = [a for a in argv if a != "--run"]
    if len(argv) < 2 or argv[0] != "--board":
        sys.exit(__doc__)
    board = argv[1]
    builds = [a.split("=", 1) for a in argv[2:]]
    results = []
    for label, build in builds:
        sizes, reserved = read_map(os.path.join(build, "testdevice.map"))
        figures = exercise(board, os.path.join(build, "testdevice.elf")) if run else None
        results.append((label, sizes, reserved, figures))

    print("Code is text + rodata + the initial values of data (all in flash); RAM is")
    print("data + bss. Bytes, -Os.\n")
    header = "| component | " + " | ".join("%s code | %s RAM" % (r[0], r[0]) for r in results)
    print(header + " |")
    print("|---" * (1 + 2 * len(results)) + "|")
    for c in COMPONENTS:
        cells = []
        for _, sizes, _, _ in results:
            s = sizes[c]
            cells += [str(s["code"] + s["data"]), str(s["data"] + s["bss"])]
        print("| %s | %s |" % (c, " | ".join(cells)))
    rows = [("reserved stack", lambda r, f: r.get("stack", 0)),
            ("reserved C heap", lambda r, f: r.get("heap", 0))]
    if run:
        rows += [("stack high-water", lambda r, f: f[0]),
                 ("pool peak (of %s)" % "/".join(str(x[3][2]) for x in results), lambda r, f: f[1]),
                 ("C heap peak", lambda r, f: f[3])]
    for name, value in rows:
        cells = []
        for _, _, reserved, figures in results:
            cells += ["", str(value(reserved, figures))]
        print("| %s | %s |" % (name, " | ".join(cells)))


if __name__ == "__main__":
    main(sys.argv[1:])
