"""The firmware on the emulated board, reached over its serial line: the
checks the in-process device passes, the command line, and faults on the
line."""

import contextlib
import random
import re
import subprocess
import sys
import threading
import time
import zlib

import pytest

import wicket
from relay import FaultyLine

from test_device_files import TestFixedFiles, TestStreams, TestStringBuffer, TestTypedFiles
from test_listings import TestDirectory, TestPrinting, root

__all__ = ["TestFixedFiles", "TestStreams", "TestStringBuffer", "TestTypedFiles",
           "TestDirectory", "TestPrinting", "root"]

# Every wait on the line is bounded by this, so no fault can hang a test.
TIMEOUT_MS = 2000
# Longer than a stall of the faulty line, so that only a lost frame times out.
STALL_TIMEOUT_MS = 1000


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


class TestFidLimit:
    def test_fids_a_host_never_clunks_are_refused_before_they_take_the_pool(self, client):
        held = []
        try:
            with pytest.raises(wicket.StyxError, match="too many fids"):
                for _ in range(40):
                    held.append(client.open("msg"))
            assert len(held) >= 8
            # The pool still has room for the replies that need a block.
            assert held[0].read(100) == b"orlop test"
        finally:
            for f in held:
                f.close()
        assert client.ls("lg").names() == ["dataoutcrc", "dataout", "dataincrc", "datain"]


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

    def test_garbage_between_requests_is_skipped_and_counted(self, fresh_board):
        stop = threading.Event()

        def inject():
            while not stop.wait(0.05):
                fresh_board.write_line(b"\xff\xff\xff\xff" + bytes(range(64)))

        injector = threading.Thread(target=inject)
        with connect(fresh_board) as client:
            injector.start()
            try:
                # Each request is written whole, so garbage lands only between
                # requests, and the device finds the next header at once.
                for _ in range(5):
                    assert len(client.readAll("lg/dataout", 20000)) == 20000
            finally:
                stop.set()
                injector.join()
        time.sleep(0.5)
        lost = re.findall(rb"lost sync (\d+), unreadable (\d+)\n", fresh_board.console_text())
        assert lost and int(lost[-1][0]) > 0 and int(lost[-1][1]) == 0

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

    @pytest.mark.parametrize("corrupt", [0, 0.01])
    def test_a_line_that_stalls_inside_frames_and_corrupts_bytes_never_hangs(
            self, fresh_board, corrupt):
        line = FaultyLine(fresh_board.path, corrupt=corrupt)
        outcomes = {"answered": 0, "wrong": 0, "error": 0}
        try:
            connection = wicket.SerialConnection(line.path, timeout_ms=STALL_TIMEOUT_MS)
            try:
                with wicket.Client(connection) as client:
                    line.faulty = True
                    for n in range(20):
                        started = time.monotonic()
                        value = b"%d" % n
                        try:
                            client.write("util/u32", value)
                            got = client.readAll("util/u32")
                            outcomes["answered" if got == value else "wrong"] += 1
                        except wicket.StyxError:
                            outcomes["error"] += 1
                        # Each of a few messages waits at most one time-out.
                        assert time.monotonic() - started < 6 * STALL_TIMEOUT_MS / 1000, outcomes
            finally:
                connection.close()
        finally:
            line.close()
        assert line.paused > 0
        if corrupt == 0:
            # A stall loses a frame only where it cut a header, or the few
            # bytes before a frame's end, which a header cannot be told from.
            assert outcomes["wrong"] == 0 and outcomes["error"] <= line.paused, outcomes
            assert outcomes["answered"] >= 20 - line.paused, outcomes
        # The device never reset, and the clean line serves at once.
        assert fresh_board.console_text().count(b"orlop: device ready") == fresh_board.boots
        with connect(fresh_board) as client:
            assert client.readAll("msg") == b"orlop test"

    def test_a_second_connection_to_a_held_line_is_refused(self, client, board):
        with pytest.raises(wicket.StyxError, match="is in use by another connection"):
            wicket.SerialConnection(board.path)
        assert client.readAll("msg") == b"orlop test"
