"""asyncio over any connection: ``async with wicket.aio.Client(connection)``.

Each Client has one I/O thread of its own, which makes the calls on its
connection in turn; the event loop only waits on futures, so wicket never
blocks it. Cancelling a task (``task.cancel()``, ``asyncio.timeout``) stops
its call as the blocking client's cancel() does: the device is told
(Tflush), what the call made is clunked, and the task gets CancelledError
(or TimeoutError from asyncio.timeout) while the connection stays usable
for the other tasks. Failures raise the blocking client's exceptions.
"""

import asyncio
import queue
import threading
import time
from typing import Any, AsyncIterator, Callable, Optional, Tuple, TypeVar, cast

from wicket import _wicket
from wicket._client import Client as _BlockingClient
from wicket._files import PathArgument

__all__ = ["Client", "File"]

T = TypeVar("T")

# How long a cancelled task waits for its call to end; a device that has
# not answered the flush by then has had its connection given up already.
_CANCEL_WAIT = 3.0
# How often a cancel is said again until the call takes it: the call may
# not have reached its wait when the first one came.
_CANCEL_REPEAT = 0.01


class _Job:
    __slots__ = ("call", "future", "loop", "skip")

    def __init__(self, call: Callable[[], Any], future: "asyncio.Future[Any]",
                 loop: asyncio.AbstractEventLoop) -> None:
        self.call = call
        self.future = future
        self.loop = loop
        self.skip = False


def _settle(future: "asyncio.Future[Any]", result: Any, error: Optional[BaseException]) -> None:
    if future.done():
        return
    if error is not None:
        future.set_exception(error)
    else:
        future.set_result(result)


class _Worker:
    """The connection's I/O thread: runs the calls handed to it in turn."""

    def __init__(self, name: str) -> None:
        self._jobs: "queue.SimpleQueue[Optional[_Job]]" = queue.SimpleQueue()
        self._lock = threading.Lock()
        self._running: Optional[_Job] = None
        self.client: Optional[_BlockingClient] = None
        self._closed = False
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while True:
            job = self._jobs.get()
            if job is None:
                return
            with self._lock:
                if job.skip:
                    continue
                self._running = job
            result, error = None, None
            try:
                result = job.call()
            except BaseException as e:  # handed to the task, as the call raised it
                error = e
            finally:
                with self._lock:
                    self._running = None
            try:
                job.loop.call_soon_threadsafe(_settle, job.future, result, error)
            except RuntimeError:
                pass  # the loop has closed: nobody waits for this result

    async def call(self, call: Callable[[], T]) -> T:
        if self._closed:
            raise _wicket_error("not connected")
        loop = asyncio.get_running_loop()
        job = _Job(call, loop.create_future(), loop)
        self._jobs.put(job)
        try:
            return cast(T, await asyncio.shield(job.future))
        except asyncio.CancelledError:
            await self._stop(job)
            raise

    async def _stop(self, job: _Job) -> None:
        with self._lock:
            job.skip = True
        loop = asyncio.get_running_loop()
        deadline = loop.time() + _CANCEL_WAIT
        while not job.future.done() and loop.time() < deadline:
            with self._lock:
                running = self._running is job
                if running and self.client is not None:
                    _wicket._cancel_client(self.client)
            if not running and job.skip and not job.future.done():
                # Skipped before it began, or it ended and its result is
                # on its way to the loop.
                await asyncio.sleep(0)
                with self._lock:
                    if self._running is not job:
                        return
            await asyncio.wait({job.future}, timeout=_CANCEL_REPEAT)
        if job.future.done() and not job.future.cancelled():
            job.future.exception()  # retrieved: the task raises CancelledError instead

    def close(self) -> None:
        """Ends the thread once the calls already handed to it are done."""
        self._closed = True
        self._jobs.put(None)

    def join(self, timeout: float) -> None:
        self._thread.join(timeout)

    async def stopped(self, timeout: float = 10.0) -> None:
        """Waits, without blocking the loop, until the thread has ended, so
        that the last references to the client and its connection are
        dropped here and not on that thread while the program exits (a
        handle released by a thread the exiting interpreter stops would
        end the process)."""
        deadline = time.monotonic() + timeout
        while self._thread.is_alive() and time.monotonic() < deadline:
            await asyncio.sleep(0.002)


class Client:
    """An asyncio client on connection c (any wicket.Connection), attached
    when entered: ``async with Client(c) as client``. Its operations are
    the blocking Client's, as coroutines; many tasks may use one Client at
    once."""

    def __init__(self, c: _wicket.Connection) -> None:
        if not isinstance(c, _wicket.Connection):
            raise TypeError("Cannot convert %s to wicket.Connection" % type(c).__qualname__)
        self._connection = c
        self._worker: Optional[_Worker] = None

    async def __aenter__(self) -> "Client":
        await self.connect()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def connect(self) -> None:
        """Attaches; raises StyxError if that fails."""
        if self._worker is not None:
            return
        worker = _Worker("wicket.aio " + type(self._connection).__name__)
        try:
            worker.client = await worker.call(lambda: _BlockingClient(self._connection))
        except BaseException:
            worker.close()
            raise
        self._worker = worker

    async def close(self) -> None:
        """Clunks the client's fids and ends its I/O thread."""
        worker, self._worker = self._worker, None
        if worker is None:
            return
        client = worker.client
        try:
            if client is not None:
                await worker.call(client.close)
        finally:
            worker.close()
            await worker.stopped()

    def _using(self) -> Tuple[_Worker, _BlockingClient]:
        worker = self._worker
        if worker is None or worker.client is None:
            raise _wicket_error("not connected")
        return worker, worker.client

    async def readAll(self, path: PathArgument, lim: Optional[int] = 32767) -> bytes:
        """The file's bytes, at most lim of them (None: all)."""
        worker, client = self._using()
        return await worker.call(lambda: client.readAll(path, lim))

    async def write(self, path: PathArgument, s: Any) -> int:
        """Empties the file and writes s; returns the bytes taken."""
        worker, client = self._using()
        return await worker.call(lambda: client.write(path, s))

    async def ls(self, p: PathArgument = "") -> _wicket.Directory:
        """The listing of the directory at p."""
        worker, client = self._using()
        return await worker.call(lambda: client.ls(p))

    async def stat(self, path: PathArgument = "") -> _wicket.Dirent:
        """The entry of the file at path."""
        worker, client = self._using()
        return await worker.call(lambda: client.stat(path))

    async def cd(self, p: PathArgument) -> None:
        """Moves the working directory to p."""
        worker, client = self._using()
        await worker.call(lambda: client.cd(p))

    async def cwd(self) -> str:
        """The working directory."""
        worker, client = self._using()
        return await worker.call(client.cwd)

    async def open(self, path: PathArgument, mode: str = "rb", **options: Any) -> "File":
        """The file at path, opened as the blocking Client.open opens it."""
        worker, client = self._using()
        return File(worker, await worker.call(lambda: client.open(path, mode, **options)))


class File:
    """An open file of an asyncio Client: the blocking file's operations as
    coroutines, and ``async for line in file``."""

    def __init__(self, worker: _Worker, file: Any) -> None:
        self._worker = worker
        self._file = file

    async def __aenter__(self) -> "File":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    def __aiter__(self) -> AsyncIterator[Any]:
        return self

    async def __anext__(self) -> Any:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    async def _call(self, name: str, *args: Any) -> Any:
        method = getattr(self._file, name)
        return await self._worker.call(lambda: method(*args))

    async def read(self, size: int = -1) -> Any:
        return await self._call("read", size)

    async def readline(self, size: int = -1) -> Any:
        return await self._call("readline", size)

    async def write(self, data: Any) -> int:
        return cast(int, await self._call("write", data))

    async def seek(self, offset: int, whence: int = 0) -> int:
        return cast(int, await self._call("seek", offset, whence))

    async def tell(self) -> int:
        return cast(int, await self._call("tell"))

    async def close(self) -> None:
        await self._call("close")


def _wicket_error(message: str) -> BaseException:
    from wicket._errors import _styx_error
    return _styx_error(message, -1)
