"""File: the bare type without a file, and the compiled open File that
Client.open builds Python's file objects on."""

import zlib

import pytest

import wicket


@pytest.fixture
def client():
    with wicket.Client(wicket.LocalConnection()) as c:
        yield c


class TestBareFile:
    @pytest.mark.parametrize("args, kwargs", [((), {}), ((1, "x"), {"y": 2})])
    def test_any_arguments_are_ignored(self, args, kwargs):
        assert wicket.File(*args, **kwargs).stat() is None

    @pytest.mark.parametrize("call", [
        lambda f: f.read(10),
        lambda f: f.read(l=0),
        lambda f: f.write(b"x"),
        lambda f: f.write(s=""),
    ])
    def test_read_and_write_raise(self, call):
        with pytest.raises(wicket.StyxError) as caught:
            call(wicket.File())
        assert (caught.value.message, caught.value.code) == ("file not open", -1)

    def test_stat_and_del_return_none(self):
        f = wicket.File()
        assert f.stat() is None
        assert f.__del__() is None
        assert f.close() is None

    def test_open_needs_isopen(self):
        with pytest.raises(AttributeError):
            wicket.File().open()

        class Opened(wicket.File):
            _isopen = True

        assert Opened().open() is None


class TestOpenFile:
    def test_reads_move_the_offset(self, open_file, client):
        with open_file(client, "util/msg") as f:
            assert f.read(6) == b"Do not"
            assert f.read(10) == b" multiply "
            assert f.read(1000) == b"objects without necessity"
            assert f.read(1000) == b""

    @pytest.mark.parametrize("n", [0, 1, 65535, 65536, 200000])
    def test_read_sizes(self, open_file, client, n):
        with open_file(client, "lg/dataout", mode="r") as f:
            assert len(f.read(n)) == n

    def test_read_of_a_negative_count(self, open_file, client):
        with open_file(client, "msg") as f, pytest.raises(ValueError):
            f.read(-1)

    @pytest.mark.parametrize("count", [1.5, "3", None])
    def test_read_count_must_be_an_integer(self, open_file, client, count):
        with open_file(client, "msg") as f, pytest.raises(TypeError):
            f.read(count)

    def test_seek_and_tell(self, open_file, client):
        with open_file(client, "util/msg") as f:
            assert (f.read(6), f.tell()) == (b"Do not", 6)
            f.seek(3)
            assert (f.read(4), f.tell()) == (b"not ", 7)
            f.seek(1000)
            assert (f.read(5), f.tell()) == (b"", 1000)
            with pytest.raises(ValueError):
                f.seek(-1)
            assert f.tell() == 1000

    def test_readinto_is_one_request(self, open_file, client):
        buffer = bytearray(100)
        with open_file(client, "util/msg") as f:
            assert f.readinto(memoryview(buffer)[:6]) == 6
            assert f.readinto(buffer) == 35  # the rest: less than asked
            assert bytes(buffer[:35]) == b" multiply objects without necessity"
            assert f.readinto(buffer) == 0
            with pytest.raises(TypeError):
                f.readinto(b"read-only")
        big = bytearray(200000)
        with open_file(client, "lg/dataout") as f:
            # At most one message, whatever room the buffer has.
            assert 0 < f.readinto(big) < 65536

    def test_write_and_read_back(self, open_file, client):
        client.write("str", b"")
        with open_file(client, "str", "rw") as f:
            assert f.write(b"abc") == 3
            assert f.write("def") == 3
            entry = f.stat()
            assert (entry.name(), entry.size()) == ("str", 6)
        with open_file(client, b"str", "r") as f:
            assert f.read(100) == b"abcdef"

    def test_write_of_more_than_one_message(self, open_file, client):
        data = bytes(range(256)) * 1000
        with open_file(client, "lg/datain", "w") as f:
            assert f.write(data) == len(data)
        assert client.readAll("lg/dataincrc")[:8] == b"%08X" % zlib.crc32(data)

    def test_write_stops_when_the_device_takes_nothing(self, open_file, client):
        with open_file(client, "str", "w") as f:
            assert f.write(b"z" * 100) == 64

    @pytest.mark.parametrize("path, mode, error", [
        ("missing", "r", "path not found"),
        ("msg", "w", "permission denied"),
        ("msg", "rw", "permission denied"),
        ("lg/datain", "r", "permission denied"),
        ("no_open", "r", "permission denied"),
    ])
    def test_open_failures(self, open_file, client, path, mode, error):
        with pytest.raises(wicket.StyxError) as caught:
            open_file(client, path, mode)
        assert caught.value.message == error

    def test_a_write_only_file_refuses_reads(self, open_file, client):
        with open_file(client, "lg/datain", "w") as f, pytest.raises(wicket.StyxError):
            f.read(1)

    def test_closed_file(self, open_file, client):
        f = open_file(client, "msg")
        f.close()
        f.close()
        assert f.stat() is None
        with pytest.raises(wicket.StyxError, match="^file not open"):
            f.read(1)
        with pytest.raises(wicket.StyxError, match="^file not open"):
            f.write(b"x")

    def test_context_manager_closes_on_error(self, open_file, client):
        with pytest.raises(KeyError), open_file(client, "msg") as f:
            raise KeyError("inside")
        assert f.stat() is None
