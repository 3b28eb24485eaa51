"""Bulk reads and writes with several messages in flight, and path
operations sent back to back, over every transport: the bytes that arrive
are compared with the device's own CRC of what it sent or received."""

import os
import tempfile
import threading
import zlib

import pytest

import wicket
from test_usb import run_under_umockdev

PIECE = 65535 - 11  # data bytes of one Rread
SIZES = [1, PIECE - 1, PIECE, PIECE + 1, 4 * PIECE + 3, 64 << 20]


@pytest.fixture(scope="module")
def server_addresses():
    """One TCP and one Unix server of the test device, on threads."""
    folder = tempfile.mkdtemp(prefix="wicket-transfers-")
    servers = [wicket.Server("127.0.0.1:0"), wicket.Server(os.path.join(folder, "s"))]
    workers = [threading.Thread(target=s.run) for s in servers]
    for w in workers:
        w.start()
    try:
        yield [s.address for s in servers]
    finally:
        for s, w in zip(servers, workers):
            s.stop()
            w.join(60)
            s.close()
        os.rmdir(folder)


@pytest.fixture(params=["local", "tcp", "tcp pipelined", "unix pipelined"])
def connection(request, server_addresses):
    kind = request.param
    if kind == "local":
        made = wicket.LocalConnection()
    else:
        made = wicket.SocketConnection(server_addresses[0 if kind.startswith("tcp") else 1])
        made.setPipelining(kind.endswith("pipelined"))
    with made:
        yield made


def device_crc(client, name):
    return client.readAll("lg/" + name)[:8].decode()


def crc_text(crc):
    return "%08X" % crc


class TestIntegrity:
    def test_reads_and_writes_of_every_size_arrive_whole(self, connection):
        client = wicket.Client(connection)
        sent = received = 0
        for size in SIZES:
            data = client.readAll("lg/dataout", size)
            assert len(data) == size
            received = zlib.crc32(data, received)
            assert device_crc(client, "dataoutcrc") == crc_text(received), size

            block = bytes(range(256)) * (size // 256) + bytes(size % 256)
            assert client.write("lg/datain", block) == size
            sent = zlib.crc32(block, sent)
            assert device_crc(client, "dataincrc") == crc_text(sent), size

    def test_file_reads_cross_message_boundaries(self, connection):
        client = wicket.Client(connection)
        received = 0
        # Unbuffered, so that no read ahead asks the generator for more;
        # each readinto is one request, received in place.
        with client.open("lg/dataout", "rb", buffering=0) as f:
            for size in (3, PIECE, 2 * PIECE + 5, 1):
                room = bytearray(size)
                view = memoryview(room)
                got = 0
                while got < size:
                    count = f.readinto(view[got:])
                    assert 0 < count <= PIECE
                    got += count
                received = zlib.crc32(room, received)
            assert f.tell() == 3 * PIECE + 9
        assert device_crc(client, "dataoutcrc") == crc_text(received)

    def test_reads_end_where_the_file_ends(self, connection):
        client = wicket.Client(connection)
        assert client.readAll("msg", 1 << 30) == b"orlop test"
        with client.open("util/msg", "rb", buffering=0) as f:
            assert f.readall() == b"Do not multiply objects without necessity"
            assert f.read(10) == b""
        with client.open("util/msg", "rb") as f:
            assert f.read() == b"Do not multiply objects without necessity"
        room = bytearray(100)
        with client.open("util/msg", "rb", buffering=0) as f:
            assert f.readinto(memoryview(room)[10:]) == 41
        assert room[10:51] == b"Do not multiply objects without necessity"
        assert client.stat("util/u32").name() == "u32"
        assert len(client.ls("util").names()) == 16


def test_windowed_transfers_over_usb():
    seen = run_under_umockdev("""
        with wicket.USBConnection() as usb:
            usb.search(0x1209, 0x0001)
            seen["defaults"] = (usb.pipelining(), usb.window())
            with wicket.Client(usb) as client:
                import zlib
                out = into = 0
                seen["bad"] = []
                for size in (1, 65523, 65524, 65525, 4 * 65524 + 3, 4 << 20):
                    data = client.readAll("lg/dataout", size)
                    out = zlib.crc32(data, out)
                    block = bytes(range(256)) * (size // 256) + bytes(size % 256)
                    taken = client.write("lg/datain", block)
                    into = zlib.crc32(block, into)
                    if (len(data), taken) != (size, size) or \\
                            client.readAll("lg/dataoutcrc")[:8].decode() != "%08X" % out or \\
                            client.readAll("lg/dataincrc")[:8].decode() != "%08X" % into:
                        seen["bad"].append(size)
                seen["msg"] = client.readAll("msg").decode()
    """)
    assert seen == {"defaults": [True, 8], "bad": [], "msg": "orlop test"}


class TestSettings:
    def test_window_and_pipelining_are_per_connection(self, server_addresses):
        with wicket.LocalConnection() as local, \
                wicket.SocketConnection(server_addresses[0]) as tcp:
            assert (local.pipelining(), tcp.pipelining()) == (True, True)
            assert (local.window(), tcp.window()) == (1, 8)
            tcp.setWindow(64)
            tcp.setPipelining(True)
            assert (tcp.window(), tcp.pipelining(), local.window()) == (64, True, 1)
            for bad in (0, 65, -1):
                with pytest.raises(wicket.StyxError) as caught:
                    tcp.setWindow(bad)
                assert caught.value.message == "window must be 1 to 64 messages"
            assert tcp.window() == 64

    def test_a_plain_connection_has_no_settings(self):
        plain = wicket.Connection()
        assert (plain.pipelining(), plain.window()) == (False, 0)
        with pytest.raises(wicket.StyxError):
            plain.setPipelining(True)
