"""USBConnection over real libusb-1.0 against the emulated USB device.

The emulator (the shared library wicket_usbemu, built with the C++ tests)
mocks a device under umockdev, so each scenario runs in a child interpreter
under umockdev-wrapper. The library is taken from $WICKET_USBEMU, or else
from a build directory of this checkout that was not built with sanitizers.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import zlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
VENDOR, PRODUCT = 0x1209, 0x0001


def emulator_library():
    named = os.environ.get("WICKET_USBEMU")
    if named:
        return pathlib.Path(named)
    for cache in sorted(ROOT.glob("build*/CMakeCache.txt")):
        if "WICKET_SANITIZE:BOOL=ON" in cache.read_text(errors="replace"):
            continue
        found = sorted(cache.parent.rglob("libwicket_usbemu.so"))
        if found:
            return found[0]
    return None


def run_under_umockdev(body):
    library = emulator_library()
    assert library is not None and library.is_file(), (
        "the emulated USB device is missing: build the C++ tests "
        "(cmake --build <dir> --target wicket_usbemu) or set WICKET_USBEMU")
    wrapper = shutil.which("umockdev-wrapper")
    assert wrapper, "umockdev-wrapper is missing (apt-get install umockdev)"
    script = textwrap.dedent("""\
        import ctypes, json, sys
        emulator = ctypes.CDLL(sys.argv[1])
        assert emulator.wicket_usbemu_start(%d, %d) == 0
        import wicket
        seen = {}
        try:
        %s
        finally:
            emulator.wicket_usbemu_set_fault(0)
        emulator.wicket_usbemu_stop()
        print(json.dumps(seen))
    """) % (VENDOR, PRODUCT, textwrap.indent(textwrap.dedent(body), "    "))
    done = subprocess.run([wrapper, sys.executable, "-X", "dev", "-c", script, str(library)],
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    return json.loads(done.stdout.decode().splitlines()[-1])


class TestEmulatedDevice:
    def test_search_and_a_client(self):
        data = bytes(i * 13 % 256 for i in range(100 * 1024))
        seen = run_under_umockdev("""
            with wicket.USBConnection() as usb:
                seen["found"] = usb.search(%d, %d)
                seen["link"] = [usb.packet_size, usb.speed]
                with wicket.Client(usb) as client:
                    seen["util"] = client.ls("/util").names()
                    seen["msg"] = client.readAll("msg").decode()
                    seen["u32 taken"] = client.write("util/u32", b"4711")
                    seen["u32"] = client.readAll("util/u32").decode()
                    data = bytes(i * 13 %% 256 for i in range(100 * 1024))
                    seen["datain taken"] = client.write("lg/datain", data)
                    seen["datain crc"] = client.readAll("lg/dataincrc")[:8].decode()
                    seen["dataout"] = len(client.readAll("lg/dataout", 70000))
                    with client.open("str", "rw") as f:
                        f.write(b"over usb")
                    seen["str"] = client.readAll("str").decode()
        """ % (VENDOR, PRODUCT))
        assert seen == {
            "found": True,
            "link": [64, "high speed (480 Mb/s)"],
            "util": ["float", "enumstr", "enum", "boolw", "boolr", "u32hex9", "u32hex8", "u32hex6",
                     "u32hex4", "u32hex2", "u32hex", "u32", "s32", "data", "msg", "bool"],
            "msg": "orlop test",
            "u32 taken": 4,
            "u32": "4711",
            "datain taken": len(data),
            "datain crc": "%08X" % zlib.crc32(data),
            "dataout": 70000,
            "str": "over usb",
        }

    def test_other_ids_and_wrapping(self):
        seen = run_under_umockdev("""
            cases = {"other vendor": (0x1234, %(p)d), "other product": (%(v)d, 0x0002),
                     "vendor wraps": (%(v)d + 0x10000, %(p)d),
                     "product wraps": (%(v)d, %(p)d - 0x10000)}
            for name, (vid, pid) in cases.items():
                with wicket.USBConnection() as usb:
                    seen[name] = usb.search(vid, pid)
                    if not seen[name]:
                        try:
                            wicket.Client(usb)
                        except wicket.StyxError as error:
                            seen[name + " client"] = error.message
        """ % {"v": VENDOR, "p": PRODUCT})
        assert seen == {
            "other vendor": False, "other vendor client": "cannot connect: not connected",
            "other product": False, "other product client": "cannot connect: not connected",
            "vendor wraps": True,
            "product wraps": True,
        }

    def test_failures_reach_python_cleanly(self):
        seen = run_under_umockdev("""
            usb = wicket.USBConnection()
            usb.search(%d, %d)
            client = wicket.Client(usb)
            emulator.wicket_usbemu_set_fault(1)
            try:
                client.readAll("msg")
            except wicket.StyxError as error:
                seen["silent"] = error.message
            emulator.wicket_usbemu_set_fault(0)
            seen["after"] = client.readAll("msg").decode()
            usb.close()
            try:
                client.readAll("msg")
            except wicket.StyxError as error:
                seen["closed"] = error.message
            client.close()
        """ % (VENDOR, PRODUCT))
        assert seen == {"silent": "usb receive error", "after": "orlop test",
                        "closed": "not connected"}

    def test_threads_share_a_usb_client(self):
        seen = run_under_umockdev("""
            import threading
            with wicket.USBConnection() as usb:
                usb.search(%d, %d)
                client = wicket.Client(usb)
                results = []
                def work():
                    results.extend(client.readAll("/util/msg") for _ in range(50))
                threads = [threading.Thread(target=work) for _ in range(2)]
                for t in threads: t.start()
                for t in threads: t.join()
                seen["distinct"] = sorted({r.decode() for r in results})
                seen["count"] = len(results)
                client.close()
        """ % (VENDOR, PRODUCT))
        assert seen == {"distinct": ["Do not multiply objects without necessity"], "count": 100}
