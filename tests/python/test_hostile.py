"""The client against 9P2000 servers that serve large files, real owners and
faults: each case gives the right data or a clean error, within the time-out
and with bounded memory. Processes that fork, take Ctrl-C or measure their
memory run in a subprocess of their own."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

import wicket
from wicket._clitext import listing_date
from hostile_server import ENDLESS, Server, Tree, content

HERE = os.path.dirname(os.path.abspath(__file__))
FOUR_GIB = 1 << 32
TIMEOUT_MS = 2000


def served(tree):
    server = Server(tree)
    return server, wicket.Client(wicket.SocketConnection(server.address, TIMEOUT_MS))


def styx_error(call):
    with pytest.raises(wicket.StyxError) as caught:
        call()
    return caught.value.message


def run_script(script, *args, timeout=120):
    """Runs a script in a fresh interpreter that can import the server."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)] + list(args),
                          capture_output=True, timeout=timeout, cwd=HERE)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout.decode().split()


class TestLargeFiles:
    def test_reads_at_offsets_around_4_gib(self):
        server, client = served(Tree(length=FOUR_GIB + 100))
        with server, client._open("file", 1) as f:  # the compiled File
            for at in (FOUR_GIB - 5, FOUR_GIB, FOUR_GIB + 90):
                f.seek(at)
                assert f.read(10) == content(at, 10)
                assert f.tell() == at + 10
            f.seek(FOUR_GIB + 95)
            assert f.read(100) == content(FOUR_GIB + 95, 5)

    def test_writes_past_4_gib_land_at_their_offset(self):
        server, client = served(Tree(length=FOUR_GIB + 100))
        with server, client._open("file", 2) as f:
            f.seek(FOUR_GIB + 70000)
            assert f.write(memoryview(b"w" * 20000)) == 20000
        offsets = [offset for _, offset, _ in server.writes]
        assert offsets[0] == FOUR_GIB + 70000
        assert sum(len(data) for _, _, data in server.writes) == 20000

    def test_sizes_and_owners_are_the_servers(self, capsys):
        server, client = served(Tree(length=5 << 30, uid="alice", gid="lab"))
        with server:
            entry = client.stat("file")
            assert (entry.size(), entry.uid(), entry.gid(), entry.muid()) == (5 << 30, "alice",
                                                                              "lab", "")
            assert (entry.mtime(), entry.atime()) == (1700000000, 1700000001)
            assert entry.qid() == (0, 0, 2)
            listing = client.ls("/")
            assert listing[0].size() == 5 << 30
            listing.ls(True)
            assert capsys.readouterr().out == "-rw-r--r-- alice lab %-8d file\n" % (5 << 30)

    def test_the_cli_shows_them(self):
        with Server(Tree(length=5 << 30, uid="alice", gid="lab")) as server:
            def cli(*args):
                done = subprocess.run([sys.executable, "-m", "wicket", "--tcp", server.address]
                                      + list(args), capture_output=True, timeout=60)
                assert done.returncode == 0, done.stderr.decode()
                return done.stdout.decode()
            assert "size: %d" % (5 << 30) in cli("stat", "file")
            assert "alice lab %d" % (5 << 30) in cli("ls", "-l", "/")


class TestHostileReplies:
    def test_a_reply_sent_twice_is_refused_and_the_socket_closed(self):
        server, client = served(Tree(reads_twice=True))
        with server:
            assert styx_error(lambda: client.readAll("file", 1000)) == "message corrupt"
            assert styx_error(lambda: client.stat("file")) == "not connected"

    @pytest.mark.parametrize("name", ["", ".", "..", "a/b", "/"])
    def test_names_that_are_not_one_element_fail_the_listing(self, name):
        server, client = served(Tree(names=["good", name]))
        with server:
            assert "invalid name" in styx_error(lambda: client.ls("/"))

    def test_a_600_byte_name_is_listed(self):
        server, client = served(Tree(names=["n" * 600, "file"]))
        with server:
            assert client.ls("/").names() == ["n" * 600, "file"]

    def test_a_refused_attach_says_why(self):
        with Server(Tree(refuse_attach="no such user")) as server:
            connection = wicket.SocketConnection(server.address, TIMEOUT_MS)
            assert styx_error(lambda: wicket.Client(connection)) == "cannot connect: no such user"

    @pytest.mark.parametrize("tree, said", [
        (Tree(lerror=True), "speaks 9P2000.L, not 9P2000"),
        (Tree(version="9P2000.L"), 'speaks version "9P2000.L"'),
        (Tree(version="unknown"), "does not speak 9P2000"),
    ])
    def test_another_dialect_is_named(self, tree, said):
        with Server(tree) as server:
            assert said in styx_error(lambda: wicket.SocketConnection(server.address, TIMEOUT_MS))

    def test_two_clients_on_one_connection_keep_apart(self):
        with Server(Tree(names=["a", "b"])) as server:
            connection = wicket.SocketConnection(server.address, TIMEOUT_MS)
            first, second = wicket.Client(connection), wicket.Client(connection)
            assert first.write("a", b"first") == 5
            assert second.write("/b", b"second") == 6
            assert server.attached == [1, 10]
            assert [(path, data) for path, _, data in server.writes] == [("/a", b"first"),
                                                                        ("/b", b"second")]

    def test_two_clients_on_the_test_device_keep_their_directories(self):
        connection = wicket.LocalConnection()
        first, second = wicket.Client(connection), wicket.Client(connection)
        first.cd("util")
        assert first.write("u32", b"77") == 2
        assert second.write("str", bytearray(b"theirs")) == 6
        assert (first.cwd(), second.cwd()) == ("/util", "/")
        assert second.readAll("util/u32") == b"77"
        assert first.readAll("/str") == b"theirs"


ENDLESS_LISTING = """
    import resource, sys, wicket
    from hostile_server import Server, Tree
    server = Server(Tree(endless_listing=True))
    client = wicket.Client(wicket.SocketConnection(server.address, 10000))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        client.ls("/")
    except wicket.StyxError as error:
        print(error.message.replace(" ", "_"))
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    # Its fids are clunked while the server, a thread of this process, still runs.
    client.close()
    server.close()
"""

CTRL_C = """
    import os, signal, sys, threading, wicket
    from hostile_server import ENDLESS, Server, Tree
    server = Server(Tree(length=ENDLESS))
    client = wicket.Client(wicket.SocketConnection(server.address, 10000))
    calls = {"readAll": lambda: client.readAll("file", 1 << 40),
             "File.read": lambda: client._open("file", 1).read(1 << 40)}
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        calls[sys.argv[1]]()
        print("finished")
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    # The connection is still in step: the next call works.
    print(client.stat("file").name())
    client.close()
    server.close()
"""

BIG_WRITE = """
    import resource, wicket
    client = wicket.Client(wicket.LocalConnection())
    payload = bytearray(256 << 20)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    taken = client.write("lg/datain", payload)
    with client._open("lg/datain", 2) as f:
        taken += f.write(memoryview(payload)[:64 << 20])
    print(taken, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""

FORK = """
    import os, threading, time, wicket
    client_connection = wicket.LocalConnection()
    client = wicket.Client(client_connection)
    stop = False
    def busy():
        while not stop:
            client.readAll("lg/dataout", 1 << 20)
    worker = threading.Thread(target=busy)
    worker.start()
    outcomes = []
    for _ in range(10):
        pid = os.fork()
        if pid == 0:
            try:
                client.readAll("msg")
                code = 1
            except wicket.StyxError as error:
                code = 0 if error.message == "not connected" else 2
            try:
                wicket.Client(client_connection)
                code = 3
            except wicket.StyxError as error:
                code = code if error.message == "not connected" else 4
            client.close()
            os._exit(code)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                outcomes.append(os.waitstatus_to_exitcode(status))
                break
            time.sleep(0.01)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            outcomes.append("hung")
    stop = True
    worker.join()
    print(outcomes.count(0), client.readAll("msg").decode().replace(" ", "_"))
"""


class TestProcesses:
    def test_an_endless_listing_stops_at_its_limit_in_bounded_memory(self):
        said, grew_mib = run_script(ENDLESS_LISTING)
        assert said == "directory_listing_longer_than_16_MiB"
        assert int(grew_mib) < 160

    @pytest.mark.parametrize("call", ["readAll", "File.read"])
    def test_ctrl_c_ends_an_endless_read(self, call):
        assert run_script(CTRL_C, call, timeout=60) == ["KeyboardInterrupt", "file"]

    def test_a_256_mib_write_sends_without_copying(self):
        taken, grew_mib = run_script(BIG_WRITE)
        assert int(taken) == (256 + 64) << 20
        assert int(grew_mib) < 32

    def test_forked_children_find_their_connections_closed(self):
        # Another thread is inside calls on the connection all the while.
        assert run_script(FORK, timeout=120) == ["10", "orlop_test"]


class TestPy9pLargeFiles:
    def test_a_sparse_file_past_4_gib_reads_writes_and_stats_as_on_disk(self, py9p, py9p_folder):
        import grp
        import pwd
        folder, where = py9p_folder
        address = py9p.address
        path = folder / "sparse.bin"
        with open(path, "wb") as f:
            for at, mark in ((0, b"start"), (FOUR_GIB - 6, b"below|above"), (5 << 30, b"end")):
                f.seek(at)
                f.write(mark)
        disk = os.stat(path)

        client = wicket.Client(wicket.SocketConnection(address, TIMEOUT_MS))
        client.cd(where)
        with open(path, "rb") as local, client.open("sparse.bin") as remote:
            for at in (FOUR_GIB - 10, FOUR_GIB - 1, FOUR_GIB, FOUR_GIB + 3, disk.st_size - 5):
                remote.seek(at)
                local.seek(at)
                assert remote.read(16) == local.read(16), at
        with client._open("sparse.bin", 2) as remote:  # the compiled File: no truncation
            remote.seek(FOUR_GIB + 1000)
            assert remote.write(b"W" * 10000) == 10000
        client.close()
        with open(path, "rb") as local:
            local.seek(FOUR_GIB + 999)
            assert local.read(10002) == b"\0" + b"W" * 10000 + b"\0"
            local.seek(1000)
            assert local.read(16) == b"\0" * 16

        def cli(*args):
            done = subprocess.run([sys.executable, "-m", "wicket", "--tcp", address] + list(args),
                                  capture_output=True, timeout=60)
            assert done.returncode == 0, done.stderr.decode()
            return done.stdout.decode()
        owner, group = pwd.getpwuid(disk.st_uid).pw_name, grp.getgrgid(disk.st_gid).gr_name
        assert "size: %d" % disk.st_size in cli("stat", where + "/sparse.bin")
        # py9p gives times: the date column shows the file's own.
        date = listing_date(int(disk.st_mtime), time.time())
        assert " %s %s %-8d %s sparse.bin" % (owner, group, disk.st_size, date) in cli(
            "ls", "-l", where)
