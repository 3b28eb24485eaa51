"""A device as an fsspec file system, under the protocol "wicket".

With fsspec installed (``pip install wicket[fsspec]``), every fsspec user
reaches a device::

    import fsspec, pandas
    with fsspec.open("wicket://util/msg") as f:             # the test device
        print(f.read())
    fs = fsspec.filesystem("wicket", tcp="127.0.0.1:5640")  # a served device
    fs.get("/logs", "local-logs", recursive=True)
    frame = pandas.read_csv("wicket://data/table.csv",
                            storage_options={"tcp": "127.0.0.1:5640"})

Paths are absolute device paths ("wicket://util/msg" is "/util/msg").
Failures raise the StyxError kinds of OSError (FileNotFoundError,
PermissionError, ...). The client cannot create or remove files: mkdir,
rm and writing a missing file raise OSError.
"""

import datetime
import errno
import io
import os
import posixpath
import stat
from typing import Any, BinaryIO, Dict, List, Optional, Tuple, Union, cast

from fsspec.callbacks import DEFAULT_CALLBACK, Callback  # type: ignore[import-untyped]
from fsspec.spec import AbstractFileSystem  # type: ignore[import-untyped]

import wicket
from wicket._errors import _styx_error
from wicket._files import _buffered

__all__ = ["WicketFileSystem"]

_DIRECTORY_BIT = 0x80000000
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


class WicketFileSystem(AbstractFileSystem):  # type: ignore[misc]
    """The files of one device through fsspec.

    Made with one of: ``client=`` a wicket.Client, ``connection=`` a
    wicket.Connection, ``tcp="host:port"``, ``unix="/path/to.sock"``
    (``timeout`` seconds for both, 10 by default), ``usb="VID:PID"`` (or a
    (vid, pid) pair); with none of them, the in-process test device. fsspec
    keeps one instance per set of options (and thread), so every
    ``wicket://`` URL with the same options reaches the same device.

    ``ls(detail=True)`` and ``info`` give name, size, type ("file" or
    "directory"), mode (as os.stat's st_mode), uid, gid and mtime.
    ``close()`` lets go of the device.
    """

    protocol = "wicket"
    root_marker = "/"
    sep = "/"

    def __init__(self, client: Optional[wicket.Client] = None,
                 connection: Optional[wicket.Connection] = None,
                 usb: Union[str, Tuple[int, int], None] = None, tcp: Optional[str] = None,
                 unix: Optional[str] = None, timeout: float = 10.0,
                 **storage_options: Any) -> None:
        super().__init__(**storage_options)
        given = [name for name, value in (("client", client), ("connection", connection),
                                          ("usb", usb), ("tcp", tcp), ("unix", unix))
                 if value is not None]
        if len(given) > 1:
            raise ValueError("give at most one of client, connection, usb, tcp and unix, "
                             "not %s" % " and ".join(given))
        # What this file system made, it closes.
        self._made: List[Union[wicket.Client, wicket.Connection]] = []
        if client is None:
            if connection is None:
                connection = self._connect(usb, tcp, unix, timeout)
                self._made.append(connection)
            client = wicket.Client(connection)
            self._made.insert(0, client)
        self.client = client

    def close(self) -> None:
        """Lets go of the device: closes the client and the connection that
        this file system made (not those it was given), and leaves fsspec's
        cache, so that the same options connect afresh."""
        type(self)._cache.pop(getattr(self, "_fs_token_", None), None)
        while self._made:
            self._made.pop(0).close()

    @staticmethod
    def _connect(usb: Union[str, Tuple[int, int], None], tcp: Optional[str],
                 unix: Optional[str], timeout: float) -> wicket.Connection:
        for address in (tcp, unix):
            if address is not None:
                return wicket.SocketConnection(address, int(timeout * 1000))
        if usb is None:
            return wicket.LocalConnection()
        if isinstance(usb, str):
            try:
                vid, pid = (int(part, 16) for part in usb.split(":"))
            except ValueError:
                raise ValueError("usb must be 'VID:PID' in hexadecimal, not %r" % usb) from None
        else:
            vid, pid = usb
        connection = wicket.USBConnection()
        if not connection.search(vid, pid):
            connection.close()
            raise _styx_error("no USB device %04x:%04x" % (vid, pid), -1,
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
        for prefix in ("wicket://", "wicket:"):
            if path.startswith(prefix):
                path = path[len(prefix):]
                break
        return posixpath.normpath("/" + path.lstrip("/"))

    @staticmethod
    def _get_kwargs_from_urls(path: str) -> Dict[str, Any]:
        return {}

    def unstrip_protocol(self, name: str) -> str:
        return "wicket://" + name.lstrip("/")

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

    def _rm(self, path: str) -> None:
        raise self._cannot("remove", path)

    def touch(self, path: str, truncate: bool = True, **kwargs: Any) -> None:
        if not self.exists(path):
            raise self._cannot("create a file", path)
        if truncate:
            self.pipe_file(path, b"")
