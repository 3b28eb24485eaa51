"""Threads sharing clients and connections, and the per-thread last error."""

import threading

import pytest

import wicket

UTIL_MSG = b"Do not multiply objects without necessity"


def run_threads(count, target):
    """Runs target(index) in count threads; returns what each raised, if anything."""
    failures = [None] * count

    def body(index):
        try:
            target(index)
        except BaseException as error:  # reported to the test below
            failures[index] = error

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
        assert not t.is_alive()
    return failures


class TestSharing:
    def test_two_threads_share_one_client(self):
        client = wicket.Client(wicket.LocalConnection())
        jobs = [
            lambda: client.readAll("/msg") == b"orlop test",
            lambda: client.readAll("/util/msg") == UTIL_MSG,
            lambda: client.ls("/lg").names() == ["dataoutcrc", "dataout", "dataincrc", "datain"],
            lambda: len(client.readAll("/lg/dataout", 100000)) == 100000,
            lambda: client.stat("/util/bool").size() == 1,
        ]
        wrong = [0, 0]

        def work(index):
            for i in range(400):
                if not jobs[(i + index) % len(jobs)]():
                    wrong[index] += 1

        assert run_threads(2, work) == [None, None]
        assert wrong == [0, 0]

    def test_one_open_file_read_by_two_threads(self):
        client = wicket.Client(wicket.LocalConnection())
        f = client.open("lg/dataout")
        sizes = [0, 0]

        def work(index):
            for _ in range(200):
                sizes[index] += len(f.read(1000))

        assert run_threads(2, work) == [None, None]
        assert sizes == [200000, 200000]
        f.close()
        assert client.readAll("lg/dataoutcrc") != b"00000000\0"

    def test_clients_on_separate_connections(self):
        def work(index):
            client = wicket.Client(wicket.LocalConnection())
            for i in range(300):
                client.write("lg/datain", b"%d" % i)
                assert client.readAll("msg") == b"orlop test"

        assert run_threads(4, work) == [None] * 4


class TestLastError:
    def test_each_thread_sees_its_own_failure(self):
        client = wicket.Client(wicket.LocalConnection())
        barrier = threading.Barrier(2, timeout=30)
        failures = {0: ("missing", "path not found"), 1: ("msg", "not a directory")}
        seen = [None, None]

        def work(index):
            path, _ = failures[index]
            with pytest.raises(wicket.StyxError):
                if index == 0:
                    client.readAll(path)
                else:
                    client.setcwd(path)
            barrier.wait()  # both have failed before either looks again
            error = wicket.StyxError()
            seen[index] = (error.message, error.code)

        assert run_threads(2, work) == [None, None]
        assert seen == [("path not found", -1), ("not a directory", -1)]

    def test_a_new_thread_starts_without_error(self):
        client = wicket.Client(wicket.LocalConnection())
        with pytest.raises(wicket.StyxError):
            client.readAll("missing")
        seen = []
        assert run_threads(1, lambda _: seen.append(str(wicket.StyxError()))) == [None]
        assert seen == ["no error (code 0)"]


class TestClosingWhileInUse:
    @pytest.mark.parametrize("close", [
        lambda connection, client: connection.close(),
        lambda connection, client: client.close(),
    ])
    def test_the_user_ends_with_not_connected(self, close):
        connection = wicket.LocalConnection()
        client = wicket.Client(connection)
        started = threading.Event()
        outcome = []

        def work(_):
            reads = 0
            while True:
                try:
                    client.readAll("lg/dataout", 50000)
                except wicket.StyxError as error:
                    outcome.append(error.message)
                    return
                reads += 1
                if reads == 20:
                    started.set()

        thread = threading.Thread(target=work, args=(0,))
        thread.start()
        assert started.wait(timeout=60)
        close(connection, client)
        thread.join(timeout=60)
        assert outcome == ["not connected"]
