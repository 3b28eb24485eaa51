"""Client: the compiled client with open() as Python's built-in open has it."""

import contextlib
import io
from typing import Any, Iterator, Literal, Optional, Union, overload

from wicket import _wicket
from wicket._errors import StyxError, _styx_error
from wicket._files import PathArgument, RawFile, open_file
from wicket._logging import log, watch

__all__ = ["Client"]

OpenTextModeUpdating = Literal["r+", "+r", "rt+", "r+t", "+rt", "tr+", "t+r", "+tr",
                               "w+", "+w", "wt+", "w+t", "+wt", "tw+", "t+w", "+tw"]
OpenTextModeWriting = Literal["w", "wt", "tw"]
OpenTextModeReading = Literal["r", "rt", "tr"]
OpenTextMode = Union[OpenTextModeUpdating, OpenTextModeWriting, OpenTextModeReading]
OpenBinaryModeUpdating = Literal["rb+", "r+b", "+rb", "br+", "b+r", "+br",
                                 "wb+", "w+b", "+wb", "bw+", "b+w", "+bw"]
OpenBinaryModeWriting = Literal["wb", "bw"]
OpenBinaryModeReading = Literal["rb", "br"]
OpenBinaryMode = Union[OpenBinaryModeUpdating, OpenBinaryModeReading, OpenBinaryModeWriting]


class Client(_wicket.Client):
    """A client attached to the device of a connection, with a working
    directory ("/" at first) from which relative paths are taken. Paths are
    str, bytes or os.PathLike; file contents are bytes."""

    __module__ = "wicket"
    __slots__ = ()

    def __init__(self, c: Optional[_wicket.Connection]) -> None:
        """Attaches to the device of connection c. Raises StyxError if that
        fails, TypeError if c is not a Connection."""
        if isinstance(c, _wicket.USBConnection) and not _usb_device_open(c):
            raise _styx_error("not connected: no USB device is open on this connection; "
                              "call search(vid, pid) first and check that it returns True", -1)
        if isinstance(c, _wicket.Connection):
            try:
                watch(c)
            except StyxError:
                pass  # a closed connection: the client says so below
        try:
            super().__init__(c)
        except StyxError as error:
            log.info("cannot attach to %r: %s", c, error)
            raise
        log.info("attached to %r", c)

    def readAll(self, path: PathArgument, lim: Optional[int] = 32767, *,
                timeout: Optional[float] = None) -> bytes:
        """The file's bytes, at most lim of them (None: all). With timeout,
        a call still waiting after that many seconds is stopped (the device
        is told) and raises TimeoutError."""
        with _limited(timeout):
            return super().readAll(path, lim)

    def write(self, path: PathArgument, s: Any, *, timeout: Optional[float] = None) -> int:
        """Empties the file and writes s; returns the bytes taken. timeout as
        for readAll."""
        with _limited(timeout):
            return super().write(path, s)

    def ls(self, p: PathArgument = "", *, timeout: Optional[float] = None) -> _wicket.Directory:
        """The listing of the directory at p; timeout as for readAll."""
        with _limited(timeout):
            return super().ls(p)

    def stat(self, path: PathArgument = "", *, timeout: Optional[float] = None) -> _wicket.Dirent:
        """The entry of the file at path; timeout as for readAll."""
        with _limited(timeout):
            return super().stat(path)

    def cancel(self) -> None:
        """Stops the call under way on this client's connection, from any
        thread: the device is told (Tflush), what the call made is clunked,
        and the call raises StyxError "cancelled". The connection stays
        usable; with no call under way nothing happens."""
        _wicket._cancel_client(self)

    @overload
    def open(self, path: PathArgument, mode: OpenTextMode, buffering: int = -1,
             encoding: Optional[str] = None, errors: Optional[str] = None,
             newline: Optional[str] = None) -> io.TextIOWrapper: ...

    @overload
    def open(self, path: PathArgument, mode: OpenBinaryMode, buffering: Literal[0],
             encoding: None = None, errors: None = None, newline: None = None) -> RawFile: ...

    @overload
    def open(self, path: PathArgument, mode: OpenBinaryMode = "rb", *, buffering: Literal[0],
             encoding: None = None, errors: None = None, newline: None = None) -> RawFile: ...

    @overload
    def open(self, path: PathArgument, mode: OpenBinaryModeUpdating,
             buffering: Literal[-1, 1] = -1, encoding: None = None, errors: None = None,
             newline: None = None) -> io.BufferedRandom: ...

    @overload
    def open(self, path: PathArgument, mode: OpenBinaryModeWriting,
             buffering: Literal[-1, 1] = -1, encoding: None = None, errors: None = None,
             newline: None = None) -> io.BufferedWriter: ...

    @overload
    def open(self, path: PathArgument, mode: OpenBinaryModeReading = "rb",
             buffering: Literal[-1, 1] = -1, encoding: None = None, errors: None = None,
             newline: None = None) -> io.BufferedReader: ...

    @overload
    def open(self, path: PathArgument, mode: str, buffering: int = -1,
             encoding: Optional[str] = None, errors: Optional[str] = None,
             newline: Optional[str] = None) -> Any: ...

    def open(self, path: PathArgument, mode: str = "rb", buffering: int = -1,
             encoding: Optional[str] = None, errors: Optional[str] = None,
             newline: Optional[str] = None) -> Any:
        """Opens the file at path as the built-in open() does a local one.

        Modes "r" (read), "w" (write, emptying the file first), "r+" (read
        and write), "w+" (empty, then read and write), each with "b" for
        bytes or "t" (the default) for text. Binary modes give an
        io.BufferedReader, BufferedWriter or BufferedRandom, or with
        buffering=0 the RawFile itself; text modes an io.TextIOWrapper,
        UTF-8 unless encoding says otherwise. The device cannot create
        files: "x" and "a" raise ValueError. Failures raise StyxError, as the
        matching OSError (FileNotFoundError, PermissionError, ...).
        """
        return open_file(self, path, mode, buffering, encoding, errors, newline)

    def watch(self, path: PathArgument, count: int = 4096, *,
              timeout: Optional[float] = None) -> Iterator[bytes]:
        """Iterates over what an events file gives: each item one read of at
        most count bytes (whole events, or "lost N events\\n" first for a
        reader that fell behind), the next read sent as the last is answered,
        so no event posted meanwhile is missed. A read waits for the next
        event at most timeout seconds (None: the connection's own limit),
        then its request is flushed and TimeoutError raised; Ctrl-C and
        cancel() stop it likewise. The file is closed when the iteration
        ends; an empty read (a file that is no events file, at its end) ends
        it."""
        if count <= 0:
            raise ValueError("count must be at least 1")
        with open_file(self, path, "rb", 0, None, None, None) as events:
            while True:
                with _limited(timeout):
                    data = events.read(count)
                if not data:
                    return
                yield data


@contextlib.contextmanager
def _limited(timeout: Optional[float]) -> Iterator[None]:
    if timeout is None:
        yield
        return
    _wicket._set_call_timeout(timeout)
    try:
        yield
    finally:
        _wicket._set_call_timeout(None)


def _usb_device_open(connection: _wicket.USBConnection) -> bool:
    try:
        return connection.packet_size > 0
    except StyxError:
        return True  # closed: the compiled client says "not connected"
