"""pytest fixtures for testing scripts against devices modelled in Python.

wicket installs this module as a pytest plugin (entry point "wicket" in
pytest11), so the fixtures are there in every test once wicket is installed:

    def test_the_heater_comes_on(wicket_client):
        device = wicket.Device()
        heater = {"on": False}
        device.bool("heater", get=lambda: heater["on"],
                    set=lambda on: heater.update(on=on))
        client = wicket_client(device)
        my_script.warm_up(client)
        assert heater["on"]
"""

import os
import shutil
import tempfile
import threading

import pytest

import wicket

# Bounds every wait of a fixture's teardown.
_STOP_TIMEOUT = 30


@pytest.fixture
def wicket_client():
    """wicket_client(device=None) gives a Client on a new LocalConnection to
    device, a wicket.Device (the built-in test device when None). Every
    client and connection it made is closed when the test ends."""
    made = []

    def connect(device=None):
        connection = wicket.LocalConnection(device)
        made.append(connection)
        client = wicket.Client(connection)
        made.append(client)
        return client

    yield connect
    for thing in reversed(made):
        thing.close()


@pytest.fixture
def wicket_server():
    """wicket_server(device=None, transport="tcp") serves device (the test
    device when None) on a thread of its own until the test ends, over TCP on
    a free loopback port or, with transport="unix", a Unix socket; it returns
    the address, for scripts and command lines that connect by address
    (wicket.SocketConnection(address), wicket --tcp ADDRESS or --unix)."""
    running = []

    def serve(device=None, transport="tcp"):
        if transport == "tcp":
            address = "127.0.0.1:0"
        elif transport == "unix":
            folder = tempfile.mkdtemp(prefix="wicket-")
            running.append(lambda: shutil.rmtree(folder, ignore_errors=True))
            address = os.path.join(folder, "device.sock")
        else:
            raise ValueError("transport is \"tcp\" or \"unix\", not %r" % (transport,))
        server = wicket.Server(address, device=device)
        worker = threading.Thread(target=server.run, name="wicket-server", daemon=True)
        worker.start()

        def stop():
            server.stop()
            worker.join(_STOP_TIMEOUT)
            server.close()

        running.append(stop)
        return server.address

    yield serve
    for stop in reversed(running):
        stop()
