"""Stopping a call that waits for its reply: the blocking client's timeout=,
cancel() and Ctrl-C, and the asyncio client's task cancellation. Each must
tell the server (Tflush), drop a late reply, give back what the call made
and leave the connection usable."""

import asyncio
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import wicket
import wicket.aio
from hostile_server import Server, Tree

TIMEOUT = 10


@pytest.fixture(params=[dict(), dict(late_reply=True)], ids=["dropped", "late"])
def held(request):
    """A server that holds every file read until it is flushed; with
    late_reply the held Rread comes just before the Rflush."""
    with Server(Tree(hold_reads=True, **request.param)) as server:
        yield server


def test_timeout_flushes_the_read_and_clunks_its_fid(held):
    with wicket.SocketConnection(held.address, timeout_ms=5000) as connection:
        client = wicket.Client(connection)
        before = dict(held.fids)
        started = time.monotonic()
        with pytest.raises(TimeoutError):
            client.readAll("file", timeout=0.2)
        assert time.monotonic() - started < 1.5
        assert len(held.flushed) == 1
        assert held.fids == before  # the walked fid was clunked
        assert client.stat("file").size() == 10  # the next call works


def test_cancel_from_another_thread(held):
    with wicket.SocketConnection(held.address, timeout_ms=5000) as connection:
        client = wicket.Client(connection)
        threading.Timer(0.1, client.cancel).start()
        with pytest.raises(wicket.StyxError) as caught:
            client.readAll("file")
        assert caught.value.message == "cancelled"
        assert len(held.flushed) == 1
        assert client.stat("file").name() == "file"


def test_a_cancel_with_no_call_under_way_stops_none_later():
    with Server(Tree()) as server, wicket.SocketConnection(server.address) as connection:
        client = wicket.Client(connection)
        client.cancel()
        assert client.readAll("file") == b"abcdefghij"


def test_an_unanswered_flush_gives_up_the_connection_in_bounded_time():
    with Server(Tree(hold_reads=True, ignore_flush=True)) as server, \
            wicket.SocketConnection(server.address, timeout_ms=5000) as connection:
        client = wicket.Client(connection)
        started = time.monotonic()
        with pytest.raises(wicket.StyxError):
            client.readAll("file", timeout=0.1)
        assert time.monotonic() - started < 3
        with pytest.raises(wicket.StyxError):
            client.stat("file")


@pytest.mark.parametrize("value", [-1, float("nan")])
def test_a_timeout_must_be_a_number_of_seconds(value):
    with wicket.Client(wicket.LocalConnection()) as client:
        with pytest.raises(ValueError):
            client.readAll("msg", timeout=value)


CTRL_C_SCRIPT = r"""
import sys, time, wicket
connection = wicket.SocketConnection(sys.argv[1], timeout_ms=8000)
client = wicket.Client(connection)
print("reading", flush=True)
try:
    client.readAll("file")
except KeyboardInterrupt:
    print("interrupted %.3f" % time.monotonic(), flush=True)
    print("after", client.stat("file").name(), flush=True)
"""


def test_ctrl_c_during_a_held_read_interrupts_at_once(held):
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_SCRIPT, held.address],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "reading\n"
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=TIMEOUT)
    finally:
        child.kill()
    lines = out.splitlines()
    assert lines[0].startswith("interrupted"), err
    assert float(lines[0].split()[1]) - sent < 0.1
    assert lines[1] == "after file"
    assert held.flushed and "Traceback" not in err


async def _read_held(address, cancel):
    with wicket.SocketConnection(address, timeout_ms=5000) as connection:
        async with wicket.aio.Client(connection) as client:
            task = asyncio.ensure_future(client.readAll("file"))
            await asyncio.sleep(0.1)
            started = time.monotonic()
            cancel(task)
            with pytest.raises((asyncio.CancelledError, TimeoutError)):
                await task
            took = time.monotonic() - started
            return took, (await client.stat("file")).name()


def test_cancelling_a_task_flushes_its_read(held):
    took, after = asyncio.run(_read_held(held.address, lambda task: task.cancel()))
    assert took < 0.1
    assert after == "file"
    assert len(held.flushed) == 1


def test_asyncio_timeout_flushes_its_read(held):
    async def run():
        with wicket.SocketConnection(held.address, timeout_ms=5000) as connection:
            async with wicket.aio.Client(connection) as client:
                with pytest.raises(TimeoutError):
                    async with asyncio.timeout(0.1):
                        await client.readAll("file")
                return await client.stat("file")

    if sys.version_info < (3, 11):
        pytest.skip("asyncio.timeout came with Python 3.11")
    assert asyncio.run(run()).name() == "file"
    assert len(held.flushed) == 1


def test_one_of_a_hundred_concurrent_calls_cancelled_leaves_the_rest_right():
    async def run(connection):
        async with wicket.aio.Client(connection) as client:
            tasks = [asyncio.ensure_future(client.readAll("msg")) for _ in range(100)]
            tasks[50].cancel()
            results = await asyncio.gather(*tasks, return_exceptions=True)
            return results, await client.readAll("msg")

    with wicket.LocalConnection() as connection:
        results, after = asyncio.run(run(connection))
    expected = wicket.Client(wicket.LocalConnection()).readAll("msg")
    assert isinstance(results[50], asyncio.CancelledError)
    assert [r for i, r in enumerate(results) if i != 50] == [expected] * 99
    assert after == expected


@pytest.mark.parametrize("tree, error", [
    (dict(reads_twice=True), wicket.StyxError),
    (dict(refuse_attach="go away"), wicket.StyxError),
])
def test_hostile_replies_raise_the_blocking_clients_errors(tree, error):
    async def run(address):
        with wicket.SocketConnection(address, timeout_ms=2000) as connection:
            async with wicket.aio.Client(connection) as client:
                await client.readAll("file")
                await client.readAll("file")

    with Server(Tree(**tree)) as server:
        with pytest.raises(error):
            asyncio.run(run(server.address))


def test_async_files_read_seek_and_iterate_by_lines():
    async def run():
        with wicket.LocalConnection() as connection:
            async with wicket.aio.Client(connection) as client:
                await client.write("util/data", b"one\ntwo\nthree\n")
                async with await client.open("util/data", "r") as f:
                    lines = [line async for line in f]
                    await f.seek(4)
                    tail = await f.read()
                return lines, tail, await client.cwd()

    lines, tail, cwd = asyncio.run(run())
    assert lines[:3] == ["one\n", "two\n", "three\n"]
    assert tail.startswith("two\nthree\n")
    assert cwd == "/"


def _bridge(master, peer, stop):
    """Copies bytes between a pty's master side and a socket, both ways."""
    import select
    while not stop.is_set():
        ready, _, _ = select.select([master, peer], [], [], 0.02)
        try:
            if master in ready:
                peer.sendall(os.read(master, 65536))
            if peer in ready:
                data = peer.recv(65536)
                if not data:
                    return
                os.write(master, data)
        except OSError:
            return


def test_timeout_over_a_serial_line_flushes_the_read():
    import pty
    import socket
    import tty
    with Server(Tree(hold_reads=True)) as server:
        master, slave = pty.openpty()
        tty.setraw(master)
        host, port = server.address.rsplit(":", 1)
        peer = socket.create_connection((host, int(port)))
        stop = threading.Event()
        bridge = threading.Thread(target=_bridge, args=(master, peer, stop), daemon=True)
        bridge.start()
        try:
            with wicket.SerialConnection(os.ttyname(slave), timeout_ms=5000) as connection:
                client = wicket.Client(connection)
                started = time.monotonic()
                with pytest.raises(TimeoutError):
                    client.readAll("file", timeout=0.2)
                assert time.monotonic() - started < 1.5
                assert len(server.flushed) == 1
                assert client.stat("file").name() == "file"
        finally:
            stop.set()
            bridge.join(TIMEOUT)
            peer.close()
            os.close(master)
            os.close(slave)
