"""Client on the test device: working directory, whole-file reads and writes,
stat, and how arguments and failures are turned into Python values."""

import subprocess
import sys
import textwrap

import pytest

import wicket


@pytest.fixture
def client():
    with wicket.Client(wicket.LocalConnection()) as c:
        yield c


def styx_error(call):
    with pytest.raises(wicket.StyxError) as caught:
        call()
    return caught.value.message, caught.value.code


class TestMaking:
    def test_a_new_client_stands_at_the_root(self, client):
        assert client.cwd() == "/"

    @pytest.mark.parametrize("argument, type_name", [
        (5, "int"),
        ("local", "str"),
        (wicket.File(), "wicket.File"),
    ])
    def test_refuses_what_is_not_a_connection(self, argument, type_name):
        with pytest.raises(TypeError, match="^Cannot convert %s to wicket.Connection$" % type_name):
            wicket.Client(argument)

    @pytest.mark.parametrize("connection", [None, wicket.Connection(), wicket.Connection(1, x=2)])
    def test_a_connection_without_transport(self, connection):
        assert styx_error(lambda: wicket.Client(connection)) == ("not connected", -1)

    def test_keyword(self):
        assert wicket.Client(c=wicket.LocalConnection()).cwd() == "/"

    def test_unattached_usb_connection_cannot_connect(self):
        with wicket.USBConnection() as usb:
            assert (usb.packet_size, usb.speed) == (0, "unknown speed")
            with pytest.raises(ConnectionError, match=r"call search\(vid, pid\) first"):
                wicket.Client(usb)
        with pytest.raises(ConnectionError, match="^not connected"):
            wicket.Client(usb)  # closed

    def test_derived_connection(self):
        class Mine(wicket.LocalConnection):
            pass

        assert wicket.Client(Mine()).readAll("msg") == b"orlop test"


class TestWorkingDirectory:
    @pytest.mark.parametrize("moves, expected", [
        (["util"], "/util"),
        (["util", "/"], "/"),
        (["lg", "/util"], "/util"),
        (["util", ".."], "/"),
        (["//util//"], "/util"),
        (["/util/../lg/."], "/lg"),
        ([b"util"], "/util"),
        ([""], "/"),
    ])
    def test_moves(self, client, moves, expected):
        for move in moves:
            client.setcwd(move)
        assert client.cwd() == expected

    def test_cd_is_setcwd(self, client):
        client.cd("util")
        assert client.cwd() == "/util"
        client.cd(p="../lg")
        assert client.cwd() == "/lg"

    def test_cd_uses_an_overridden_setcwd(self):
        seen = []

        class Recording(wicket.Client):
            def setcwd(self, p):
                seen.append(p)

        Recording(wicket.LocalConnection()).cd("util")
        assert seen == ["util"]

    @pytest.mark.parametrize("path, error", [
        ("msg", "not a directory"),
        ("u32", "not a directory"),
        ("/lg/datain", "not a directory"),
        ("missing", "path not found"),
        ("/util/missing", "path not found"),
    ])
    def test_a_failed_move_changes_nothing(self, client, path, error):
        client.setcwd("util")
        assert styx_error(lambda: client.cd(path)) == (error, -1)
        assert client.cwd() == "/util"
        assert client.readAll("msg") == b"Do not multiply objects without necessity"

    def test_relative_paths_follow_it(self, client):
        client.setcwd("lg")
        assert client.readAll("../msg") == b"orlop test"
        assert client.stat("dataincrc").name() == "dataincrc"
        assert client.ls().path() == "/lg"


class TestReadAll:
    @pytest.mark.parametrize("lim, expected", [
        (32767, b"orlop test"),
        (10, b"orlop test"),
        (3, b"orl"),
        (1, b"o"),
        (0, b""),
        (True, b"o"),
        (2**70, b"orlop test"),
    ])
    def test_limits(self, client, lim, expected):
        assert client.readAll("msg", lim) == expected

    def test_default_limit_is_32767(self, client):
        assert len(client.readAll("lg/dataout")) == 32767

    @pytest.mark.parametrize("lim", [32768, 100000, 1 << 20])
    def test_larger_limits_are_honoured(self, client, lim):
        assert len(client.readAll("lg/dataout", lim=lim)) == lim

    def test_limit_zero_still_opens_the_file(self, client):
        assert styx_error(lambda: client.readAll("missing", 0)) == ("path not found", -1)
        assert styx_error(lambda: client.readAll("no_open", 0)) == ("permission denied", -1)

    @pytest.mark.parametrize("lim", [-1, -32768, -(2**70)])
    def test_negative_limit(self, client, lim):
        with pytest.raises(ValueError):
            client.readAll("msg", lim)

    def test_no_limit_reads_the_whole_file(self):
        data = bytes(range(256)) * 400  # past the default limit and one message
        device = wicket.Device()
        device.file("big", read=lambda offset, count: data[offset:offset + count])
        with device.client() as client:
            assert client.readAll("big", None) == data
            assert client.readAll("big", lim=None) == data
            assert len(client.readAll("big")) == 32767

    @pytest.mark.parametrize("lim", [1.0, "10"])
    def test_limit_must_be_an_integer(self, client, lim):
        with pytest.raises(TypeError):
            client.readAll("msg", lim)

    def test_any_byte_values_come_back(self, client):
        data = bytes(range(64))
        assert client.write("util/data", data) == 64
        assert client.readAll("util/data") == data


class TestWrite:
    @pytest.mark.parametrize("data", [
        b"hello",
        "hello",
        bytearray(b"hello"),
        memoryview(b"__hello__")[2:7],
    ])
    def test_takes_bytes_like_and_str(self, client, data):
        assert client.write("str", data) == 5
        assert client.readAll("str") == b"hello"

    def test_str_is_encoded_as_utf8(self, client):
        assert client.write(path="str", s="h\u00e9\u20ac") == 6
        assert client.readAll("str") == "h\u00e9\u20ac".encode()

    def test_nul_bytes_are_written(self, client):
        assert client.write("str", b"a\0b\0") == 4
        assert client.readAll("str") == b"a\0b\0"

    def test_writes_everything_and_returns_the_count_taken(self, client):
        data = bytes(i * 7 % 256 for i in range(100 * 1024))
        assert client.write("lg/datain", data) == len(data)
        # str holds 64 bytes: the device takes no more, and says so.
        assert client.write("str", b"y" * 40000) == 64

    def test_empty(self, client):
        client.write("str", b"abc")
        assert client.write("str", b"") == 0
        assert client.readAll("str") == b""

    @pytest.mark.parametrize("data", [5, None, ["a"], 1.5])
    def test_refuses_other_data(self, client, data):
        with pytest.raises(TypeError):
            client.write("str", data)

    @pytest.mark.parametrize("path, error", [
        ("missing", "path not found"),
        ("msg", "permission denied"),
        ("util", "permission denied"),
        ("no_open", "permission denied"),
    ])
    def test_failures(self, client, path, error):
        assert styx_error(lambda: client.write(path, b"x")) == (error, -1)


class TestPaths:
    @pytest.mark.parametrize("path", ["util/msg", b"util/msg", "/util/msg", "util//./msg"])
    def test_str_and_bytes(self, client, path):
        assert client.readAll(path).startswith(b"Do not")

    @pytest.mark.parametrize("path", ["ms\0g", b"ms\0g"])
    def test_a_nul_byte_is_refused(self, client, path):
        with pytest.raises(ValueError):
            client.readAll(path)

    @pytest.mark.parametrize("path", [5, None, 1.5, ["msg"]])
    def test_other_types_are_refused(self, client, path):
        with pytest.raises(TypeError):
            client.readAll(path)
        with pytest.raises(TypeError):
            client.setcwd(path)

    def test_undecodable_bytes_round_trip(self, client):
        # No such name exists, but the bytes reach the device unchanged.
        assert styx_error(lambda: client.readAll(b"\xff\xfe")) == ("path not found", -1)
        assert styx_error(lambda: client.readAll("\udcff\udcfe")) == ("path not found", -1)


class TestStat:
    @pytest.mark.parametrize("path, name, mode, size", [
        ("msg", "msg", 0o444, 10),
        ("util/msg", "msg", 0o444, 41),
        ("util", "util", 0o555 - 2**31, 0),
        ("lg/datain", "datain", 0o222, 0),
        ("util/bool", "bool", 0o666, 1),
        ("no_open", "no_open", 0, 0),
    ])
    def test_entries(self, client, path, name, mode, size):
        entry = client.stat(path)
        assert (entry.name(), entry.mode(), entry.size()) == (name, mode, size)

    def test_missing(self, client):
        assert styx_error(lambda: client.stat("nothing/here")) == ("path not found", -1)


class TestLastError:
    """Each StyxError describes the call that raised it."""

    @pytest.mark.parametrize("call, error", [
        (lambda c: c.readAll("missing"), "path not found"),
        (lambda c: c.readAll("no_open"), "permission denied"),
        (lambda c: c.setcwd("msg"), "not a directory"),
        (lambda c: c.ls("msg"), "not a directory"),
        (lambda c: c.open("lg/datain", "r"), "permission denied"),
        (lambda c: c.write("inc", b"1"), "permission denied"),
    ])
    def test_texts(self, client, call, error):
        assert styx_error(lambda: call(client)) == (error, -1)
        assert str(wicket.StyxError()) == "%s (code -1)" % error


# Run in a child whose address space has little room left, so that a call
# asking for a lot of memory runs out of it part-way.
OUT_OF_MEMORY = textwrap.dedent("""\
    import json, resource, sys
    import wicket
    client = wicket.Client(wicket.LocalConnection())
    big = b"x" * (100 << 20) if sys.argv[1] == "write" else b""
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + (60 << 20), resource.RLIM_INFINITY))
    calls = {
        "readAll": lambda: client.readAll("lg/dataout", 2**31),
        "File.read": lambda: client._open("lg/dataout", 1).read(2**31),
        "write": lambda: client.write("lg/datain", big),
    }
    try:
        calls[sys.argv[1]]()
        seen = ["no failure"]
    except wicket.Error as error:
        seen = [type(error).__name__, error.message, error.code]
    del big
    seen.append(client.readAll("msg").decode())
    print(json.dumps(seen))
""")


class TestOutOfMemory:
    """Running out of memory is Error("out of memory!"), not a StyxError that
    repeats an older failure, and the client goes on working."""

    @pytest.mark.parametrize("call, seen", [
        ("readAll", '["Error", "out of memory!", 0, "orlop test"]'),
        ("File.read", '["Error", "out of memory!", 0, "orlop test"]'),
        # A write sends from the caller's buffer: 100 MiB go through in the
        # 60 MiB left, since nothing copies the payload.
        ("write", '["no failure", "orlop test"]'),
    ])
    def test_is_reported_as_such(self, call, seen):
        done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, call], capture_output=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr.decode()
        assert done.stdout.decode().strip() == seen
