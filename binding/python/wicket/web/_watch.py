"""Live values shared by every page that shows them: one sampler per file,
reading the device once per period whatever the number of watchers, at the
fastest rate any of them asked for."""

import asyncio
import time
from typing import Any, Dict, Optional, Set, cast

import wicket
from wicket import aio
from wicket.web._board import PEEK, Board, DeviceGone, message, number_of

# Samples a watcher may fall behind by before the oldest are dropped: a
# stalled tab must not grow the server's memory.
BACKLOG = 256
MAX_RATE = 50.0


class Watcher:
    def __init__(self, rate: float) -> None:
        self.rate = min(max(rate, 0.1), MAX_RATE)
        self.samples: "asyncio.Queue[Dict[str, Any]]" = asyncio.Queue(BACKLOG)

    def put(self, sample: Dict[str, Any]) -> None:
        if self.samples.full():
            self.samples.get_nowait()
        self.samples.put_nowait(sample)


class Sampler:
    """Polls one file. An events file, where the device has one, would wake
    _next() instead of the clock; the watchers see the same samples."""

    def __init__(self, board: Board, path: str) -> None:
        self.board, self.path = board, path
        self.watchers: Set[Watcher] = set()
        self._task: Optional["asyncio.Task[None]"] = None
        self._file: Optional[aio.File] = None

    def period(self) -> float:
        return 1.0 / max(w.rate for w in self.watchers)

    def add(self, watcher: Watcher) -> None:
        self.watchers.add(watcher)
        if self._task is None:
            self._task = asyncio.get_running_loop().create_task(self._run())

    def remove(self, watcher: Watcher) -> bool:
        """Drops watcher; True when none is left."""
        self.watchers.discard(watcher)
        if self.watchers or self._task is None:
            return not self.watchers
        self._task.cancel()
        self._task = None
        return True

    async def _next(self, started: float) -> None:
        await asyncio.sleep(max(0.0, started + self.period() - time.monotonic()))

    async def _read(self) -> bytes:
        # The file stays open and is read again from its start: one Tread a
        # sample, and a text-valued file formats its value once for it.
        f = self._file
        if f is None:
            f = self._file = cast(aio.File, await self.board.call(
                lambda c: c.open(self.path, "rb", buffering=0)))
        await self.board.call(lambda c: f.seek(0))
        self.board.reads[self.path] = self.board.reads.get(self.path, 0) + 1
        return cast(bytes, await self.board.call(lambda c: f.read(PEEK)))

    async def _run(self) -> None:
        try:
            while self.watchers:
                started = time.monotonic()
                sample: Dict[str, Any] = {"t": time.time()}
                try:
                    text = (await self._read()).decode("latin-1")
                    sample.update(text=text, value=number_of(text))
                except DeviceGone as error:
                    self._file = None
                    sample.update(gone=str(error))
                except wicket.StyxError as error:
                    sample.update(error=message(error))
                for watcher in list(self.watchers):
                    watcher.put(sample)
                await self._next(started)
        finally:
            f, self._file = self._file, None
            if f is not None:
                try:
                    await self.board.call(lambda c: f.close())
                except (DeviceGone, wicket.StyxError):
                    pass


class Samplers:
    def __init__(self, board: Board) -> None:
        self.board = board
        self._by_path: Dict[str, Sampler] = {}

    def watch(self, path: str, watcher: Watcher) -> None:
        sampler = self._by_path.get(path)
        if sampler is None:
            sampler = self._by_path[path] = Sampler(self.board, path)
        sampler.add(watcher)

    def unwatch(self, path: str, watcher: Watcher) -> None:
        sampler = self._by_path.get(path)
        if sampler is not None and sampler.remove(watcher):
            del self._by_path[path]

    def stop(self) -> None:
        for sampler in self._by_path.values():
            sampler.watchers.clear()
            sampler.remove(Watcher(1))
        self._by_path.clear()
