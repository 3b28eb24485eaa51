"""wicket web end to end: Debian's Chromium, driven by Playwright, against
the test device and a device defined here. Screenshots of the main views go
to build-logs/web/ (WICKET_WEB_SHOTS names another folder)."""

import asyncio
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

import wicket

CHROMIUM = os.environ.get("WICKET_CHROMIUM", "/usr/bin/chromium")
SHOTS = os.environ.get("WICKET_WEB_SHOTS") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build-logs", "web")
WAIT_MS = 10000

from playwright.sync_api import expect, sync_playwright  # noqa: E402


class Loop:
    """An event loop on a thread of its own, for the server under test."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def run(self, coroutine, timeout=30):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


@pytest.fixture(scope="module")
def loop():
    running = Loop()
    yield running
    running.close()


@pytest.fixture
def web(loop):
    """web(open_connection) serves that device on a free loopback port and
    returns the page's URL."""
    from wicket.web import start
    runners = []

    def serve(open_connection):
        runner, url = loop.run(start(open_connection, "127.0.0.1", 0, "tok-" + os.urandom(8).hex()))
        runners.append(runner)
        return url

    yield serve
    for runner in runners:
        loop.run(runner.cleanup())


@pytest.fixture(scope="module")
def browser():
    if not os.path.exists(CHROMIUM):
        pytest.fail("no Chromium at %s: install Debian's chromium (tools/test-all.sh does) "
                    "or set WICKET_CHROMIUM" % CHROMIUM)
    with sync_playwright() as p:
        launched = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        yield launched
        launched.close()


@pytest.fixture
def page(browser):
    context = browser.new_context(viewport={"width": 1280, "height": 900}, accept_downloads=True)
    context.set_default_timeout(WAIT_MS)
    yield context.new_page()
    context.close()


def shot(page, name):
    os.makedirs(SHOTS, exist_ok=True)
    page.screenshot(path=os.path.join(SHOTS, name + ".png"), full_page=True)


def row(page, path):
    return page.locator('#tree tr[data-path="%s"]' % path)


def open_page(page, url):
    page.goto(url)
    expect(page.locator("body")).to_have_attribute("data-values", "shown")


def test_the_tree_is_what_ls_lR_lists(web, page):
    open_page(page, web(wicket.LocalConnection))
    listed = json.loads(subprocess.run(
        [sys.executable, "-m", "wicket", "ls", "-lR", "--json", "/"],
        capture_output=True, check=True, timeout=60).stdout)
    shown = page.eval_on_selector_all("#tree tr", """rows => rows.map(r => [
        r.dataset.path, r.querySelector('.mode').textContent, Number(r.querySelector('.size').textContent)])""")
    assert sorted(shown) == sorted([e["path"], e["permissions"], e["size"]] for e in listed)
    for path, kind, text in [("/util/u32", "unsigned", "0"), ("/util/u32hex", "hex", "0x0"),
                             ("/util/bool", "bool", None), ("/util/enumstr", "enum", "0"),
                             ("/util/float", "float", "0.000000"), ("/msg", "text", None),
                             ("/lg/dataout", "stream", None)]:
        expect(row(page, path)).to_have_attribute("data-kind", kind)
        if text is not None:
            expect(row(page, path).locator(".editor")).to_have_value(text)
    expect(row(page, "/util/enumstr").locator(".enum-name")).to_have_text("goat")
    shot(page, "tree")


def test_an_edit_shows_the_device_text_and_a_refusal_keeps_the_value(web, page):
    client = wicket.Client(wicket.LocalConnection())
    try:
        client.write("/util/u32", "0")
        client.write("/util/bool", "0")
        open_page(page, web(wicket.LocalConnection))
        u32 = row(page, "/util/u32")
        u32.locator(".editor").fill("0x1f")
        u32.locator(".set").click()
        # The device parses the hexadecimal and shows its own decimal text.
        expect(u32.locator(".editor")).to_have_value("31")
        expect(u32.locator(".error")).to_have_text("")
        assert client.readAll("/util/u32") == b"31"

        # The write permission goes away after the page has drawn the switch
        # (permissions belong to each connection's tree, so through the page's).
        page.evaluate("""api("/api/write", {}, {method: "POST",
                         body: JSON.stringify({path: "/util/boolw", text: "0"})})""")
        switch = row(page, "/util/bool").locator(".editor")
        switch.click()
        expect(row(page, "/util/bool").locator(".error")).to_contain_text("permission denied")
        expect(row(page, "/util/bool").locator(".editor")).not_to_be_checked()
        assert client.readAll("/util/bool") == b"0"
        shot(page, "refused")
    finally:
        client.write("/util/u32", "0")
        client.close()


def test_the_wire_is_traced_filtered_and_captured(web, page):
    open_page(page, web(wicket.LocalConnection))
    trace = page.locator("#trace")
    expect(trace).to_contain_text('wname "util"')
    lines = trace.text_content().splitlines()
    assert any("Rread" in line for line in lines) and any("Twalk" in line for line in lines), lines
    page.fill("#trace-filter", "Rread")
    expect(trace).not_to_contain_text("Twalk")
    assert all("Rread" in line for line in trace.text_content().splitlines())
    shot(page, "wire")
    with page.expect_download() as got:
        page.click("#capture")
    with open(got.value.path(), "rb") as f:
        assert f.read(4) == b"\x0a\x0d\x0d\x0a"  # a pcapng section header


class Board:
    """A device defined here: a refusing switch, a growing log, a sensor."""

    def __init__(self):
        self.log = b""
        self.reading = 0
        self.device = wicket.Device()
        self.device.bool("armed", lambda: False, self.refuse)
        self.device.file("log", read=lambda offset, count: self.log[offset:offset + count],
                         length=lambda: len(self.log))
        self.device.signed("sensor", self.sense)

    def refuse(self, value):
        raise ValueError("interlock open: close the lid first")

    def sense(self):
        self.reading += 1
        self.log += b"sample %d\n" % self.reading
        return self.reading


def test_a_defined_device_refuses_plots_and_logs(web, page, wicket_server):
    board = Board()
    open_page(page, web(lambda: wicket.SocketConnection(wicket_server(board.device), 5000)))
    armed = row(page, "/armed")
    armed.locator(".editor").click()
    expect(armed.locator(".error")).to_have_text("interlock open: close the lid first")
    expect(armed.locator(".editor")).not_to_be_checked()

    page.fill("#rate", "20")
    row(page, "/sensor").locator(".plot-button").click()
    plot = page.locator('.plot[data-path="/sensor"]')
    expect(plot).to_have_attribute("data-points", re.compile(r"^([2-9]\d|\d{3,})$"))

    row(page, "/log").locator(".log-button").click()
    log = page.locator('.log[data-path="/log"] pre')
    expect(log).to_contain_text("sample 3")
    first = len(log.text_content())
    expect(log).not_to_have_text(re.compile(r"^.{0,%d}$" % first, re.S))
    shot(page, "live")


def test_several_tabs_share_one_device_read_per_sample(web, browser, wicket_server):
    board = Board()
    url = web(lambda: wicket.SocketConnection(wicket_server(board.device), 5000))
    context = browser.new_context()
    try:
        tabs = [context.new_page() for _ in range(3)]
        for tab in tabs:
            open_page(tab, url)
            tab.fill("#rate", "10")
            row(tab, "/sensor").locator(".plot-button").click()
        for tab in tabs:
            expect(tab.locator('.plot[data-path="/sensor"]')).to_have_attribute(
                "data-points", re.compile(r"^([2-9]\d|\d{3,})$"), timeout=WAIT_MS)
        points = [int(t.locator(".plot").get_attribute("data-points")) for t in tabs]
        with urllib.request.urlopen(url.replace("/?", "/api/stats?"), timeout=10) as r:
            reads = json.loads(r.read())["reads"]["/sensor"]
        # The tree's one read and the samples of the longest-open tab, not three times those.
        assert reads <= max(points) + 1 + 3, (reads, points)
    finally:
        context.close()


def test_a_slow_device_gets_a_bounded_answer(web, page, wicket_server):
    device = wicket.Device()
    device.file("slow", read=lambda offset, count: (time.sleep(4), b"late")[1] if offset == 0 else b"",
                length=lambda: 4)
    open_page(page, web(lambda: wicket.SocketConnection(wicket_server(device), 10000)))
    expect(row(page, "/slow").locator(".error")).to_contain_text("did not answer within")
    expect(page.locator("#banner")).to_be_hidden()


class Plug:
    """A TCP relay to the device that can be pulled out and put back."""

    def __init__(self, target):
        host, port = target.rsplit(":", 1)
        self.target = (host, int(port))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.plugged = True
        self.pairs = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            if not self.plugged:
                peer.close()
                continue
            device = socket.create_connection(self.target, 5)
            with self.lock:
                self.pairs.append((peer, device))
            for a, b in ((peer, device), (device, peer)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _pump(self, source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def pull(self):
        self.plugged = False
        with self.lock:
            for pair in self.pairs:
                for s in pair:
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
            self.pairs.clear()

    def close(self):
        self.pull()
        self.listener.close()


def test_the_gone_banner_appears_and_clears(web, page, wicket_server):
    board = Board()
    plug = Plug(wicket_server(board.device))
    try:
        open_page(page, web(lambda: wicket.SocketConnection(plug.address, 2000)))
        banner = page.locator("#banner")
        expect(banner).to_be_hidden()
        plug.pull()
        expect(banner).to_be_visible()
        expect(banner).to_contain_text("gone")
        shot(page, "gone")
        plug.plugged = True
        expect(banner).to_be_hidden()
        expect(row(page, "/armed")).to_have_count(1)
    finally:
        plug.close()


@pytest.mark.parametrize("listen, warns", [("127.0.0.1:0", False), ("0.0.0.0:0", True)])
def test_the_command_prints_a_url_whose_token_every_request_needs(listen, warns):
    process = subprocess.Popen([sys.executable, "-m", "wicket", "web", "--listen", listen],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        url = process.stdout.readline().strip()
        assert re.fullmatch(r"http://[\d.]+:\d+/\?token=[\w-]{20,}", url), url
        base, token = url.split("/?token=")
        base = base.replace("0.0.0.0", "127.0.0.1")
        with urllib.request.urlopen(base + "/?token=" + token, timeout=10) as page:
            assert page.status == 200
        for bad in ["/", "/?token=" + token[:-1] + "x", "/api/tree", "/static/app.js",
                    "/api/tree?token="]:
            with pytest.raises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(base + bad, timeout=10)
            assert refused.value.code == 403, bad
            refused.value.close()
    finally:
        process.terminate()
        _, err = process.communicate(timeout=30)
    assert ("other machines can reach" in err) == warns, err
