"""Styx over sockets: SocketConnection, Server and serve()."""

import signal
import threading

try:
    import resource
except ImportError:  # not on every platform
    resource = None

from wicket._wicket import Server, SocketConnection

__all__ = ["SocketConnection", "Server", "serve"]

for _type in (SocketConnection, Server):
    _type.__module__ = "wicket"
del _type


# Descriptors beyond the connections: the listener, wake-up pipes, the
# interpreter's own files.
_SPARE_DESCRIPTORS = 64
_DEFAULT_MAX_CONNECTIONS = 16384


def _allow_descriptors(connections):
    """Raises the soft RLIMIT_NOFILE towards the hard one, as far as needed."""
    if resource is None:
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = connections + _SPARE_DESCRIPTORS
    if soft == resource.RLIM_INFINITY or soft >= wanted:
        return
    raised = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if raised > soft:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (raised, hard))
        except (ValueError, OSError):
            pass  # connections beyond the limit wait in the queue instead


def serve(address="127.0.0.1:5640", idle_timeout_ms=0, frame_timeout_ms=0, ready=None,
          handshake_timeout_ms=0, max_connections=0, loops=1):
    """Serves the test device on address until SIGINT or SIGTERM.

    ready, if given, is called with the address bound (the real port) once
    clients can connect. Signal handlers are set only when called from the
    main thread; elsewhere stop the server by other means (KeyboardInterrupt
    in the caller still stops it). The settings are Server's; the process's
    soft limit of open files is raised (up to its hard limit) so that
    max_connections can be held.
    """
    _allow_descriptors(max_connections or _DEFAULT_MAX_CONNECTIONS)
    with Server(address, idle_timeout_ms, frame_timeout_ms, handshake_timeout_ms,
                max_connections, loops) as server:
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
