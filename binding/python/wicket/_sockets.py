"""Styx over sockets: SocketConnection, Server and serve()."""

import atexit
import ipaddress
import os
import signal
import sys
import threading
from typing import Callable, Optional, Union

from wicket._wicket import Connection, Server, SocketConnection, _shutdown_brokers

__all__ = ["SocketConnection", "Server", "serve"]

# 9P's registered port, for an address that names none.
STYX_PORT = 564

for _type in (SocketConnection, Server):
    _type.__module__ = "wicket"
del _type


# A served Connection's device thread may call reconnect; it is stopped
# before the interpreter begins to finalize.
atexit.register(_shutdown_brokers)

# Descriptors beyond the connections: the listener, wake-up pipes, the
# interpreter's own files.
_SPARE_DESCRIPTORS = 64
_DEFAULT_MAX_CONNECTIONS = 16384


def _allow_descriptors(connections: int) -> None:
    """Raises the soft RLIMIT_NOFILE towards the hard one, as far as needed."""
    try:
        import resource
    except ImportError:  # not on every platform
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


def serve(device: object = None, *, tcp: Optional[str] = None,
          unix: Optional[Union[str, bytes, "os.PathLike[str]"]] = None,
          address: Optional[str] = None, idle_timeout_ms: int = 0, frame_timeout_ms: int = 0,
          ready: Optional[Callable[[str], object]] = None, handshake_timeout_ms: int = 0,
          max_connections: int = 0, loops: int = 1,
          reconnect: Optional[Callable[[], Optional[Connection]]] = None,
          read_only: bool = False, fid_limit: int = 0, unix_mode: int = 0o600,
          unix_group: Optional[int] = None, trace: bool = False,
          stats: Optional[Callable[[str], object]] = None) -> None:
    """Serves device (a wicket.Device; the test device when None) until SIGINT
    or SIGTERM, over TCP at tcp ("host:port"; port 0 picks a free one, none
    is 564) or at the Unix socket path unix; address takes either form. The
    default is TCP on 127.0.0.1:5640. Every client gets a tree of its own,
    all calling the same device's callbacks; device may also be a callable
    that makes a Device for each client.

    device may also be any wicket.Connection (USB, serial, socket): all
    clients then share that one device, each with its own session, and
    reconnect, read_only and fid_limit are as Server says. A TCP address
    that is not loopback is served with a warning on standard error, since
    9P2000 has no authentication; a Unix socket is made owner-only
    (unix_mode, unix_group).

    ready, if given, is called with the address bound (the real port) once
    clients can connect. Signal handlers are set only when called from the
    main thread; elsewhere stop the server by other means (KeyboardInterrupt
    in the caller still stops it). The settings are Server's; the process's
    soft limit of open files is raised (up to its hard limit) so that
    max_connections can be held.

    trace writes every message of every session to standard error. stats,
    if given, is called with the server's report (a line per open session
    and one for all) on SIGUSR1 and once serving ends.
    """
    if isinstance(device, (str, bytes, os.PathLike)):
        # The CLI takes the address first; this call takes the device first.
        text = os.fsdecode(device)
        keyword = "unix" if "/" in text else "tcp"
        raise TypeError("serve() takes the device first (a wicket.Device, a callable that "
                        "makes one, or None for the test device) and the address as tcp= "
                        "or unix=: serve(%s=%r)" % (keyword, text))
    address = _address(tcp, unix, address)
    _allow_descriptors(max_connections or _DEFAULT_MAX_CONNECTIONS)
    extra = {}
    if isinstance(device, Connection):
        extra = dict(reconnect=reconnect, read_only=read_only, fid_limit=fid_limit)
    elif reconnect is not None or read_only or fid_limit:
        raise TypeError("reconnect, read_only and fid_limit are for serving a Connection")
    with Server(address, idle_timeout_ms, frame_timeout_ms, device, handshake_timeout_ms,
                max_connections, loops, unix_mode=unix_mode, unix_group=unix_group,
                trace=trace, stats=stats is not None, **extra) as server:
        warning = _exposure_warning(server.address)
        if warning:
            sys.stderr.write("wicket: warning: %s\n" % warning)
            sys.stderr.flush()

        def announce():
            if ready is not None:
                ready(server.address)

        report = None if stats is None else (lambda: stats(server.stats_report()))
        try:
            _run_until_signal(server.run, server.stop, announce, report)
        finally:
            if report is not None:
                report()


def _run_until_signal(run, stop, started=None, report=None):
    """Runs run() on a thread of its own until it returns, SIGINT or SIGTERM
    (from the main thread) or an exception here calls stop(); then raises
    what run() raised. started() is called once run() has been set going;
    report(), when given, on each SIGUSR1."""
    failure = []

    def worker_run():
        try:
            run()
        except BaseException as error:  # handed to the caller below
            failure.append(error)

    # The loop runs on its own thread so that this one stays free to take
    # signals, which Python handles only between bytecodes.
    worker = threading.Thread(target=worker_run, name="wicket-serve", daemon=True)
    previous = {}
    if threading.current_thread() is threading.main_thread():
        for number in (signal.SIGINT, signal.SIGTERM):
            previous[number] = signal.signal(number, lambda *_: stop())
        if report is not None:
            previous[signal.SIGUSR1] = signal.signal(signal.SIGUSR1, lambda *_: report())
    try:
        worker.start()
        if started is not None:
            started()
        # A join without a time-out sleeps until the loop ends; a signal
        # still interrupts it to run its handler, so nothing polls.
        worker.join()
    finally:
        stop()
        worker.join()
        for number, handler in previous.items():
            signal.signal(number, handler)
    if failure:
        raise failure[0]


serve.__module__ = "wicket"


def _exposure_warning(bound: str) -> Optional[str]:
    """What to warn of when a TCP address other than loopback is bound."""
    if "/" in bound:
        return None
    host = bound.rpartition(":")[0].strip("[]")
    try:
        if ipaddress.ip_address(host).is_loopback:
            return None
    except ValueError:
        if host in ("localhost", ""):
            return None
    return ("listening on %s, which other machines can reach: 9P2000 has no "
            "authentication, so anyone who can connect can use the device" % bound)


def _address(tcp, unix, address):
    given = [a for a in (tcp, unix, address) if a is not None]
    if len(given) > 1:
        raise TypeError("serve takes one of tcp, unix and address")
    if tcp is not None:
        if "/" in str(tcp):
            raise ValueError("tcp takes host:port, not a path: %r" % (tcp,))
        return with_styx_port(tcp)
    if unix is not None:
        path = os.fsdecode(unix)
        # An address with a "/" is a socket path.
        return path if "/" in path else "./" + path
    return "127.0.0.1:5640" if address is None else address


def with_styx_port(address: str) -> str:
    """host:port, with 9P's port where none is given ("[::1]" as well)."""
    if address.startswith("["):
        named = "]:" in address
    else:
        named = ":" in address  # a port, or one that is wrong and reported as such
    return address if named else "%s:%d" % (address, STYX_PORT)
