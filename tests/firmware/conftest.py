"""The test device firmware booted under qemu-system-arm, its Styx line on a
pseudo-terminal and its console in a file, and wicket clients that reach it
through SerialConnection.

WICKET_FIRMWARE names the image and WICKET_BOARD the board it was built for,
as QEMU names the machine (tools/firmware-tests.sh builds them). Every test
gets a freshly reset board, so the device's values start as they do in a new
process."""

import importlib.util
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

import pytest

import wicket
from boards import CONSOLE, qemu_command
from processes import kill_group

# The in-process device's checks, run here against the firmware, with the
# shared fixtures they take.
SUITE = os.path.join(os.path.dirname(__file__), "..", "python")
sys.path.insert(0, SUITE)
_spec = importlib.util.spec_from_file_location("suite_fixtures", os.path.join(SUITE, "conftest.py"))
_suite_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_suite_fixtures)
open_file = _suite_fixtures.open_file

BOOT_SECONDS = 10
READY = b"orlop: device ready\n"

class Board:
    """One emulated board. reset() restarts the firmware through QEMU's
    monitor and waits until it says it is ready."""

    def __init__(self, name, image, folder, debugger=False):
        self.name = name
        self.image = image
        self.console = os.path.join(folder, "console.txt")
        self.monitor_path = os.path.join(folder, "monitor.sock")
        # A debugger's socket, to push the board into faults.
        self.gdb_path = os.path.join(folder, "gdb.sock")
        debug = ["-gdb", "unix:%s,server=on,wait=off" % self.gdb_path] if debugger else []
        self.process = subprocess.Popen(
            ["timeout", "-s", "KILL", "1200"] + qemu_command(
                name, image, self.console, "unix:%s,server,nowait" % self.monitor_path) + debug,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.path = self._pty_path()
        # Held open for the whole session: QEMU drops what the board sends
        # while no one has the line open, and notices a new opener only
        # about once a second. This descriptor is never read.
        self.holder = os.open(self.path, os.O_RDWR | os.O_NOCTTY)
        self._wait_for_boots(1)
        self.boots = 1

    def _pty_path(self):
        deadline = time.monotonic() + BOOT_SECONDS
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            match = re.search(rb"char device redirected to (/dev/pts/\d+) \(label serial0\)", line)
            if match:
                return match.group(1).decode()
        self.close()
        raise RuntimeError("qemu-system-arm did not offer the board's UART on a pseudo-terminal")

    def console_text(self):
        try:
            with open(self.console, "rb") as f:
                return f.read()
        except FileNotFoundError:  # QEMU opens the console after the UART's terminal
            return b""

    def _wait_for_boots(self, count):
        deadline = time.monotonic() + BOOT_SECONDS
        while self.console_text().count(READY) < count:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the firmware did not start: console %r" % self.console_text())
            time.sleep(0.01)

    def monitor(self, command):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.monitor_path)
            s.sendall(command.encode() + b"\n")
            time.sleep(0.05)

    def reset(self):
        self.monitor("system_reset")
        self.expect_boot()

    def expect_boot(self):
        """Waits for the next start, however the board was reset."""
        self.boots += 1
        self._wait_for_boots(self.boots)

    def write_line(self, data):
        """Bytes sent to the board as if by another program on the line."""
        os.write(self.holder, data)

    def close(self):
        if getattr(self, "holder", None) is not None:
            os.close(self.holder)
            self.holder = None
        kill_group(self.process)
        self.process.stdout.close()


@pytest.fixture(scope="session")
def board():
    image = os.environ.get("WICKET_FIRMWARE")
    if not image or not os.path.exists(image):
        pytest.fail("WICKET_FIRMWARE must name the firmware image (tools/firmware-tests.sh builds it)")
    name = os.environ.get("WICKET_BOARD", "")
    if name not in CONSOLE:
        pytest.fail("WICKET_BOARD must name the image's board, one of %s" % ", ".join(CONSOLE))
    with tempfile.TemporaryDirectory(prefix="wicket-board-") as folder:
        b = Board(name, image, folder)
        try:
            yield b
        finally:
            b.close()


@pytest.fixture
def fresh_board(board):
    board.reset()
    return board


# The typed values are process-wide on the in-process device, and its tests
# of them follow on from each other (a refused write leaves the last value);
# on the board they live from one reset to the next, so these run unreset.
CARRY_VALUES = {"TestTypedFiles"}


@pytest.fixture
def client(request, board):
    if request.cls is None or request.cls.__name__ not in CARRY_VALUES:
        board.reset()
    # Closed at once: a traceback kept by pytest must not keep the line held.
    connection = wicket.SerialConnection(board.path, timeout_ms=5000)
    try:
        with wicket.Client(connection) as c:
            yield c
    finally:
        connection.close()
