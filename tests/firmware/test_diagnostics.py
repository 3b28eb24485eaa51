"""The lamp firmware, which adds the diagnostics file to its tree: the
figures a host reads from it, the line's losses counted there, and the
cause of each kind of reset the firmware records (a fault, the watchdog, a
stack overflow) shown there and on the console."""

import os
import re
import subprocess
import time

import pytest

import wicket
from conftest import Board
from gdb_remote import PC, SP, GdbRemote

TIMEOUT_MS = 2000
# Boards whose watchdog QEMU emulates: the micro:bit's is not.
EMULATED_WATCHDOG = {"mps2-an385", "lm3s6965evb"}


@pytest.fixture(scope="module")
def lamp_board(tmp_path_factory):
    image = os.environ.get("WICKET_LAMP_FIRMWARE")
    if not image or not os.path.exists(image):
        pytest.fail("WICKET_LAMP_FIRMWARE must name the lamp image (tools/firmware-tests.sh builds it)")
    b = Board(os.environ["WICKET_BOARD"], image, str(tmp_path_factory.mktemp("lamp")), debugger=True)
    try:
        yield b
    finally:
        b.close()


@pytest.fixture
def lamp(lamp_board):
    lamp_board.reset()
    return lamp_board


def read_diagnostics(board):
    connection = wicket.SerialConnection(board.path, timeout_ms=TIMEOUT_MS)
    try:
        with wicket.Client(connection) as client:
            text = client.readAll("diagnostics").decode()
    finally:
        connection.close()
    figures = {}
    for line in text.splitlines():
        name, value = line.split(": ", 1)
        figures[name] = value
    return figures


def symbol(image, name):
    listed = subprocess.run(["arm-none-eabi-nm", image], capture_output=True, text=True, check=True)
    for line in listed.stdout.splitlines():
        address, _, found = line.split()
        if found == name:
            return int(address, 16)
    raise KeyError(name)


def test_the_diagnostics_file_sits_beside_the_devices_files(lamp):
    connection = wicket.SerialConnection(lamp.path, timeout_ms=TIMEOUT_MS)
    try:
        with wicket.Client(connection) as client:
            assert client.ls("/").names() == [
                "diagnostics", "brightness", "led", "version", "events"]
            with pytest.raises(wicket.StyxError):
                client.write("diagnostics", b"0")
            assert client.readAll("version") == b"lamp 1.0"
    finally:
        connection.close()
    figures = read_diagnostics(lamp)
    assert figures["board"] == lamp.name
    assert figures["last reset"] == "none"
    for name in ("stack", "pool peak", "heap"):
        used, size = re.match(r"(\d+) of (\d+)$", figures[name]).groups()
        assert int(used) <= int(size), name
    assert int(figures["stack"].split()[0]) > 0
    assert figures["receive ring"] == "256"
    assert figures["flow control"] == "none"
    for name in ("overruns", "framing errors", "parity errors", "lost sync", "unreadable"):
        assert figures[name] == "0", name


def test_garbage_and_unreadable_requests_are_counted(lamp):
    lamp.write_line(b"\xff" * 40)
    # A request's header whose fields do not decode: dropped unanswered.
    lamp.write_line(bytes([13, 0, 0, 0, 100, 0xFF, 0xFF, 0, 4, 0, 0, 9, 0]))
    time.sleep(0.3)  # delivered before a new connection flushes the line
    figures = read_diagnostics(lamp)
    assert (figures["lost sync"], figures["unreadable"]) == ("1", "1")


def stop_in_the_loop(board, image):
    """The main loop made to spin where it stands: the watchdog goes unkicked."""
    gdb = GdbRemote(board.gdb_path)
    spin = symbol(image, "__stack_limit") - 0x100  # the C heap's end, unused by this image
    # cpsie i; b . (the loop may have stopped where it masks interrupts)
    gdb.write(spin, b"\x62\xb6\xfe\xe7")
    gdb.set_register(PC, spin)
    gdb.resume_and_detach()


def fault(board, image):
    gdb = GdbRemote(board.gdb_path)
    gdb.set_register(PC, 0xE0100000)  # the system region: never executable
    gdb.resume_and_detach()


def overflow_the_stack(board, image):
    """The loop entered again with the stack all but used up."""
    gdb = GdbRemote(board.gdb_path)
    gdb.set_register(SP, symbol(image, "__stack_limit") + 48)
    gdb.set_register(PC, symbol(image, "application"))
    gdb.resume_and_detach()


RESETS = [("fault", fault), ("stack overflow", overflow_the_stack)]
if os.environ.get("WICKET_BOARD") in EMULATED_WATCHDOG:
    RESETS.append(("watchdog", stop_in_the_loop))


@pytest.mark.parametrize("cause, push", RESETS)
def test_the_cause_of_a_reset_is_recorded(lamp, cause, push):
    push(lamp, lamp.image)
    lamp.expect_boot()
    assert read_diagnostics(lamp)["last reset"] == cause
    assert b"last reset: %s\n" % cause.encode() in lamp.console_text()
    # The record is cleared once read: a plain reset after it records none.
    lamp.reset()
    assert read_diagnostics(lamp)["last reset"] == "none"
