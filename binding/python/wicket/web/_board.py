"""The one board a web server shows: its asyncio client, every call bounded
in time, and the device-gone state with reconnection in the background."""

import asyncio
import collections
import errno
import itertools
import os
import re
import tempfile
from typing import Any, Awaitable, Callable, Dict, Optional, Tuple, cast

import wicket
from wicket import aio
from wicket._errors import _styx_error

# A call that takes longer is cancelled (the device is told), so a slow
# device never holds a page's request.
CALL_TIMEOUT = 3.0
# How often a gone device is tried again.
RECONNECT_PERIOD = 0.3
# How often an idle device is asked whether it is still there: a pulled
# cable shows only when something is sent.
HEARTBEAT_PERIOD = 1.0
# Bytes read to learn what a file holds: a text-valued file answers whole.
PEEK = 64
# Trace lines kept for the pages: the newest, whatever the session's length.
TRACE_LINES = 5000


class DeviceGone(Exception):
    """The connection failed; the board is reconnecting."""


def message(error: BaseException) -> str:
    """The device's text of a failure, without the code StyxError adds."""
    return str(getattr(error, "message", None) or error)


def kind_of(text: Optional[bytes], size: int, readable: bool) -> str:
    """The editor a file's value gets. Styx carries no types, so the kind is
    read off the text the device formats (and a boolean's fixed size 1)."""
    if size == 1 and (text in (b"0", b"1") or not readable):
        return "bool"
    if text is None:
        return "text" if size == 0 else "stream"
    value = text.decode("latin-1")
    if re.fullmatch(r"0x[0-9A-F]+", value):
        return "hex"
    if re.fullmatch(r"-?\d+ \(.*\)", value, re.S):
        return "enum"
    if re.fullmatch(r"-\d+", value):
        return "signed"
    if re.fullmatch(r"\d+", value):
        return "unsigned"
    if re.search(r"[-+]?\d+\.\d+", value) and len(value) < 64:
        return "float"
    if all(32 <= b < 127 or b in (9, 10, 13) for b in text):
        return "text"
    return "stream"


def number_of(text: str) -> Optional[float]:
    """The plottable number in a value's text, if it has one."""
    if text.startswith("0x"):
        try:
            return float(int(text, 16))
        except ValueError:
            return None
    match = re.search(r"[-+]?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?", text)
    return float(match.group(0)) if match else None


class Board:
    def __init__(self, open_connection: Callable[[], wicket.Connection]) -> None:
        self._open = open_connection
        self._client: Optional[aio.Client] = None
        self._ready = asyncio.Event()
        self._task: Optional["asyncio.Task[None]"] = None
        self.error = "connecting"
        self._first = True
        # Device requests by path, for the figures of how often it is asked.
        self.reads: Dict[str, int] = {}
        # Every message, decoded, numbered so that a page asks only for newer ones;
        # appended from the client's I/O thread (deque appends are atomic).
        self.trace: "collections.deque[Tuple[int, str]]" = collections.deque(maxlen=TRACE_LINES)
        self._numbers = itertools.count(1)
        self._folder = tempfile.TemporaryDirectory(prefix="wicket-web-")
        # The pcapng capture of the connection now in use, from its attach.
        self.capture = os.path.join(self._folder.name, "capture.pcapng")

    def _traced(self, line: str) -> None:
        self.trace.append((next(self._numbers), line))

    @property
    def up(self) -> bool:
        return self._client is not None

    def start(self) -> None:
        self._task = asyncio.get_running_loop().create_task(self._reconnect())

    async def stop(self) -> None:
        if self._task is not None:
            self._task.cancel()
            await asyncio.gather(self._task, return_exceptions=True)
        await self._drop()
        self._folder.cleanup()

    async def _drop(self) -> None:
        client, self._client = self._client, None
        self._ready.clear()
        if client is not None:
            try:
                await asyncio.wait_for(client.close(), CALL_TIMEOUT)
            except (Exception, asyncio.TimeoutError):
                pass  # the connection is gone already

    async def _reconnect(self) -> None:
        loop = asyncio.get_running_loop()
        last_beat = loop.time()
        while True:
            if self._client is not None and loop.time() - last_beat >= HEARTBEAT_PERIOD:
                last_beat = loop.time()
                try:
                    await self.call(lambda c: c.stat("/"))
                except (DeviceGone, wicket.StyxError):
                    pass  # call() has marked the device gone
            if self._client is None:
                try:
                    connection = await asyncio.get_running_loop().run_in_executor(None, self._open)
                    connection._trace(self._traced)
                    connection.capture(self.capture)
                    client = aio.Client(connection)
                    await asyncio.wait_for(client.connect(), CALL_TIMEOUT)
                    self._client, self.error, self._first = client, "", False
                    last_beat = loop.time()
                    self._ready.set()
                except (Exception, asyncio.TimeoutError) as error:
                    self.error = message(error) or type(error).__name__
                    self._first = False
            await asyncio.sleep(RECONNECT_PERIOD)

    async def call(self, make: Callable[[aio.Client], Awaitable[Any]],
                   timeout: float = CALL_TIMEOUT, path: Optional[str] = None) -> Any:
        """make(client)'s result within timeout; a failed connection marks
        the device gone (DeviceGone), the device's refusals pass through."""
        client = self._client
        if client is None and self._first:
            # Requests of a page loaded with the server wait for its first attach.
            try:
                await asyncio.wait_for(self._ready.wait(), timeout)
            except asyncio.TimeoutError:
                pass
            client = self._client
        if client is None:
            raise DeviceGone(self.error)
        try:
            return await asyncio.wait_for(make(client), timeout)
        except asyncio.TimeoutError:
            raise _styx_error("the device did not answer within %g s" % timeout, -1,
                              path, errno.ETIMEDOUT) from None
        except (wicket.StyxConnectionError, ConnectionError) as error:
            if self._client is client:
                self.error = message(error)
                await self._drop()
            raise DeviceGone(message(error)) from None

    async def read(self, path: str, lim: int = PEEK) -> bytes:
        self.reads[path] = self.reads.get(path, 0) + 1
        return cast(bytes, await self.call(lambda c: c.readAll(path, lim), path=path))
