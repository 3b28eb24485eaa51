"""Failures as Python expects them: StyxError kinds that are also the
matching OSError, with errno, strerror, filename and args."""

import errno
import os
import pathlib
import pickle
import socket
import sys
import threading

import pytest

import wicket
from wicket._errors import _styx_error


@pytest.fixture
def client():
    with wicket.Client(wicket.LocalConnection()) as c:
        yield c


# message -> (wicket class, built-in class, errno); None for a plain StyxError.
MAPPING = [
    # The server's and the client library's own texts.
    ("path not found", wicket.StyxFileNotFoundError, FileNotFoundError, errno.ENOENT),
    ("permission denied", wicket.StyxPermissionError, PermissionError, errno.EACCES),
    ("not a directory", wicket.StyxNotADirectoryError, NotADirectoryError, errno.ENOTDIR),
    ("no such fid", wicket.StyxOSError, OSError, errno.EBADF),
    ("bad fid", wicket.StyxOSError, OSError, errno.EBADF),
    ("fid in use", wicket.StyxOSError, OSError, errno.EBADF),
    ("already open", wicket.StyxOSError, OSError, errno.EBUSY),
    ("create not supported", wicket.StyxOSError, OSError, errno.EOPNOTSUPP),
    ("bad message", wicket.StyxOSError, OSError, errno.EBADMSG),
    ("message too long", wicket.StyxOSError, OSError, errno.EMSGSIZE),
    ("bad path", wicket.StyxOSError, OSError, errno.EINVAL),
    ("no reply", wicket.StyxOSError, OSError, errno.EIO),
    ("i/o error", wicket.StyxOSError, OSError, errno.EIO),
    ("too many fids", wicket.StyxOSError, OSError, errno.EMFILE),
    ("cannot get a fid", wicket.StyxOSError, OSError, errno.EMFILE),
    ("Out of memory", wicket.StyxOSError, OSError, errno.ENOMEM),
    ("message corrupt", wicket.StyxOSError, OSError, errno.EPROTO),
    ("offset too large", wicket.StyxOSError, OSError, errno.EOVERFLOW),
    ("too many held requests", wicket.StyxOSError, OSError, errno.EBUSY),
    ("interrupted", wicket.StyxOSError, OSError, errno.EINTR),
    ("invalid value", wicket.StyxOSError, OSError, errno.EINVAL),
    ("no space", wicket.StyxOSError, OSError, errno.ENOSPC),
    ("File too large", wicket.StyxOSError, OSError, errno.EFBIG),
    ("Read-only file system", wicket.StyxOSError, OSError, errno.EROFS),
    # The system's texts, which servers on POSIX systems send.
    ("No such file or directory", wicket.StyxFileNotFoundError, FileNotFoundError, errno.ENOENT),
    ("Permission denied", wicket.StyxPermissionError, PermissionError, errno.EACCES),
    ("Operation not permitted", wicket.StyxPermissionError, PermissionError, errno.EPERM),
    ("Is a directory", wicket.StyxIsADirectoryError, IsADirectoryError, errno.EISDIR),
    ("File exists", wicket.StyxFileExistsError, FileExistsError, errno.EEXIST),
    ("Not a directory", wicket.StyxNotADirectoryError, NotADirectoryError, errno.ENOTDIR),
    ("Invalid argument", wicket.StyxOSError, OSError, errno.EINVAL),
    ("No space left on device", wicket.StyxOSError, OSError, errno.ENOSPC),
    ("Directory not empty", wicket.StyxOSError, OSError, errno.ENOTEMPTY),
    # py9p's form: a prefix, then the system's text.
    ("server error:No such file or directory", wicket.StyxFileNotFoundError, FileNotFoundError,
     errno.ENOENT),
    # Transport failures.
    ("not connected", wicket.StyxConnectionError, ConnectionError, errno.ENOTCONN),
    ("cannot connect", wicket.StyxConnectionError, ConnectionError, errno.ENOTCONN),
    ("cannot connect to 127.0.0.1:9: Connection refused", wicket.StyxConnectionRefusedError,
     ConnectionRefusedError, errno.ECONNREFUSED),
    ("cannot connect to 10.0.0.1:9: timed out after 100 ms", wicket.StyxTimeoutError,
     TimeoutError, errno.ETIMEDOUT),
    ("timed out after 100 ms waiting for 127.0.0.1:9", wicket.StyxTimeoutError, TimeoutError,
     errno.ETIMEDOUT),
    ("cannot read from 127.0.0.1:9: Connection reset by peer", wicket.StyxConnectionResetError,
     ConnectionResetError, errno.ECONNRESET),
    ("cannot write to 127.0.0.1:9: Broken pipe", wicket.StyxBrokenPipeError, BrokenPipeError,
     errno.EPIPE),
    # A connection failure is a ConnectionError whatever the system said.
    ("cannot connect to ./gone.sock: No such file or directory", wicket.StyxConnectionError,
     ConnectionError, errno.ENOENT),
    ("usb receive error", wicket.StyxConnectionError, ConnectionError, errno.EIO),
    ('cannot resolve "nowhere.invalid": Name or service not known', wicket.StyxConnectionError,
     ConnectionError, errno.ENOTCONN),
    # No match: a plain StyxError.
    ("authorisation not supported", None, None, None),
    ("cannot open", None, None, None),
    ("msize too small", None, None, None),
    ("no error", None, None, None),
    ("something else: entirely", None, None, None),
]


class TestMapping:
    @pytest.mark.parametrize("message, kind, builtin, number", MAPPING)
    def test_message_to_class_and_errno(self, message, kind, builtin, number):
        error = _styx_error(message, -1, "some/path")
        assert (error.message, error.code, error.args) == (message, -1, (message, -1))
        assert error.filename == "some/path"
        if kind is None:
            assert type(error) is wicket.StyxError
            assert not isinstance(error, OSError)
            return
        assert type(error) is kind
        assert isinstance(error, (wicket.StyxError, builtin))
        assert (error.errno, error.strerror) == (number, message)

    def test_every_kind_is_both(self):
        for name in wicket.__all__:
            kind = getattr(wicket, name)
            if isinstance(kind, type) and issubclass(kind, wicket.StyxOSError):
                assert issubclass(kind, wicket.StyxError) and issubclass(kind, OSError), name

    # Scripts parse "message (code N)"; the path is in filename and a note.
    @pytest.mark.parametrize("filename, note", [
        (None, None),
        ("a/b", "path: 'a/b'"),
        (b"\xff", "path: b'\\xff'"),
        (pathlib.PurePosixPath("a/b"), "path: 'a/b'"),
    ])
    def test_string_is_message_and_code_with_the_path_as_a_note(self, filename, note):
        error = _styx_error("not a directory", -1, filename)
        assert str(error) == "not a directory (code -1)"
        if sys.version_info >= (3, 11):
            assert getattr(error, "__notes__", []) == ([note] if note else [])

    @pytest.mark.parametrize("message, number", [
        ("path not found", errno.ENOENT), ("msize too small", None), ("no error", None)])
    def test_every_error_has_errno_strerror_and_filename(self, message, number):
        for error in (_styx_error(message, -1), _styx_error(message, -1, "p"),
                      wicket.Error(message, 3)):
            expected = number if isinstance(error, wicket.StyxError) else None
            assert (error.errno, error.strerror) == (expected, message)
            assert error.filename in (None, "p")

    def test_repr_shows_message_and_code(self):
        assert repr(_styx_error("permission denied", -1, "x")) == \
            "StyxPermissionError('permission denied', -1)"
        assert repr(wicket.Error()) == "Error('no error', 0)"
        assert wicket.Error("m", 5).args == ("m", 5)

    @pytest.mark.parametrize("message, number", [
        ("path not found", None), ("weird", None), ("took 3 of 5 bytes", errno.ENOSPC)])
    def test_pickles_with_class_errno_and_path(self, message, number):
        error = _styx_error(message, -1, "p", number=number)
        copy = pickle.loads(pickle.dumps(error))
        assert type(copy) is type(error)
        assert (copy.message, copy.code, copy.filename, str(copy)) == \
            (error.message, error.code, error.filename, str(error))
        assert getattr(copy, "errno", None) == getattr(error, "errno", None)

    def test_made_directly_it_reads_the_last_error(self, client):
        with pytest.raises(FileNotFoundError):
            client.readAll("missing")
        again = wicket.StyxFileNotFoundError()
        assert (again.message, again.errno, again.filename) == ("path not found", errno.ENOENT,
                                                                None)


class TestCalls:
    """What the calls raise, with the path they were given."""

    @pytest.mark.parametrize("call, path, kind", [
        (lambda c, p: c.readAll(p), "missing", FileNotFoundError),
        (lambda c, p: c.readAll(p), "no_open", PermissionError),
        (lambda c, p: c.write(p, b"1"), "inc", PermissionError),
        (lambda c, p: c.stat(p), "util/missing", FileNotFoundError),
        (lambda c, p: c.setcwd(p), "msg", NotADirectoryError),
        (lambda c, p: c.cd(p), "missing", FileNotFoundError),
        (lambda c, p: c.ls(p), "msg", NotADirectoryError),
        (lambda c, p: wicket.Directory(c, p), "missing", FileNotFoundError),
        (lambda c, p: c.open(p), "lg/datain", PermissionError),
        (lambda c, p: c.open(p, "wb"), "msg", PermissionError),
        (lambda c, p: c.open(p, "r"), "missing", FileNotFoundError),
    ])
    def test_kind_and_filename(self, client, call, path, kind):
        for given in (path, path.encode(), pathlib.PurePosixPath(path)):
            with pytest.raises(kind) as caught:
                call(client, given)
            assert isinstance(caught.value, wicket.StyxError)
            assert caught.value.filename == (path.encode() if isinstance(given, bytes) else path)
            shown = repr(path.encode() if isinstance(given, bytes) else path)
            assert shown not in str(caught.value)
            if sys.version_info >= (3, 11):
                assert caught.value.__notes__ == ["path: " + shown]

    def test_a_closed_client_is_not_connected(self, client):
        client.close()
        with pytest.raises(ConnectionError) as caught:
            client.readAll("msg")
        assert (caught.value.message, caught.value.errno) == ("not connected", errno.ENOTCONN)

    def test_a_refused_connection(self):
        with socket.socket() as probe:  # a port nobody listens on
            probe.bind(("127.0.0.1", 0))
            address = "127.0.0.1:%d" % probe.getsockname()[1]
        with pytest.raises(ConnectionRefusedError) as caught:
            wicket.SocketConnection(address, 2000)
        assert caught.value.errno == errno.ECONNREFUSED

    def test_a_missing_unix_socket(self, tmp_path):
        with pytest.raises(ConnectionError) as caught:
            wicket.SocketConnection(str(tmp_path / "gone.sock"), 2000)
        assert caught.value.errno == errno.ENOENT

    def test_a_silent_server_times_out(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)  # accepted by the kernel, never answered
            address = "127.0.0.1:%d" % listener.getsockname()[1]
            with pytest.raises(TimeoutError) as caught:
                wicket.SocketConnection(address, 200)
        assert caught.value.errno == errno.ETIMEDOUT
        assert isinstance(caught.value, wicket.StyxError)

    def test_a_peer_that_goes_away(self):
        server = wicket.Server("127.0.0.1:0")
        worker = threading.Thread(target=server.run)
        worker.start()
        try:
            connection = wicket.SocketConnection(server.address, 2000)
            client = wicket.Client(connection)
        finally:
            server.stop()
            worker.join(10)
            server.close()
        with pytest.raises(ConnectionError):
            client.readAll("msg")


class TestPathLike:
    @pytest.mark.parametrize("path", [pathlib.PurePosixPath("util/msg"), b"util/msg",
                                      "util/msg"])
    def test_every_path_argument(self, client, path):
        text = b"Do not multiply objects without necessity"
        assert client.readAll(path) == text
        assert client.stat(path).size() == len(text)
        with client.open(path) as f:
            assert f.read() == text
            assert f.name == os.fspath(path)
        directory = pathlib.PurePosixPath("util") if not isinstance(path, bytes) else b"util"
        assert "msg" in client.ls(directory).names()
        assert "msg" in wicket.Directory(client, directory).names()
        client.setcwd(directory)
        assert client.cwd() == "/util"
        assert client.write(pathlib.PurePosixPath("/str"), b"xy") == 2

    @pytest.mark.parametrize("path", [5, None, 1.5, object()])
    def test_other_types_are_refused(self, client, path):
        with pytest.raises(TypeError):
            client.readAll(path)

    def test_a_path_like_that_fails(self, client):
        class Broken:
            def __fspath__(self):
                raise RuntimeError("no path")

        with pytest.raises(RuntimeError, match="no path"):
            client.stat(Broken())

