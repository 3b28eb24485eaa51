"""The device of the "your own device" guide, built against orlop installed as
a CMake package (find_package), served on a pseudo-terminal and driven with
the command line over --serial."""

import os
import subprocess
import sys

import pytest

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
        b"-rw-rw-rw- nobody nobody 1        led\n"
        b"-r--r--r-- nobody nobody 8        version\n")
    assert wicket_cli(lamp, "cat", "version", "led", "brightness")[1] == b"lamp 1.0050"
    assert wicket_cli(lamp, "write", "led", "1")[0] == 0
    assert wicket_cli(lamp, "write", "brightness", "250")[0] == 0
    assert wicket_cli(lamp, "cat", "led", "brightness")[1] == b"1100"
    assert wicket_cli(lamp, "cat", "nothing") == (1, b"", b"wicket: nothing: path not found\n")
