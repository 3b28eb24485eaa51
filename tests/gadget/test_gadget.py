"""wicket against the gadget carrier through the Linux kernel's own USB stacks.

Runs only inside the throw-away guest of tools/gadget-guest-test.sh, where
wicket-gadget serves the test device on dummy_udc.0 and dummy_hcd's host
side carries it to libusb through usbfs. The gadget's configfs directory
and controller come from WICKET_GADGET_CONFIG and WICKET_GADGET_UDC.
"""

import os
import pathlib
import subprocess
import sys
import threading
import time
import zlib

import pytest

import wicket

VENDOR, PRODUCT = 0x1209, 0x0001
MIB = 1 << 20
CONFIG = pathlib.Path(os.environ.get("WICKET_GADGET_CONFIG", ""))
UDC = os.environ.get("WICKET_GADGET_UDC", "")


@pytest.fixture(scope="module", autouse=True)
def in_the_guest():
    assert (CONFIG / "UDC").exists() and UDC, (
        "these checks run in the guest of tools/gadget-guest-test.sh, with the gadget "
        "carrier serving (WICKET_GADGET_CONFIG and WICKET_GADGET_UDC)")


def device_directory():
    """The gadget's directory in sysfs, or None while it is not on the bus."""
    for device in pathlib.Path("/sys/bus/usb/devices").iterdir():
        try:
            ids = ((device / "idVendor").read_text().strip(),
                   (device / "idProduct").read_text().strip())
        except OSError:
            continue
        if ids == ("%04x" % VENDOR, "%04x" % PRODUCT):
            return device
    return None


def wait_for(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return False


def bind(udc):
    (CONFIG / "UDC").write_text(udc + "\n")


def connect():
    usb = wicket.USBConnection()
    assert usb.search(VENDOR, PRODUCT)
    return usb


def crc_of(client, name):
    return int(client.readAll(name)[:8].decode(), 16)


def cli(*args, user=None):
    command = [sys.executable, "-m", "wicket", "--usb", "%04x:%04x" % (VENDOR, PRODUCT), *args]
    if user is not None:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
    return subprocess.run(command, capture_output=True, timeout=120)


class TestEnumeration:
    def test_the_kernel_sees_the_gadget_at_high_speed(self):
        device = device_directory()
        assert device is not None
        assert (device / "speed").read_text().strip() == "480"
        assert (device / "product").read_text().strip() == "orlop test device"
        interface = next(device.glob("*:1.0"))
        assert (interface / "bInterfaceClass").read_text().strip() == "ff"
        endpoints = sorted(p.name for p in interface.glob("ep_*"))
        print("endpoints of the interface:", endpoints)
        assert len(endpoints) == 2

    def test_search_by_ids(self):
        for vid, pid in [(VENDOR, 0x0002), (0x1208, PRODUCT)]:
            with wicket.USBConnection() as usb:
                assert not usb.search(vid, pid)
        with connect() as usb, wicket.Client(usb) as client:
            assert (usb.packet_size, usb.speed) == (512, "high speed (480 Mb/s)")
            assert client.readAll("msg") == b"orlop test"


class TestClientOperations:
    def test_listings_files_and_the_working_directory(self):
        with connect() as usb, wicket.Client(usb) as client:
            assert client.ls("/").names() == ["util", "lg", "no_open", "str", "inc", "msg"]
            assert client.ls("lg").names() == ["dataoutcrc", "dataout", "dataincrc", "datain"]
            assert client.write("util/u32", b"4711") == 4
            assert client.readAll("util/u32") == b"4711"
            with client.open("str", "wb") as f:
                f.write(b"over the kernel's usb")
            assert client.readAll("str") == b"over the kernel's usb"
            client.cd("util")
            assert client.cwd() == "/util"
            assert client.readAll("msg") == b"Do not multiply objects without necessity"
            assert [e.name() for e in client.ls(".")][:2] == ["float", "enumstr"]
            with pytest.raises(wicket.StyxError) as error:
                client.readAll("/missing")
            assert error.value.message == "path not found"

    def test_the_command_line(self):
        done = cli("ls", "-l", "/lg")
        assert done.returncode == 0, done.stderr
        assert [line.split()[-1] for line in done.stdout.decode().splitlines()] == [
            "datain", "dataincrc", "dataout", "dataoutcrc"]
        done = cli("cat", "msg")
        assert (done.returncode, done.stdout) == (0, b"orlop test")
        done = cli("write", "util/u32hex", "31")
        assert (done.returncode, done.stdout) == (0, b""), done.stderr
        assert cli("cat", "util/u32hex").stdout == b"0x1F"


class TestStreams:
    def test_one_mebibyte_into_datain(self):
        data = bytes((i * 131 + (i >> 9)) % 256 for i in range(MIB))
        with connect() as usb, wicket.Client(usb) as client:
            before = crc_of(client, "lg/dataincrc")
            started = time.monotonic()
            assert client.write("lg/datain", data) == MIB
            took = time.monotonic() - started
            assert crc_of(client, "lg/dataincrc") == zlib.crc32(data, before)
        print("1 MiB into lg/datain in %.2f s (%.2f MB/s)" % (took, MIB / took / 1e6))

    def test_one_mebibyte_from_dataout(self):
        with connect() as usb, wicket.Client(usb) as client:
            before = crc_of(client, "lg/dataoutcrc")
            started = time.monotonic()
            data = client.readAll("lg/dataout", MIB)
            took = time.monotonic() - started
            assert len(data) == MIB
            assert crc_of(client, "lg/dataoutcrc") == zlib.crc32(data, before)
        print("1 MiB from lg/dataout in %.2f s (%.2f MB/s)" % (took, MIB / took / 1e6))


class TestUnplugging:
    def test_unbound_mid_transfer_then_found_again(self):
        usb = connect()
        client = wicket.Client(usb)
        failure = {}
        reading = threading.Event()

        def read_until_unbound():
            try:
                for _ in range(100):
                    reading.set()
                    client.readAll("lg/dataout", MIB)
            except wicket.StyxError as error:
                failure["message"] = error.message
            else:
                failure["message"] = "100 MiB read without noticing the unbind"

        reader = threading.Thread(target=read_until_unbound)
        reader.start()
        try:
            assert reading.wait(30)
            time.sleep(0.5)
            unbound = time.monotonic()
            bind("")
            reader.join(60)
            assert not reader.is_alive()
            print("the transfer in flight ended %.2f s after the unbind with: %s"
                  % (time.monotonic() - unbound, failure["message"]))
            # Transfers fail as transfers until libusb learns that the device
            # is gone, which detaches the connection: "not connected" from then
            # on. Until the hub has seen the unplug, usbfs may still say only
            # that a transfer failed, so the kernel is waited for first.
            assert wait_for(lambda: device_directory() is None)
            seen = [failure["message"]]
            for _ in range(2 if seen[-1] != "not connected" else 1):
                try:
                    client.readAll("msg")
                except wicket.StyxError as error:
                    seen.append(error.message)
                if seen[-1] == "not connected":
                    break
            print("the client saw:", seen)
            assert seen[-1] == "not connected"
            assert set(seen) <= {"usb receive error", "usb transmit error", "not connected"}
        finally:
            bind(UDC)
        assert wait_for(lambda: device_directory() is not None)
        client.close()
        usb.close()
        # The carrier serves the new session from the start.
        assert wait_for(lambda: wicket.USBConnection().search(VENDOR, PRODUCT))
        with connect() as again, wicket.Client(again) as fresh:
            assert fresh.readAll("msg") == b"orlop test"


class TestPermissions:
    def test_a_user_without_access_to_the_device_node(self):
        assert wait_for(lambda: device_directory() is not None)
        device = device_directory()
        node = pathlib.Path("/dev/bus/usb/%03d/%03d" % (
            int((device / "busnum").read_text()), int((device / "devnum").read_text())))
        node.chmod(0o600)
        done = cli("cat", "msg", user=65534)
        message = done.stderr.decode()
        print("as nobody:", message.strip())
        assert done.returncode == 1
        assert message.startswith("wicket: ") and message.count("\n") == 1
        assert "permission denied" in message and "udev" in message
        # The same command as root reaches the device.
        assert cli("cat", "msg").stdout == b"orlop test"


class TestMount:
    """`wicket mount` of the gadget, with the shell's idioms on it."""

    @pytest.fixture
    def mounted(self, tmp_path):
        point = tmp_path / "board"
        point.mkdir()
        command = [sys.executable, "-m", "wicket", "--usb", "%04x:%04x" % (VENDOR, PRODUCT),
                   "mount", str(point)]
        process = subprocess.Popen(command, stderr=subprocess.PIPE)
        assert wait_for(lambda: os.path.ismount(point) or process.poll() is not None), \
            "the mount never came"
        assert process.poll() is None, process.stderr.read().decode()
        yield point
        process.terminate()
        _, said = process.communicate(timeout=60)
        assert process.returncode == 0, said.decode()
        assert not os.path.ismount(point)

    def sh(self, command, cwd):
        return subprocess.run(["bash", "-c", command], cwd=cwd, capture_output=True,
                              timeout=120)

    @pytest.mark.parametrize("command, shown", [
        ("cat msg", b"orlop test"),
        ("echo 42 > util/u32; cat util/u32", b"42"),
        ("echo 31 > util/u32hex; cat util/u32hex", b"0x1F"),
        ("ls lg", b"datain\ndataincrc\ndataout\ndataoutcrc\n"),
        ("stat -c '%F %a' util", b"directory 555\n"),
    ])
    def test_shell_idioms(self, mounted, command, shown):
        done = self.sh(command, mounted)
        assert (done.returncode, done.stdout) == (0, shown), done.stderr

    def test_a_refused_write_changes_nothing(self, mounted):
        before = self.sh("cat util/bool", mounted).stdout
        done = self.sh("echo maybe > util/bool", mounted)
        assert done.returncode != 0 and b"Invalid argument" in done.stderr
        assert self.sh("cat util/bool", mounted).stdout == before

    def test_one_mebibyte_from_dataout_arrives_once(self, mounted):
        # The mount holds the device's interface: its CRC is read through it.
        def crc():
            return int(self.sh("cat lg/dataoutcrc", mounted).stdout[:8], 16)
        before = crc()
        done = self.sh("dd if=lg/dataout bs=64k count=16 iflag=fullblock status=none", mounted)
        assert done.returncode == 0 and len(done.stdout) == MIB, done.stderr
        assert crc() == zlib.crc32(done.stdout, before)
