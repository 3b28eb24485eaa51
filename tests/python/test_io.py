"""Client.open as the built-in open: binary, text and raw files over RawFile."""

import errno
import io
import shutil
import zlib

import pytest

import wicket

MSG = b"Do not multiply objects without necessity"


@pytest.fixture
def client():
    with wicket.Client(wicket.LocalConnection()) as c:
        yield c


class TestModes:
    # mode, buffering -> type, readable, writable, mode attribute
    @pytest.mark.parametrize("mode, buffering, kind, readable, writable, shown", [
        ("rb", -1, io.BufferedReader, True, False, "rb"),
        ("rb", -7, io.BufferedReader, True, False, "rb"),
        ("br", 4096, io.BufferedReader, True, False, "rb"),
        ("wb", -1, io.BufferedWriter, False, True, "wb"),
        ("r+b", -1, io.BufferedRandom, True, True, "rb+"),
        ("w+b", -1, io.BufferedRandom, True, True, "wb+"),
        ("rb", 0, wicket.RawFile, True, False, "rb"),
        ("r+b", 0, wicket.RawFile, True, True, "rb+"),
        ("r", -1, io.TextIOWrapper, True, False, "r"),
        ("rt", 1, io.TextIOWrapper, True, False, "rt"),
        ("w", -1, io.TextIOWrapper, False, True, "w"),
        ("r+", -1, io.TextIOWrapper, True, True, "r+"),
        ("w+t", 16, io.TextIOWrapper, True, True, "w+t"),
    ])
    def test_objects(self, client, mode, buffering, kind, readable, writable, shown):
        with client.open("str", mode, buffering) as f:
            assert type(f) is kind
            assert (f.readable(), f.writable(), f.seekable()) == (readable, writable, True)
            assert (f.name, f.mode, f.closed) == ("str", shown, False)
            with pytest.raises(io.UnsupportedOperation):
                f.fileno()
            assert not f.isatty()
        assert f.closed

    def test_default_is_binary_reading(self, client):
        with client.open("util/msg") as f:
            assert type(f) is io.BufferedReader
            assert f.read() == MSG

    @pytest.mark.parametrize("mode, buffering, kwargs", [
        ("x", -1, {}), ("xb", -1, {}), ("a", -1, {}), ("ab", -1, {}), ("r+a", -1, {}),
        ("rw", -1, {}), ("", -1, {}), ("rr", -1, {}), ("rbt", -1, {}), ("q", -1, {}),
        ("R", -1, {}), ("+", -1, {}), ("r", 0, {}),
        ("rb", -1, {"encoding": "utf-8"}), ("rb", -1, {"errors": "strict"}),
        ("rb", -1, {"newline": ""}),
    ])
    def test_refused_modes(self, client, mode, buffering, kwargs):
        with pytest.raises(ValueError):
            client.open("str", mode, buffering, **kwargs)

    @pytest.mark.parametrize("mode, buffering", [(5, -1), ("rb", "big"), ("rb", 1.5)])
    def test_arguments_of_other_types(self, client, mode, buffering):
        with pytest.raises(TypeError):
            client.open("str", mode, buffering)

    # A directory's contents are packed entries, never the caller's bytes.
    @pytest.mark.parametrize("path", ["/", "util", b"lg/"])
    @pytest.mark.parametrize("mode, buffering", [("rb", 0), ("rb", -1), ("r", -1)])
    def test_a_directory_raises_is_a_directory_error(self, client, path, mode, buffering):
        with pytest.raises(IsADirectoryError) as caught:
            client.open(path, mode, buffering)
        assert (caught.value.errno, caught.value.filename) == (errno.EISDIR, path)
        assert isinstance(caught.value, wicket.StyxError)

    def test_a_failed_open_keeps_no_fid(self, client):
        for _ in range(40000):  # more than there are fid numbers
            with pytest.raises(PermissionError):
                client.open("lg/datain")
        assert client.readAll("msg") == b"orlop test"


class TestReadingAndWriting:
    def test_write_then_read_back(self, client):
        with client.open("str", "wb") as f:
            assert f.write(b"one\ntwo\n") == 8
            assert f.write(memoryview(b"three")) == 5
        assert client.readAll("str") == b"one\ntwo\nthree"
        with client.open("str", "rb") as f:
            assert f.readline() == b"one\n"
            assert list(f) == [b"two\n", b"three"]

    @pytest.mark.parametrize("buffering", [1, 2, 7, -1])
    def test_text_lines(self, client, buffering):
        client.write("str", "ça va\r\nnoch\nein\rMal".encode("utf-8"))
        with client.open("str", "r", buffering) as f:
            assert f.encoding == "utf-8"
            assert f.readlines() == ["ça va\n", "noch\n", "ein\n", "Mal"]
        with client.open("str", "r", buffering, newline="") as f:
            assert list(f) == ["ça va\r\n", "noch\n", "ein\r", "Mal"]
        with client.open("str", "rt", buffering, encoding="latin-1") as f:
            assert f.readline() == "Ã§a va\n"

    def test_text_writing(self, client):
        with client.open("str", "w", encoding="utf-16-le") as f:
            f.write("hé\n")
        assert client.readAll("str") == "hé\n".encode("utf-16-le")
        with client.open("str", "w", newline="\r\n") as f:
            print("a", file=f)
        assert client.readAll("str") == b"a\r\n"

    def test_read_and_write_in_one_file(self, client):
        client.write("str", b"0123456789")
        with client.open("str", "r+b") as f:
            assert f.read(4) == b"0123"
            f.write(b"ab")  # at 4, where reading stopped
            f.seek(0)
            assert f.read(6) == b"0123ab"
        assert client.readAll("str") == b"0123ab"  # the device ends the text there

    def test_raw_reads_are_one_request_each(self, client):
        with client.open("lg/dataout", buffering=0) as f:
            first = f.read(200000)
            assert 0 < len(first) < 65536
            buffer = bytearray(10)
            assert f.readinto(buffer) == 10
            assert f.readinto(bytearray()) == 0
        with client.open("util/msg", buffering=0) as f:
            assert (f.read(6), f.readall(), f.read(5)) == (MSG[:6], MSG[6:], b"")

    def test_raw_short_write_then_no_space(self, client):
        client.write("str", b"")
        with client.open("str", "r+b", buffering=0) as f:
            f.seek(60)
            assert f.write(b"0123456789") == 4  # the device holds 64 bytes
            with pytest.raises(OSError) as caught:
                f.write(b"more")
        assert (caught.value.errno, caught.value.filename) == (errno.ENOSPC, "str")
        assert isinstance(caught.value, wicket.StyxError)

    def test_buffered_write_past_the_end_fails_on_close(self, client):
        f = client.open("str", "wb")
        f.write(b"z" * 100)
        with pytest.raises(OSError) as caught:
            f.close()
        assert caught.value.errno == errno.ENOSPC
        assert f.closed
        assert client.readAll("str") == b"z" * 64

    def test_raw_write_takes_bytes_only(self, client):
        with client.open("str", "wb", buffering=0) as f, pytest.raises(TypeError):
            f.write("text")

    @pytest.mark.parametrize("mode, call", [
        ("rb", lambda f: f.write(b"x")),
        ("wb", lambda f: f.read(1)),
        ("wb", lambda f: f.readline()),
    ])
    @pytest.mark.parametrize("buffering", [0, -1])
    def test_the_other_direction_is_unsupported(self, client, mode, call, buffering):
        path = "lg/datain" if mode == "wb" else "msg"
        with client.open(path, mode, buffering) as f, pytest.raises(io.UnsupportedOperation):
            call(f)

    @pytest.mark.parametrize("buffering", [0, -1])
    def test_closed_files(self, client, buffering):
        f = client.open("msg", "rb", buffering)
        f.close()
        f.close()
        for call in (lambda: f.read(1), lambda: f.seek(0), lambda: f.tell(), f.readable):
            with pytest.raises(ValueError):
                call()

    def test_truncate_is_unsupported(self, client):
        with client.open("str", "r+b", buffering=0) as f, \
                pytest.raises(io.UnsupportedOperation):
            f.truncate(0)

    def test_the_server_loses_the_connection(self):
        connection = wicket.LocalConnection()
        f = wicket.Client(connection).open("lg/dataout", buffering=0)
        connection.close()
        with pytest.raises(ConnectionError):
            f.read(1)
        f.close()


class TestSeekAndTell:
    @pytest.mark.parametrize("offset, whence, position, rest", [
        (0, io.SEEK_SET, 0, MSG),
        (7, io.SEEK_SET, 7, MSG[7:]),
        (100, io.SEEK_SET, 100, b""),
        (-9, io.SEEK_END, len(MSG) - 9, MSG[-9:]),
        (0, io.SEEK_END, len(MSG), b""),
        (3, io.SEEK_CUR, 5, MSG[5:]),  # from 2, where the first read stopped
        (-2, io.SEEK_CUR, 0, MSG),
    ])
    @pytest.mark.parametrize("buffering", [0, 5, -1])
    def test_table(self, client, offset, whence, position, rest, buffering):
        with client.open("util/msg", "rb", buffering) as f:
            assert f.read(2) == MSG[:2]
            assert f.seek(offset, whence) == position
            assert f.tell() == position
            assert f.read() == rest

    @pytest.mark.parametrize("offset, whence, error", [
        (-1, io.SEEK_SET, OSError),
        (-100, io.SEEK_END, OSError),
        (0, 3, ValueError),
        (1.5, io.SEEK_SET, TypeError),
    ])
    def test_refused(self, client, offset, whence, error):
        with client.open("util/msg", "rb", buffering=0) as f:
            with pytest.raises(error):
                f.seek(offset, whence)
            assert f.tell() == 0

    def test_offsets_beyond_32_bits(self, py9p):
        beyond = 2**32 + 3
        with open(py9p.root / "sparse.bin", "wb") as f:
            f.seek(beyond)
            f.write(b"far out")
        try:
            with py9p.client() as c:
                for buffering in (0, -1):
                    with c.open("sparse.bin", "rb", buffering) as f:
                        assert f.seek(beyond) == beyond
                        assert (f.read(3), f.tell()) == (b"far", beyond + 3)
                        assert f.seek(-4, io.SEEK_END) == beyond + 3
                        assert f.read() == b" out"
                with c.open("sparse.bin", "wb", buffering=0) as f:
                    f.seek(beyond + 4)
                    assert f.write(b"OUT") == 3
            with open(py9p.root / "sparse.bin", "rb") as f:
                f.seek(beyond)
                assert f.read() == b"\0\0\0\0OUT"
        finally:
            (py9p.root / "sparse.bin").unlink()

    def test_text_files_seek_to_cookies(self, client):
        client.write("str", b"line one\nline two\n")
        with client.open("str", "r") as f:
            assert f.readline() == "line one\n"
            cookie = f.tell()
            f.readline()
            f.seek(cookie)
            assert f.read() == "line two\n"


class TestStreamsAndCopies:
    def test_copyfileobj_to_a_device(self, client):
        data = bytes(i * 7 % 256 for i in range(300000))
        with client.open("lg/datain", "wb") as target:
            shutil.copyfileobj(io.BytesIO(data), target, 50000)
        assert client.readAll("lg/dataincrc")[:8] == b"%08X" % zlib.crc32(data)

    def test_copyfileobj_from_a_device(self, client):
        local = io.BytesIO()
        with client.open("util/msg") as source:
            shutil.copyfileobj(source, local)
        assert local.getvalue() == MSG

    def test_read_to_the_end_of_a_large_file(self, py9p):
        data = bytes(i % 251 for i in range(3 * 1024 * 1024 + 17))
        (py9p.root / "large.bin").write_bytes(data)
        with py9p.client() as c:
            with c.open("large.bin") as f:
                assert f.read() == data
            with c.open("large.bin", buffering=0) as f:
                assert f.readall() == data
            with c.open("large.bin") as f:
                f.seek(-5, io.SEEK_END)
                assert f.read() == data[-5:]

    def test_w_empties_the_file(self, py9p):
        (py9p.root / "w.txt").write_bytes(b"a longer text than what follows")
        with py9p.client() as c:
            with c.open("w.txt", "w") as f:
                f.write("short")
            assert c.readAll("w.txt") == b"short"
            with c.open("/w.txt", "r") as f:
                assert f.read() == "short"
        assert (py9p.root / "w.txt").read_bytes() == b"short"
