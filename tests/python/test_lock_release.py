"""The interpreter lock is released while a call waits on its transport.

The client reaches the served test device through a relay written in Python
that runs on another thread: every reply has to pass through Python code. If
a call held the lock while it waited, the relay could never forward the reply
and the call would end in its time-out instead of its answer.
"""

import socket
import subprocess
import sys
import threading

import pytest

import wicket

TIMEOUT = 60


def relay(listener, upstream_address):
    """Forwards one connection to upstream_address, byte for byte, both ways."""
    downstream, _ = listener.accept()
    host, port = upstream_address.rsplit(":", 1)
    upstream = socket.create_connection((host, int(port)))

    def pump(source, sink):
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                sink.sendall(chunk)
        except OSError:
            pass
        finally:
            for end in (source, sink):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    back = threading.Thread(target=pump, args=(upstream, downstream), daemon=True)
    back.start()
    pump(downstream, upstream)
    back.join(TIMEOUT)
    downstream.close()
    upstream.close()


@pytest.fixture
def relayed_address():
    server = wicket.Server("127.0.0.1:0")
    worker = threading.Thread(target=server.run, daemon=True)
    worker.start()
    listener = socket.create_server(("127.0.0.1", 0))
    relay_thread = threading.Thread(target=relay, args=(listener, server.address), daemon=True)
    relay_thread.start()
    try:
        yield "127.0.0.1:%d" % listener.getsockname()[1]
    finally:
        relay_thread.join(TIMEOUT)
        listener.close()
        server.stop()
        worker.join(TIMEOUT)
        server.close()


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda client: client.readAll("msg"), b"orlop test"),
        (lambda client: client.write("util/u32", "42") and client.readAll("util/u32"), b"42"),
        (lambda client: wicket.Directory(client, "lg").names(),
         ["dataoutcrc", "dataout", "dataincrc", "datain"]),
        (lambda client: len(client.readAll("lg/dataout", 200000)), 200000),
        (lambda client: client.stat("util/msg").size(), 41),
        (lambda client: client.open("str", "r+b", buffering=0).write(b"abc")
         and client.open("util/msg").read(6), b"Do not"),
    ],
    ids=["read", "write", "list", "large read", "stat", "open files"],
)
def test_calls_complete_through_a_relay_that_needs_the_lock(relayed_address, call, expected):
    # A short time-out: a call that kept the lock would fail here, not hang the suite.
    with wicket.SocketConnection(relayed_address, timeout_ms=5000) as connection:
        with wicket.Client(connection) as client:
            assert call(client) == expected


# Runs in a process of its own: a call that kept the lock while it waited for
# the connection would deadlock the interpreter, which only a time-out ends.
BUSY_CONNECTION = """
import sys, threading, time, wicket
entered = threading.Event()
def slow():
    entered.set()
    time.sleep(0.3)
    return True
device = wicket.Device()
device.bool("slow", get=slow)
device.text("t", "text")
connection = wicket.LocalConnection(device)
client = wicket.Client(connection)
f = client.open("t", "rb", buffering=0)
busy = threading.Thread(target=lambda: client.readAll("slow"))
busy.start()
entered.wait()
call = sys.argv[1]
result = eval(call)
busy.join()
print(repr(result))
"""


@pytest.mark.parametrize(
    "call, expected",
    [
        ("connection.pipelining()", "True"),
        ("connection.setPipelining(True)", "None"),
        ("connection.window() > 0", "True"),
        ("connection.setWindow(4)", "None"),
        ("f.tell()", "0"),
        ("f.seek(2)", "2"),
    ],
)
def test_calls_waiting_for_a_connection_busy_in_a_callback_let_it_run(call, expected):
    done = subprocess.run([sys.executable, "-c", BUSY_CONNECTION, call], capture_output=True,
                          text=True, timeout=20)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected
