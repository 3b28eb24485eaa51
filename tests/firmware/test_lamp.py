"""The device of the "your own device" guide, built against orlop installed as
a CMake package (find_package), served on a pseudo-terminal and driven with
the command line over --serial."""

import os
import subprocess
import sys

import pytest

import wicket

from processes import kill_group


@pytest.fixture
def lamp():
    program = os.environ.get("WICKET_LAMP")
    if not program or not os.path.exists(program):
        pytest.fail("WICKET_LAMP must name the guide's lamp-host (tools/firmware-tests.sh builds it)")
    process = subprocess.Popen(["timeout", "-s", "KILL", "120", program, "60"],
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        yield process.stdout.readline().decode().strip()
    finally:
        kill_group(process)
        process.stdout.close()


def wicket_cli(path, *args):
    done = subprocess.run([sys.executable, "-m", "wicket", "--serial", path] + list(args),
                          capture_output=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def test_the_guides_device_serves_wicket_over_its_line(lamp):
    assert wicket_cli(lamp, "ls", "-l")[1] == (
        b"-rw-rw-rw- nobody nobody 0        brightness\n"
        b"-r--r--r-- nobody nobody 0        events\n"
        b"-rw-rw-rw- nobody nobody 1        led\n"
        b"-r--r--r-- nobody nobody 8        version\n")
    assert wicket_cli(lamp, "cat", "version", "led", "brightness")[1] == b"lamp 1.0050"
    assert wicket_cli(lamp, "write", "led", "1")[0] == 0
    assert wicket_cli(lamp, "write", "brightness", "250")[0] == 0
    assert wicket_cli(lamp, "cat", "led", "brightness")[1] == b"1100"
    assert wicket_cli(lamp, "cat", "nothing") == (1, b"", b"wicket: nothing: path not found\n")


def test_the_lamps_events_come_in_order_and_a_slow_reader_is_told_its_losses(lamp):
    # Depth 4: the reader opened first falls behind by six lines of ten.
    with wicket.SerialConnection(lamp, timeout_ms=5000) as line, wicket.Client(line) as client:
        with client.open("events", "rb", buffering=0) as events:
            for percent in range(10):
                client.write("brightness", str(percent))
            buffer = bytearray(512)
            got = bytes(buffer[:events.readinto(buffer)])
            assert got == b"lost 6 events\n" + b"".join(
                b"brightness %d\n" % p for p in range(6, 10))
            client.write("led", "1")
            assert bytes(buffer[:events.readinto(buffer)]) == b"led 1\n"
