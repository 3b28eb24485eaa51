"""Remote files as Python's io objects: RawFile and the open() behind Client.open."""

import errno
import io
import operator
import os
import sys
from typing import TYPE_CHECKING, Any, Optional, Union

from wicket._errors import StyxError, _styx_error

if TYPE_CHECKING:
    from typing_extensions import Buffer

    from wicket._wicket import Client, File

__all__ = ["RawFile"]

PathArgument = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# Open flags of the compiled Client._open.
_READ, _WRITE, _TRUNCATE = 1, 2, 4

# One read of a raw file asks for at most one message; a buffer of this size
# takes a whole message of the largest size a connection negotiates.
_BUFFER_SIZE = 64 * 1024


class RawFile(io.RawIOBase):
    """An open remote file as Python's raw binary stream (io.RawIOBase).

    Client.open() makes one; with buffering=0 it is what open() returns,
    otherwise it lies under the BufferedReader, BufferedWriter or
    BufferedRandom. Each readinto() is one request, so a device stream
    answers with what it has ready; seek() only sets the offset of the next
    request. The file has no descriptor: fileno() raises
    io.UnsupportedOperation.
    """

    __module__ = "wicket"

    def __init__(self, file: "File", name: Union[str, bytes], mode: str,
                 readable: bool, writable: bool) -> None:
        super().__init__()
        self._file = file
        self._name = name
        self._mode = mode
        self._readable = readable
        self._writable = writable

    @property
    def name(self) -> Union[str, bytes]:
        """The path the file was opened with."""
        return self._name

    @property
    def mode(self) -> str:
        """The binary mode of the file: "rb", "wb", "rb+" or "wb+"."""
        return self._mode

    @property
    def size(self) -> int:
        """The file's length, as the device reports it now."""
        self._check_open()
        try:
            entry = self._file.stat()
        except StyxError as error:
            self._named(error)
            raise
        return entry.size() if entry is not None else 0

    def __repr__(self) -> str:
        state = " closed" if self.closed else ""
        return "<wicket.RawFile name=%r mode=%r%s>" % (self._name, self._mode, state)

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _named(self, error: StyxError) -> None:
        # The compiled File knows no path; the failure names it all the same.
        if error.filename is None:
            error.filename = self._name

    def readable(self) -> bool:
        """Whether the file was opened for reading."""
        self._check_open()
        return self._readable

    def writable(self) -> bool:
        """Whether the file was opened for writing."""
        self._check_open()
        return self._writable

    def seekable(self) -> bool:
        """True: every request names its offset."""
        self._check_open()
        return True

    def readinto(self, buffer: "Buffer") -> int:
        """Reads into buffer with one request; returns the number of bytes,
        0 at the end of the file."""
        self._check_open()
        if not self._readable:
            raise io.UnsupportedOperation("File not open for reading")
        try:
            return self._file.readinto(buffer)
        except StyxError as error:
            self._named(error)
            raise

    def readall(self) -> bytes:
        """Reads up to the end of the file."""
        self._check_open()
        if not self._readable:
            raise io.UnsupportedOperation("File not open for reading")
        # One read to the end: the bytes object grows as the data comes and
        # is filled in place, with several messages in flight.
        try:
            return self._file.read(sys.maxsize)
        except StyxError as error:
            self._named(error)
            raise

    def write(self, data: "Buffer") -> int:
        """Writes data at the offset; returns the number of bytes the device
        took. OSError ENOSPC when it takes none of them."""
        self._check_open()
        if not self._writable:
            raise io.UnsupportedOperation("File not open for writing")
        with memoryview(data) as view:  # TypeError for str, as for any raw file
            size = view.nbytes
            try:
                taken = self._file.write(view)
            except StyxError as error:
                self._named(error)
                raise
        if taken == 0 and size > 0:
            # A zero return would make a buffered writer retry for ever.
            raise _styx_error(os.strerror(errno.ENOSPC), -1, self._name)
        return taken

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        """Moves the offset of the next request; sends nothing unless whence
        is SEEK_END, which asks the device for the file's length."""
        self._check_open()
        offset = operator.index(offset)
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._file.tell() + offset
        elif whence == io.SEEK_END:
            target = self.size + offset
        else:
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % (whence,))
        if target < 0:
            raise OSError(errno.EINVAL, "negative seek position %d" % target, self._name)
        self._file.seek(target)
        return target

    def tell(self) -> int:
        """The offset of the next request."""
        self._check_open()
        return self._file.tell()

    def truncate(self, size: Optional[int] = None) -> int:
        """Not supported: raises io.UnsupportedOperation. Open with "w" to
        empty a file."""
        raise io.UnsupportedOperation("truncate")

    def fileno(self) -> int:
        """A remote file has no descriptor: raises io.UnsupportedOperation."""
        raise io.UnsupportedOperation("fileno")

    def close(self) -> None:
        """Closes the file (clunks its fid). Closing twice is harmless."""
        if not self.closed:
            try:
                self._file.close()
            finally:
                super().close()


def _buffered(raw: RawFile, size: int = -1,
              kinds: "tuple[type, type, type]" = (io.BufferedReader, io.BufferedWriter,
                                                   io.BufferedRandom)) -> Any:
    """The buffered object for raw, from kinds (reader, writer, random);
    a negative size for the default buffer size."""
    reader, writer, random = kinds
    size = _BUFFER_SIZE if size < 0 else size
    if raw.readable() and raw.writable():
        return random(raw, size)
    if raw.writable():
        return writer(raw, size)
    return reader(raw, size)


def _parse_mode(mode: str) -> "tuple[int, bool, str]":
    """The open flags, whether the mode is text, and the raw file's mode."""
    if not isinstance(mode, str):
        raise TypeError("open() argument 'mode' must be str, not %s" % type(mode).__name__)
    letters = set(mode)
    if len(letters) != len(mode) or not letters <= set("rwxabt+"):
        raise ValueError("invalid mode: %r" % mode)
    if "x" in letters or "a" in letters:
        raise ValueError("mode %r is not supported: files cannot be created or appended to"
                         % mode)
    if len(letters & set("rw")) != 1:
        raise ValueError("must have exactly one of read or write mode")
    if "b" in letters and "t" in letters:
        raise ValueError("can't have text and binary mode at once")
    update = "+" in letters
    if "r" in letters:
        flags = _READ | (_WRITE if update else 0)
        raw_mode = "rb+" if update else "rb"
    else:
        flags = _WRITE | _TRUNCATE | (_READ if update else 0)
        raw_mode = "wb+" if update else "wb"
    return flags, "b" not in letters, raw_mode


def open_file(client: "Client", path: PathArgument, mode: str = "rb", buffering: int = -1,
              encoding: Optional[str] = None, errors: Optional[str] = None,
              newline: Optional[str] = None) -> Any:
    """Client.open: the file at path as the built-in open() would give it:
    a RawFile, a buffered file over it, or a text file over that."""
    flags, text, raw_mode = _parse_mode(mode)
    buffering = operator.index(buffering)
    if not text:
        if encoding is not None:
            raise ValueError("binary mode doesn't take an encoding argument")
        if errors is not None:
            raise ValueError("binary mode doesn't take an errors argument")
        if newline is not None:
            raise ValueError("binary mode doesn't take a newline argument")
    elif buffering == 0:
        raise ValueError("can't have unbuffered text I/O")
    name = os.fspath(path)
    file = client._open(path, flags)
    if not flags & _WRITE:
        # A directory opens for reading, but its contents are packed
        # entries, not the file's bytes: refuse it as open() does.
        entry = file.stat()
        if entry is not None and entry.is_dir():
            file.close()
            raise _styx_error("is a directory", -1, name)
    raw = RawFile(file, name, raw_mode,
                  readable=bool(flags & _READ), writable=bool(flags & _WRITE))
    if buffering == 0:
        return raw
    try:
        line_buffering = buffering == 1 and text
        buffered = _buffered(raw, -1 if buffering == 1 else buffering)
        if not text:
            return buffered
        # A device's texts do not follow this machine's locale.
        wrapper = io.TextIOWrapper(buffered, encoding or "utf-8", errors, newline,
                                   line_buffering=line_buffering)
        wrapper.mode = mode  # type: ignore[misc]
        return wrapper
    except BaseException:
        raw.close()
        raise
