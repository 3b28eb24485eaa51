"""A device as an fsspec file system, under the protocols "wicket" and
"wicket+TRANSPORT".

With fsspec installed (``pip install wicket[fsspec]``), every fsspec user
reaches a device, the connection named in the URL::

    import fsspec, pandas
    with fsspec.open("wicket://util/msg") as f:             # the test device
        print(f.read())
    frame = pandas.read_csv("wicket+tcp://127.0.0.1:5640/data/table.csv")
    fs = fsspec.filesystem("wicket", tcp="127.0.0.1:5640")  # the same device
    fs.get("/logs", "local-logs", recursive=True)

The URL forms: ``wicket://PATH`` (the in-process test device, or the
connection given as storage options), ``wicket+tcp://HOST[:PORT]/PATH``
(port 564 unless given), ``wicket+unix://SOCKET/PATH`` and
``wicket+serial://TTY[:BAUD]/PATH`` with the socket or tty path
percent-encoded (``wicket+unix://%2Frun%2Fdev.sock/util/msg``), and
``wicket+usb://VID:PID[:SERIAL]/PATH``. Paths are absolute device paths.
Each connection has one file system, which fsspec keeps.

Failures raise the StyxError kinds of OSError (FileNotFoundError,
PermissionError, ...); an unknown storage option raises TypeError. The
client cannot create or remove files: mkdir, rm and writing a missing file
raise OSError.
"""

import datetime
import errno
import io
import os
import posixpath
import stat
from typing import Any, BinaryIO, Dict, List, Optional, Tuple, Union, cast
from urllib.parse import quote, unquote

from fsspec.callbacks import DEFAULT_CALLBACK, Callback  # type: ignore[import-untyped]
from fsspec.asyn import AsyncFileSystem  # type: ignore[import-untyped]
from fsspec.spec import AbstractFileSystem  # type: ignore[import-untyped]

import wicket
from wicket.aio import _Worker
from wicket._errors import _styx_error
from wicket._files import _buffered
from wicket._sockets import with_styx_port

__all__ = ["WicketFileSystem"]

_DIRECTORY_BIT = 0x80000000
# The protocols whose URL names the connection, and the option each fills.
_CONNECTED = {"wicket+tcp": "tcp", "wicket+unix": "unix", "wicket+usb": "usb",
              "wicket+serial": "serial"}
# Options of fsspec itself: its instance cache and its listings cache.
_FSSPEC_OPTIONS = {"skip_instance_cache", "use_listings_cache", "listings_expiry_time",
                   "max_paths", "asynchronous", "loop", "batch_size"}
# One call of the compiled reader moves this much, in as many messages as
# it takes.
_PIECE = 1 << 20


def _size(self: Union[io.BufferedReader, io.BufferedWriter, io.BufferedRandom]) -> int:
    """The file's length, as the device reports it now."""
    return cast(wicket.RawFile, self.raw).size


# fsspec's users (read_block, get_file) ask an open file for its size.
class _Reader(io.BufferedReader):
    """io.BufferedReader with fsspec's size."""
    size = property(_size)


class _Writer(io.BufferedWriter):
    """io.BufferedWriter with fsspec's size."""
    size = property(_size)


class _Random(io.BufferedRandom):
    """io.BufferedRandom with fsspec's size."""
    size = property(_size)


class WicketFileSystem(AsyncFileSystem):  # type: ignore[misc]
    """The files of one device through fsspec.

    Made from a URL (see the module), or with one of: ``client=`` a
    wicket.Client, ``connection=`` a wicket.Connection, ``tcp="host:port"``,
    ``unix="/path/to.sock"``, ``serial="/dev/ttyACM0[:baud]"`` (``timeout``
    seconds for these three, 10 by default), ``usb="VID:PID[:SERIAL]"`` (or
    a (vid, pid) pair); with none of them, the in-process test device. Any
    other option raises TypeError. fsspec keeps one instance per set of
    options (and thread), so every URL of one connection reaches the same
    device.

    ``ls(detail=True)`` and ``info`` give name, size, type ("file" or
    "directory"), mode (as os.stat's st_mode), uid, gid and mtime.
    ``close()`` lets go of the device.

    It is an async fsspec file system: ``_ls``, ``_info``, ``_cat_file``,
    ``_pipe_file`` and the rest are coroutines (``asynchronous=True`` for
    use from a running loop), and ``cat``/``pipe`` of many paths have their
    calls under way together. A cancelled coroutine flushes its call as
    wicket.aio does.
    """

    protocol = ("wicket",) + tuple(_CONNECTED)
    root_marker = "/"
    sep = "/"

    def __init__(self, client: Optional[wicket.Client] = None,
                 connection: Optional[wicket.Connection] = None,
                 usb: Union[str, Tuple[int, int], None] = None, tcp: Optional[str] = None,
                 unix: Optional[str] = None, serial: Optional[str] = None,
                 timeout: float = 10.0, **storage_options: Any) -> None:
        unknown = sorted(set(storage_options) - _FSSPEC_OPTIONS)
        if unknown:
            # A misspelt option must not leave the caller on the test device.
            raise TypeError("unknown storage option%s %s for wicket: it takes client, "
                            "connection, tcp, unix, serial, usb and timeout"
                            % ("s" if len(unknown) > 1 else "",
                               ", ".join(repr(name) for name in unknown)))
        super().__init__(**storage_options)
        given = [name for name, value in (("client", client), ("connection", connection),
                                          ("usb", usb), ("tcp", tcp), ("unix", unix),
                                          ("serial", serial))
                 if value is not None]
        if len(given) > 1:
            raise ValueError("give at most one of client, connection, usb, tcp, unix and "
                             "serial, not %s" % " and ".join(given))
        if tcp is not None:
            tcp = with_styx_port(tcp)
        self._location = _location(usb, tcp, unix, serial)
        # What this file system made, it closes.
        self._made: List[Union[wicket.Client, wicket.Connection]] = []
        if client is None:
            if connection is None:
                connection = self._connect(usb, tcp, unix, serial, timeout)
                self._made.append(connection)
            client = wicket.Client(connection)
            self._made.insert(0, client)
        self.client = client
        # The async methods run the blocking ones on the connection's I/O thread.
        self._worker = _Worker("wicket.fsspec")
        self._worker.client = client

    def close(self) -> None:
        """Lets go of the device: closes the client and the connection that
        this file system made (not those it was given), and leaves fsspec's
        cache, so that the same options connect afresh."""
        type(self)._cache.pop(getattr(self, "_fs_token_", None), None)
        self._worker.close()
        while self._made:
            self._made.pop(0).close()

    @staticmethod
    def _connect(usb: Union[str, Tuple[int, int], None], tcp: Optional[str],
                 unix: Optional[str], serial: Optional[str],
                 timeout: float) -> wicket.Connection:
        if tcp is not None:
            return wicket.SocketConnection(tcp, int(timeout * 1000))
        if unix is not None:
            # SocketConnection takes a name without "/" for host:port.
            path = os.fsdecode(unix)
            return wicket.SocketConnection(path if "/" in path else "./" + path,
                                           int(timeout * 1000))
        if serial is not None:
            path, baud = _serial_line(serial)
            return wicket.SerialConnection(path, baud, int(timeout * 1000))
        if usb is None:
            return wicket.LocalConnection()
        number: Optional[str] = None
        if isinstance(usb, str):
            parts = usb.split(":", 2)
            try:
                vid, pid = (int(part, 16) for part in parts[:2])
            except ValueError:
                raise ValueError("usb must be 'VID:PID[:SERIAL]' with the ids in hexadecimal, "
                                 "not %r" % usb) from None
            number = parts[2] if len(parts) > 2 and parts[2] else None
        else:
            vid, pid = usb
        connection = wicket.USBConnection()
        if not connection.search(vid, pid, number):
            connection.close()
            raise _styx_error("no USB device %04x:%04x%s" % (
                vid, pid, "" if number is None else " with serial number %s" % number), -1,
                number=errno.ENODEV)
        return connection

    # ---- paths

    @classmethod
    def _strip_protocol(cls, path: Any) -> Any:
        if isinstance(path, list):
            return [cls._strip_protocol(p) for p in path]
        path = os.fspath(path)
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        split = _split_url(path)
        if split is not None:
            path = split[2]
        else:
            for prefix in ("wicket://", "wicket:"):
                if path.startswith(prefix):
                    path = path[len(prefix):]
                    break
        return posixpath.normpath("/" + path.lstrip("/"))

    @staticmethod
    def _get_kwargs_from_urls(path: str) -> Dict[str, Any]:
        split = _split_url(path)
        if split is None:
            return {}
        protocol, location, _ = split
        if not location:
            raise ValueError("%s:// needs %s before the path: %r"
                             % (protocol, _WHAT[protocol], path))
        if protocol == "wicket+tcp":
            location = with_styx_port(location)
        return {_CONNECTED[protocol]: location}

    def unstrip_protocol(self, name: str) -> str:
        path = cast(str, self._strip_protocol(name)).lstrip("/")
        if self._location is None:
            return "wicket://" + path
        protocol, location = self._location
        return "%s://%s/%s" % (protocol, location, path)

    # ---- listings and entries

    def _entry(self, path: str, entry: wicket.Dirent) -> Dict[str, Any]:
        word = entry.mode() & 0xFFFFFFFF
        directory = bool(word & _DIRECTORY_BIT)
        return {
            "name": path,
            "size": entry.size(),
            "type": "directory" if directory else "file",
            "mode": (stat.S_IFDIR if directory else stat.S_IFREG) | (word & 0o777),
            "uid": entry.uid(),
            "gid": entry.gid(),
            "mtime": entry.mtime(),
        }

    def ls(self, path: str, detail: bool = True, **kwargs: Any) -> List[Any]:
        path = self._strip_protocol(path)
        try:
            listing = self.client.ls(path)
        except NotADirectoryError:
            # As for a local file: the listing of a file is the file.
            entries = [self.info(path)]
        else:
            entries = [self._entry(posixpath.join(path, entry.name()), entry)
                       for entry in listing]
        if detail:
            return entries
        return [entry["name"] for entry in entries]

    def info(self, path: str, **kwargs: Any) -> Dict[str, Any]:
        path = self._strip_protocol(path)
        return self._entry(path, self.client.stat(path))

    # Blocking, not mirrored from the async ones: the operations below ask
    # them on the I/O thread, which must not wait on itself.
    def exists(self, path: str, **kwargs: Any) -> bool:
        try:
            self.info(path)
        except FileNotFoundError:
            return False
        return True

    def isdir(self, path: str) -> bool:
        try:
            return bool(self.info(path)["type"] == "directory")
        except FileNotFoundError:
            return False

    def modified(self, path: str) -> datetime.datetime:
        return datetime.datetime.fromtimestamp(self.info(path)["mtime"], datetime.timezone.utc)

    # ---- contents

    def _open(self, path: str, mode: str = "rb", block_size: Optional[int] = None,
              autocommit: bool = True, cache_options: Optional[Dict[str, Any]] = None,
              **kwargs: Any) -> Any:
        path = self._strip_protocol(path)
        if "x" in mode and self.exists(path):
            raise _styx_error("file exists", -1, path)
        raw = self.client.open(path, mode, buffering=0)
        try:
            size = block_size if block_size and block_size > 1 else -1
            return _buffered(raw, size, (_Reader, _Writer, _Random))
        except BaseException:
            raw.close()
            raise

    def cat_file(self, path: str, start: Optional[int] = None, end: Optional[int] = None,
                 **kwargs: Any) -> bytes:
        path = self._strip_protocol(path)
        with self.client.open(path, "rb", buffering=0) as f:
            if (start is not None and start < 0) or (end is not None and end < 0):
                size = f.seek(0, os.SEEK_END)
                start = max(size + start, 0) if start is not None and start < 0 else start
                end = max(size + end, 0) if end is not None and end < 0 else end
            f.seek(start or 0)
            if end is None:
                return f.readall()
            wanted = end - (start or 0)
            pieces = []
            while wanted > 0:
                piece = f.read(min(wanted, _PIECE))
                if not piece:
                    break
                pieces.append(piece)
                wanted -= len(piece)
            return b"".join(pieces)

    def pipe_file(self, path: str, value: bytes, mode: str = "overwrite",
                  **kwargs: Any) -> None:
        path = self._strip_protocol(path)
        if mode == "create" and self.exists(path):
            raise _styx_error("file exists", -1, path)
        size = memoryview(value).nbytes
        taken = self.client.write(path, value)
        if taken < size:
            raise _styx_error("the device took %d of %d bytes" % (taken, size), -1, path,
                              number=errno.ENOSPC)

    def get_file(self, rpath: str, lpath: Any = None, callback: Callback = DEFAULT_CALLBACK,
                 outfile: Optional[BinaryIO] = None, **kwargs: Any) -> None:
        rpath = self._strip_protocol(rpath)
        if outfile is None and self.isdir(rpath):
            os.makedirs(lpath, exist_ok=True)
            return
        # The size first: py9p's server drops an open file's state when
        # another fid on it is clunked.
        callback.set_size(self.client.stat(rpath).size())
        if outfile is None:
            parent = os.path.dirname(os.fspath(lpath))
            if parent:
                os.makedirs(parent, exist_ok=True)
        with self.client.open(rpath, "rb", buffering=0) as source:
            local = outfile if outfile is not None else open(lpath, "wb")
            try:
                while True:
                    data = source.read(_PIECE)
                    if not data:
                        break
                    local.write(data)
                    callback.relative_update(len(data))
            finally:
                if outfile is None:
                    local.close()

    def cp_file(self, path1: str, path2: str, **kwargs: Any) -> None:
        if self.isdir(path1):
            self.makedirs(path2, exist_ok=True)
        else:
            # Into a file that exists: the client cannot create one.
            self.pipe_file(path2, self.cat_file(path1))

    # ---- the async interface: the same operations on the I/O thread

    async def _ls(self, path: str, detail: bool = True, **kwargs: Any) -> List[Any]:
        return await self._worker.call(lambda: self.ls(path, detail, **kwargs))

    async def _info(self, path: str, **kwargs: Any) -> Dict[str, Any]:
        return await self._worker.call(lambda: self.info(path, **kwargs))

    async def _cat_file(self, path: str, start: Optional[int] = None, end: Optional[int] = None,
                        **kwargs: Any) -> bytes:
        return await self._worker.call(lambda: self.cat_file(path, start, end, **kwargs))

    async def _pipe_file(self, path: str, value: bytes, mode: str = "overwrite",
                         **kwargs: Any) -> None:
        await self._worker.call(lambda: self.pipe_file(path, value, mode, **kwargs))

    async def _get_file(self, rpath: str, lpath: Any = None,
                        callback: Callback = DEFAULT_CALLBACK, **kwargs: Any) -> None:
        await self._worker.call(lambda: self.get_file(rpath, lpath, callback, **kwargs))

    async def _put_file(self, lpath: Any, rpath: str, mode: str = "overwrite",
                        **kwargs: Any) -> None:
        await self._worker.call(
            lambda: AbstractFileSystem.put_file(self, lpath, rpath, mode=mode, **kwargs))

    async def _cp_file(self, path1: str, path2: str, **kwargs: Any) -> None:
        await self._worker.call(lambda: self.cp_file(path1, path2, **kwargs))

    # ---- what the client cannot do

    def _cannot(self, what: str, path: str) -> wicket.StyxError:
        return _styx_error("cannot %s: the client has no create or remove" % what, -1,
                           self._strip_protocol(path), number=errno.EOPNOTSUPP)

    def mkdir(self, path: str, create_parents: bool = True, **kwargs: Any) -> None:
        if self.exists(path):
            raise _styx_error("file exists", -1, self._strip_protocol(path))
        raise self._cannot("make a directory", path)

    def makedirs(self, path: str, exist_ok: bool = False) -> None:
        if self.isdir(path):
            if exist_ok:
                return
            raise _styx_error("file exists", -1, self._strip_protocol(path))
        raise self._cannot("make a directory", path)

    def rmdir(self, path: str) -> None:
        raise self._cannot("remove", path)

    async def _rm(self, path: Any, recursive: bool = False, batch_size: Optional[int] = None,
                  maxdepth: Optional[int] = None, **kwargs: Any) -> Any:
        raise self._cannot("remove", path if isinstance(path, str) else path[0])

    async def _rm_file(self, path: str, **kwargs: Any) -> None:
        raise self._cannot("remove", path)

    def touch(self, path: str, truncate: bool = True, **kwargs: Any) -> None:
        if not self.exists(path):
            raise self._cannot("create a file", path)
        if truncate:
            self.pipe_file(path, b"")


_WHAT = {"wicket+tcp": "HOST[:PORT]", "wicket+unix": "the socket's path",
         "wicket+usb": "VID:PID[:SERIAL]", "wicket+serial": "the tty's path"}


def _split_url(url: str) -> Optional[Tuple[str, str, str]]:
    """(protocol, connection, path) of a URL that names its connection; the
    connection is percent-decoded. None for any other path."""
    protocol, sep, rest = url.partition("://")
    if not sep or protocol not in _CONNECTED:
        return None
    location, _, path = rest.partition("/")
    return protocol, unquote(location), "/" + path


def _serial_line(text: str) -> Tuple[str, int]:
    """PATH[:BAUD]; a path that exists is taken whole, as names under
    /dev/serial/by-path hold colons."""
    path, colon, baud = text.rpartition(":")
    if not colon or os.path.exists(text):
        return text, 115200
    if not baud.isdigit() or not path:
        raise ValueError("serial must be 'PATH[:BAUD]' with a decimal baud rate, not %r" % text)
    return path, int(baud)


def _location(usb: Union[str, Tuple[int, int], None], tcp: Optional[str],
              unix: Optional[str], serial: Optional[str]) -> Optional[Tuple[str, str]]:
    """The protocol and connection of this file system's URLs; None where
    the connection has no URL (the test device, a given client)."""
    if tcp is not None:
        return "wicket+tcp", tcp
    if unix is not None:
        return "wicket+unix", quote(os.fsdecode(unix), safe="")
    if serial is not None:
        path, baud = _serial_line(serial)
        return "wicket+serial", "%s:%d" % (quote(path, safe=""), baud)
    if isinstance(usb, str):
        return "wicket+usb", usb
    if usb is not None:
        return "wicket+usb", "%04x:%04x" % tuple(usb)
    return None
