"""The web application: the page, and the JSON and event-stream routes it
calls. Every route needs the server's token."""

import asyncio
import hmac
import json
import os
import posixpath
from importlib import resources
from typing import Any, AsyncIterator, Dict, List, Optional, cast

from aiohttp import web

import wicket
from wicket import aio
from wicket.web._board import PEEK, Board, DeviceGone, kind_of, message
from wicket.web._watch import Samplers, Watcher

# Bounds of what one request may make the server hold or send.
MAX_ENTRIES = 10000
MAX_DEPTH = 32
DOWNLOAD_LIMIT = 64 << 20
PIECE = 65536
FOLLOW_IDLE = 0.2
# An events file's read waits for the next event: it is flushed and made
# again after this long, so that even that wait stays bounded.
FOLLOW_WAIT = 30.0
STATIC_TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css",
                ".png": "image/png"}

BOARD = web.AppKey("board", Board)
SAMPLERS = web.AppKey("samplers", Samplers)
TOKEN = web.AppKey("token", str)
ENTRIES = web.AppKey("entries", dict)
STREAMS = web.AppKey("streams", set)


@web.middleware
async def _require_token(request: web.Request, handler: Any) -> web.StreamResponse:
    given = request.query.get("token") or request.headers.get("X-Wicket-Token", "")
    if not hmac.compare_digest(given.encode(), request.app[TOKEN].encode()):
        return web.Response(status=403, text="this page needs the token in the URL the "
                                             "wicket web command printed\n")
    return cast(web.StreamResponse, await handler(request))


def _path(request: web.Request) -> str:
    path = request.query.get("path", "/")
    if not path.startswith("/") or "\0" in path:
        raise web.HTTPBadRequest(text="path must start with /")
    return posixpath.normpath(path) if path != "/" else path


def _gone(error: DeviceGone) -> web.Response:
    return web.json_response({"gone": message(error)}, status=503)


def _entry(path: str, e: Any, depth: int) -> Dict[str, Any]:
    # Dirent's fields are methods.
    mode = e.mode()
    return {"path": path, "name": e.name(), "mode": wicket.modeStr(mode),
            "dir": bool(e.is_dir()), "size": e.size(), "depth": depth,
            "readable": bool(mode & 0o444), "writable": bool(mode & 0o222)}


async def tree(request: web.Request) -> web.Response:
    board, root = request.app[BOARD], _path(request)
    entries: List[Dict[str, Any]] = []
    try:
        await _walk(board, root, 0, entries)
    except DeviceGone as error:
        return _gone(error)
    except wicket.StyxError as error:
        return web.json_response({"error": message(error)}, status=404)
    request.app[ENTRIES].update((e["path"], e) for e in entries)
    return web.json_response({"entries": entries, "truncated": len(entries) >= MAX_ENTRIES})


async def _walk(board: Board, path: str, depth: int, out: List[Dict[str, Any]]) -> None:
    listing = await board.call(lambda c: c.ls(path))
    for e in sorted(listing, key=lambda e: e.name()):
        if len(out) >= MAX_ENTRIES:
            return
        child = posixpath.join(path, e.name())
        out.append(_entry(child, e, depth))
        if e.is_dir() and depth < MAX_DEPTH:
            await _walk(board, child, depth + 1, out)


async def _value(app: web.Application, path: str) -> Dict[str, Any]:
    board, entry = app[BOARD], app[ENTRIES].get(path)
    if entry is None:
        e = await board.call(lambda c: c.stat(path))
        entry = app[ENTRIES][path] = _entry(path, e, 0)
    text: Optional[bytes] = None
    result: Dict[str, Any] = {}
    if entry["readable"]:
        try:
            text = await board.read(path, PEEK)
        except DeviceGone:
            raise
        except wicket.StyxError as error:
            result["error"] = message(error)
    result["kind"] = kind_of(text, entry["size"], entry["readable"])
    if text is not None and result["kind"] != "stream":
        result["text"] = text.decode("latin-1")
        result["whole"] = len(text) < PEEK
    return result


async def values(request: web.Request) -> web.Response:
    paths = request.query.getall("path", [])[:MAX_ENTRIES]
    try:
        found = await asyncio.gather(*(_value(request.app, p) for p in paths),
                                     return_exceptions=True)
    except DeviceGone as error:
        return _gone(error)
    out: Dict[str, Any] = {}
    for path, value in zip(paths, found):
        if isinstance(value, DeviceGone):
            return _gone(value)
        out[path] = value if isinstance(value, dict) else {"kind": "text", "error": str(value)}
    return web.json_response(out)


async def write(request: web.Request) -> web.Response:
    try:
        body = await request.json()
        path, text = body["path"], body["text"]
        if not isinstance(path, str) or not isinstance(text, str) or not path.startswith("/"):
            raise ValueError
    except (ValueError, KeyError, TypeError):
        raise web.HTTPBadRequest(text="expected JSON {\"path\": \"/...\", \"text\": \"...\"}")
    board = request.app[BOARD]
    result: Dict[str, Any] = {}
    try:
        try:
            taken = await board.call(lambda c: c.write(path, text.encode("latin-1")))
            if taken == 0 and text:
                result["error"] = "the device took none of %r" % text
        except UnicodeEncodeError:
            result["error"] = "only Latin-1 text can be written"
        except wicket.StyxError as error:
            result["error"] = message(error)
        # The value as the device now shows it: after a refusal, the one kept.
        result.update(await _value(request.app, path))
    except DeviceGone as error:
        return _gone(error)
    return web.json_response(result)


async def state(request: web.Request) -> web.Response:
    board = request.app[BOARD]
    return web.json_response({"up": board.up, "error": board.error})


async def stats(request: web.Request) -> web.Response:
    return web.json_response({"reads": request.app[BOARD].reads})


async def trace(request: web.Request) -> web.Response:
    try:
        after = int(request.query.get("after", "0"))
    except ValueError:
        raise web.HTTPBadRequest(text="after must be a line number")
    lines = [[n, line] for n, line in list(request.app[BOARD].trace) if n > after]
    return web.json_response({"lines": lines})


async def capture(request: web.Request) -> web.StreamResponse:
    path = request.app[BOARD].capture
    if not os.path.exists(path):
        return web.Response(status=404, text="no capture yet: the device has not been reached")
    return web.FileResponse(path, headers={
        "Content-Type": "application/x-pcapng",
        "Content-Disposition": 'attachment; filename="wicket.pcapng"'})


async def _events(request: web.Request) -> web.StreamResponse:
    # Event streams end only when their page goes or the server stops.
    task = asyncio.current_task()
    streams = request.app[STREAMS]
    streams.add(task)
    assert task is not None
    task.add_done_callback(streams.discard)
    response = web.StreamResponse(headers={"Content-Type": "text/event-stream",
                                           "Cache-Control": "no-store"})
    await response.prepare(request)
    return response


async def _send(response: web.StreamResponse, data: Any) -> None:
    await response.write(b"data: " + json.dumps(data).encode() + b"\n\n")


async def watch(request: web.Request) -> web.StreamResponse:
    path = _path(request)
    try:
        rate = float(request.query.get("rate", "5"))
    except ValueError:
        raise web.HTTPBadRequest(text="rate must be a number of samples a second")
    samplers, watcher = request.app[SAMPLERS], Watcher(rate)
    response = await _events(request)
    samplers.watch(path, watcher)
    try:
        while True:
            await _send(response, await watcher.samples.get())
    except (ConnectionError, asyncio.CancelledError):
        pass  # the page went away
    finally:
        samplers.unwatch(path, watcher)
    return response


async def follow(request: web.Request) -> web.StreamResponse:
    """The file's text as it grows: read on from where the last read ended."""
    path, board = _path(request), request.app[BOARD]
    response = await _events(request)
    f: Optional[aio.File] = None
    try:
        while True:
            try:
                if f is None:
                    f = cast(aio.File, await board.call(lambda c: c.open(path, "rb", buffering=0)))
                opened: aio.File = f
                data = await board.call(lambda c: opened.read(PIECE), FOLLOW_WAIT)
            except wicket.StyxTimeoutError:
                continue  # an events file with nothing new: its read was flushed, ask again
            except DeviceGone as error:
                f = None
                await _send(response, {"gone": message(error)})
                await asyncio.sleep(1)
                continue
            except wicket.StyxError as error:
                await _send(response, {"error": message(error)})
                return response
            if data:
                await _send(response, {"text": data.decode("latin-1")})
            else:
                await asyncio.sleep(FOLLOW_IDLE)
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        if f is not None:
            closing = f
            try:
                await board.call(lambda c: closing.close())
            except (Exception, DeviceGone):
                pass
    return response


async def download(request: web.Request) -> web.StreamResponse:
    path, board = _path(request), request.app[BOARD]
    try:
        limit = min(int(request.query.get("limit", str(1 << 20))), DOWNLOAD_LIMIT)
    except ValueError:
        raise web.HTTPBadRequest(text="limit must be a number of bytes")
    try:
        f = await board.call(lambda c: c.open(path, "rb", buffering=0))
    except DeviceGone as error:
        return _gone(error)
    except wicket.StyxError as error:
        return web.Response(status=404, text=message(error))
    name = posixpath.basename(path).replace('"', "_") or "root"
    response = web.StreamResponse(headers={
        "Content-Type": "application/octet-stream",
        "Content-Disposition": 'attachment; filename="%s"' % name})
    await response.prepare(request)
    sent = 0
    try:
        while sent < limit:
            want = min(PIECE, limit - sent)
            data = await board.call(lambda c: f.read(want))
            if not data:
                break
            await response.write(data)
            sent += len(data)
    except (DeviceGone, wicket.StyxError, ConnectionError):
        pass  # the download ends short; the browser shows it as failed
    finally:
        try:
            await board.call(lambda c: f.close())
        except (Exception, DeviceGone):
            pass
    await response.write_eof()
    return response


def _static(name: str) -> web.Response:
    suffix = posixpath.splitext(name)[1]
    try:
        body = resources.files("wicket.web").joinpath("static", name).read_bytes()
    except (FileNotFoundError, IsADirectoryError):
        raise web.HTTPNotFound()
    return web.Response(body=body, content_type=STATIC_TYPES.get(suffix, "application/octet-stream"),
                        headers={"Cache-Control": "no-store"})


async def index(request: web.Request) -> web.Response:
    # The page's own files need the token too; it is URL-safe as it stands.
    page = _static("index.html")
    assert isinstance(page.body, bytes)
    page.body = page.body.replace(b"{{token}}", request.app[TOKEN].encode())
    return page


async def static(request: web.Request) -> web.Response:
    name = request.match_info["name"]
    if "/" in name or name.startswith("."):
        raise web.HTTPNotFound()
    return _static(name)


def make_app(board: Board, token: str) -> web.Application:
    app = web.Application(middlewares=[_require_token])
    app[BOARD], app[TOKEN], app[ENTRIES] = board, token, {}
    app[SAMPLERS] = Samplers(board)
    app[STREAMS] = set()

    async def end_streams(app: web.Application) -> None:
        for task in list(app[STREAMS]):
            task.cancel()

    app.on_shutdown.append(end_streams)

    async def lifetime(app: web.Application) -> AsyncIterator[None]:
        board.start()
        yield
        app[SAMPLERS].stop()
        await board.stop()

    app.cleanup_ctx.append(lifetime)
    app.router.add_get("/", index)
    app.router.add_get("/static/{name}", static)
    app.router.add_get("/api/state", state)
    app.router.add_get("/api/stats", stats)
    app.router.add_get("/api/tree", tree)
    app.router.add_get("/api/values", values)
    app.router.add_post("/api/write", write)
    app.router.add_get("/api/watch", watch)
    app.router.add_get("/api/follow", follow)
    app.router.add_get("/api/download", download)
    app.router.add_get("/api/trace", trace)
    app.router.add_get("/api/capture", capture)
    return app
