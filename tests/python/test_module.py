"""The package as a whole: its namespace, the exceptions and modeStr."""

import inspect
import pathlib
import pickle

import pytest

import wicket

TYPES = ["Connection", "LocalConnection", "USBConnection", "Client", "File", "Directory", "Dirent"]
SOCKETS = ["SocketConnection", "Server", "serve"]
ERRORS = ["Error", "StyxError", "StyxOSError", "StyxFileNotFoundError", "StyxPermissionError",
          "StyxNotADirectoryError", "StyxIsADirectoryError", "StyxFileExistsError",
          "StyxTimeoutError", "StyxConnectionError", "StyxConnectionRefusedError",
          "StyxConnectionResetError", "StyxConnectionAbortedError", "StyxBrokenPipeError"]
USB = ["USBDevice", "usbDevices"]
DEVICES = ["Device", "DeviceDirectory", "DeviceEvents", "DeviceFile", "serve_gadget"]
MOUNT = ["mount", "Mount"]
PUBLIC = ["modeStr", *TYPES, *ERRORS, "RawFile", *SOCKETS, *USB, "SerialConnection", *DEVICES,
          *MOUNT]


class TestNamespace:
    def test_public_names(self):
        assert sorted(wicket.__all__) == sorted(PUBLIC)
        for name in PUBLIC:
            assert getattr(wicket, name).__module__ == "wicket"

    @pytest.mark.parametrize("name", TYPES + ERRORS + ["RawFile"])
    def test_types_are_named_in_the_package(self, name):
        cls = getattr(wicket, name)
        assert cls.__name__ == name
        assert repr(cls) == "<class 'wicket.%s'>" % name

    def test_version_is_the_installed_distribution_s(self):
        from importlib.metadata import version

        assert wicket.__version__ == version("wicket")
        assert all(part.isdigit() for part in wicket.__version__.split("."))

    def test_connection_bases(self):
        assert wicket.LocalConnection.__bases__ == (wicket.Connection,)
        assert wicket.USBConnection.__bases__ == (wicket.Connection,)

    def test_every_public_callable_has_a_docstring(self):
        assert wicket.__doc__
        missing = []
        for name in PUBLIC:
            obj = getattr(wicket, name)
            if not obj.__doc__:
                missing.append(name)
            if inspect.isclass(obj):
                for attr, member in vars(obj).items():
                    if callable(member) and not attr.startswith("_") and not member.__doc__:
                        missing.append("%s.%s" % (name, attr))
        assert missing == []

    @pytest.mark.parametrize("make", [
        lambda: wicket.Connection(),
        lambda: wicket.LocalConnection(),
        lambda: wicket.Client(wicket.LocalConnection()),
        lambda: wicket.File(),
        lambda: wicket.Client(wicket.LocalConnection()).ls(),
        lambda: wicket.Client(wicket.LocalConnection()).ls()[0],
    ])
    def test_instances_take_no_new_attributes(self, make):
        obj = make()
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(AttributeError):
            obj.undefined  # noqa: B018

    def test_types_can_be_derived_from(self):
        class Named(wicket.Dirent):
            def name(self):
                return "x" + super().name()

        listing = wicket.Client(wicket.LocalConnection()).ls("/")
        entry = Named(listing, len(listing) - 1)
        assert str(entry) == "xmsg : 10 bytes : mode=292"

    def test_ships_type_information(self):
        package = pathlib.Path(wicket.__file__).parent
        assert (package / "py.typed").is_file()
        stub = (package / "_wicket.pyi").read_text()
        for name in TYPES:
            assert "class %s" % name in stub
        assert ("def readAll(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], "
                "lim: int | None = 32767) -> bytes") in stub
        assert "def is_dir(self) -> bool" in stub and "def st_mode(self) -> int" in stub

    def test_every_public_callable_has_a_signature(self):
        missing = []
        for name in PUBLIC:
            obj = getattr(wicket, name)
            members = vars(obj).items() if inspect.isclass(obj) else ()
            for label, member in [(name, obj)] + [("%s.%s" % (name, a), m) for a, m in members
                                                  if callable(m) and not a.startswith("_")]:
                try:
                    inspect.signature(member)
                except (ValueError, TypeError):
                    missing.append(label)
        assert missing == []
        client = wicket.Client(wicket.LocalConnection())
        shown = inspect.signature(client.readAll)
        assert list(shown.parameters) == ["path", "lim", "timeout"]
        assert shown.parameters["lim"].default == 32767
        assert str(inspect.signature(wicket.USBConnection.search)) == \
            "(self, vid: 'int', pid: 'int', serial: 'str | None' = None) -> 'bool'"
        assert list(inspect.signature(wicket.SocketConnection).parameters) == [
            "address", "timeout_ms"]
        assert client.readAll("msg", lim=3) == b"orl"  # the wrapper still calls through


class TestError:
    @pytest.mark.parametrize("args, kwargs, text", [
        ((), {}, "no error (code 0)"),
        (("x",), {}, "x (code 0)"),
        ((), {"msg": "m", "code": 5}, "m (code 5)"),
        ((42, -3), {}, "42 (code -3)"),
    ])
    def test_string_form(self, args, kwargs, text):
        assert str(wicket.Error(*args, **kwargs)) == text

    def test_attributes(self):
        error = wicket.Error("m", 5)
        assert (error._msg, error._code) == ("m", 5)
        assert (error.message, error.code) == ("m", 5)
        with pytest.raises(AttributeError):
            error.message = "other"

    def test_a_code_that_is_not_a_number(self):
        with pytest.raises(TypeError):
            str(wicket.Error("m", "five"))

    def test_hierarchy(self):
        assert issubclass(wicket.Error, Exception)
        assert wicket.StyxError.__bases__ == (wicket.Error,)
        with pytest.raises(wicket.Error):
            raise wicket.StyxError()

    def test_styx_error_takes_no_argument(self):
        with pytest.raises(TypeError):
            wicket.StyxError("message")

    def test_styx_error_reads_the_last_error(self):
        client = wicket.Client(wicket.LocalConnection())
        with pytest.raises(wicket.StyxError):
            client.setcwd("msg")
        again = wicket.StyxError()
        assert (again.message, again.code) == ("not a directory", -1)
        assert str(again) == "not a directory (code -1)"

    @pytest.mark.parametrize("error", [wicket.Error("m", 5), wicket.StyxError()])
    def test_pickles_with_its_own_message(self, error):
        copy = pickle.loads(pickle.dumps(error))
        assert type(copy) is type(error)
        assert (copy.message, copy.code) == (error.message, error.code)


class TestModeStr:
    @pytest.mark.parametrize("mode, text", [
        (0, "----------"),
        (0o644, "-rw-r--r--"),
        (0o20000000755, "drwxr-xr-x"),
        (0o755 - 2**31, "drwxr-xr-x"),
        (0x80000000, "d---------"),
        (0o777, "-rwxrwxrwx"),
        (0o1000 | 0o222, "--w--w--w-"),
        (0x7FFFFE00 | 0o421, "-r---w---x"),
    ])
    def test_table(self, mode, text):
        assert wicket.modeStr(mode) == text
        assert wicket.modeStr(mode=mode) == text

    @pytest.mark.parametrize("mode", ["644", 1.5, None])
    def test_refuses_non_integers(self, mode):
        with pytest.raises(TypeError):
            wicket.modeStr(mode)
