"""``wicket web``: a board's tree in the browser, with live values and plots.

Needs the web extra (``pip install wicket[web]``, which brings aiohttp).
The server listens on loopback unless told otherwise, and every request
must carry the random token of the URL it prints, so that other users of
the machine cannot drive the board.
"""

import asyncio
import ipaddress
import secrets
import sys
import webbrowser
from typing import Any, Callable, Optional, TextIO, Tuple

import wicket

__all__ = ["serve", "start", "parse_listen", "DEFAULT_LISTEN"]

DEFAULT_LISTEN = "127.0.0.1:8564"


def parse_listen(text: str) -> Tuple[str, int]:
    """HOST:PORT (IPv6 hosts in brackets) into the host and port."""
    host, colon, port = text.rpartition(":")
    if not colon or not port.isdigit() or not 0 <= int(port) <= 65535:
        raise ValueError("bad address %r: expected HOST:PORT, e.g. %s" % (text, DEFAULT_LISTEN))
    return host.strip("[]") or "127.0.0.1", int(port)


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


async def start(open_connection: Callable[[], wicket.Connection], host: str, port: int,
                token: str) -> Tuple[Any, str]:
    """Starts serving on the running loop; returns the aiohttp AppRunner
    (whose cleanup() stops it) and the page's URL."""
    from aiohttp import web
    from wicket.web._app import make_app
    from wicket.web._board import Board

    runner = web.AppRunner(make_app(Board(open_connection), token), handle_signals=False,
                           access_log=None)
    await runner.setup()
    try:
        await web.TCPSite(runner, host, port).start()
    except BaseException:
        await runner.cleanup()
        raise
    bound = runner.addresses[0][1]
    shown = "[%s]" % host if ":" in host else host
    return runner, "http://%s:%d/?token=%s" % (shown, bound, token)


def serve(open_connection: Callable[[], wicket.Connection], listen: str = DEFAULT_LISTEN,
          open_browser: bool = False, out: TextIO = sys.stdout, err: TextIO = sys.stderr,
          token: Optional[str] = None) -> None:
    """Serves the device that open_connection() reaches (called again after
    the device has gone) until interrupted."""
    host, port = parse_listen(listen)
    if not is_loopback(host):
        err.write("wicket: warning: listening on %s, which other machines can reach: "
                  "anyone who learns the page's URL can use the device\n" % listen)
        err.flush()

    async def run() -> None:
        runner, url = await start(open_connection, host, port,
                                  token or secrets.token_urlsafe(18))
        out.write(url + "\n")
        out.flush()
        if open_browser:
            webbrowser.open(url)
        try:
            await asyncio.Event().wait()
        finally:
            await runner.cleanup()

    try:
        asyncio.run(run())
    except KeyboardInterrupt:
        pass
