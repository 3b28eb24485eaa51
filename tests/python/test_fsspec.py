"""wicket.fsspec: a device as an fsspec file system, "wicket://"."""

import asyncio
import errno
import grp
import os
import posixpath
import pwd
import shutil
import stat
import threading

import fsspec
import pandas
import pytest
from fsspec.callbacks import Callback
from fsspec.tests.abstract import (
    AbstractCopyTests,
    AbstractFixtures,
    AbstractGetTests,
    AbstractOpenTests,
    AbstractPipeTests,
    AbstractPutTests,
)

import wicket
from wicket.fsspec import WicketFileSystem

MSG = b"Do not multiply objects without necessity"


@pytest.fixture
def fs():
    """The test device, in a file system of its own."""
    return WicketFileSystem(skip_instance_cache=True)


class Recording(Callback):
    """Keeps what a transfer reported."""

    def __init__(self):
        super().__init__()
        self.updates = []

    def relative_update(self, inc=1):
        self.updates.append(inc)
        super().relative_update(inc)

    def branched(self, path_1, path_2, **kwargs):
        return self


class TestRegistration:
    def test_protocol_comes_from_the_entry_point(self):
        assert fsspec.get_filesystem_class("wicket") is WicketFileSystem

    @pytest.mark.parametrize("url", ["wicket://util/msg", "wicket:///util/msg",
                                     "wicket://util//msg", "wicket://lg/../util/msg"])
    def test_fsspec_open(self, url):
        with fsspec.open(url) as f:
            assert f.read() == MSG
        with fsspec.open(url, "rt") as f:
            assert f.read() == MSG.decode()

    def test_one_device_for_the_same_options(self):
        with fsspec.open("wicket://str", "wb") as f:
            f.write(b"kept")
        with fsspec.open("wicket://str") as f:
            assert f.read() == b"kept"
        assert fsspec.filesystem("wicket").cat("/str") == b"kept"

    @pytest.mark.parametrize("path, stripped", [
        ("wicket://a/b", "/a/b"), ("/a/b/", "/a/b"), ("a", "/a"), ("wicket://", "/"),
        ("", "/"), ("a/./b/../c", "/a/c"), ("wicket:a", "/a"),
    ])
    def test_paths(self, path, stripped):
        assert WicketFileSystem._strip_protocol(path) == stripped

    def test_unstrip(self, fs):
        assert fs.unstrip_protocol("/util/msg") == "wicket://util/msg"

    @pytest.mark.parametrize("protocol", ["wicket+tcp", "wicket+unix", "wicket+usb",
                                          "wicket+serial"])
    def test_every_protocol_comes_from_the_entry_points(self, protocol):
        assert fsspec.get_filesystem_class(protocol) is WicketFileSystem


# URL -> the options it gives, the device path, and the URL of that path
# from a file system made with those options.
URLS = [
    ("wicket://util/msg", {}, "/util/msg", "wicket://util/msg"),
    ("wicket+tcp://127.0.0.1:5640/util/u32", {"tcp": "127.0.0.1:5640"}, "/util/u32", None),
    ("wicket+tcp://device.local/util/u32", {"tcp": "device.local:564"}, "/util/u32",
     "wicket+tcp://device.local:564/util/u32"),
    ("wicket+tcp://[::1]/a", {"tcp": "[::1]:564"}, "/a", "wicket+tcp://[::1]:564/a"),
    ("wicket+tcp://[::1]:99/a", {"tcp": "[::1]:99"}, "/a", None),
    ("wicket+tcp://h:1", {"tcp": "h:1"}, "/", "wicket+tcp://h:1/"),
    ("wicket+unix://%2Frun%2Fdev.sock/lg/../util", {"unix": "/run/dev.sock"}, "/util",
     "wicket+unix://%2Frun%2Fdev.sock/util"),
    ("wicket+usb://1209:0001/util/u32", {"usb": "1209:0001"}, "/util/u32", None),
    ("wicket+usb://1209:0001:A1B2/msg", {"usb": "1209:0001:A1B2"}, "/msg", None),
    ("wicket+serial://%2Fdev%2FttyACM0:9600/msg", {"serial": "/dev/ttyACM0:9600"}, "/msg",
     None),
    ("wicket+serial://%2Fdev%2FttyACM0/msg", {"serial": "/dev/ttyACM0"}, "/msg",
     "wicket+serial://%2Fdev%2FttyACM0:115200/msg"),
]


class TestConnectionInTheUrl:
    @pytest.mark.parametrize("url, options, path, unstripped", URLS)
    def test_url_to_options_and_back(self, url, options, path, unstripped):
        assert WicketFileSystem._get_kwargs_from_urls(url) == options
        assert WicketFileSystem._strip_protocol(url) == path
        made = WicketFileSystem.__new__(WicketFileSystem)  # without connecting
        made._location = wicket.fsspec._location(options.get("usb"), options.get("tcp"),
                                                 options.get("unix"), options.get("serial"))
        assert made.unstrip_protocol(path) == (unstripped or url)

    @pytest.mark.parametrize("url", ["wicket+tcp:///msg", "wicket+unix:///msg"])
    def test_a_url_without_its_connection_is_refused(self, url):
        with pytest.raises(ValueError, match="needs"):
            WicketFileSystem._get_kwargs_from_urls(url)

    @pytest.fixture(scope="class")
    @classmethod
    def served(cls):
        """The test device over TCP, and the one instance fsspec keeps for it."""
        with wicket.Server("127.0.0.1:0") as server:
            worker = threading.Thread(target=server.run)
            worker.start()
            try:
                yield server.address
            finally:
                fsspec.filesystem("wicket+tcp", tcp=server.address).close()
                server.stop()
                worker.join(10)

    def test_fsspec_and_pandas_reach_the_device_in_the_url(self, served):
        url = "wicket+tcp://%s/util/msg" % served
        with fsspec.open(url) as f:
            assert f.read() == MSG
        fs, path = fsspec.core.url_to_fs(url)
        assert (fs.client.cwd(), path) == ("/", "/util/msg")
        # One instance per connection, whichever way it was named.
        assert fsspec.filesystem("wicket", tcp=served) is fs
        assert fsspec.core.url_to_fs("wicket+tcp://%s/lg" % served)[0] is fs
        fs.pipe_file("/str", b"a,b\n1,2\n")
        frame = pandas.read_csv("wicket+tcp://%s/str" % served)
        assert list(frame.columns) == ["a", "b"] and frame["b"][0] == 2
        assert fs.ls("/lg", detail=False)[0] == "/lg/dataoutcrc"

    @pytest.mark.filterwarnings("error")
    def test_universal_pathlib_reads_and_lists(self, served):
        import upath
        u32 = upath.UPath("wicket+tcp://%s/util/u32" % served)
        assert str(u32) == "wicket+tcp://%s/util/u32" % served
        assert upath.UPath(str(u32)).path == "/util/u32"
        u32.write_text("1234")
        assert u32.read_text() == "1234"
        util = u32.parent
        names = sorted(child.name for child in util.iterdir())
        assert "u32" in names and "msg" in names
        assert all(str(child).startswith("wicket+tcp://%s/util/" % served)
                   for child in util.iterdir())
        assert util.is_dir() and u32.is_file()
        assert (util / "msg").read_bytes() == MSG


class TestConnections:
    def test_made_from_a_client_or_a_connection(self):
        connection = wicket.LocalConnection()
        client = wicket.Client(connection)
        client.write("str", b"this device")
        assert WicketFileSystem(client=client).cat("/str") == b"this device"
        other = WicketFileSystem(connection=connection, skip_instance_cache=True)
        assert other.cat("/str") == b"this device"

    @pytest.mark.parametrize("transport", ["tcp", "unix"])
    def test_over_a_socket(self, tmp_path, transport):
        address = "127.0.0.1:0" if transport == "tcp" else str(tmp_path / "device.sock")
        with wicket.Server(address) as server:
            worker = threading.Thread(target=server.run)
            worker.start()
            try:
                fs = WicketFileSystem(skip_instance_cache=True, timeout=5,
                                      **{transport: server.address})
                assert fs.cat("/util/msg") == MSG
                assert fs.ls("/lg", detail=False) == ["/lg/dataoutcrc", "/lg/dataout",
                                                      "/lg/dataincrc", "/lg/datain"]
                fs.close()
                with pytest.raises(ConnectionError):
                    fs.cat("/msg")
            finally:
                server.stop()
                worker.join(10)

    def test_close_lets_go_of_what_it_made(self):
        first = fsspec.filesystem("wicket", timeout=3)
        assert fsspec.filesystem("wicket", timeout=3) is first
        first.close()
        first.close()
        again = fsspec.filesystem("wicket", timeout=3)
        assert again is not first and again.cat("/msg") == b"orlop test"
        client = wicket.Client(wicket.LocalConnection())
        WicketFileSystem(client=client).close()
        assert client.readAll("msg") == b"orlop test"  # given, so not closed

    def test_an_absent_server(self):
        with pytest.raises(ConnectionError):
            WicketFileSystem(tcp="127.0.0.1:1", timeout=2, skip_instance_cache=True)

    # A misspelt option must not fall back to the test device.
    @pytest.mark.parametrize("options, named", [
        ({"host": "127.0.0.1:564"}, "'host'"),
        ({"tpc": "127.0.0.1:564", "port": 564}, "options 'port', 'tpc'"),
    ])
    def test_unknown_options_are_refused_by_name(self, options, named):
        with pytest.raises(TypeError, match=named):
            WicketFileSystem(skip_instance_cache=True, **options)
        with pytest.raises(TypeError, match=named):
            fsspec.open("wicket://msg", **options).open()
        with pytest.raises(TypeError, match=named):
            pandas.read_csv("wicket://msg", storage_options=options)

    @pytest.mark.parametrize("options, error", [
        ({"tcp": "127.0.0.1:1", "unix": "/x"}, ValueError),
        ({"serial": "/dev/null:fast"}, ValueError),
        ({"client": object(), "usb": "1:2"}, ValueError),
        ({"usb": "12:zz"}, ValueError),
        ({"usb": "1234"}, ValueError),
    ])
    def test_bad_options(self, options, error):
        with pytest.raises(error):
            WicketFileSystem(skip_instance_cache=True, **options)


class TestListings:
    def test_ls_gives_fsspec_entries(self, fs):
        entries = {e["name"]: e for e in fs.ls("/")}
        assert sorted(entries) == ["/inc", "/lg", "/msg", "/no_open", "/str", "/util"]
        assert entries["/msg"] == {"name": "/msg", "size": 10, "type": "file",
                                   "mode": stat.S_IFREG | 0o444, "uid": "nobody",
                                   "gid": "nobody", "mtime": 0}
        assert entries["/util"]["type"] == "directory"
        assert stat.filemode(entries["/util"]["mode"]) == "dr-xr-xr-x"
        assert fs.ls("wicket://util", detail=False)[:2] == ["/util/float", "/util/enumstr"]

    def test_ls_of_a_file_is_the_file(self, fs):
        assert fs.ls("/util/msg", detail=False) == ["/util/msg"]

    def test_info(self, fs):
        assert fs.info("/")["type"] == "directory"
        assert fs.info("wicket://util/msg")["size"] == len(MSG)
        assert (fs.isdir("/lg"), fs.isfile("/lg"), fs.exists("/nothing")) == (True, False, False)
        assert fs.size("/util/msg") == len(MSG)
        assert fs.modified("/msg").timestamp() == 0

    def test_walk_find_glob(self, fs):
        assert next(iter(fs.walk("/"))) == ("/", ["util", "lg"], ["no_open", "str", "inc", "msg"])
        found = fs.find("/")
        assert len(found) == 24 and "/lg/dataout" in found and "/util/u32hex9" in found
        assert fs.find("/lg", maxdepth=1) == ["/lg/datain", "/lg/dataincrc", "/lg/dataout",
                                             "/lg/dataoutcrc"]
        assert fs.glob("/util/u32hex?") == ["/util/u32hex2", "/util/u32hex4", "/util/u32hex6",
                                           "/util/u32hex8", "/util/u32hex9"]
        assert fs.glob("/**/*crc") == ["/lg/dataincrc", "/lg/dataoutcrc"]
        assert fs.du("/util/msg") == len(MSG)

    @pytest.mark.parametrize("call, error", [
        (lambda fs: fs.info("/missing"), FileNotFoundError),
        (lambda fs: fs.ls("/util/missing"), FileNotFoundError),
        (lambda fs: fs.cat_file("/lg/datain"), PermissionError),
        (lambda fs: fs.cat_file("/missing"), FileNotFoundError),
        (lambda fs: fs.pipe_file("/msg", b"x"), PermissionError),
        (lambda fs: fs.open("/missing", "rb"), FileNotFoundError),
        (lambda fs: fs.open("/msg", "xb"), FileExistsError),
        (lambda fs: fs.pipe_file("/msg", b"x", mode="create"), FileExistsError),
        (lambda fs: fs.mkdir("/lg"), FileExistsError),
        (lambda fs: fs.makedirs("/lg"), FileExistsError),
    ])
    def test_refusals_are_oserrors(self, fs, call, error):
        with pytest.raises(error) as caught:
            call(fs)
        assert isinstance(caught.value, wicket.StyxError)
        assert caught.value.filename is not None

    @pytest.mark.parametrize("call", [
        lambda fs: fs.mkdir("/new"),
        lambda fs: fs.makedirs("/a/b", exist_ok=True),
        lambda fs: fs.rm("/str"),
        lambda fs: fs.rmdir("/lg"),
        lambda fs: fs.touch("/new"),
        lambda fs: fs.mv("/str", "/str2"),
    ])
    def test_what_the_client_cannot_do(self, fs, call):
        with pytest.raises(OSError) as caught:
            call(fs)
        assert caught.value.errno in (errno.EOPNOTSUPP, errno.ENOENT)

    def test_makedirs_of_an_existing_directory(self, fs):
        fs.makedirs("/util", exist_ok=True)


class TestContents:
    @pytest.mark.parametrize("start, end, expected", [
        (None, None, MSG),
        (3, None, MSG[3:]),
        (None, 6, MSG[:6]),
        (3, 9, MSG[3:9]),
        (-9, None, MSG[-9:]),
        (3, -3, MSG[3:-3]),
        (-100, 2, MSG[:2]),
        (9, 3, b""),
        (100, 200, b""),
    ])
    def test_cat_file_ranges(self, fs, start, end, expected):
        assert fs.cat_file("/util/msg", start, end) == expected

    def test_cat_ranges_and_read_block(self, fs):
        assert fs.cat_ranges(["/util/msg", "/msg"], [0, 6], [2, 10]) == [b"Do", b"test"]
        assert fs.read_block("/util/msg", 0, 10, delimiter=b" ") == b"Do not multiply "

    def test_a_ranged_read_of_a_stream_reads_only_the_range(self, fs):
        assert len(fs.cat_file("/lg/dataout", 0, 100000)) == 100000

    def test_pipe_then_cat(self, fs):
        fs.pipe_file("/str", b"piped")
        assert fs.cat("/str") == b"piped"
        fs.pipe({"/util/u32": b"42", "/str": b"two"})
        assert fs.cat(["/util/u32", "/str"]) == {"/util/u32": b"42", "/str": b"two"}

    def test_pipe_past_what_the_device_takes(self, fs):
        with pytest.raises(OSError) as caught:
            fs.pipe_file("/str", b"x" * 100)
        assert caught.value.errno == errno.ENOSPC

    def test_open_modes(self, fs):
        with fs.open("/str", "w") as f:
            f.write("text\nlines\n")
        with fs.open("/str", "r") as f:
            assert f.readlines() == ["text\n", "lines\n"]
        with fs.open("/util/msg", "rb", block_size=4) as f:
            f.seek(7)
            assert f.read(8) == b"multiply"
        with pytest.raises(ValueError):
            fs.open("/str", "ab")


class TestServedFolder:
    def test_entries_match_the_files_on_disk(self, py9p, py9p_folder):
        local, remote = py9p_folder
        (local / "data.txt").write_bytes(b"12345")
        (local / "dir").mkdir()
        fs = WicketFileSystem(tcp=py9p.address)
        for entry in fs.ls(remote):
            on_disk = os.stat(local / posixpath.basename(entry["name"]))
            assert entry["size"] == on_disk.st_size
            assert entry["mode"] == stat.S_IFMT(on_disk.st_mode) | stat.S_IMODE(on_disk.st_mode) & 0o777
            assert entry["uid"] == pwd.getpwuid(on_disk.st_uid).pw_name
            assert entry["gid"] == grp.getgrgid(on_disk.st_gid).gr_name
            assert entry["mtime"] == int(on_disk.st_mtime)
        assert fs.modified(remote + "/data.txt").timestamp() == \
            int(os.stat(local / "data.txt").st_mtime)


class TestTransfers:
    def test_get_and_put_round_trip_with_callbacks(self, py9p, py9p_folder, tmp_path):
        local, remote = py9p_folder
        data = bytes(i * 31 % 256 for i in range(500000))
        (local / "blob.bin").write_bytes(data)
        (local / "sub").mkdir()
        (local / "sub" / "note.txt").write_bytes(b"note")
        fs = WicketFileSystem(tcp=py9p.address)

        got = Recording()
        fs.get_file(remote + "/blob.bin", str(tmp_path / "blob.bin"), callback=got)
        assert (tmp_path / "blob.bin").read_bytes() == data
        assert (got.size, got.value, sum(got.updates)) == (len(data), len(data), len(data))

        fs.get(remote, str(tmp_path / "copy"), recursive=True)
        assert (tmp_path / "copy" / "sub" / "note.txt").read_bytes() == b"note"
        assert (tmp_path / "copy" / "blob.bin").read_bytes() == data

        changed = data[::-1]
        (tmp_path / "changed.bin").write_bytes(changed)
        put = Recording()
        fs.put_file(str(tmp_path / "changed.bin"), remote + "/blob.bin", callback=put)
        assert (local / "blob.bin").read_bytes() == changed
        assert (put.size, put.value) == (len(changed), len(changed))

        # A shorter file leaves nothing of the longer one behind.
        (tmp_path / "short.txt").write_bytes(b"short")
        fs.put(str(tmp_path / "short.txt"), remote + "/sub/note.txt")
        assert (local / "sub" / "note.txt").read_bytes() == b"shor" + b"t"

    def test_put_into_a_missing_file(self, py9p, py9p_folder, tmp_path):
        local, remote = py9p_folder
        (tmp_path / "new.txt").write_bytes(b"new")
        fs = WicketFileSystem(tcp=py9p.address)
        with pytest.raises(FileNotFoundError):
            fs.put(str(tmp_path / "new.txt"), remote + "/new.txt")

    def test_pandas_reads_a_csv(self, py9p, py9p_folder):
        local, remote = py9p_folder
        rows = ["id,name,value"] + ["%d,row%d,%f" % (i, i, i / 7) for i in range(5000)]
        (local / "table.csv").write_text("\n".join(rows) + "\n")
        frame = pandas.read_csv("wicket://%s/table.csv" % remote,
                                storage_options={"tcp": py9p.address})
        assert list(frame.columns) == ["id", "name", "value"]
        assert len(frame) == 5000
        assert frame["name"][4999] == "row4999"
        assert frame["value"].sum() == pytest.approx(sum(i / 7 for i in range(5000)), rel=1e-6)


class ServedFolderFileSystem(WicketFileSystem):
    """Reads, lists and writes through wicket; makes and removes files in the
    served folder itself, which the client cannot."""

    def __init__(self, root, **options):
        super().__init__(**options)
        self.root = root

    def _disk(self, path):
        return os.path.join(self.root, self._strip_protocol(path).lstrip("/"))

    def makedirs(self, path, exist_ok=False):
        os.makedirs(self._disk(path), exist_ok=exist_ok)

    def mkdir(self, path, create_parents=True, **kwargs):
        os.makedirs(self._disk(path), exist_ok=False)

    def touch(self, path, truncate=True, **kwargs):
        os.makedirs(os.path.dirname(self._disk(path)), exist_ok=True)
        with open(self._disk(path), "wb" if truncate else "ab"):
            pass

    def _created(self, path):
        if not os.path.exists(self._disk(path)):
            self.touch(path)

    def pipe_file(self, path, value, mode="overwrite", **kwargs):
        if mode != "create":
            self._created(path)
        super().pipe_file(path, value, mode, **kwargs)

    def _open(self, path, mode="rb", **kwargs):
        if "w" in mode:
            self._created(path)
        return super()._open(path, mode, **kwargs)

    def rm(self, path, recursive=False, maxdepth=None):
        for one in path if isinstance(path, list) else [path]:
            disk = self._disk(one)
            if os.path.isdir(disk):
                shutil.rmtree(disk)
            elif os.path.exists(disk):
                os.remove(disk)


class TestFsspecSuite(AbstractFixtures, AbstractGetTests, AbstractPutTests, AbstractCopyTests,
                      AbstractOpenTests, AbstractPipeTests):
    """fsspec's own tests of get, put, copy, open and pipe over py9p's server."""

    @pytest.fixture
    def fs(self, py9p):
        return ServedFolderFileSystem(str(py9p.root), tcp=py9p.address)

    @pytest.fixture
    def fs_join(self):
        return posixpath.join

    @pytest.fixture
    def fs_path(self, py9p_folder):
        return py9p_folder[1]


def test_the_async_interface_serves_many_paths_at_once():
    async def run():
        fs = WicketFileSystem(skip_instance_cache=True, asynchronous=True)
        try:
            many = await fs._cat(["/msg", "/util/msg", "/str"])
            info = await fs._info("/msg")
            return many, info, await fs._ls("/lg", detail=False)
        finally:
            fs.close()

    many, info, listing = asyncio.run(run())
    assert many["/msg"] == b"orlop test" and set(many) == {"/msg", "/util/msg", "/str"}
    assert info["size"] == 10 and "/lg/datain" in listing
    sync = WicketFileSystem(skip_instance_cache=True)
    assert sync.cat(["/msg", "/str"]) == {"/msg": b"orlop test", "/str": sync.cat("/str")}
    sync.close()
