"""Directory and Dirent: listings as sequences of entries, and their printed
forms."""

import io
import stat
import sys

import pytest

import wicket

ROOT = ["util", "lg", "no_open", "str", "inc", "msg"]
LG = ["dataoutcrc", "dataout", "dataincrc", "datain"]
UTIL = ["float", "enumstr", "enum", "boolw", "boolr", "u32hex9", "u32hex8", "u32hex6", "u32hex4",
        "u32hex2", "u32hex", "u32", "s32", "data", "msg", "bool"]

ROOT_LONG = """\
dr-xr-xr-x nobody nobody 0        util
dr-xr-xr-x nobody nobody 0        lg
---------- nobody nobody 0        no_open
-rw-rw-rw- nobody nobody 0        str
-r--r--r-- nobody nobody 0        inc
-r--r--r-- nobody nobody 10       msg
"""


@pytest.fixture
def client():
    with wicket.Client(wicket.LocalConnection()) as c:
        yield c


@pytest.fixture
def root(client):
    client.write("str", b"")
    return client.ls("/")


class TestDirectory:
    @pytest.mark.parametrize("path, names, normalised", [
        ("/", ROOT, "/"),
        ("lg", LG, "/lg"),
        (b"/util", UTIL, "/util"),
        ("util/..", ROOT, "/"),
        ("//lg/./", LG, "/lg"),
    ])
    def test_listings(self, client, path, names, normalised):
        listing = wicket.Directory(client, path)
        assert listing.names() == names
        assert len(listing) == len(names)
        assert listing.path() == normalised
        assert [e.name() for e in listing] == names
        assert str(listing) == " ".join(names)

    @pytest.mark.parametrize("make", [
        lambda c: c.ls(),
        lambda c: c.ls(""),
        lambda c: c.ls(p=""),
        lambda c: wicket.Directory(c),
        lambda c: wicket.Directory(client=c, path=""),
    ])
    def test_default_is_the_working_directory(self, client, make):
        client.setcwd("util")
        listing = make(client)
        assert (listing.path(), listing.names()) == ("/util", UTIL)

    def test_a_snapshot(self, client):
        listing = client.ls("/")
        assert listing[3].size() == client.stat("str").size()
        client.write("str", b"grown")
        assert listing[3].size() != 5
        assert client.ls("/")[3].size() == 5

    @pytest.mark.parametrize("key, name", [(0, "util"), (5, "msg"), (-1, "msg"), (-6, "util"),
                                           (True, "lg"), (False, "util")])
    def test_indexing(self, root, key, name):
        assert root[key].name() == name

    @pytest.mark.parametrize("key", [6, -7, 2**70, -(2**70)])
    def test_index_out_of_range(self, root, key):
        with pytest.raises(IndexError):
            root[key]  # noqa: B018

    @pytest.mark.parametrize("key", ["0", 1.0, slice(0, 2), None])
    def test_index_of_another_type(self, root, key):
        with pytest.raises(TypeError):
            root[key]  # noqa: B018

    @pytest.mark.parametrize("path, error", [
        ("msg", "not a directory"),
        ("util/float", "not a directory"),
        ("missing", "path not found"),
    ])
    def test_failures(self, client, path, error):
        with pytest.raises(wicket.StyxError) as caught:
            wicket.Directory(client, path)
        assert str(caught.value) == "%s (code -1)" % error
        assert caught.value.filename == path

    @pytest.mark.parametrize("argument, type_name", [(5, "int"), (wicket.File(), "wicket.File")])
    def test_refuses_what_is_not_a_client(self, argument, type_name):
        with pytest.raises(TypeError, match="^Cannot convert %s to wicket.Client$" % type_name):
            wicket.Directory(argument)

    def test_none_as_client(self):
        with pytest.raises(wicket.StyxError, match="^not connected"):
            wicket.Directory(None, "/")

    def test_str_uses_names(self):
        class Shouting(wicket.Directory):
            def names(self):
                return [n.upper() for n in super().names()]

        client = wicket.Client(wicket.LocalConnection())
        assert str(Shouting(client, "lg")) == "DATAOUTCRC DATAOUT DATAINCRC DATAIN"


class TestPrinting:
    def test_short(self, root, capsys):
        assert root.ls() is None
        assert capsys.readouterr().out == "util lg no_open str inc msg\n"

    def test_long(self, root, capsys):
        root.ls(True)
        root.ls(l=1)
        assert capsys.readouterr().out == ROOT_LONG * 2

    @pytest.mark.parametrize("flag", [False, 0, "", None, []])
    def test_false_flags_give_the_short_form(self, root, capsys, flag):
        root.ls(flag)
        assert capsys.readouterr().out == "util lg no_open str inc msg\n"

    def test_long_sizes_are_padded_to_eight(self, client, capsys):
        client.write("str", b"x" * 64)
        client.ls("/").ls(True)
        assert "-rw-rw-rw- nobody nobody 64       str\n" in capsys.readouterr().out
        client.ls("util").ls(True)
        lines = capsys.readouterr().out.splitlines()
        assert len(lines) == len(UTIL)
        assert lines[-1] == "-rw-rw-rw- nobody nobody 1        bool"

    def test_prints_to_stdout_as_it_is_at_the_call(self, root, monkeypatch):
        target = io.StringIO()
        monkeypatch.setattr(sys, "stdout", target)
        root.ls()
        root.ls(True)
        assert target.getvalue() == "util lg no_open str inc msg\n" + ROOT_LONG

    def test_a_failing_flag_passes_its_error(self, root):
        class Bad:
            def __bool__(self):
                raise RuntimeError("no truth")

        with pytest.raises(RuntimeError, match="no truth"):
            root.ls(Bad())


class TestDirent:
    def test_fields(self, root):
        msg, util = root[-1], root[0]
        assert (msg.name(), msg.mode(), msg.size()) == ("msg", 0o444, 10)
        assert util.mode() < 0
        assert util.mode() == 0o555 - 2**31
        assert wicket.modeStr(util.mode()) == "dr-xr-xr-x"

    def test_kinds_and_st_mode_in_stat_module_terms(self, root):
        msg, util = root[-1], root[0]
        assert (util.is_dir(), util.is_file(), msg.is_dir(), msg.is_file()) == (
            True, False, False, True)
        assert stat.S_ISDIR(util.st_mode) and not stat.S_ISREG(util.st_mode)
        assert stat.S_ISREG(msg.st_mode)
        assert (stat.filemode(util.st_mode), stat.filemode(msg.st_mode)) == (
            "dr-xr-xr-x", "-r--r--r--")
        assert util.mode() < 0  # the 9P mode word stays as it was

    def test_str_and_repr(self, root):
        msg = root[5]
        assert str(msg) == "msg : 10 bytes : mode=292"
        assert repr(msg) == '<Dirent: name = "msg", mode = 292, size = 10>'
        assert repr(root[0]) == '<Dirent: name = "util", mode = %d, size = 0>' % (0o555 - 2**31)

    @pytest.mark.parametrize("key, name", [(0, "util"), (5, "msg")])
    def test_made_directly(self, root, key, name):
        assert wicket.Dirent(root, key).name() == name
        assert wicket.Dirent(d=root, key=key).name() == name

    @pytest.mark.parametrize("key", [-1, 6, 2**70])
    def test_made_directly_out_of_range(self, root, key):
        with pytest.raises(IndexError):
            wicket.Dirent(root, key)

    def test_made_from_none(self):
        with pytest.raises(IndexError):
            wicket.Dirent(None, 0)

    @pytest.mark.parametrize("directory, type_name", [(5, "int"), ("d", "str")])
    def test_refuses_what_is_not_a_directory(self, directory, type_name):
        with pytest.raises(TypeError, match="^Cannot convert %s to wicket.Directory$" % type_name):
            wicket.Dirent(directory, 0)

    @pytest.mark.parametrize("key", [1.0, "0", None])
    def test_key_must_be_an_integer(self, root, key):
        with pytest.raises(TypeError):
            wicket.Dirent(root, key)

    def test_outlives_its_directory(self, client):
        listing = client.ls("util")
        entries = list(listing)
        listing.close()
        del listing
        assert [e.name() for e in entries] == UTIL
        assert entries[-1].size() == 1

    def test_closed_entry_has_no_values(self, root):
        entry = root[5]
        entry.close()
        entry.close()
        assert (entry.name(), entry.mode(), entry.size()) == ("", 0, 0)
        assert str(entry) == " : 0 bytes : mode=0"

    def test_closed_directory_is_empty(self, root, capsys):
        root.__del__()
        assert (len(root), root.path(), root.names(), str(root)) == (0, "", [], "")
        with pytest.raises(IndexError):
            root[0]  # noqa: B018
        # As an empty listing prints: one empty line, and nothing in the long form.
        root.ls()
        root.ls(True)
        assert capsys.readouterr().out == "\n"
