"""Run against a package built with -DWICKET_USB=OFF (tools/test-all.sh does): a search, the
bus listing and the command line say that USB support is missing and why, instead of finding
nothing."""

import subprocess
import sys

import pytest

import wicket


def test_search_names_the_missing_library():
    connection = wicket.USBConnection()
    with pytest.raises(wicket.StyxError) as caught:
        connection.search(0x1209, 0x0001)
    assert "libusb-1.0" in caught.value.message
    assert caught.value.code == -1


def test_listing_names_the_missing_library():
    with pytest.raises(wicket.StyxError) as caught:
        wicket.usbDevices()
    assert "libusb-1.0" in caught.value.message


@pytest.mark.parametrize("argv", [["usb", "list"], ["--usb", "1209:0001", "ls"]])
def test_the_command_line_says_so_in_one_line(argv):
    done = subprocess.run([sys.executable, "-m", "wicket", *argv], capture_output=True,
                          timeout=60)
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.startswith(b"wicket: USB support not built: libusb-1.0")
    assert done.stderr.count(b"\n") == 1


def test_the_rest_of_the_package_works():
    with wicket.Client(wicket.LocalConnection()) as client:
        assert client.readAll("msg") == b"orlop test"
