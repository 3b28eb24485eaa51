"""Handles follow object lifetime: released when objects go, on close() and
__del__(), and what an object uses stays alive as long as it does."""

import gc
import resource
import weakref

import pytest

import wicket


def rss_bytes():
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * resource.getpagesize()
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def styx_message(call):
    with pytest.raises(wicket.StyxError) as caught:
        call()
    return caught.value.message


CLIENT_CALLS = [
    lambda c: c.cwd(),
    lambda c: c.setcwd("util"),
    lambda c: c.cd("/"),
    lambda c: c.ls(),
    lambda c: c.readAll("msg"),
    lambda c: c.write("str", b"x"),
    lambda c: c.stat("msg"),
    lambda c: c.open("msg"),
]


class TestRepeatedUse:
    def test_dropped_objects_give_back_fids_and_memory(self):
        client = wicket.Client(wicket.LocalConnection())

        def one_round():
            listing = client.ls("util")
            entry = listing[0]
            assert entry.name() == "float"
            assert client.readAll("msg") == b"orlop test"
            assert client.open("util/msg").read(6) == b"Do not"
            assert client.stat("lg").name() == "lg"

        for _ in range(1000):
            one_round()
        before = rss_bytes()
        # More rounds than there are fid numbers (10 to 32760).
        for _ in range(40000):
            one_round()
        assert rss_bytes() - before < 50 * 1024 * 1024

    def test_many_clients_come_and_go(self):
        connection = wicket.LocalConnection()
        for _ in range(2000):
            with wicket.Client(connection) as client:
                client.readAll("msg")
        assert wicket.Client(connection).readAll("msg") == b"orlop test"


class TestKeptAlive:
    def test_client_keeps_its_connection(self):
        client = wicket.Client(wicket.LocalConnection())
        gc.collect()
        assert client.readAll("msg") == b"orlop test"

    def test_file_keeps_its_client(self):
        f = wicket.Client(wicket.LocalConnection()).open("util/msg")
        gc.collect()
        assert f.read(6) == b"Do not"

    def test_file_outlives_a_closed_client(self):
        client = wicket.Client(wicket.LocalConnection())
        f = client.open("msg")
        client.close()
        assert f.read(100) == b"orlop test"
        assert styx_message(lambda: client.readAll("msg")) == "not connected"

    def test_listing_keeps_its_client(self):
        listing = wicket.Client(wicket.LocalConnection()).ls("lg")
        gc.collect()
        assert listing.names() == ["dataoutcrc", "dataout", "dataincrc", "datain"]

    def test_cycles_are_collected(self):
        class Connection(wicket.LocalConnection):
            pass

        connection = Connection()
        connection.client = wicket.Client(connection)
        gone = weakref.ref(connection)
        del connection
        gc.collect()
        assert gone() is None


class TestClosing:
    @pytest.mark.parametrize("call", CLIENT_CALLS[1:])
    def test_closed_connection_under_a_live_client(self, call):
        connection = wicket.LocalConnection()
        client = wicket.Client(connection)
        connection.close()
        assert styx_message(lambda: call(client)) == "not connected"
        # The working directory is the client's own record; it still answers.
        assert client.cwd() == "/"

    def test_closed_connection_under_an_open_file(self):
        connection = wicket.LocalConnection()
        f = wicket.Client(connection).open("lg/dataout", buffering=0)
        assert len(f.read(10)) == 10
        connection.__del__()
        assert styx_message(lambda: f.read(10)) == "not connected"
        with pytest.raises(ConnectionError):
            f.read(10)
        f.close()

    @pytest.mark.parametrize("call", CLIENT_CALLS)
    def test_closed_client(self, call):
        client = wicket.Client(wicket.LocalConnection())
        client.close()
        client.close()
        assert styx_message(lambda: call(client)) == "not connected"

    def test_explicit_del_releases(self):
        client = wicket.Client(wicket.LocalConnection())
        assert client.__del__() is None
        assert styx_message(client.cwd) == "not connected"

    def test_new_client_on_a_closed_connection(self):
        connection = wicket.LocalConnection()
        connection.close()
        connection.close()
        assert styx_message(lambda: wicket.Client(connection)) == "not connected"

    def test_context_managers_close(self):
        with wicket.LocalConnection() as connection:
            with wicket.Client(connection) as client:
                assert client.readAll("msg") == b"orlop test"
            assert styx_message(client.cwd) == "not connected"
            other = wicket.Client(connection)
        assert styx_message(lambda: other.readAll("msg")) == "not connected"

    def test_closed_usb_connection(self):
        usb = wicket.USBConnection()
        usb.__del__()
        usb.__del__()
        assert styx_message(lambda: usb.search(1, 2)) == "not connected"
        assert styx_message(lambda: usb.packet_size) == "not connected"
        assert styx_message(lambda: usb.speed) == "not connected"
        assert styx_message(lambda: wicket.Client(usb)) == "not connected"

    def test_close_on_the_wrong_type(self):
        with pytest.raises(TypeError):
            wicket.Client.close(wicket.File())
        with pytest.raises(TypeError):
            wicket.Connection.close(5)


class TestUninitialised:
    """Objects whose __init__ never ran stand for no object when passed on."""

    @pytest.mark.parametrize("make", [
        lambda: wicket.Client(wicket.LocalConnection.__new__(wicket.LocalConnection)),
        lambda: wicket.Directory(wicket.Client.__new__(wicket.Client)),
    ])
    def test_as_arguments(self, make):
        assert styx_message(make) == "not connected"

    def test_directory_for_an_entry(self):
        with pytest.raises(IndexError):
            wicket.Dirent(wicket.Directory.__new__(wicket.Directory), 0)
