"""Styx over sockets: SocketConnection, Server and serve()."""

import signal
import threading

from wicket._wicket import Server, SocketConnection

__all__ = ["SocketConnection", "Server", "serve"]

for _type in (SocketConnection, Server):
    _type.__module__ = "wicket"
del _type


def serve(address="127.0.0.1:5640", idle_timeout_ms=0, frame_timeout_ms=0, ready=None):
    """Serves the test device on address until SIGINT or SIGTERM.

    ready, if given, is called with the address bound (the real port) once
    clients can connect. Signal handlers are set only when called from the
    main thread; elsewhere stop the server by other means (KeyboardInterrupt
    in the caller still stops it).
    """
    with Server(address, idle_timeout_ms, frame_timeout_ms) as server:
        failure = []

        def run():
            try:
                server.run()
            except BaseException as error:  # handed to the caller below
                failure.append(error)

        # The loop runs on its own thread so that this one stays free to
        # take signals, which Python handles only between bytecodes.
        worker = threading.Thread(target=run, name="wicket-serve", daemon=True)
        previous = {}
        if threading.current_thread() is threading.main_thread():
            for number in (signal.SIGINT, signal.SIGTERM):
                previous[number] = signal.signal(number, lambda *_: server.stop())
        try:
            worker.start()
            if ready is not None:
                ready(server.address)
            # A join without a time-out sleeps until the loop ends; a signal
            # still interrupts it to run its handler, so nothing polls.
            worker.join()
        finally:
            server.stop()
            worker.join()
            for number, handler in previous.items():
                signal.signal(number, handler)
        if failure:
            raise failure[0]


serve.__module__ = "wicket"
