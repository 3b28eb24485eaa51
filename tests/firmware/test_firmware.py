"""The firmware on the emulated board, reached over its serial line: the
checks the in-process device passes, the command line, and faults on the
line."""

import contextlib
import random
import subprocess
import sys
import threading
import time
import zlib

import pytest

import wicket

from test_device_files import TestFixedFiles, TestStreams, TestStringBuffer, TestTypedFiles
from test_listings import TestDirectory, TestPrinting, root

__all__ = ["TestFixedFiles", "TestStreams", "TestStringBuffer", "TestTypedFiles",
           "TestDirectory", "TestPrinting", "root"]

# Every wait on the line is bounded by this, so no fault can hang a test.
TIMEOUT_MS = 2000


def crc_text(data):
    return b"%08X\0" % zlib.crc32(data)


@contextlib.contextmanager
def connect(board):
    connection = wicket.SerialConnection(board.path, timeout_ms=TIMEOUT_MS)
    try:
        with wicket.Client(connection) as client:
            yield client
    finally:
        connection.close()


def wicket_cli(board, *args):
    return subprocess.run(
        [sys.executable, "-m", "wicket", "--serial", "%s:115200" % board.path] + list(args),
        capture_output=True, timeout=60)


class TestOverTheLine:
    def test_the_device_grants_its_frame_size(self, fresh_board):
        connection = wicket.SerialConnection(fresh_board.path, 115200, TIMEOUT_MS)
        try:
            with wicket.Client(connection) as client:
                assert client.readAll("msg") == b"orlop test"
                # Reads larger than one frame arrive in pieces of it.
                assert len(client.readAll("lg/dataout", 5000)) == 5000
        finally:
            connection.close()

    def test_the_permission_trace_goes_to_the_console(self, client, board):
        client.write("util/boolr", b"0")
        client.write("util/boolr", b"1")
        assert board.console_text().endswith(b"222\n666\n") or \
            b"222\n666\n" in board.console_text()

    def test_the_command_line(self, fresh_board):
        listed = wicket_cli(fresh_board, "ls", "/lg")
        assert (listed.returncode, listed.stdout) == (0, b"datain\ndataincrc\ndataout\ndataoutcrc\n")
        assert wicket_cli(fresh_board, "write", "util/u32", "7").returncode == 0
        shown = wicket_cli(fresh_board, "cat", "util/u32", "msg")
        assert (shown.returncode, shown.stdout) == (0, b"7orlop test")
        refused = wicket_cli(fresh_board, "cat", "no_open")
        assert (refused.returncode, refused.stderr) == (1, b"wicket: no_open: permission denied\n")


class TestFaultsOnTheLine:
    def test_garbage_ends_in_an_error_or_an_answer_and_the_line_recovers(self, client, board):
        noise = random.Random(14)
        for burst in range(5):
            board.write_line(bytes(noise.randrange(256) for _ in range(300)))
            started = time.monotonic()
            try:
                assert client.readAll("msg") == b"orlop test"
            except wicket.StyxError:
                pass  # the request drowned in the garbage
            assert time.monotonic() - started < 3 * TIMEOUT_MS / 1000
        time.sleep(0.3)
        assert client.readAll("msg") == b"orlop test"
        assert client.ls("lg").names() == ["dataoutcrc", "dataout", "dataincrc", "datain"]

    def test_garbage_during_a_transfer(self, fresh_board):
        stop = threading.Event()

        def inject():
            while not stop.wait(0.05):
                fresh_board.write_line(b"\xff\xff\xff\xff" + bytes(range(64)))

        injector = threading.Thread(target=inject)
        outcomes = set()
        with connect(fresh_board) as client:
            injector.start()
            try:
                for _ in range(5):
                    started = time.monotonic()
                    try:
                        client.readAll("lg/dataout", 20000)
                        outcomes.add("read")
                    except wicket.StyxError:
                        outcomes.add("error")
                    # A failed read and the clunk after it each wait once.
                    assert time.monotonic() - started < 3 * TIMEOUT_MS / 1000
            finally:
                stop.set()
                injector.join()
        assert "error" in outcomes
        time.sleep(0.3)
        with connect(fresh_board) as again:
            assert again.readAll("msg") == b"orlop test"

    def test_a_reset_mid_transfer_is_a_clean_error_and_a_reconnect_works(self, fresh_board):
        with connect(fresh_board) as client:
            failure = []

            def stream():
                try:
                    with client.open("lg/dataout") as f:
                        for _ in range(400):
                            f.read(1000)
                except wicket.StyxError as error:
                    failure.append(error)

            reader = threading.Thread(target=stream)
            reader.start()
            time.sleep(0.2)
            fresh_board.reset()
            reader.join(10)
            assert not reader.is_alive()
            assert failure, "the reset went unnoticed"
        with connect(fresh_board) as client:
            assert client.readAll("lg/dataoutcrc") == crc_text(b"")
            assert client.readAll("msg") == b"orlop test"

    def test_a_host_that_broke_off_mid_request_leaves_the_line_usable(self, fresh_board):
        # Half of a Twrite of 100 bytes, as from a host that died while sending.
        fresh_board.write_line(b"\x7b\x00\x00\x00\x76\x01\x00\x05\x00\x00\x00" + b"x" * 20)
        for _ in range(3):
            with connect(fresh_board) as client:
                assert client.readAll("msg") == b"orlop test"

    def test_a_second_connection_to_a_held_line_is_refused(self, client, board):
        with pytest.raises(wicket.StyxError, match="is in use by another connection"):
            wicket.SerialConnection(board.path)
        assert client.readAll("msg") == b"orlop test"
