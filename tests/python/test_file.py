"""File: the bare type without a file, and open files from Client.open."""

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
    def test_reads_move_the_offset(self, client):
        with client.open("util/msg") as f:
            assert f.read(6) == b"Do not"
            assert f.read(10) == b" multiply "
            assert f.read(1000) == b"objects without necessity"
            assert f.read(1000) == b""

    @pytest.mark.parametrize("n", [0, 1, 65535, 65536, 200000])
    def test_read_sizes(self, client, n):
        with client.open("lg/dataout", mode="r") as f:
            assert len(f.read(n)) == n

    def test_read_of_a_negative_count(self, client):
        with client.open("msg") as f, pytest.raises(ValueError):
            f.read(-1)

    @pytest.mark.parametrize("count", [1.5, "3", None])
    def test_read_count_must_be_an_integer(self, client, count):
        with client.open("msg") as f, pytest.raises(TypeError):
            f.read(count)

    def test_write_and_read_back(self, client):
        client.write("str", b"")
        with client.open("str", "rw") as f:
            assert f.write(b"abc") == 3
            assert f.write("def") == 3
            entry = f.stat()
            assert (entry.name(), entry.size()) == ("str", 6)
        with client.open(b"str", "r") as f:
            assert f.read(100) == b"abcdef"

    def test_write_of_more_than_one_message(self, client):
        data = bytes(range(256)) * 1000
        with client.open("lg/datain", "w") as f:
            assert f.write(data) == len(data)
        assert client.readAll("lg/dataincrc")[:8] == b"%08X" % zlib.crc32(data)

    def test_write_stops_when_the_device_takes_nothing(self, client):
        with client.open("str", "w") as f:
            assert f.write(b"z" * 100) == 64

    @pytest.mark.parametrize("path, mode, error", [
        ("missing", "r", "path not found"),
        ("msg", "w", "permission denied"),
        ("msg", "rw", "permission denied"),
        ("lg/datain", "r", "permission denied"),
        ("no_open", "r", "permission denied"),
    ])
    def test_open_failures(self, client, path, mode, error):
        with pytest.raises(wicket.StyxError) as caught:
            client.open(path, mode)
        assert caught.value.message == error

    @pytest.mark.parametrize("mode", ["", "x", "rb", "a", "R"])
    def test_unknown_modes(self, client, mode):
        with pytest.raises(ValueError):
            client.open("msg", mode)

    def test_a_write_only_file_refuses_reads(self, client):
        with client.open("lg/datain", "w") as f, pytest.raises(wicket.StyxError):
            f.read(1)

    def test_closed_file(self, client):
        f = client.open("msg")
        f.close()
        f.close()
        assert f.stat() is None
        with pytest.raises(wicket.StyxError, match="^file not open"):
            f.read(1)
        with pytest.raises(wicket.StyxError, match="^file not open"):
            f.write(b"x")

    def test_context_manager_closes_on_error(self, client):
        with pytest.raises(KeyError), client.open("msg") as f:
            raise KeyError("inside")
        assert f.stat() is None
