"""wicket web in Debian's Chromium: the time from navigation to the painted
tree of a 100-file device, and to its values shown; the page's main-thread
idle share while one value is plotted at 20 samples a second (Chromium's
performance trace, busy = top-level tasks on the renderer's main thread);
and the device reads per sample with several tabs watching the same file.
Figures only.

    python bench/web.py [--rounds N] [--tabs N] [--seconds S]
"""

import argparse
import asyncio
import json
import statistics
import threading
import urllib.request

import wicket
from wicket.web import start
from playwright.sync_api import sync_playwright

CHROMIUM = "/usr/bin/chromium"


def hundred_files():
    device = wicket.Device()
    folder = device.directory("values")
    for n in range(100):
        folder.unsigned("value%03d" % n, lambda n=n: n)
    counter = [0]

    def sense():
        counter[0] += 1
        return counter[0]

    device.signed("sensor", sense)
    return device


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--tabs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()

    server = wicket.Server("127.0.0.1:0", device=hundred_files())
    threading.Thread(target=server.run, daemon=True).start()
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    runner, url = asyncio.run_coroutine_threadsafe(
        start(lambda: wicket.SocketConnection(server.address, 5000), "127.0.0.1", 0, "bench"),
        loop).result(30)

    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        painted, shown = [], []
        for _ in range(args.rounds):
            page = browser.new_page()
            page.goto(url)
            page.wait_for_function("document.body.dataset.values === 'shown'")
            painted.append(page.evaluate("performance.getEntriesByName('tree-painted')[0].startTime"))
            shown.append(page.evaluate("performance.now()"))
            page.close()
        print("tree of %d files: painted %.0f ms (median of %d, min %.0f, max %.0f); "
              "values shown by %.0f ms" % (101, statistics.median(painted), args.rounds,
                                           min(painted), max(painted), statistics.median(shown)))

        page = browser.new_page()
        page.goto(url)
        page.wait_for_function("document.body.dataset.values === 'shown'")
        page.fill("#rate", "20")
        page.click('tr[data-path="/sensor"] .plot-button')
        page.wait_for_function("Number(document.querySelector('.plot')?.dataset.points) > 10")
        browser.start_tracing(page=page, categories=["devtools.timeline", "toplevel"])
        page.wait_for_timeout(args.seconds * 1000)
        trace = json.loads(browser.stop_tracing())
        events = trace["traceEvents"] if isinstance(trace, dict) else trace
        mains = {(e["pid"], e["tid"]) for e in events
                 if e.get("name") == "thread_name" and e["args"].get("name") == "CrRendererMain"}
        tasks = [e for e in events if (e.get("pid"), e.get("tid")) in mains
                 and e.get("ph") == "X" and e.get("name") in ("RunTask", "ThreadControllerImpl::RunTask")]
        span = (max(e["ts"] + e["dur"] for e in tasks) - min(e["ts"] for e in tasks)) if tasks else 1
        # The busiest renderer main thread is the plotting page's.
        busy_by_thread = {}
        for e in tasks:
            busy_by_thread[(e["pid"], e["tid"])] = busy_by_thread.get((e["pid"], e["tid"]), 0) + e["dur"]
        busy = max(busy_by_thread.values()) if busy_by_thread else 0
        print("plotting at 20 samples/s for %.0f s: main thread idle %.1f%% (busy %.0f ms)"
              % (args.seconds, 100 * (1 - busy / span), busy / 1000))
        page.close()

        pages = [browser.new_page() for _ in range(args.tabs)]
        for tab in pages:
            tab.goto(url)
            tab.wait_for_function("document.body.dataset.values === 'shown'")
        stats = url.replace("/?", "/api/stats?")
        with urllib.request.urlopen(stats) as r:
            before = json.loads(r.read())["reads"].get("/sensor", 0)
        for tab in pages:
            tab.fill("#rate", "20")
            tab.click('tr[data-path="/sensor"] .plot-button')
        pages[0].wait_for_timeout(args.seconds * 1000)
        received = [int(t.evaluate("Chart.getChart(document.querySelector('.plot canvas'))"
                                   ".data.datasets[0].data.length")) for t in pages]
        with urllib.request.urlopen(stats) as r:
            reads = json.loads(r.read())["reads"]["/sensor"] - before
        print("%d tabs plotting one file at 20 samples/s for %.0f s: %d device reads, samples "
              "per tab %s: %.2f reads per refresh" % (args.tabs, args.seconds, reads, received,
                                                      reads / max(received)))
        browser.close()
    asyncio.run_coroutine_threadsafe(runner.cleanup(), loop).result(30)
    server.stop()


if __name__ == "__main__":
    main()
