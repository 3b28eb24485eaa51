"""A Device's events files: posts from any thread reach every reader of every
connection, in order, a waiting read answered by the post, loss counted."""

import signal
import subprocess
import sys
import threading
import time

import pytest

import wicket
from test_device_model import serving

TIMEOUT = 60


def events_device(depth=4, size=16):
    device = wicket.Device()
    return device, device.events("events", depth=depth, size=size)


class connected:
    """Two clients of one device: two LocalConnections, or two socket
    connections to it served on a thread."""

    def __init__(self, device, carrier):
        self.device = device
        self.carrier = carrier

    def __enter__(self):
        if self.carrier == "local":
            self.clients = [self.device.client(), self.device.client()]
            return self.clients
        self.served = serving(self.device, self.carrier)
        address = self.served.__enter__()
        self.clients = [wicket.Client(wicket.SocketConnection(address)) for _ in range(2)]
        return self.clients

    def __exit__(self, *exc):
        for client in self.clients:
            client.close()
        if self.carrier != "local":
            self.served.__exit__(*exc)


CARRIERS = ["local", "tcp", "unix"]


@pytest.mark.parametrize("carrier", CARRIERS)
class TestAcrossConnections:
    def test_a_post_from_another_thread_answers_every_waiting_reader(self, carrier):
        device, events = events_device()
        with connected(device, carrier) as clients:
            files = [c.open("events", buffering=0) for c in clients]
            got = [None, None]
            started = threading.Barrier(3, timeout=TIMEOUT)

            def wait(i):
                started.wait()
                got[i] = files[i].read(100)

            readers = [threading.Thread(target=wait, args=(i,)) for i in range(2)]
            for r in readers:
                r.start()
            started.wait()
            # Both reads are then held or about to be; either way they get it.
            events.post(b"pressed\n")
            for r in readers:
                r.join(TIMEOUT)
            assert got == [b"pressed\n", b"pressed\n"]
            # Posted before the read: answered at once, in order.
            events.post("one\n")
            events.post(b"two\n")
            assert [f.read(100) for f in files] == [b"one\ntwo\n"] * 2
            for f in files:
                f.close()

    def test_a_stalled_reader_is_told_what_it_lost_and_the_other_loses_nothing(self, carrier):
        device, events = events_device(depth=4)
        with connected(device, carrier) as (fast, slow):
            fast_file = fast.open("events", buffering=0)
            slow_file = slow.open("events", buffering=0)
            seen = b""
            for i in range(10):
                events.post(b"e%d\n" % i)
                seen += fast_file.read(100)
            assert seen == b"".join(b"e%d\n" % i for i in range(10))
            assert slow_file.read(100) == b"lost 6 events\ne6\ne7\ne8\ne9\n"
            fast_file.close()
            slow_file.close()


def test_posts_while_no_request_comes_keep_the_newest_and_count_the_rest():
    # The connection serves nothing while the posts come, so they wait for
    # it; it keeps no more than its readers could see.
    device, events = events_device(depth=3)
    client = device.client()
    f = client.open("events", buffering=0)
    for i in range(1000):
        events.post(b"%d\n" % i)
    assert f.read(100) == b"lost 997 events\n997\n998\n999\n"
    events.post(b"next\n")
    assert f.read(100) == b"next\n"


def test_watch_iterates_over_events_posted_from_another_thread():
    device, events = events_device()
    device.text("hello", "hi")
    client = device.client()
    posted = threading.Event()

    def post_all():
        posted.wait(TIMEOUT)
        for word in (b"a\n", b"b\n", b"c\n"):
            events.post(word)

    poster = threading.Thread(target=post_all)
    poster.start()
    got = b""
    watching = client.watch("events")
    # The file is open once the first item is asked for; a post before that
    # would not be this reader's.
    first = threading.Timer(0.05, posted.set)
    first.start()
    for data in watching:
        got += data
        if got.count(b"\n") == 3:
            break
    watching.close()
    poster.join(TIMEOUT)
    assert got == b"a\nb\nc\n"
    # The iteration's file was clunked: the client goes on.
    assert client.readAll("hello") == b"hi"


@pytest.mark.parametrize("make, error", [
    (lambda d: d.events("e", depth=0), ValueError),
    (lambda d: d.events("e", depth=1025), ValueError),
    (lambda d: d.events("e", size=0), ValueError),
    (lambda d: d.events("e", size=8193), ValueError),
    (lambda d: d.events("bad/name"), ValueError),
    (lambda d: d.events("e", depth="4"), TypeError),
])
def test_refused_definitions(make, error):
    with pytest.raises(error):
        make(wicket.Device())


@pytest.mark.parametrize("event, error", [
    (b"", ValueError),
    (b"x" * 17, ValueError),
    (42, TypeError),
])
def test_refused_posts_reach_no_reader(event, error):
    device, events = events_device(size=16)
    client = device.client()
    f = client.open("events", buffering=0)
    with pytest.raises(error):
        events.post(event)
    events.post(b"x" * 16)
    assert f.read(100) == b"x" * 16


def test_the_file_is_read_only_and_found_by_path():
    device, events = events_device()
    assert device["events"] == events and isinstance(events, wicket.DeviceEvents)
    assert events.readable and not events.writable
    client = device.client()
    with pytest.raises(PermissionError):
        client.open("events", "wb", buffering=0)


@pytest.mark.parametrize("carrier", CARRIERS)
@pytest.mark.parametrize("stop", ["timeout", "cancel"])
def test_a_stopped_watch_flushes_its_read_and_the_next_read_gets_the_next_event(carrier, stop):
    device, events = events_device()
    with connected(device, carrier) as (client, _):
        if stop == "timeout":
            watching, expected = client.watch("events", timeout=0.1), TimeoutError
        else:
            watching, expected = client.watch("events"), wicket.StyxError
            threading.Timer(0.1, client.cancel).start()
        started = time.monotonic()
        with pytest.raises(expected):
            next(watching)
        assert time.monotonic() - started < 5
        # The flushed read answers nothing later: a new read gets the next
        # event, and the connection's replies still match their requests.
        with client.open("events", buffering=0) as f:
            events.post(b"after\n")
            assert f.read(100) == b"after\n"
        assert client.stat("events").name() == "events"


def test_wicket_cat_prints_events_as_they_come_until_interrupted():
    device, events = events_device(depth=16)
    stop = threading.Event()

    def post_ticks():
        for n in range(2000):
            if stop.wait(0.01):
                return
            events.post(b"tick %d\n" % n)

    with serving(device, "tcp") as address:
        cat = subprocess.Popen([sys.executable, "-m", "wicket", "--tcp", address, "cat", "events"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        poster = threading.Thread(target=post_ticks)
        poster.start()
        try:
            # Each line arrives while cat still runs: nothing waits for its end.
            got = [cat.stdout.readline() for _ in range(3)]
        finally:
            cat.send_signal(signal.SIGINT)
            status = cat.wait(TIMEOUT)
            stop.set()
            poster.join(TIMEOUT)
            cat.stdout.close()
            cat.stderr.close()
    numbers = [int(line.split()[1]) for line in got]
    assert all(line.startswith(b"tick ") for line in got)
    assert numbers == list(range(numbers[0], numbers[0] + 3))
    assert status == 130
