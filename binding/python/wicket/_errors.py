"""The package's exceptions: Error, StyxError and the OSError kinds of it.

A failed call raises the StyxError subclass that its message names:
StyxFileNotFoundError for "path not found" (or "No such file or directory"),
StyxPermissionError for "permission denied", StyxTimeoutError for a
transport that timed out, and so on. Each of them is also the built-in
OSError subclass (FileNotFoundError, PermissionError, TimeoutError, ...), so
``except FileNotFoundError`` works, with errno, strerror and filename set.
A message that names no such failure gives a plain StyxError, whose errno
is None. Every error has errno, strerror (the message as text) and
filename (the path the failed call was given, or None); str() is
"message (code N)", and the path is added as a note where Python shows
notes (3.11 and later).
"""

import sys as _sys

import errno as _errno
import os as _os
from typing import Any, Dict, Optional, Tuple, Type, Union

__all__ = [
    "Error",
    "StyxError",
    "StyxOSError",
    "StyxFileNotFoundError",
    "StyxPermissionError",
    "StyxNotADirectoryError",
    "StyxIsADirectoryError",
    "StyxFileExistsError",
    "StyxTimeoutError",
    "StyxConnectionError",
    "StyxConnectionRefusedError",
    "StyxConnectionResetError",
    "StyxConnectionAbortedError",
    "StyxBrokenPipeError",
]

Path = Union[str, bytes, None]


class Error(Exception):
    """A failure reported by wicket: a message and an integer code."""

    __module__ = "wicket"

    _msg: object
    _code: int
    errno: Optional[int]
    strerror: Optional[str]
    filename: Path

    def __init__(self, msg: object = "no error", code: int = 0) -> None:
        self._msg = msg
        self._code = code
        self.args = (msg, code)
        self.errno = None
        self.strerror = str(msg)
        self.filename = None

    def __str__(self) -> str:
        # Scripts parse this form; the path is in filename and the note.
        return "%s (code %d)" % (self._msg, self._code)

    def __reduce__(self) -> Tuple[object, ...]:
        # Unpickling must not read whatever error is current at that time.
        return (_rebuild, (type(self), self._msg, self._code, self.filename,
                           getattr(self, "errno", None)))

    @property
    def message(self) -> Any:
        """The message, as the device or the library gave it."""
        return self._msg

    @property
    def code(self) -> int:
        """The code: -1 for failures of the client library, else the device's."""
        return self._code


class StyxError(Error):
    """A failed operation on a device. Made without arguments, it describes the
    last failure of the calling thread."""

    __module__ = "wicket"

    def __init__(self) -> None:
        from wicket import _wicket

        msg, code = _wicket._last_error()
        _fill(self, msg, code, None)


class StyxOSError(StyxError, OSError):
    """A StyxError that is also an OSError: its message names a failure with
    an errno. The kinds below are the matching built-in OSError subclasses."""

    __module__ = "wicket"
    _default_errno = _errno.EIO


class StyxFileNotFoundError(StyxOSError, FileNotFoundError):
    """No such file or directory (ENOENT): "path not found"."""
    __module__ = "wicket"
    _default_errno = _errno.ENOENT


class StyxPermissionError(StyxOSError, PermissionError):
    """The device refused the access (EACCES, EPERM): "permission denied"."""
    __module__ = "wicket"
    _default_errno = _errno.EACCES


class StyxNotADirectoryError(StyxOSError, NotADirectoryError):
    """A directory operation on a file (ENOTDIR): "not a directory"."""
    __module__ = "wicket"
    _default_errno = _errno.ENOTDIR


class StyxIsADirectoryError(StyxOSError, IsADirectoryError):
    """A file operation on a directory (EISDIR)."""
    __module__ = "wicket"
    _default_errno = _errno.EISDIR


class StyxFileExistsError(StyxOSError, FileExistsError):
    """The file exists already (EEXIST)."""
    __module__ = "wicket"
    _default_errno = _errno.EEXIST


class StyxTimeoutError(StyxOSError, TimeoutError):
    """The transport gave up waiting (ETIMEDOUT)."""
    __module__ = "wicket"
    _default_errno = _errno.ETIMEDOUT


class StyxConnectionError(StyxOSError, ConnectionError):
    """The transport is not connected or cannot connect (ENOTCONN, or the
    system's reason)."""
    __module__ = "wicket"
    _default_errno = _errno.ENOTCONN


class StyxConnectionRefusedError(StyxConnectionError, ConnectionRefusedError):
    """The peer refused the connection (ECONNREFUSED)."""
    __module__ = "wicket"
    _default_errno = _errno.ECONNREFUSED


class StyxConnectionResetError(StyxConnectionError, ConnectionResetError):
    """The peer reset the connection (ECONNRESET)."""
    __module__ = "wicket"
    _default_errno = _errno.ECONNRESET


class StyxConnectionAbortedError(StyxConnectionError, ConnectionAbortedError):
    """The connection was aborted (ECONNABORTED)."""
    __module__ = "wicket"
    _default_errno = _errno.ECONNABORTED


class StyxBrokenPipeError(StyxConnectionError, BrokenPipeError):
    """The peer closed its end (EPIPE)."""
    __module__ = "wicket"
    _default_errno = _errno.EPIPE


_KINDS: Dict[Type[OSError], Type[StyxOSError]] = {
    kind.__bases__[1]: kind
    for kind in (StyxFileNotFoundError, StyxPermissionError, StyxNotADirectoryError,
                 StyxIsADirectoryError, StyxFileExistsError, StyxTimeoutError,
                 StyxConnectionRefusedError, StyxConnectionResetError,
                 StyxConnectionAbortedError, StyxBrokenPipeError)
}

# The texts of the server and the client library, and every text of the
# system's strerror, which servers on a POSIX system send. Compared without
# regard to case, so that "Permission denied" and "permission denied" agree.
_TEXTS: Dict[str, int] = {
    _os.strerror(number).lower(): number for number in sorted(_errno.errorcode, reverse=True)
}
_TEXTS.update({
    "path not found": _errno.ENOENT,
    "file does not exist": _errno.ENOENT,
    "file not found": _errno.ENOENT,
    "permission denied": _errno.EACCES,
    "not a directory": _errno.ENOTDIR,
    "is a directory": _errno.EISDIR,
    "file is a directory": _errno.EISDIR,
    "file exists": _errno.EEXIST,
    "file already exists": _errno.EEXIST,
    "directory not empty": _errno.ENOTEMPTY,
    "no such fid": _errno.EBADF,
    "bad fid": _errno.EBADF,
    "fid in use": _errno.EBADF,
    "already open": _errno.EBUSY,
    "i/o error": _errno.EIO,
    "invalid value": _errno.EINVAL,
    "no space": _errno.ENOSPC,
    "out of memory": _errno.ENOMEM,
    "too many fids": _errno.EMFILE,
    "cannot get a fid": _errno.EMFILE,
    "create not supported": _errno.EOPNOTSUPP,
    "message too long": _errno.EMSGSIZE,
    "bad path": _errno.EINVAL,
    "offset too large": _errno.EOVERFLOW,
    "too many held requests": _errno.EBUSY,
    "interrupted": _errno.EINTR,
    "message corrupt": _errno.EPROTO,
    "bad message": _errno.EBADMSG,
    "no reply": _errno.EIO,
    "cancelled": _errno.ECANCELED,
    "device gone": _errno.EIO,
    "not connected": _errno.ENOTCONN,
    "cannot connect": _errno.ENOTCONN,
    "usb receive error": _errno.EIO,
    "usb transmit error": _errno.EIO,
})

# Failures of the transport itself: ConnectionError whatever the reason,
# unless it timed out.
_TRANSPORT_PREFIXES = ("not connected", "cannot connect", "cannot resolve", "cannot read from",
                       "cannot write to", "cannot wait for", "usb receive error",
                       "usb transmit error")


def _classify(message: object) -> Tuple[Type[StyxError], Optional[int]]:
    """The class and errno for a message; (StyxError, None) for no match."""
    if not isinstance(message, str):
        return StyxError, None
    text = message.strip().lower()
    number = _TEXTS.get(text)
    if number is None and ":" in text:
        # "server error:No such file or directory",
        # "cannot connect to host:1: Connection refused"
        number = _TEXTS.get(text.rsplit(":", 1)[1].strip())
    if "timed out" in text:
        number = _errno.ETIMEDOUT
    transport = text.startswith(_TRANSPORT_PREFIXES)
    if number is None:
        if not transport:
            return StyxError, None
        number = _errno.ENOTCONN
    kind = _KINDS.get(type(OSError(number, "")), StyxOSError)
    if transport and not issubclass(kind, (StyxConnectionError, StyxTimeoutError)):
        kind = StyxConnectionError
    return kind, number


def _fill(error: Error, msg: object, code: int, filename: Path,
          number: Optional[int] = None) -> None:
    Error.__init__(error, msg, code)
    error.filename = filename
    if isinstance(error, OSError):
        error.errno = number if number is not None else getattr(error, "_default_errno")
    if filename is not None and _sys.version_info >= (3, 11):
        error.add_note("path: %r" % (filename,))


def _styx_error(msg: object, code: int, filename: Any = None,
                number: Optional[int] = None) -> StyxError:
    """The StyxError (or OSError kind of it) for a failure with this message;
    filename is the path the failed call was given, if any. number, if
    given, is the errno, chosen by the caller rather than from the message."""
    if number is None:
        kind, number = _classify(msg)
    else:
        kind = _KINDS.get(type(OSError(number, "")), StyxOSError)
    error = kind.__new__(kind)
    path: Path = None if filename is None else _os.fspath(filename)
    _fill(error, msg, code, path, number)
    return error


def _rebuild(cls: Type[Error], msg: object, code: int, filename: Path = None,
             number: Optional[int] = None) -> Error:
    error = cls.__new__(cls)
    _fill(error, msg, code, filename, number)
    return error
