"""wicket.Device: trees modelled in Python, served in-process and over sockets."""

import errno
import gc
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import weakref
import zlib

import pytest

import wicket

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 60


def run_checks(which, folder):
    out = os.path.join(folder, which + ".json")
    done = subprocess.run([sys.executable, "-X", "dev", os.path.join(HERE, "device_checks.py"),
                           which, out], capture_output=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr.decode()
    with open(out) as f:
        return json.load(f), done.stdout


class TestTheTestDeviceModelledInPython:
    def test_gives_the_same_results_as_the_built_in_one(self, tmp_path):
        builtin, builtin_out = run_checks("builtin", str(tmp_path))
        modelled, modelled_out = run_checks("python", str(tmp_path))
        assert [label for label, _ in modelled] == [label for label, _ in builtin]
        for (label, want), (_, got) in zip(builtin, modelled):
            assert got == want, label
        # boolr's trace line, too.
        assert modelled_out == builtin_out == b"222\n444\n"
        # The table checks what it should: the CRC streams against zlib,
        # errors, and a listing newest first.
        results = dict(modelled)
        crc, expected = results["dataincrc"][1]
        assert crc == expected + "\0"
        assert results["write missing 'x'"] == ["error", "path not found", -1]
        assert [e[0] for e in results["ls /"][1]] == ["util", "lg", "no_open", "str", "inc", "msg"]


def raising(error):
    def callback(*args):
        raise error
    return callback


# Exceptions and the Rerror text each becomes.
RAISED = [
    (FileNotFoundError("gone"), "No such file or directory"),
    (PermissionError(), "Permission denied"),
    (IsADirectoryError(), "Is a directory"),
    (NotADirectoryError(), "Not a directory"),
    (FileExistsError(), "File exists"),
    (TimeoutError(), os.strerror(errno.ETIMEDOUT)),
    (BlockingIOError(), os.strerror(errno.EAGAIN)),
    (OSError(errno.ENOSPC, "full"), "No space left on device"),
    (OSError(errno.EINVAL, "bad"), "Invalid argument"),
    (OSError(errno.EIO, "broken"), "Input/output error"),
    (OSError(errno.EROFS, "ro"), "Read-only file system"),
    (OSError("no errno at all"), "no errno at all"),
    (ValueError("sensor offline"), "sensor offline"),
    (ValueError(), "ValueError"),
    (RuntimeError("first\0second"), "first"),
    (MemoryError(), "Cannot allocate memory"),
]


@pytest.fixture
def failing():
    """A device whose every kind of callback raises the exception in box[0]."""
    box = [None]

    def fail(*args):
        # A copy each time: a raised exception keeps the frames it passed
        # through, those of the client's call included.
        raise type(box[0])(*box[0].args)

    device = wicket.Device()
    device.file("read", read=fail)
    device.file("write", write=fail)
    device.file("truncate", read=lambda o, c: b"", write=lambda o, d: None, truncate=fail)
    device.signed("getter", get=fail)
    device.signed("setter", set=fail)
    device.buffer("fetched", get=fail)
    device.buffer("buffer", set=fail)
    client = device.client()
    yield box, client
    client.close()


CALLS = {
    "read": lambda c: c.readAll("read"),
    "write": lambda c: c.write("write", b"x"),
    # Client.write opens with OTRUNC, which empties the file first.
    "truncate": lambda c: c.write("truncate", b"x"),
    "getter": lambda c: c.readAll("getter"),
    "setter": lambda c: c.write("setter", b"5"),
    "fetched": lambda c: c.readAll("fetched"),
    "buffer": lambda c: c.write("buffer", b"abc"),
}


class TestCallbacksThatFail:
    @pytest.mark.parametrize("error,text", RAISED, ids=[repr(e) for e, _ in RAISED])
    def test_each_exception_is_the_requests_error_text(self, failing, error, text):
        box, client = failing
        box[0] = error
        for name, call in CALLS.items():
            with pytest.raises(wicket.StyxError) as raised:
                call(client)
            assert (raised.value.message, raised.value.code) == (text, -1), name
        # Nothing is left behind: the next request of the same client works.
        box[0] = None
        assert client.ls("/").names()[0] == "buffer"

    def test_a_long_message_is_cut_to_fit_any_message_size(self, failing):
        box, client = failing
        box[0] = ValueError("é" * 300)
        with pytest.raises(wicket.StyxError) as raised:
            client.readAll("read")
        assert raised.value.message == "é" * 100  # 200 bytes, no half character


WRONG = [
    ("file", dict(read=lambda o, c: 5), "read", "/f read returned int, not bytes"),
    ("file", dict(read=lambda o, c: None), "read", "/f read returned NoneType, not bytes"),
    ("file", dict(write=lambda o, d: "3"), "write", "/f write returned str, not int"),
    ("file", dict(write=lambda o, d: 4), "write", "/f write returned 4, outside 0 to 3"),
    ("file", dict(write=lambda o, d: -1), "write", "/f write returned -1, outside 0 to 3"),
    ("signed", dict(get=lambda: "7"), "read", "/f getter returned str, not int"),
    ("signed", dict(get=lambda: 2**31), "read", "/f getter returned 2147483648, outside "
                                                "-2147483648 to 2147483647"),
    ("unsigned", dict(get=lambda: -1), "read", "/f getter returned -1, outside 0 to 4294967295"),
    ("unsigned", dict(get=lambda: 1.5), "read", "/f getter returned float, not int"),
    ("enum", dict(get=lambda: None), "read", "/f getter returned NoneType, not int"),
    ("float", dict(get=lambda: "1.5"), "read", "/f getter returned str, not float"),
    ("buffer", dict(get=lambda: 12), "read", "/f getter returned int, not bytes"),
    ("buffer", dict(set=lambda d: 9), "write", "/f setter returned 9, outside 0 to 3"),
]


class TestCallbacksThatReturnTheWrongType:
    @pytest.mark.parametrize("kind,callbacks,op,text", WRONG, ids=[w[3] for w in WRONG])
    def test_refuse_the_request_naming_the_file(self, kind, callbacks, op, text):
        device = wicket.Device()
        getattr(device, kind)("f", **callbacks)
        with device.client() as client:
            with pytest.raises(wicket.StyxError) as raised:
                client.readAll("f") if op == "read" else client.write("f", b"abc")
            assert raised.value.message == text

    def test_what_may_stand_for_bytes_and_counts(self):
        device = wicket.Device()
        device.file("text", read=lambda o, c: "hé"[o:])           # str is UTF-8
        device.file("view", read=lambda o, c: memoryview(b"abcdef")[o:o + 2 * c])  # cut to count
        taken = []
        device.file("all", write=lambda o, d: taken.append(d))   # None: all taken
        with device.client() as client:
            assert client.readAll("text") == "hé".encode()
            assert client.open("view").read(3) == b"abc"
            assert client.write("all", b"xyz") == 3
        assert taken == [b"xyz"]

    def test_a_length_that_fails_is_0_and_reported_as_unraisable(self, monkeypatch):
        seen = []
        monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
        device = wicket.Device()
        device.file("f", read=lambda o, c: b"", length=lambda: -1)
        with device.client() as client:
            assert client.stat("f").size() == 0
        assert [str(e) for e in seen] == ["/f length returned -1, outside 0 to 4294967295"]


class TestBuilding:
    @pytest.mark.parametrize("name", ["", ".", "..", "a/b", "nul\0", "x" * 179, 5])
    def test_refuses_names_orlop_cannot_serve(self, name):
        with pytest.raises((ValueError, TypeError)):
            wicket.Device().text(name, "x")

    def test_refuses_a_name_twice_and_what_is_not_callable(self):
        device = wicket.Device()
        util = device.directory("util")
        util.text("msg", "x")
        with pytest.raises(ValueError, match="already holds"):
            util.signed("msg", get=lambda: 1)
        with pytest.raises(TypeError, match="callable"):
            util.signed("s32", get=42)
        with pytest.raises(ValueError):
            util.text("empty", "")
        device.text("msg", "the root's own")  # another directory may hold the name
        assert device["/util/msg"] == device["util/msg"] != device["msg"]
        with pytest.raises(KeyError):
            device["util/none"]

    # A float's format goes to the C formatter with one double: anything
    # else there reads or writes memory that was never passed.
    @pytest.mark.parametrize("format", ["%n", "%100$s", "%s", "%d", "%f %f", "%*f", "volts",
                                        "%Lf", "%.200f"])
    def test_refuses_a_float_format_that_is_not_one_float_conversion(self, format):
        device = wicket.Device()
        with pytest.raises(ValueError, match="one floating-point conversion"):
            device.float("volts", get=lambda: 1.0, format=format)
        with device.client() as client:
            assert client.ls("/").names() == []

    @pytest.mark.parametrize("format, text", [("%.2f V", b"2.50 V"), ("%+08.3e", b"+2.500e+00"),
                                              ("100%% at %g", b"100% at 2.5"), ("%#.0f", b"2."),
                                              ("%a", b"0x1.4p+1"), ("%lf", b"2.500000")])
    def test_serves_every_float_conversion_with_literal_text(self, format, text):
        device = wicket.Device()
        device.float("volts", get=lambda: 2.5, format=format)
        with device.client() as client:
            assert client.readAll("volts") == text

    def test_nodes_made_after_a_connection_appear_on_later_ones(self):
        device = wicket.Device()
        device.text("a", "1")
        with device.client() as first:
            device.text("b", "2")
            assert first.ls("/").names() == ["a"]
            with device.client() as second:
                assert second.ls("/").names() == ["b", "a"]


def counter_device():
    """A device with a counter behind a lock, shared by its connections."""
    state = {"count": 0}
    lock = threading.Lock()

    def count(offset, size):
        if offset:
            return b""
        with lock:
            state["count"] += 1
            return b"%d" % state["count"]

    device = wicket.Device()
    device.file("count", read=count)
    return device, state


class TestSharingAndLifetime:
    def test_every_connection_sees_the_same_device_state(self):
        device, state = counter_device()
        with device.client() as a, device.client() as b:
            assert a.readAll("count") == b"1"
            assert b.readAll("count") == b"2"
        assert state["count"] == 2

    def test_a_factory_gives_each_connection_a_device_of_its_own(self, monkeypatch):
        made = []

        def make():
            device, state = counter_device()
            made.append(state)
            return device

        with wicket.Client(wicket.LocalConnection(make)) as a, \
                wicket.Client(wicket.LocalConnection(make)) as b:
            assert a.readAll("count") == b.readAll("count") == b"1"
        assert made == [{"count": 1}, {"count": 1}]
        with serving(make, "tcp") as address:
            with wicket.SocketConnection(address) as one, wicket.SocketConnection(address) as two:
                assert wicket.Client(one).readAll("count") == b"1"
                assert wicket.Client(two).readAll("count") == b"1"
        # A factory that fails refuses the connection, and says why.
        seen = []
        monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
        for broken, why in [(raising(RuntimeError("no model today")), RuntimeError),
                            (lambda: 42, TypeError)]:
            with pytest.raises(wicket.StyxError, match="cannot connect"):
                wicket.LocalConnection(broken)
            assert isinstance(seen.pop(), why)

    def test_permissions_switched_apply_to_every_connection(self):
        device = wicket.Device()
        value = device.bool("v", get=lambda: True, set=lambda v: None)
        with device.client() as a, device.client() as b:
            value.readable = False
            for client in (a, b):
                with pytest.raises(wicket.StyxError, match="permission denied"):
                    client.readAll("v")
                assert wicket.modeStr(client.stat("v").mode()) == "--w--w--w-"
            value.readable = True
            assert a.readAll("v") == b.readAll("v") == b"1"
        device.text("t", "x").writable = True  # no write callback: stays off
        assert not device["t"].writable

    def test_a_device_dropped_while_a_connection_uses_it(self):
        class Reader:
            def __call__(self, offset, count):
                return b"still here"[offset:]

        reader = Reader()
        gone = weakref.ref(reader)
        device = wicket.Device()
        device.file("f", read=reader)
        watch = weakref.ref(device)
        connection = wicket.LocalConnection(device)
        del device, reader
        gc.collect()
        with wicket.Client(connection) as client:
            assert client.readAll("f") == b"still here"
        connection.close()
        del connection, client
        gc.collect()
        assert watch() is None and gone() is None

    def test_a_factorys_devices_stay_whole_while_their_trees_serve(self):
        # A device made per connection is garbage to the collector at once
        # (only its tree holds it); its callbacks must still work after
        # collections, with a cycle through the device itself.
        def make():
            device = wicket.Device()
            node = device.bool("switch", get=lambda: True,
                               set=lambda v: setattr(device["switch"], "readable", v))
            device.file("f", read=lambda o, c: node.path.encode()[o:])
            return device

        with wicket.Client(wicket.LocalConnection(make)) as client:
            for _ in range(3):
                gc.collect()
                assert client.readAll("f") == b"/switch"
                assert client.write("switch", b"1") == 1

    def test_a_device_that_refers_to_itself_is_collected(self):
        device = wicket.Device()
        switch = device.bool("switch", set=lambda v: setattr(device["switch"], "writable", v))
        del switch
        watch = weakref.ref(device)
        with device.client() as client:
            client.write("switch", b"1")
        del device, client
        gc.collect()
        assert watch() is None

    def test_a_callback_calling_back_through_its_own_connection_fails_not_hangs(self):
        device = wicket.Device()
        device.text("msg", "inner")
        clients = []
        device.file("loop", read=lambda o, c: clients[0].readAll("msg"))
        device.file("other", read=lambda o, c: clients[1].readAll("msg")[o:])
        with device.client() as client, device.client() as another:
            clients += [client, another]
            with pytest.raises(wicket.StyxError, match="connection busy"):
                client.readAll("loop")
            # Another connection to the same device is fine.
            assert client.readAll("other") == b"inner"
            assert client.readAll("msg") == b"inner"
        # The callbacks hold the clients, and their connections the callbacks.
        clients.clear()

    def test_a_ctrl_c_in_a_callback_still_interrupts_the_caller(self):
        def interrupted(offset, count):
            raise KeyboardInterrupt

        device = wicket.Device()
        device.file("f", read=interrupted)
        with device.client() as client:
            with pytest.raises(KeyboardInterrupt):
                try:
                    client.readAll("f")
                except wicket.StyxError as error:
                    assert error.message == "KeyboardInterrupt"
                    for _ in range(1000):  # the signal is handled between bytecodes
                        pass
                    pytest.fail("no KeyboardInterrupt after the failed request")

    def test_four_threads_on_one_device(self):
        device, state = counter_device()
        shared = device.client()
        rounds = 300
        errors = []

        def work(client, own):
            try:
                for _ in range(rounds):
                    assert int(client.readAll("count")) > 0
                    assert client.ls("/").names() == ["count"]
                if own:
                    client.close()
            except BaseException as error:  # reported below
                errors.append(error)

        # Two threads with connections of their own, two sharing one client.
        threads = [threading.Thread(target=work, args=(device.client(), True)) for _ in range(2)]
        threads += [threading.Thread(target=work, args=(shared, False)) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT)
        assert not errors and not any(t.is_alive() for t in threads)
        assert state["count"] == 4 * rounds
        shared.close()


class TestSlowCallbacks:
    def test_a_slow_callback_stalls_no_other_connection(self):
        """The slow callback waits until another connection to the same device
        has been served: were the device held for the length of the call, it
        could never finish."""
        served_meanwhile = threading.Event()
        device = wicket.Device()
        device.file("slow", read=lambda o, c: b"late" if o == 0 and served_meanwhile.wait(TIMEOUT)
                    else b"")
        device.text("fast", "quick")
        result = []
        with device.client() as slow, device.client() as fast:
            worker = threading.Thread(target=lambda: result.append(slow.readAll("slow")))
            worker.start()
            assert fast.readAll("fast") == b"quick"
            served_meanwhile.set()
            worker.join(TIMEOUT)
        assert result == [b"late"]

    def test_a_slow_callback_over_sockets_holds_others_only_for_that_call(self):
        release = threading.Event()
        entered = threading.Event()

        def slow(offset, count):
            if offset:
                return b""
            entered.set()
            release.wait(TIMEOUT)
            return b"late"

        device = wicket.Device()
        device.file("slow", read=slow)
        device.text("fast", "quick")
        with serving(device, "tcp") as address:
            result = []
            first = wicket.Client(wicket.SocketConnection(address))
            second = wicket.Client(wicket.SocketConnection(address))
            worker = threading.Thread(target=lambda: result.append(first.readAll("slow")))
            worker.start()
            assert entered.wait(TIMEOUT)
            quick = []
            other = threading.Thread(target=lambda: quick.append(second.readAll("fast")))
            other.start()
            release.set()
            worker.join(TIMEOUT)
            other.join(TIMEOUT)
            assert result == [b"late"] and quick == [b"quick"]
            first.close()
            second.close()

    @pytest.mark.parametrize("transport", ["tcp", "unix"])
    def test_a_callback_that_takes_long_on_one_loop_stops_no_other_loop_accepting(
            self, transport):
        """While one loop sleeps in a callback, connections made meanwhile are
        accepted and served by the other loop, whichever loop took the first."""
        release = threading.Event()
        entered = threading.Event()

        def sleepy(offset, count):
            if offset:
                return b""
            entered.set()
            release.wait(TIMEOUT)
            return b"late"

        device = wicket.Device()
        device.file("sleepy", read=sleepy)
        device.text("fast", "quick")
        with serving(device, transport, loops=2) as address:
            result = []
            first = wicket.Client(wicket.SocketConnection(address))
            worker = threading.Thread(target=lambda: result.append(first.readAll("sleepy")))
            worker.start()
            try:
                assert entered.wait(TIMEOUT)
                # Held open together, so that the sleeping loop serves fewer and
                # would be given some were connections placed by count alone;
                # made at once, so that some come before it is seen asleep.
                others = [wicket.SocketConnection(address, timeout_ms=5000) for _ in range(6)]
                for connection in others:
                    assert wicket.Client(connection).readAll("fast") == b"quick"
                assert result == [], "the callback is still asleep"
                for connection in others:
                    connection.close()
            finally:
                release.set()
                worker.join(TIMEOUT)
            assert result == [b"late"]
            first.close()


class serving:
    """serve(device) on a thread for the length of a with block; gives the address."""

    def __init__(self, device, transport, loops=1):
        self.device = device
        self.loops = loops
        self.folder = tempfile.mkdtemp(prefix="wicket-device-")
        where = os.path.join(self.folder, "device.sock")
        self.where = {"tcp": "127.0.0.1:0"} if transport == "tcp" else {"unix": where}

    def __enter__(self):
        self.server = wicket.Server(self.where.get("tcp") or self.where["unix"],
                                    device=self.device, loops=self.loops)
        self.worker = threading.Thread(target=self.server.run)
        self.worker.start()
        return self.server.address

    def __exit__(self, *exc):
        self.server.stop()
        self.worker.join(TIMEOUT)
        self.server.close()
        assert not self.worker.is_alive()
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)


class TestServedOverSockets:
    # With two loops the two connections are served from two threads.
    @pytest.mark.parametrize("loops", [1, 2])
    @pytest.mark.parametrize("transport", ["tcp", "unix"])
    def test_serve_a_python_device(self, transport, loops):
        device, state = counter_device()
        data = {"value": b""}
        device.buffer("data", get=lambda: data["value"],
                      set=lambda d: data.__setitem__("value", d))
        device.file("fails", read=raising(FileNotFoundError()))
        with serving(device, transport, loops) as address:
            with wicket.SocketConnection(address) as a, wicket.SocketConnection(address) as b:
                first, second = wicket.Client(a), wicket.Client(b)
                assert first.readAll("count") == b"1"
                assert second.readAll("count") == b"2"
                assert first.write("data", b"shared") == 6
                assert second.readAll("data") == b"shared"
                # Over sockets a callback's errno text is what a kernel client maps.
                with pytest.raises(wicket.StyxError, match="No such file or directory"):
                    second.readAll("fails")
                first.close()
                second.close()

    def test_serve_with_tcp_and_ready(self):
        device = wicket.Device()
        device.text("msg", "served by serve()")
        bound = []
        got = []

        def ready(address):
            bound.append(address)
            with wicket.SocketConnection(address) as connection:
                got.append(wicket.Client(connection).readAll("msg"))
            os.kill(os.getpid(), signal.SIGINT)

        wicket.serve(device, tcp="127.0.0.1:0", ready=ready)
        assert got == [b"served by serve()"] and bound[0].startswith("127.0.0.1:")

    def test_serve_takes_one_address(self):
        with pytest.raises(TypeError):
            wicket.serve(wicket.Device(), tcp="127.0.0.1:0", unix="x.sock")
        with pytest.raises(ValueError):
            wicket.serve(wicket.Device(), tcp="/tmp/x.sock")
        with pytest.raises(TypeError, match="Cannot convert str to wicket.Device"):
            wicket.Server("127.0.0.1:0", device="127.0.0.1:0")

    # The CLI's habit, an address first, is told what this call takes.
    @pytest.mark.parametrize("address, hint", [("127.0.0.1:5640", "tcp='127.0.0.1:5640'"),
                                               ("/run/dev.sock", "unix='/run/dev.sock'"),
                                               (b"./dev.sock", "unix='./dev.sock'")])
    def test_serve_of_an_address_says_what_it_takes(self, address, hint):
        with pytest.raises(TypeError) as caught:
            wicket.serve(address)
        assert "takes the device first" in str(caught.value)
        assert "serve(%s)" % hint in str(caught.value)


def changing_names():
    """Oldest first; the first is as long as a node's name may be."""
    return ["%02d" % i + "x" * (i * 37 % 177 if i else 176) for i in range(60)]


def changing_directory():
    """A directory of 60 files, names up to the longest a node may have, whose
    length callbacks count the entries listed so far and, every third file,
    switch the permission of the file made before it, listed next: a switch
    shows from the next read on, so the listing shows where each read ends."""
    device = wicket.Device()
    folder = device.directory("d")
    listed = [0]
    files = []

    def length_of(i):
        def length():
            listed[0] += 1
            if i % 3 == 0 and i > 0:
                older = files[i - 1]
                older.readable = not older.readable
            return listed[0] * 1000 + i
        return length

    for i, name in enumerate(changing_names()):
        files.append(folder.file(name, read=lambda offset, count: b"", length=length_of(i)))
    return device


# Recorded from the directory reader that resumed by counting entries.
CHANGING_MODES = "rrr-rr-rr-rr-rrrrrrrrrrrrrrrrrrrr-rr-rrrrrrrrrrrrrrrrrrrr-rr"


class TestListingADirectoryThatChanges:
    @pytest.mark.parametrize("transport", ["local", "unix"])
    def test_lists_every_entry_once_as_recorded(self, transport):
        device = changing_directory()
        if transport == "local":
            with device.client() as client:
                listing = client.ls("/d")
        else:
            with serving(device, "unix") as address, wicket.SocketConnection(address) as c:
                client = wicket.Client(c)
                listing = client.ls("/d")
                client.close()
        assert listing.names() == changing_names()[::-1]
        # One length call per entry, in listing order.
        assert [e.size() for e in listing] == [(k + 1) * 1000 + 59 - k for k in range(60)]
        modes = "".join("r" if wicket.modeStr(e.mode())[1] == "r" else "-" for e in listing)
        assert modes == CHANGING_MODES


def test_the_crc_files_of_the_example_match_zlib():
    sys.path.insert(0, os.path.join(HERE, "..", "..", "examples"))
    import testdevice

    with testdevice.build().client() as client:
        data = bytes(range(256)) * 40
        assert client.write("lg/datain", data) == len(data)
        assert client.readAll("lg/dataincrc") == b"%08X\0" % zlib.crc32(data)


def test_serving_as_a_gadget_without_functionfs_fails_cleanly(tmp_path):
    # The guest test (tools/gadget-guest-test.sh python-device) serves one for real.
    with pytest.raises(wicket.StyxError, match=str(tmp_path)):
        wicket.serve_gadget(wicket.Device(), functionfs=str(tmp_path))
