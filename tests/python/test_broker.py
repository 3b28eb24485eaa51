"""One device shared by many clients: wicket.Server and serve() of a
Connection, and `wicket serve --upstream`. The device is the test device
served over a Unix socket, which a test can take away and bring back."""

import contextlib
import errno
import os
import stat
import subprocess
import sys
import threading
import time

import pytest

import wicket
from wicket._sockets import _exposure_warning

TIMEOUT = 60


@contextlib.contextmanager
def running(server):
    worker = threading.Thread(target=server.run)
    worker.start()
    try:
        yield server
    finally:
        server.close()
        worker.join(TIMEOUT)
        assert not worker.is_alive()


class Upstream:
    """The test device on a Unix socket that can be unplugged and replugged."""

    def __init__(self, path):
        self.path = path
        self.plug()

    def plug(self):
        self.server = wicket.Server(self.path)
        self.worker = threading.Thread(target=self.server.run)
        self.worker.start()

    def unplug(self):
        self.server.close()
        self.worker.join(TIMEOUT)

    def connect(self):
        return wicket.SocketConnection(self.path, timeout_ms=2000)


@pytest.fixture
def upstream(tmp_path):
    device = Upstream(str(tmp_path / "device.sock"))
    yield device
    device.unplug()


@pytest.fixture
def brokered(upstream, tmp_path):
    server = wicket.Server(str(tmp_path / "board.sock"), device=upstream.connect(),
                           reconnect=upstream.connect)
    with running(server):
        yield server


def client_of(server):
    return wicket.Client(wicket.SocketConnection(server.address, timeout_ms=5000))


def wait_for(condition):
    deadline = time.monotonic() + 10
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def test_clients_share_one_device_and_survive_its_unplugging(upstream, brokered):
    first, second = client_of(brokered), client_of(brokered)
    first.write("str", b"one device")
    assert second.readAll("str") == b"one device"
    with first.open("util/msg") as held:
        assert held.read(6) == b"Do not"
        upstream.unplug()
        for client in (first, second):
            with pytest.raises(OSError) as gone:
                client.readAll("msg")
            assert gone.value.errno == errno.EIO
        assert brokered.device_up is False
        upstream.plug()
        wait_for(lambda: brokered.reconnections == 1)
        # The open file carries on where it was, on the new device session.
        assert held.read(10) == b" multiply "
    assert first.readAll("msg") == b"orlop test"
    assert second.ls("util")


def test_the_served_connection_is_the_servers(upstream, tmp_path):
    connection = upstream.connect()
    server = wicket.Server(str(tmp_path / "b.sock"), device=connection)
    with running(server):
        with pytest.raises(wicket.StyxError):
            wicket.Client(connection)
        assert client_of(server).readAll("msg") == b"orlop test"


def test_settings_of_a_shared_device(upstream, tmp_path):
    server = wicket.Server(str(tmp_path / "ro.sock"), device=upstream.connect(),
                           read_only=True, fid_limit=4)
    with running(server):
        client = client_of(server)
        assert client.readAll("msg") == b"orlop test"
        with pytest.raises(PermissionError):
            client.write("str", b"x")
        with pytest.raises(wicket.StyxError, match="Too many open files"):
            # Root and working directory, then one fid per open file.
            held = [client.open("msg") for _ in range(4)]
            del held
    with pytest.raises(TypeError, match="reconnect is for serving a Connection"):
        wicket.Server(str(tmp_path / "x.sock"), reconnect=upstream.connect)


@pytest.mark.parametrize("group", [None, os.getgid()])
def test_unix_sockets_are_owner_only_unless_a_group_is_given(tmp_path, group):
    path = tmp_path / "mode.sock"
    kwargs = {} if group is None else {"unix_mode": 0o660, "unix_group": group}
    with wicket.Server(str(path), **kwargs):
        st = os.stat(path)
        assert stat.S_IMODE(st.st_mode) == (0o600 if group is None else 0o660)
        assert st.st_gid == (os.getgid() if group is None else group)


@pytest.mark.parametrize("bound, warns", [
    ("127.0.0.1:5640", False), ("[::1]:5640", False), ("localhost:5640", False),
    ("/run/user/1000/board.sock", False), ("./board.sock", False),
    ("0.0.0.0:5640", True), ("192.168.1.20:564", True), ("[::]:564", True),
])
def test_a_tcp_address_beyond_loopback_is_warned_of(bound, warns):
    warning = _exposure_warning(bound)
    assert bool(warning) == warns
    if warns:
        assert "no authentication" in warning


def test_the_command_line_shares_an_upstream_read_only(upstream, tmp_path):
    board = str(tmp_path / "board.sock")
    process = subprocess.Popen(
        [sys.executable, "-m", "wicket", "serve", "--upstream", upstream.path, "--unix", board,
         "--read-only"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = process.stdout.readline().decode()
        assert line == "serving the 9P2000 server at %s on %s\n" % (upstream.path, board), \
            process.stderr.read()
        cli = [sys.executable, "-m", "wicket", "--unix", board]
        done = subprocess.run(cli + ["cat", "msg"], capture_output=True, timeout=TIMEOUT)
        assert (done.returncode, done.stdout) == (0, b"orlop test")
        done = subprocess.run(cli + ["write", "str", "x"], capture_output=True, timeout=TIMEOUT)
        assert done.returncode != 0 and b"permission denied" in done.stderr
    finally:
        process.terminate()
        process.wait(timeout=TIMEOUT)
        process.stdout.close()
        process.stderr.close()


@pytest.mark.parametrize("argv, message", [
    (["--upstream", "x.sock", "--read-only"], None),
    (["--read-only"], b"--read-only and --fid-limit are for serving a device"),
    (["--fid-limit", "0", "--upstream", "x.sock"], b"--fid-limit must be 1 to 1000000"),
    (["--group", "no-such-group-here", "--upstream", "x.sock"], b"no group"),
])
def test_serve_refuses_settings_it_cannot_use(tmp_path, argv, message):
    done = subprocess.run([sys.executable, "-m", "wicket", "serve", "--unix",
                           str(tmp_path / "s.sock")] + argv, capture_output=True,
                          timeout=TIMEOUT, cwd=tmp_path)
    assert done.returncode != 0
    # With nothing at the upstream path, the failure names it.
    assert (message or b"x.sock") in done.stderr
