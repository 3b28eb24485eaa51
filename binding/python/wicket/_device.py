"""Devices modelled in Python: Device, and the nodes its builder makes."""

import errno
import numbers
import operator
import os
from typing import Callable, Dict, Optional, Sequence, Tuple, Union

from wicket._client import Client
from wicket._errors import Error
from wicket._wicket import LocalConnection, _DeviceModel

__all__ = ["Device", "DeviceDirectory", "DeviceEvents", "DeviceFile"]

# Names the builder's methods would hide inside its class.
_Bool = bool
_Float = float
Name = Union[str, bytes]
# What a getter or read may give for bytes: bytes-like, or str as UTF-8.
BytesLike = Union[bytes, bytearray, memoryview, str]

# Kept in step with NodeKind in the compiled module.
_DIRECTORY, _TEXT, _BOOL, _SIGNED, _UNSIGNED, _ENUM, _FLOAT, _BUFFER, _FILE, _EVENTS = range(10)

# Longest node name: its directory entry must fit one directory read at the
# smallest message size.
_MAX_NAME = 178
_S32 = (-(2**31), 2**31 - 1)
_U32 = (0, 2**32 - 1)

# The errno an OSError subclass stands for when it carries none itself
# (FileNotFoundError("x") has errno None).
_ERRNO_OF_CLASS = [
    (FileNotFoundError, errno.ENOENT),
    (FileExistsError, errno.EEXIST),
    (PermissionError, errno.EACCES),
    (IsADirectoryError, errno.EISDIR),
    (NotADirectoryError, errno.ENOTDIR),
    (TimeoutError, errno.ETIMEDOUT),
    (BlockingIOError, errno.EAGAIN),
    (InterruptedError, errno.EINTR),
    (BrokenPipeError, errno.EPIPE),
    (ConnectionRefusedError, errno.ECONNREFUSED),
    (ConnectionResetError, errno.ECONNRESET),
    (ConnectionAbortedError, errno.ECONNABORTED),
    (ChildProcessError, errno.ECHILD),
    (ProcessLookupError, errno.ESRCH),
]


def _refusal_text(error):
    """The Rerror text for an exception a callback raised.

    An OSError becomes the C library's text for its errno, the vocabulary
    that 9P2000 clients such as Linux's map back to errno values; anything
    else is the exception's message.
    """
    if isinstance(error, Error):
        return str(error.message)
    if isinstance(error, MemoryError):
        return os.strerror(errno.ENOMEM)
    if isinstance(error, OSError):
        code = error.errno if isinstance(error.errno, int) else None
        if code is None:
            code = next((c for kind, c in _ERRNO_OF_CLASS if isinstance(error, kind)), None)
        if code is not None:
            return os.strerror(code)
    try:
        text = str(error)
    except Exception:
        text = ""
    return text or type(error).__name__


def _name_bytes(name):
    if isinstance(name, str):
        data = name.encode("utf-8", "surrogateescape")
    elif isinstance(name, bytes):
        data = name
    else:
        raise TypeError("a node name must be str or bytes, not %s" % type(name).__name__)
    if not data or data in (b".", b".."):
        raise ValueError("a node name must not be empty, '.' or '..'")
    if b"/" in data or b"\0" in data:
        raise ValueError("a node name must not hold '/' or a NUL: %r" % (name,))
    if len(data) > _MAX_NAME:
        raise ValueError("a node name is at most %d bytes: %r" % (_MAX_NAME, name))
    return data


def _text_bytes(text, what):
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    if b"\0" in data:
        raise ValueError("%s must not hold a NUL" % what)
    return data


def _bytes_of(value, what):
    if isinstance(value, str):
        return value.encode("utf-8")
    try:
        return bytes(memoryview(value))
    except TypeError:
        raise TypeError("%s returned %s, not bytes" % (what, type(value).__name__)) from None


def _index_in(value, bounds, what):
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError("%s returned %s, not int" % (what, type(value).__name__)) from None
    low, high = bounds
    if not low <= number <= high:
        raise ValueError("%s returned %d, outside %d to %d" % (what, number, low, high))
    return number


def _callable_or_none(function, what):
    if function is not None and not callable(function):
        raise TypeError("%s must be callable or None, not %s" % (what, type(function).__name__))
    return function


class _Folder:
    """What a Device and its directories share: making nodes in them."""

    __slots__ = ()
    _tree: "_Tree"
    _index: int
    path: str

    def _add(self, kind, name, text=b"", names=(), show_names=False, digits=0, **callables):
        tree = self._tree
        data = _name_bytes(name)
        path = self.path.rstrip("/") + "/" + data.decode("utf-8", "surrogateescape")
        if path in tree.nodes:
            raise ValueError("%s already holds %r" % (self.path, name))
        for key, function in callables.items():
            _callable_or_none(function, key)
        index = tree.model._add_node(
            kind, self._index, data, text, list(names), bool(show_names), digits,
            **{key: callables.get(key) for key in
               ("get", "set", "read", "write", "length", "truncate")})
        reads = kind == _TEXT or (callables.get("get") or callables.get("read")) is not None
        writes = (callables.get("set") or callables.get("write")) is not None
        tree.nodes[path] = (kind, index, reads, writes)
        return _node(tree, path)

    def directory(self, name: Name) -> "DeviceDirectory":
        """Makes a directory; returns it, to make nodes in."""
        return self._add(_DIRECTORY, name)

    def text(self, name: Name, text: Union[str, bytes]) -> "DeviceFile":
        """Makes a read-only file of a fixed, non-empty text (str as UTF-8, or bytes)."""
        data = _text_bytes(text, "a text")
        if not data:
            raise ValueError("a text file needs a text")
        return self._add(_TEXT, name, text=data)

    def bool(self, name: Name, get: Optional[Callable[[], object]] = None,
             set: Optional[Callable[[_Bool], object]] = None) -> "DeviceFile":
        """Makes a boolean file: "0" or "1". get() is taken by its truth;
        set(value) is given True or False."""
        where = self._where(name)
        getter = None if get is None else (lambda: 1 if get() else 0)
        setter = None if set is None else (lambda value: set(bool(value)))
        return self._add(_BOOL, name, get=_checked(getter, get, where),
                         set=_checked(setter, set, where))

    def signed(self, name: Name, get: Optional[Callable[[], int]] = None,
               set: Optional[Callable[[int], object]] = None) -> "DeviceFile":
        """Makes a signed 32-bit integer file, in decimal."""
        return self._integer(_SIGNED, name, get, set, _S32, 0)

    def unsigned(self, name: Name, get: Optional[Callable[[], int]] = None,
                 set: Optional[Callable[[int], object]] = None, digits: int = 0) -> "DeviceFile":
        """Makes an unsigned 32-bit integer file: decimal with digits 0, else
        "0x" and hexadecimal (writes take either form)."""
        digits = operator.index(digits)
        if digits < 0:
            raise ValueError("digits must be 0 or more")
        return self._integer(_UNSIGNED, name, get, set, _U32, min(digits, 8))

    def enum(self, name: Name, get: Optional[Callable[[], int]] = None,
             set: Optional[Callable[[int], object]] = None,
             names: Sequence[Union[str, bytes]] = (), show_names: _Bool = False) -> "DeviceFile":
        """Makes an enumeration file: the index in decimal, with its name when
        show_names is set; writes take an index or one of names (matched on
        their first 16 characters)."""
        encoded = [_text_bytes(n, "an enumeration name") for n in names]
        where = self._where(name)
        getter = None if get is None else (lambda: _index_in(get(), _S32, where + " getter"))
        # A written number is stored even beyond the table, as the signed
        # index the getter gives back ("4294967295" reads as -1).
        setter = None if set is None else (lambda index: set(index - 2**32 if index >= 2**31 else index))
        return self._add(_ENUM, name, names=encoded, show_names=show_names,
                         get=_checked(getter, get, where), set=_checked(setter, set, where))

    def float(self, name: Name, get: Optional[Callable[[], _Float]] = None,
              set: Optional[Callable[[_Float], object]] = None,
              format: str = "%f") -> "DeviceFile":
        """Makes a floating-point file (32-bit), shown with format: one printf
        conversion of f F e E g G a A (flags, width and precision up to 127)
        with literal text and %%. Any other format raises ValueError."""
        data = _text_bytes(format, "a format")
        where = self._where(name)

        def getter():
            value = get()
            if not isinstance(value, numbers.Real):
                raise TypeError("%s getter returned %s, not float" % (where, type(value).__name__))
            return float(value)

        return self._add(_FLOAT, name, text=data,
                         get=_checked(None if get is None else getter, get, where),
                         set=_checked(set, set, where))

    def buffer(self, name: Name, get: Optional[Callable[[], BytesLike]] = None,
               set: Optional[Callable[[bytes], Optional[int]]] = None) -> "DeviceFile":
        """Makes a file of raw bytes: get() gives the contents (bytes-like, or
        str as UTF-8), read at any offset; set(data) takes a write at offset 0
        and returns how many bytes it took (None: all)."""
        where = self._where(name)
        getter = None if get is None else (lambda: _bytes_of(get(), where + " getter"))
        setter = None if set is None else (lambda data: _taken(set(data), data, where + " setter"))
        return self._add(_BUFFER, name, get=_checked(getter, get, where),
                         set=_checked(setter, set, where))

    def file(self, name: Name, read: Optional[Callable[[int, int], BytesLike]] = None,
             write: Optional[Callable[[int, bytes], Optional[int]]] = None,
             length: Optional[Callable[[], int]] = None,
             truncate: Optional[Callable[[], object]] = None) -> "DeviceFile":
        """Makes a file backed by callables: read(offset, count) returns at most
        count bytes (bytes-like, or str as UTF-8; nothing is the end of the
        file); write(offset, data) returns how many bytes it took (None: all);
        length() the length that listings and stat show; truncate() empties
        the file when an open truncates it or a stat change sets length 0."""
        where = self._where(name)
        reader = None if read is None else (
            lambda offset, count: _bytes_of(read(offset, count), where + " read")[:count])
        writer = None if write is None else (
            lambda offset, data: _taken(write(offset, data), data, where + " write"))
        measure = None if length is None else (
            lambda: _index_in(length(), _U32, where + " length"))
        return self._add(_FILE, name, read=_checked(reader, read, where),
                         write=_checked(writer, write, where),
                         length=_checked(measure, length, where),
                         truncate=_checked(truncate, truncate, where))

    def events(self, name: Name, depth: int = 16, size: int = 256) -> "DeviceEvents":
        """Makes an events file: every reader that opened it gets each event
        posted after its open, whole events per read, and a read with none
        queued waits for the next. The last depth events (1 to 1024, each 1
        to size bytes, size at most 8192) are kept for all readers; one that
        fell further behind first reads "lost N events\\n". Every
        connection's readers get every event."""
        tree = self._tree
        data = _name_bytes(name)
        path = self.path.rstrip("/") + "/" + data.decode("utf-8", "surrogateescape")
        if path in tree.nodes:
            raise ValueError("%s already holds %r" % (self.path, name))
        index = tree.model._add_events(self._index, data, operator.index(depth), operator.index(size))
        tree.nodes[path] = (_EVENTS, index, True, False)
        return _node(tree, path)

    def _integer(self, kind, name, get, set, bounds, digits):
        where = self._where(name)
        getter = None if get is None else (lambda: _index_in(get(), bounds, where + " getter"))
        return self._add(kind, name, digits=digits, get=_checked(getter, get, where),
                         set=_checked(set, set, where))

    def _where(self, name):
        if isinstance(name, bytes):
            name = name.decode("utf-8", "surrogateescape")
        return self.path.rstrip("/") + "/" + str(name)


def _checked(wrapper, given, where):
    _callable_or_none(given, where + " callback")
    return wrapper


def _taken(result, data, what):
    if result is None:
        return len(data)
    return _index_in(result, (0, len(data)), what)


class _Tree:
    """The model and the record of its nodes, shared by a Device and the nodes
    made in it (which hold no reference to the Device itself)."""

    __slots__ = ("model", "nodes")

    def __init__(self):
        self.model = _DeviceModel(_refusal_text)
        self.nodes = {}  # path: (kind, index, reads, writes)


def _node(tree, path):
    kind, index, reads, writes = tree.nodes[path]
    if kind == _DIRECTORY:
        return DeviceDirectory(tree, index, path)
    if kind == _EVENTS:
        return DeviceEvents(tree, index, path, reads, writes)
    return DeviceFile(tree, index, path, reads, writes)


class Device(_Folder):
    """A device modelled in Python, to be served like the built-in test device:
    LocalConnection(device) in this process, serve(device, tcp=...) over
    sockets.

    The device is its root directory: directory(), text(), bool(), signed(),
    unsigned(), enum(), float(), buffer() and file() make nodes in it (and in
    the directories they return). As in every orlop tree, a directory lists
    its entries newest first.

    Callbacks run with the interpreter lock held, one request at a time per
    connection. What one raises becomes that request's error: an OSError the
    C library's text for its errno (FileNotFoundError is "No such file or
    directory"), anything else its message. Every connection calls the same
    callbacks, so their state is the device's, shared by all.
    """

    __slots__ = ("_tree", "__weakref__")
    _index = -1
    path = "/"

    def __init__(self) -> None:
        self._tree = _Tree()

    @property
    def _model(self):
        return self._tree.model

    def __getitem__(self, path: str) -> Union["DeviceDirectory", "DeviceFile"]:
        """The node made at path ("util/bool" or "/util/bool")."""
        key = "/" + path.strip("/")
        if key not in self._tree.nodes:
            raise KeyError(path)
        return _node(self._tree, key)

    def client(self) -> Client:
        """A Client on a new LocalConnection to this device."""
        return Client(LocalConnection(self))

    def __repr__(self) -> str:
        return "<wicket.Device of %d nodes>" % len(self._tree.nodes)


class _Node:
    __slots__ = ("_tree", "_index", "path")

    def __init__(self, tree, index, path):
        self._tree = tree
        self._index = index
        self.path = path

    @property
    def name(self) -> str:
        """The node's name."""
        return self.path.rsplit("/", 1)[1]

    def __eq__(self, other):
        return type(other) is type(self) and (other._tree, other.path) == (self._tree, self.path)

    def __hash__(self):
        return hash((id(self._tree), self.path))

    def __repr__(self):
        return "<wicket.%s %s>" % (type(self).__name__, self.path)


class DeviceDirectory(_Node, _Folder):
    """A directory of a Device; makes nodes in it as the Device does."""

    __slots__ = ()


class DeviceFile(_Node):
    """A file of a Device. readable and writable switch its permissions at run
    time, on every connection (from their next request on); a permission
    stays off where the file has no callback for it."""

    __slots__ = ("_reads", "_writes")

    def __init__(self, tree, index, path, reads, writes):
        _Node.__init__(self, tree, index, path)
        self._reads = reads
        self._writes = writes

    @property
    def readable(self) -> _Bool:
        """Whether the file may be opened for reading."""
        return self._reads and self._tree.model._access(self._index)[0]

    @readable.setter
    def readable(self, value: object) -> None:
        self._tree.model._set_access(self._index, 1 if value else 0, -1)

    @property
    def writable(self) -> _Bool:
        """Whether the file may be opened for writing."""
        return self._writes and self._tree.model._access(self._index)[1]

    @writable.setter
    def writable(self, value: object) -> None:
        self._tree.model._set_access(self._index, -1, 1 if value else 0)


class DeviceEvents(DeviceFile):
    """An events file of a Device; post() queues one event for its readers."""

    __slots__ = ()

    def post(self, data: Union[bytes, bytearray, memoryview, str]) -> None:
        """Queues one event (bytes-like, or str as UTF-8) for every reader
        on every connection; from any thread, also while the device is
        served. ValueError for an empty event or one beyond the file's size."""
        self._tree.model._post(self._index, _bytes_of(data, "an event"))


for _type in (Device, DeviceDirectory, DeviceEvents, DeviceFile):
    _type.__module__ = "wicket"
del _type
