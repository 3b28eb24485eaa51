"""SerialConnection's refusals, in Python and on the command line. Talking to
a device over a line is tested against the firmware under QEMU
(tests/firmware)."""

import os
import pty
import subprocess
import sys

import pytest

import wicket


@pytest.fixture
def silent_line():
    master, slave = pty.openpty()
    yield os.ttyname(slave)
    os.close(slave)
    os.close(master)


@pytest.mark.parametrize("make, expected", [
    (lambda line, f: wicket.SerialConnection("/nonexistent/tty"),
     "^cannot open /nonexistent/tty: No such file or directory"),
    (lambda line, f: wicket.SerialConnection(f), " is not a serial line"),
    (lambda line, f: wicket.SerialConnection(line, 12345), "^cannot use baud rate 12345 on "),
    (lambda line, f: wicket.SerialConnection(line, timeout_ms=300),
     "^no answer to Tversion on /dev/pts/\\d+: timed out after 300 ms"),
])
def test_refusals_name_the_line_and_the_reason(make, expected, silent_line, tmp_path):
    regular = tmp_path / "file"
    regular.write_bytes(b"")
    with pytest.raises(wicket.StyxError, match=expected):
        make(silent_line, str(regular))


def test_the_type_is_a_connection():
    assert wicket.SerialConnection.__bases__ == (wicket.Connection,)


@pytest.mark.parametrize("option, status, message", [
    (":115200", 2, "bad serial line ':115200'"),
    ("/nonexistent/tty:9600", 1, "/nonexistent/tty: No such file or directory"),
])
def test_the_command_line_option(option, status, message):
    done = subprocess.run([sys.executable, "-m", "wicket", "--serial", option, "ls"],
                          capture_output=True, timeout=60)
    assert done.returncode == status
    assert message in done.stderr.decode()
