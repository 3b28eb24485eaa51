"""SocketConnection, Server and serve(), and the command line over sockets."""

import contextlib
import os
import signal
import subprocess
import sys
import socket
import struct
import tempfile
import threading
import time

import pytest

import wicket

TIMEOUT = 60


@pytest.fixture(params=["tcp", "unix"])
def served(request):
    """A Server of the test device on a thread; yields its address."""
    folder = tempfile.mkdtemp(prefix="wicket-socket-")
    address = "127.0.0.1:0" if request.param == "tcp" else os.path.join(folder, "device.sock")
    server = wicket.Server(address)
    worker = threading.Thread(target=server.run)
    worker.start()
    try:
        yield server
    finally:
        server.stop()
        worker.join(TIMEOUT)
        server.close()
        assert not worker.is_alive()
        os.rmdir(folder)


def test_a_client_over_a_socket_reads_writes_and_lists(served):
    with wicket.SocketConnection(served.address) as connection:
        client = wicket.Client(connection)
        assert client.readAll("msg") == b"orlop test"
        assert client.write("util/data", b"abc") == 3
        assert client.readAll("util/data") == b"abc" + b"." * 61
        assert [e.name() for e in wicket.Directory(client, "lg")] == [
            "dataoutcrc", "dataout", "dataincrc", "datain"]
        assert served.clients == 1
        with pytest.raises(wicket.StyxError) as caught:
            client.readAll("nothere")
        assert caught.value.message == "No such file or directory"
    # Closed with the with block: the client's next request says so.
    with pytest.raises(wicket.StyxError) as caught:
        client.readAll("msg")
    assert caught.value.message == "not connected"


def test_a_session_closed_while_a_child_process_holds_its_socket(served):
    # A forked child keeps copies of the server's descriptors, so closing one
    # does not take it out of the event loop's epoll set: the loop must, or it
    # goes on hearing the hang-up of a session it has freed.
    first = wicket.SocketConnection(served.address)
    wicket.Client(first).readAll("msg")
    address = served.address
    if ":" in address:
        host, port = address.rsplit(":", 1)
        address = (host, int(port))
    hold, release = os.pipe()
    child = os.fork()
    if child == 0:  # keeps the server's end of the connection, not the client's
        for fd in range(3, 1024):
            try:
                with socket.socket(fileno=os.dup(fd)) as s:
                    ours = s.getpeername() == address
            except OSError:
                continue
            if ours:
                os.close(fd)
        os.close(release)  # so that the read ends should the parent die
        os.read(hold, 1)
        os._exit(0)
    try:
        first.close()
        for _ in range(20):
            with wicket.SocketConnection(served.address) as connection:
                assert wicket.Client(connection).readAll("msg") == b"orlop test"
    finally:
        os.write(release, b"x")
        os.waitpid(child, 0)
        os.close(hold)
        os.close(release)


def test_each_connection_has_its_own_device(served):
    with wicket.SocketConnection(served.address) as first, \
            wicket.SocketConnection(served.address) as second:
        wicket.Client(first).write("util/data", b"mine")
        assert wicket.Client(second).readAll("util/data") == b"." * 64


def test_a_stopped_server_leaves_its_clients_not_connected():
    server = wicket.Server("127.0.0.1:0")
    worker = threading.Thread(target=server.run)
    worker.start()
    connection = wicket.SocketConnection(server.address, timeout_ms=2000)
    client = wicket.Client(connection)
    server.close()
    worker.join(TIMEOUT)
    assert not worker.is_alive()
    with pytest.raises(wicket.StyxError) as caught:
        client.readAll("msg")
    assert caught.value.message == "not connected"
    with pytest.raises(wicket.StyxError) as caught:
        server.address
    assert caught.value.message == "server closed"


@pytest.mark.parametrize("make, expected", [
    (lambda: wicket.SocketConnection("nonsense"), "expected host:port or a socket path"),
    (lambda: wicket.SocketConnection("127.0.0.1:1", timeout_ms=2000),
     "cannot connect to 127.0.0.1:1"),
    (lambda: wicket.SocketConnection("/nonexistent/device.sock"),
     "cannot connect to /nonexistent/device.sock"),
    (lambda: wicket.Server("127.0.0.1:99999"), "port must be a number"),
    (lambda: wicket.Server("/nonexistent/device.sock"), "cannot listen on"),
], ids=["bad address", "refused", "no socket file", "bad port", "no folder"])
def test_what_cannot_connect_or_listen_raises_styx_error(make, expected):
    with pytest.raises(wicket.StyxError) as caught:
        make()
    assert expected in caught.value.message
    assert caught.value.code == -1


def running(server):
    """Starts server.run on a thread; returns a function that stops it."""
    worker = threading.Thread(target=server.run)
    worker.start()

    def stop():
        server.stop()
        worker.join(TIMEOUT)
        server.close()
        assert not worker.is_alive()
    return stop


def closed_by_server(address):
    """Connects and begins a Tversion it never ends; True once the server
    closes the connection (the handshake clock runs from that first byte)."""
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=TIMEOUT) as raw:
        raw.sendall(b"\x13\x00")
        return raw.recv(1) == b""


def served_after_silence(address, seconds):
    """Connects, says nothing for seconds, then completes a Tversion over
    that connection, as a guest that connects at boot and speaks later does."""
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=TIMEOUT) as raw:
        time.sleep(seconds)
        version = struct.pack("<IH", 8192, 6) + b"9P2000"
        raw.sendall(struct.pack("<IBH", 4 + 1 + 2 + len(version), 100, 0xFFFF) + version)
        reply = raw.recv(64)
        return len(reply) > 4 and reply[4] == 101  # Rversion


def test_server_settings_are_honoured_on_every_loop():
    server = wicket.Server("127.0.0.1:0", handshake_timeout_ms=200, max_connections=2, loops=2)
    stop = running(server)
    try:
        assert closed_by_server(server.address)
        with wicket.SocketConnection(server.address) as first, \
                wicket.SocketConnection(server.address) as second:
            with pytest.raises(wicket.StyxError):
                wicket.SocketConnection(server.address, 2000)
            for connection in (first, second):
                assert wicket.Client(connection).readAll("msg") == b"orlop test"
    finally:
        stop()
    with pytest.raises(ValueError):
        wicket.Server("127.0.0.1:0", loops=-1)


def test_several_loops_hand_out_each_shared_counter_value_once():
    server = wicket.Server("127.0.0.1:0", loops=4)
    stop = running(server)
    seen, failures = [], []
    clients, reads = 12, 25

    def count():
        try:
            with wicket.SocketConnection(server.address) as connection:
                client = wicket.Client(connection)
                values = [int(client.readAll("inc")) for _ in range(reads)]
            seen.extend(values)
        except Exception as error:  # reported below
            failures.append(error)

    try:
        threads = [threading.Thread(target=count) for _ in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(TIMEOUT)
    finally:
        stop()
    assert failures == []
    seen.sort()
    assert seen == list(range(seen[0], seen[0] + clients * reads))


def wicket_command(*args):
    return subprocess.run([sys.executable, "-m", "wicket", *args], capture_output=True,
                          timeout=TIMEOUT)


@contextlib.contextmanager
def wicket_serve(*args):
    """wicket serve in a process; yields it and the address it announced.
    The body ends it with a signal; it is killed if the body fails."""
    serving = subprocess.Popen([sys.executable, "-m", "wicket", *args],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = serving.stdout.readline().decode()
        assert line.startswith("serving the test device on "), serving.stderr.read()
        yield serving, line.split()[-1]
    finally:
        if serving.poll() is None:
            serving.kill()
            serving.wait()
        serving.stdout.close()
        serving.stderr.close()


@pytest.mark.parametrize("stop_with", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("transport", ["--tcp", "--unix"])
def test_wicket_serve_serves_the_other_commands_until_a_signal(transport, stop_with, tmp_path):
    where = "127.0.0.1:0" if transport == "--tcp" else str(tmp_path / "device.sock")
    with wicket_serve(transport, where, "serve") as (serving, address):
        done = wicket_command(transport, address, "cat", "msg")
        assert (done.returncode, done.stdout) == (0, b"orlop test"), done.stderr
        done = wicket_command(transport, address, "ls", "lg")
        assert done.returncode == 0, done.stderr
        assert done.stdout.split() == [b"datain", b"dataincrc", b"dataout", b"dataoutcrc"]
        done = wicket_command(transport, address, "cat", "nothere")
        assert done.returncode == 1
        assert done.stderr == b"wicket: nothere: No such file or directory\n"

        serving.send_signal(stop_with)
        assert serving.wait(TIMEOUT) == 0
    if transport == "--unix":
        assert not os.path.exists(where)
    refused = wicket_command(transport, address, "cat", "msg")
    assert refused.returncode == 1
    assert refused.stderr.startswith(b"wicket: cannot connect to ")


def test_wicket_serve_takes_its_cap_and_time_outs_from_the_command_line():
    with wicket_serve("--tcp", "127.0.0.1:0", "serve", "--loops", "2", "--max-connections", "1",
                      "--handshake-timeout", "0.2", "--idle-timeout", "100") as (serving, address):
        assert closed_by_server(address)
        assert served_after_silence(address, 0.5)
        for attempt in range(50):  # the one slot frees once the server has seen the close
            try:
                held = wicket.SocketConnection(address)
                break
            except wicket.StyxError:
                if attempt == 49:
                    raise
                time.sleep(0.05)
        with held:
            assert wicket_command("--tcp", address, "cat", "msg").returncode == 1
            assert wicket.Client(held).readAll("msg") == b"orlop test"
        done = wicket_command("--tcp", address, "cat", "msg")
        for _ in range(50):  # the slot frees once the server has seen the close
            if done.returncode == 0:
                break
            done = wicket_command("--tcp", address, "cat", "msg")
        assert (done.returncode, done.stdout) == (0, b"orlop test"), done.stderr
        serving.send_signal(signal.SIGTERM)
        assert serving.wait(TIMEOUT) == 0


@pytest.mark.parametrize("args, status, expected", [
    (["--usb", "1234:abcd", "serve"], 1,
         b"wicket: no USB device 1234:abcd (see 'wicket usb list')\n"),
    (["--tcp", "127.0.0.1:0", "serve", "--idle-timeout", "0"], 2,
     b"wicket: --idle-timeout must be above 0 and at most 2147483 seconds\n"),
    (["--tcp", "127.0.0.1:0", "serve", "--frame-timeout", "-1"], 2,
     b"wicket: --frame-timeout must be above 0 and at most 2147483 seconds\n"),
    (["--tcp", "127.0.0.1:0", "serve", "--max-connections", "0"], 2,
     b"wicket: --max-connections must be 1 to 1000000\n"),
    (["--tcp", "127.0.0.1:0", "serve", "--loops", "-1"], 2,
     b"wicket: --loops must be 0 (one per core) to 1024\n"),
    (["--tcp", "127.0.0.1:x", "serve"], 1,
     b"wicket: bad socket address \"127.0.0.1:x\": port must be a number from 0 to 65535\n"),
    (["--tcp", "127.0.0.1:1", "ls"], 1, b"wicket: cannot connect to 127.0.0.1:1: Connection refused\n"),
], ids=["usb", "idle timeout", "frame timeout", "max connections", "loops", "bad address",
         "refused"])
def test_wicket_socket_options_report_one_line(args, status, expected):
    """1 for what failed, 2 for a command line that cannot work."""
    done = wicket_command(*args)
    assert (done.returncode, done.stderr) == (status, expected)
