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
# A client made before a search found a device.
SEARCH_FIRST = ("not connected: no USB device is open on this connection; call search(vid, pid) "
                "first and check that it returns True")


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


def _without_permission_override():
    # Root keeps its uid but loses the capabilities that override file
    # permissions, so a device node's mode holds for it as for any user.
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    pr_capbset_drop, cap_dac_override, cap_dac_read_search = 24, 1, 2
    for capability in (cap_dac_override, cap_dac_read_search):
        if libc.prctl(pr_capbset_drop, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


def run_under_umockdev(body, unprivileged=False):
    """Runs body in a child under umockdev with the emulated device started;
    returns the dict it fills. unprivileged runs it without the power to
    override file permissions, so that a device node's mode holds."""
    library = emulator_library()
    assert library is not None and library.is_file(), (
        "the emulated USB device is missing: build the C++ tests "
        "(cmake --build <dir> --target wicket_usbemu) or set WICKET_USBEMU")
    wrapper = shutil.which("umockdev-wrapper")
    assert wrapper, "umockdev-wrapper is missing (apt-get install umockdev)"
    script = textwrap.dedent("""\
        import contextlib, ctypes, io, json, sys
        emulator = ctypes.CDLL(sys.argv[1])

        def cli(*argv):
            from wicket.cli import main
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                status = main(list(argv))
            return [status, out.getvalue(), err.getvalue()]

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
    drop = {}
    if unprivileged and os.geteuid() == 0:
        drop = {"preexec_fn": _without_permission_override}
    done = subprocess.run([wrapper, sys.executable, "-X", "dev", "-c", script, str(library.resolve())],
                          capture_output=True, timeout=120, cwd="/", **drop)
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
                    with client.open("str", "r+b") as f:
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
            "other vendor": False, "other vendor client": SEARCH_FIRST,
            "other product": False, "other product client": SEARCH_FIRST,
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
            except ConnectionError as error:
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

    def test_fsspec_over_usb(self):
        seen = run_under_umockdev("""
            import errno
            from wicket.fsspec import WicketFileSystem
            fs = WicketFileSystem(usb="%04x:%04x")
            seen["msg"] = fs.cat("/msg").decode()
            seen["lg"] = fs.ls("/lg", detail=False)
            fs.close()
            try:
                WicketFileSystem(usb=(%d, 2), skip_instance_cache=True)
            except OSError as error:
                seen["absent"] = [error.errno == errno.ENODEV, error.message]
        """ % (VENDOR, PRODUCT, VENDOR))
        assert seen == {"msg": "orlop test",
                        "lg": ["/lg/dataoutcrc", "/lg/dataout", "/lg/dataincrc", "/lg/datain"],
                        "absent": [True, "no USB device %04x:0002" % VENDOR]}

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


TWIN = 0x0010  # ids of the extra devices, so the first one stays alone on its own
DEVICE = "USB device %04x:%04x (bus 1, address %%d)" % (VENDOR, PRODUCT)


class TestDeviceChoice:
    def test_listing_and_choice_by_serial_number(self):
        seen = run_under_umockdev("""
            a = emulator.wicket_usbemu_add(%(v)d, %(t)d, b"TWIN-A", 0)
            b = emulator.wicket_usbemu_add(%(v)d, %(t)d, b"TWIN-B", 0)
            seen["devices"] = sorted(list(d) for d in wicket.usbDevices())
            seen["record"] = wicket.usbDevices()[0]._fields
            for serial, other in (("TWIN-A", b), ("TWIN-B", a)):
                with wicket.USBConnection() as usb:
                    seen[serial] = usb.search(%(v)d, %(t)d, serial)
                    client = wicket.Client(usb)
                    # The other twin goes silent: only the one asked for answers.
                    emulator.wicket_usbemu_set_device_fault(other, 1)
                    seen[serial + " msg"] = client.readAll("msg").decode()
                    emulator.wicket_usbemu_set_device_fault(other, 0)
                    client.close()
            with wicket.USBConnection() as usb:
                seen["TWIN-C"] = usb.search(%(v)d, %(t)d, "TWIN-C")
                seen["any"] = usb.search(%(v)d, %(t)d)
            # An fsspec URL that names the device by its serial number.
            import fsspec
            emulator.wicket_usbemu_set_device_fault(a, 1)
            url = "wicket+usb://%(v)04x:%(t)04x:TWIN-B/msg"
            with fsspec.open(url) as f:
                seen["url"] = f.read().decode()
            # Let go of the device before the emulator stops.
            fsspec.core.url_to_fs(url)[0].close()
            emulator.wicket_usbemu_set_device_fault(a, 0)
            try:
                fsspec.open("wicket+usb://%(v)04x:%(t)04x:TWIN-C/msg").open()
            except OSError as error:
                seen["url missing"] = str(error)
            seen["cli ls"] = cli("ls", "lg", "--usb", "%(v)04x:%(t)04x:TWIN-B")
            seen["cli missing"] = cli("--usb", "%(v)04x:%(t)04x:TWIN-C", "ls")
            seen["cli list"] = cli("usb", "list")
        """ % {"v": VENDOR, "t": TWIN})
        assert seen.pop("devices") == [
            [VENDOR, PRODUCT, 1, 2, "WICKET-EMU-1", True, ""],
            [VENDOR, TWIN, 1, 3, "TWIN-A", True, ""],
            [VENDOR, TWIN, 1, 4, "TWIN-B", True, ""],
        ]
        status, out, err = seen.pop("cli list")
        assert (status, err) == (0, "")
        assert sorted(out.splitlines()) == [
            "001 002  1209:0001 WICKET-EMU-1      ok",
            "001 003  1209:0010 TWIN-A            ok",
            "001 004  1209:0010 TWIN-B            ok",
            "BUS ADDR ID        SERIAL            ACCESS",
        ]
        assert seen == {
            "record": ["vid", "pid", "bus", "address", "serial", "openable", "problem"],
            "TWIN-A": True, "TWIN-A msg": "orlop test",
            "TWIN-B": True, "TWIN-B msg": "orlop test",
            "TWIN-C": False, "any": True,
            "url": "orlop test",
            "url missing": "no USB device 1209:0010 with serial number TWIN-C (code -1)",
            "cli ls": [0, "datain\ndataincrc\ndataout\ndataoutcrc\n", ""],
            "cli missing": [1, "", "wicket: no USB device 1209:0010 with serial number TWIN-C "
                                   "(see 'wicket usb list')\n"],
        }

    @pytest.mark.parametrize("fault, problem", [
        (7, "busy: interface 0 is claimed by another program"),
        (8, "interface 0 is held by a kernel driver; unbind it from the device first"),
    ], ids=["busy", "kernel driver"])
    def test_a_device_that_cannot_be_claimed_says_why(self, fault, problem):
        seen = run_under_umockdev("""
            emulator.wicket_usbemu_set_fault(%d)
            with wicket.USBConnection() as usb:
                try:
                    usb.search(%d, %d)
                except wicket.StyxError as error:
                    seen["error"] = [error.message, error.code]
            seen["cli"] = cli("--usb", "%04x:%04x", "cat", "msg")
            emulator.wicket_usbemu_set_fault(0)
            with wicket.USBConnection() as usb:
                seen["free again"] = usb.search(%d, %d)
        """ % (fault, VENDOR, PRODUCT, VENDOR, PRODUCT, VENDOR, PRODUCT))
        message = (DEVICE % 2) + ": " + problem
        assert seen == {"error": [message, -1], "cli": [1, "", "wicket: %s\n" % message],
                        "free again": True}

    def test_a_device_without_permission_says_so_with_a_udev_hint(self):
        seen = run_under_umockdev("""
            with open("/proc/self/status") as status:
                caps = [l for l in status if l.startswith("CapEff:")][0].split()[1]
            seen["overrides"] = int(caps, 16) & 0b110 != 0
            emulator.wicket_usbemu_add(%(v)d, %(t)d, b"LOCKED", 1)
            with wicket.USBConnection() as usb:
                try:
                    usb.search(%(v)d, %(t)d)
                except wicket.StyxError as error:
                    seen["error"] = error.message
                seen["by serial"] = "unchanged"
                try:
                    usb.search(%(v)d, %(t)d, "LOCKED")
                except wicket.StyxError as error:
                    seen["by serial"] = error.message == seen["error"]
            seen["listed"] = [list(d) for d in wicket.usbDevices() if d.pid == %(t)d]
            seen["cli"] = cli("--usb", "%(v)04x:%(t)04x", "ls")
            seen["cli list"] = cli("usb", "list")
        """ % {"v": VENDOR, "t": TWIN}, unprivileged=True)
        assert seen["overrides"] is False
        problem = ('permission denied; a udev rule can give access, e.g. SUBSYSTEM=="usb", '
                   'ATTR{idVendor}=="1209", ATTR{idProduct}=="0010", TAG+="uaccess"')
        assert seen["error"] == "USB device 1209:0010 (bus 1, address 3): " + problem
        assert seen["by serial"] is True
        assert seen["listed"] == [[VENDOR, TWIN, 1, 3, None, False, problem]]
        assert seen["cli"] == [1, "", "wicket: %s\n" % seen["error"]]
        status, out, err = seen["cli list"]
        assert status == 0
        assert "001 003  1209:0010 -                 no: permission denied\n" in out
        assert err == ("wicket: a udev rule can give you access to a device; "
                       "'wicket usb list --json' shows the rule for each\n")
