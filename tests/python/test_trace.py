"""Seeing the wire: the decoded trace, pcapng captures that tshark decodes on
every transport, the logging bridge, statistics, the command line's switches
and what a peer that is no 9P server is called."""

import logging
import os
import pty
import re
import socket
import subprocess
import sys
import threading

import pytest

import wicket
from hostile_server import Server, Tree

TIMEOUT = 60


def bare(line):
    """A trace line without its time and round trip, which vary."""
    return re.sub(r" \(\d+\.\d{3} ms\)$", "", re.sub(r"^(->|<-) -?\d+\.\d{6} ", r"\1 ", line))


class Lines:
    """Collects trace lines through the "wicket.trace" logger."""

    def __init__(self):
        self.lines = []

    def __call__(self, line):
        self.lines.append(line)


def tshark(path):
    """(message type, tag, fid) of each 9P message tshark finds in path."""
    out = subprocess.run(
        ["tshark", "-r", str(path), "-T", "fields", "-E", "separator=,",
         "-e", "9p.msgtype", "-e", "9p.tag", "-e", "9p.fid"],
        capture_output=True, text=True, timeout=TIMEOUT, check=True).stdout
    return [tuple(field for field in line.split(",")) for line in out.splitlines()]


TYPES = {"Tversion": 100, "Rversion": 101, "Tattach": 104, "Rattach": 105, "Rerror": 107,
         "Twalk": 110, "Rwalk": 111, "Topen": 112, "Ropen": 113, "Tread": 116,
         "Rread": 117, "Tclunk": 120, "Rclunk": 121, "Tstat": 124, "Rstat": 125}


def from_trace(lines):
    """What tshark shows of each message, read from our own trace lines."""
    seen = []
    for line in lines:
        words = bare(line).split()
        fid = words[words.index("fid") + 1] if "fid" in words else ""
        seen.append((str(TYPES[words[1]]), words[3], fid))
    return seen


class PtyLine:
    """The pseudo-terminal's master side as the socket hostile_server talks to."""

    def __init__(self, fd):
        self.fd = fd

    def settimeout(self, seconds):
        pass

    def recv(self, n):
        try:
            return os.read(self.fd, n)
        except OSError:
            return b""

    def sendall(self, data):
        while data:
            data = data[os.write(self.fd, data):]

    def close(self):
        pass


@pytest.fixture(params=["local", "tcp", "unix", "serial"])
def connect(request, tmp_path):
    """Makes a connection of each kind to a device with a file /msg."""
    kind = request.param
    if kind == "local":
        yield lambda: wicket.LocalConnection(), "/msg"
        return
    if kind == "serial":
        master, slave = pty.openpty()
        server = Server(Tree(names=("msg",)))
        threading.Thread(target=server._session, args=(PtyLine(master),), daemon=True).start()
        try:
            yield lambda: wicket.SerialConnection(os.ttyname(slave), timeout_ms=5000), "/msg"
        finally:
            server._stop = True
            os.close(slave)
            os.close(master)
            server.close()
        return
    server = Server(Tree(names=("msg",)), unix=str(tmp_path / "s") if kind == "unix" else None)
    with server:
        yield lambda: wicket.SocketConnection(server.address, 5000), "/msg"


def test_tshark_decodes_captures_on_every_transport_as_the_trace_shows(connect, tmp_path):
    make, path = connect
    capture = tmp_path / "session.pcapng"
    lines = Lines()
    connection = make()
    connection._trace(lines)
    connection.capture(capture)
    with wicket.Client(connection) as client:
        client.stat("/")
        assert client.readAll(path)
        with pytest.raises(FileNotFoundError):
            client.stat("/absent")
    connection.close()
    decoded = tshark(capture)
    assert decoded == from_trace(lines.lines)
    kinds = [TYPES_BY_NUMBER[int(t)] for t, _, _ in decoded]
    assert kinds[:2] == ["Tversion", "Rversion"]
    for expected in ("Tattach", "Rattach", "Tstat", "Rstat", "Topen", "Tread", "Rread",
                     "Rerror", "Tclunk"):
        assert expected in kinds
    assert ("104", "1", "1") in decoded  # Tattach tag 1 fid 1


TYPES_BY_NUMBER = {number: name for name, number in TYPES.items()}


def test_a_capture_holds_every_message_written_before_a_crash(tmp_path):
    capture = tmp_path / "crash.pcapng"
    script = ("import os, wicket\n"
              "c = wicket.LocalConnection()\n"
              "c.capture(%r)\n"
              "client = wicket.Client(c)\n"
              "client.stat('/')\n"
              "os.abort()\n" % str(capture))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=TIMEOUT)
    assert done.returncode < 0
    kinds = [TYPES_BY_NUMBER[int(t)] for t, _, _ in tshark(capture)]
    assert kinds[:2] == ["Tversion", "Rversion"] and kinds[-1] == "Rclunk"


# The test device's session, line by line: pipelined path operations, a
# read's data, an error and the clunks of the end.
SESSION = [
    '-> Tversion tag 65535 msize 65535 version "9P2000"',
    '<- Rversion tag 65535 msize 65535 version "9P2000"',
    '-> Tattach tag 1 fid 1 afid -1 uname "nobody" aname "nobody"',
    '<- Rattach tag 1 qid (0000000000000000 0 d)',
    '-> Twalk tag 2 fid 1 newfid 2',
    '<- Rwalk tag 2',
    '-> Twalk tag 3 fid 1 newfid 10 wname "msg"',
    '-> Topen tag 4 fid 10 mode 0',
    '-> Tread tag 5 fid 10 offset 0 count 32767',
    '<- Rwalk tag 3 wqid (0000000000000001 0)',
    '<- Ropen tag 4 qid (0000000000000001 0) iounit 65511',
    '<- Rread tag 5 count 10 "orlop test"',
    '-> Tread tag 6 fid 10 offset 10 count 32757',
    '-> Tclunk tag 7 fid 10',
    '<- Rread tag 6 count 0 ""',
    '<- Rclunk tag 7',
    '-> Twalk tag 8 fid 1 newfid 11 wname "absent"',
    '-> Tstat tag 9 fid 11',
    '-> Tclunk tag 10 fid 11',
    '<- Rerror tag 8 ename "path not found"',
    '<- Rerror tag 9 ename "no such fid"',
    '<- Rerror tag 10 ename "no such fid"',
    '-> Tclunk tag 11 fid 2',
    '<- Rclunk tag 11',
    '-> Tclunk tag 12 fid 1',
    '<- Rclunk tag 12',
]


@pytest.fixture
def trace_records(caplog):
    caplog.set_level(logging.DEBUG, logger="wicket.trace")
    yield lambda: [r.getMessage() for r in caplog.records if r.name == "wicket.trace"]


def test_the_trace_of_a_session_reads_as_expected(trace_records):
    with wicket.Client(wicket.LocalConnection()) as client:
        assert client.readAll("/msg") == b"orlop test"
        with pytest.raises(FileNotFoundError):
            client.stat("/absent")
    lines = trace_records()
    assert [bare(line) for line in lines] == SESSION
    # Times count up from the handshake; each reply carries its round trip.
    times = [float(line.split()[1]) for line in lines]
    assert times == sorted(times) and times[0] >= 0
    assert all(re.search(r" \(\d+\.\d{3} ms\)$", line) for line in lines if line[0] == "<")


def one_reply_server(reply_to_attach):
    """A TCP peer that answers Tversion soundly and Tattach with the bytes
    reply_to_attach(tag) makes."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def serve():
        conn, _ = listener.accept()
        with conn:
            for _ in range(2):
                head = conn.recv(7, socket.MSG_WAITALL)
                size = int.from_bytes(head[:4], "little")
                body = conn.recv(size - 7, socket.MSG_WAITALL) if size > 7 else b""
                tag = head[5:7]
                if head[4] == 100:
                    version = b"9P2000"
                    payload = (8192).to_bytes(4, "little") + len(version).to_bytes(2, "little") + version
                    conn.sendall((7 + len(payload)).to_bytes(4, "little") + b"\x65" + tag + payload)
                else:
                    conn.sendall(reply_to_attach(tag))
            conn.recv(1)
        listener.close()

    threading.Thread(target=serve, daemon=True).start()
    return "127.0.0.1:%d" % listener.getsockname()[1]


@pytest.mark.parametrize("reply, shown", [
    # An Rattach two bytes short of its qid.
    (lambda tag: b"\x12\x00\x00\x00\x69" + tag + b"\x00" * 11,
     "<- Rattach tag 1 malformed: size 18, bad fields"),
    # A type no reply has.
    (lambda tag: b"\x07\x00\x00\x00\xfa" + tag, "<- malformed: type 250 tag 1"),
])
def test_a_hostile_reply_is_shown_as_malformed(reply, shown, trace_records):
    connection = wicket.SocketConnection(one_reply_server(reply), 5000)
    with pytest.raises(wicket.StyxError, match="message corrupt"):
        wicket.Client(connection)
    assert shown in [bare(line) for line in trace_records()]
    assert connection.stats()["errors"] == 1


class CountingFormatter(logging.Formatter):
    count = 0

    def format(self, record):
        CountingFormatter.count += 1
        return super().format(record)


@pytest.mark.parametrize("level, formatted", [(logging.WARNING, False), (logging.DEBUG, True)])
def test_nothing_is_formatted_unless_the_trace_logger_is_enabled(level, formatted):
    logger = logging.getLogger("wicket.trace")
    handler = logging.StreamHandler(open(os.devnull, "w"))
    handler.setFormatter(CountingFormatter())
    before = logger.level
    logger.addHandler(handler)
    logger.setLevel(level)
    CountingFormatter.count = 0
    try:
        with wicket.Client(wicket.LocalConnection()) as client:
            client.stat("/")
    finally:
        logger.removeHandler(handler)
        logger.setLevel(before)
        handler.stream.close()
    assert (CountingFormatter.count > 0) == formatted


def test_connection_events_are_logged_at_info(caplog):
    caplog.set_level(logging.INFO, logger="wicket")
    with wicket.Client(wicket.LocalConnection()):
        pass
    assert any(r.levelno == logging.INFO and r.getMessage().startswith("attached to ")
               for r in caplog.records)


def test_stats_count_messages_bytes_errors_and_round_trips():
    connection = wicket.LocalConnection()
    assert connection.stats()["requests"] == 1  # the handshake
    with wicket.Client(connection) as client:
        client.readAll("/msg")
        with pytest.raises(FileNotFoundError):
            client.stat("/absent")
    stats = connection.stats()
    assert stats["requests"] == stats["replies"] == len(SESSION) // 2
    assert stats["errors"] == 3
    assert stats["max_in_flight"] == 3
    assert stats["bytes_sent"] > 0 and stats["bytes_received"] > 0
    rtt = stats["rtt"]
    assert 0 < rtt["min"] <= rtt["p50"] <= rtt["p90"] <= rtt["p99"] <= rtt["max"]


def test_capture_refuses_a_path_it_cannot_make(tmp_path):
    with pytest.raises(wicket.StyxError, match="cannot create capture .*: No such file"):
        wicket.LocalConnection().capture(tmp_path / "absent" / "x.pcapng")


# ---- What the peer is ----

def peer(answer):
    """A TCP peer that behaves as answer(conn) says, once."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def serve():
        conn, _ = listener.accept()
        with conn:
            answer(conn)
        listener.close()

    threading.Thread(target=serve, daemon=True).start()
    return "127.0.0.1:%d" % listener.getsockname()[1]


def banner(conn):
    conn.sendall(b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n")
    conn.recv(100)


def http(conn):
    conn.recv(100)
    conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")


def silent(conn):
    conn.settimeout(5)
    try:
        conn.recv(100)
        conn.recv(100)
    except socket.timeout:
        pass


def garbage(conn):
    conn.sendall(b"\xff\xfe\x00\x01\x02")
    conn.recv(100)


@pytest.mark.parametrize("answer, message", [
    (banner, r" is not a 9P2000 server: it sent 'SSH-2\.0-OpenSSH_9\.2p1 Debian-2' "),
    (http, r" is not a 9P2000 server: it sent 'HTTP/1\.1 400 Bad Request' "),
    (silent, r"^timed out after 300 ms waiting for 127\.0\.0\.1:\d+, which has sent nothing "
             r"since the connection was made: it may not be a 9P2000 server "),
    (garbage, r"reply of 16842495 bytes from .* is outside 7\.\.\d+: "
              r"it may not be a 9P2000 server "),
])
def test_a_peer_that_is_no_9p_server_is_named_as_such(answer, message):
    with pytest.raises(wicket.StyxError, match=message):
        wicket.SocketConnection(peer(answer), 300)


# ---- The command line ----

def wicket_command(*args, env=None):
    return subprocess.run([sys.executable, "-m", "wicket", *args], capture_output=True,
                          text=True, timeout=TIMEOUT, env=env)


@pytest.mark.parametrize("args, env, wanted", [
    (["--trace", "cat", "/msg"], {}, '<- Rread tag 9 count 10 "orlop test"'),
    (["cat", "/msg", "--trace"], {}, '-> Tclunk tag 11 fid 11'),
    (["cat", "/msg"], {"WICKET_TRACE": "1"}, '-> Tversion tag 65535 msize 65535'),
    (["-v", "cat", "/msg"], {}, "attached to "),
    (["--stats", "cat", "/msg"], {}, "round trip ms: min "),
])
def test_the_command_lines_switches_show_the_conversation(args, env, wanted):
    done = wicket_command(*args, env=dict(os.environ, **env))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "orlop test"
    assert any(wanted in bare(line) for line in done.stderr.splitlines()), done.stderr


def test_the_command_line_captures_for_tshark(tmp_path):
    capture = tmp_path / "cli.pcapng"
    done = wicket_command("--capture", str(capture), "ls", "/")
    assert done.returncode == 0, done.stderr
    kinds = [TYPES_BY_NUMBER[int(t)] for t, _, _ in tshark(capture)]
    assert kinds[:4] == ["Tversion", "Rversion", "Tattach", "Rattach"]
    assert "Tread" in kinds and kinds[-1] == "Rclunk"


# ---- The server's side ----

def test_wicket_serve_traces_each_session_and_reports_on_sigusr1_and_at_exit():
    import signal
    import time
    serving = subprocess.Popen([sys.executable, "-m", "wicket", "serve", "--tcp", "127.0.0.1:0",
                                "--trace", "--stats"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        address = serving.stdout.readline().split()[-1]
        with wicket.SocketConnection(address, 5000) as connection:
            with wicket.Client(connection) as client:
                assert client.readAll("/msg") == b"orlop test"
                serving.send_signal(signal.SIGUSR1)
                deadline = time.monotonic() + TIMEOUT
                report = ""
                while "all 1 sessions" not in report and time.monotonic() < deadline:
                    report += serving.stderr.readline()
        serving.send_signal(signal.SIGTERM)
        rest = serving.communicate(timeout=TIMEOUT)[1]
    finally:
        if serving.poll() is None:
            serving.kill()
            serving.wait()
    lines = [bare(line.split(" ", 2)[2]) for line in report.splitlines()
             if line.startswith("session 1 -") or line.startswith("session 1 <")]
    assert lines[0].startswith("-> Tversion tag 65535 msize 65535 ")
    assert lines[1].startswith("<- Rversion tag 65535 msize ")
    assert any(line.startswith("<- Rread") and line.endswith('"orlop test"') for line in lines)
    assert re.search(r"^session 1: \d+ requests \(\d+ bytes\), \d+ replies", report, re.M)
    # At exit the closed session is in the total.
    total = re.search(r"^all 1 sessions: (\d+) requests .* (\d+) errors", rest, re.M)
    assert total and int(total.group(1)) >= 6 and total.group(2) == "0", rest
