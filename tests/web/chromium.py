"""Chromium over the DevTools protocol, and the runs only it gives: the
phone, the late sound, the served app, the pages that cannot start and the
timing.
"""

import asyncio
import json
import os
import shutil
import subprocess

from page_base import (BAR, CLICK_HOLD, get_json, in_turn, jump_run, keys_run, off_loop, RECT, Run,
                       scene_with_time_left, SCENE_FRAMES, Scratch, SILENT_LINE, SocketBrowser, SOUND_CLAIM, unwrap,
                       whole_run, wrap)


class Chromium(SocketBrowser):
    engine = "Chromium"
    close_method = "Browser.close"
    close_wait = 5

    def __init__(self, phone=False, before=None, scripts=True):
        super().__init__("chromium")
        self.phone = phone
        self.before = before  # a script for each new document, before the page's own
        self.scripts = scripts

    async def open(self, url):
        args = ["chromium", "--headless", "--no-first-run", "--no-default-browser-check",
                "--user-data-dir=" + self.scratch.sub("profile"), "--remote-debugging-port=0",
                "--window-size=1100,900", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # its sandbox does not run as root
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True, env=self.scratch.env)
        port = int(await self.endpoint(rb"DevTools listening on ws://[^:]+:(\d+)/", 30))
        self.version = (await off_loop(get_json, "http://127.0.0.1:%d/json/version" % port))["Browser"].split("/")[-1]
        targets = await off_loop(get_json, "http://127.0.0.1:%d/json/list" % port)
        ws_url = next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page")
        await self.connect(ws_url)
        await self.call("Page.enable")
        if self.phone:
            await self.turn(upright=True)
            await self.call("Emulation.setTouchEmulationEnabled", enabled=True, maxTouchPoints=5)
        if self.before:
            await self.call("Page.addScriptToEvaluateOnNewDocument", source=self.before)
        if not self.scripts:
            await self.call("Emulation.setScriptExecutionDisabled", value=True)
        await self.call("Page.navigate", url=url)

    async def turn(self, upright, size=(390, 844), factor=3):
        w, h = size if upright else size[::-1]
        await self.call("Emulation.setDeviceMetricsOverride", width=w, height=h, deviceScaleFactor=factor,
                        mobile=True, screenOrientation={"type": "portraitPrimary" if upright else "landscapePrimary",
                                                        "angle": 0 if upright else 90})

    def failure(self, method, msg):
        return "%s: %s" % (method, msg["error"]) if "error" in msg else None

    async def js(self, expr, awaited=False):
        r = await self.call("Runtime.evaluate", expression=wrap(expr, awaited), returnByValue=True,
                            awaitPromise=awaited)
        if "exceptionDetails" in r:
            raise RuntimeError("page script failed: %s" % json.dumps(r["exceptionDetails"])[:400])
        return unwrap(r["result"].get("value"))

    async def key(self, name="x", repeat=False, down_only=False):
        keys = {"x": dict(key="x", code="KeyX", windowsVirtualKeyCode=88, text="x"),
                "Escape": dict(key="Escape", code="Escape", windowsVirtualKeyCode=27),
                "Tab": dict(key="Tab", code="Tab", windowsVirtualKeyCode=9),
                "Enter": dict(key="Enter", code="Enter", windowsVirtualKeyCode=13, text="\r"),
                " ": dict(key=" ", code="Space", windowsVirtualKeyCode=32, text=" ")}
        k = keys[name]
        text = {"text": k["text"]} if "text" in k else {}
        common = dict(key=k["key"], code=k["code"], windowsVirtualKeyCode=k["windowsVirtualKeyCode"],
                      autoRepeat=repeat)
        await self.call("Input.dispatchKeyEvent", type="keyDown", **common, **text)
        if not down_only:
            await self.call("Input.dispatchKeyEvent", type="keyUp", **common)

    async def key_up(self):
        await self.call("Input.dispatchKeyEvent", type="keyUp", key="x", code="KeyX", windowsVirtualKeyCode=88)

    async def click(self, x, y):
        await self.call("Input.dispatchMouseEvent", type="mousePressed", x=x, y=y, button="left", clickCount=1)
        await asyncio.sleep(CLICK_HOLD)
        await self.call("Input.dispatchMouseEvent", type="mouseReleased", x=x, y=y, button="left", clickCount=1)

    async def touch(self, path, hold=0.0):
        """A finger down at path[0], along the rest, held for hold seconds,
        then lifted: touch events only, as a touch screen sends them."""
        x, y = path[0]
        await self.call("Input.dispatchTouchEvent", type="touchStart", touchPoints=[{"x": x, "y": y}])
        for x, y in path[1:]:
            await asyncio.sleep(0.02)
            await self.call("Input.dispatchTouchEvent", type="touchMove", touchPoints=[{"x": x, "y": y}])
        await asyncio.sleep(hold)
        await self.call("Input.dispatchTouchEvent", type="touchEnd", touchPoints=[])

    async def tap(self, x, y):
        await self.touch([(x, y)])

# What "in view" means: inside the view, and nothing wider than it; the
# text's last line inside it too, and how much of the view's height is left
# below the page.
VIEW = r"""
(() => {
  const r = s => (b => [b.left, b.top, b.right, b.bottom])(document.querySelector(s).getBoundingClientRect());
  const w = document.documentElement.clientWidth, h = document.documentElement.clientHeight;
  const t = document.getElementById('text');
  return { w, h, wide: document.documentElement.scrollWidth, canvas: r('#screen'), text: r('#text'),
           bar: r('#bar'), low: document.documentElement.scrollHeight,
           newest: t.scrollTop + t.clientHeight >= t.scrollHeight - 1 };
})()
"""


async def in_view(run, what, text=False):
    await run.b.js("(scrollTo(0, 0), true)")
    await asyncio.sleep(0.3)
    v = await run.b.js(VIEW)
    l, t, r, b = v["canvas"]
    ok = (l >= 0 and t >= 0 and r <= v["w"] and b <= v["h"] and v["wide"] <= v["w"] and
          v["text"][0] >= 0 and v["text"][2] <= v["w"] and v["bar"][2] <= v["w"])
    said = ""
    if text:  # the page uses the view's height, and shows its newest line
        ok = ok and v["text"][3] <= v["h"] and v["newest"] and v["h"] - v["text"][3] <= 16 and v["low"] <= v["h"]
        said = ", the text's newest line too, the text down to the view's foot"
    run.check(ok, "%s, the whole canvas (%gx%g) in the %dx%d view and nothing wider than it%s (text %s)" %
              (what, r - l, b - t, v["w"], v["h"], said, [round(x) for x in v["text"]]))
    return v


async def phone_run(run, ref, tune):
    b = run.b
    await run.loaded()
    await in_view(run, "upright")
    await b.turn(upright=False)
    await in_view(run, "on its side")
    await b.turn(upright=True)
    before = await in_view(run, "upright again")
    x, y = await run.centre("#screen")
    await b.touch([(x, y), (x, y - 60), (x, y - 120)])
    await asyncio.sleep(0.5)
    run.check(not await b.js("document.getElementById('start').hidden") and
              not await b.js("window.__frames.length") and not await b.js("window.lumova.audio.ctx"),
              "a swipe on the start screen starts nothing")
    # The first gesture the page has: it alone may let the sound start.
    await b.tap(x, y)
    await run.record()
    await run.until("window.__frames.length > 0", 10)
    run.check(await b.js("document.getElementById('start').hidden"), "a tap starts the demo")
    after = await in_view(run, "started upright", text=True)
    run.check(after["canvas"] == before["canvas"] and after["text"][:2] == before["text"][:2],
              "nothing moves as it starts (canvas %s, text at %s)" % (after["canvas"], after["text"][:2]))
    await b.turn(upright=False)
    await in_view(run, "started on its side", text=True)
    await b.turn(upright=True, size=(768, 1024), factor=2)
    await in_view(run, "as a tablet", text=True)
    await b.turn(upright=True)
    tx, ty = await run.centre("#text")
    touches = (("a swipe up the canvas", [(x, y + 60), (x, y), (x, y - 60)], 0),
               ("a swipe down the canvas", [(x, y - 60), (x, y), (x, y + 60)], 0),
               ("a swipe across the canvas", [(x - 100, y), (x, y), (x + 100, y)], 0),
               ("a touch that strays 20 px", [(x, y), (x + 20, y)], 0),
               ("a long press on the canvas", [(x, y)], 0.8),
               ("a swipe on the text", [(tx, ty + 40), (tx, ty), (tx, ty - 40)], 0),
               ("a tap on the text", [(tx, ty)], 0))
    for what, path, hold in touches:
        await b.touch(path, hold)
        await asyncio.sleep(0.3)
    await b.tap(*await run.centre("#fullscreen"))
    await run.until("document.fullscreenElement === document.getElementById('stage')", 5)
    # Upright, the screen's width is the smaller side the picture can take.
    try:
        await run.until("document.getElementById('screen').getBoundingClientRect().width === innerWidth", 3)
    except RuntimeError:
        pass
    l, t, r, bottom = await b.js(RECT % "#screen")
    w, h = await b.js("[innerWidth, innerHeight]")
    run.check(l >= 0 and t >= 0 and r == w and bottom <= h, "in fullscreen the canvas (%gx%g) as wide as the %dx%d "
              "screen" % (r - l, bottom - t, w, h))
    await b.js("document.exitFullscreen().then(() => true)", awaited=True)
    touches += (("a tap on the Fullscreen button", None, 0),)
    x, y = await run.centre("#screen")
    await scene_with_time_left(run, set())
    before = await run.reports()
    await b.tap(x, y)
    await run.wait_reports(before + 1, 5)
    await asyncio.sleep(0.5)
    marks = await b.js("window.__marks")
    counts = [m - (marks[k - 1] if k else 0) for k, m in enumerate(marks)]
    whole = counts[:before] == SCENE_FRAMES[:before]
    run.check(whole, "%s: no scene ends (%s frames, as many as their scenes have)" %
              (", ".join(t[0] for t in touches), counts[:before]))
    run.check(len(marks) == before + 1 and counts[before] < SCENE_FRAMES[before],
              "a tap ends one scene (scene %d after %d frames)" % (before + 1, counts[before] if counts[before:]
                                                                   else -1))
    frames = await run.frames()
    shown = run.leading_exact(ref, frames, range(1, before + 2))
    run.check(shown[:before] == SCENE_FRAMES[:before] and len(shown) == before + 1,
              "every frame until the tap is exact (%s frames)" % shown)
    await run.claims_check()
    await run.until("window.__tape.first >= 0 && window.__tape.bytes - window.__tape.first >= %d" % (4 * BAR), 15)
    played = await run.tape()
    run.tune_check(played and played[:len(played) - len(played) % BAR], tune, 3)

async def late_sound_run(run, ref):
    b = run.b
    await run.loaded()
    await b.key("Escape")
    await run.until("window.__frames.length > 0", 10)
    await run.wait_reports(1)
    await asyncio.sleep(0.5)
    text = await run.text()
    run.check(SILENT_LINE in text and SOUND_CLAIM not in text and "Musik startet" not in text and
              await b.js("window.lumova.audio.ctx.currentTime") == 0,
              "started by Escape the page says it plays silent, claims no sound and starts no tune")
    await b.key()
    await run.until("window.__claims.length > 0", 5)
    await run.until("document.getElementById('text').textContent.includes('Musik startet')", 5)
    claims = await run.b.js("window.__claims")
    text = await run.text()
    run.check(len(claims) == 1 and claims[0] and claims[0][0] == "running" and claims[0][1] > 0 and
              SOUND_CLAIM in text.splitlines() and text.count(SILENT_LINE) == 1 and text.index(SILENT_LINE) < text.index(SOUND_CLAIM) <
              text.index("Musik startet"),
              "the next key brings the sound: \"%s\" with the clock running, then the tune" % SOUND_CLAIM)
    # "..." comes only where a report waits out its last slot, which a
    # starved machine, behind already, may not do in any of them.
    await run.wait_reports(3)
    lines = (await run.text()).splitlines()
    cut = [l for l in lines if l.startswith("...") and not l.startswith("...Lumova->")]
    waited = sum(l.startswith("...Lumova->") for l in lines)
    run.check(not cut, "\"...\" stays with the report it waited for, the sound's lines in whole beside it "
              "(%d of the reports waited)%s" % (waited, "" if not cut else " (%s)" % cut))

CANNOT = (("without WebAssembly", "delete window.WebAssembly", "has no WebAssembly"),
          ("without WebAssembly's SIMD", "WebAssembly.validate = () => false", "no 128-bit SIMD"),
          ("with a module that fails to load", None, "did not load"))


async def cannot_runs(page_path, out):
    scratch = Scratch("broken")
    try:
        # The module's magic number, its first four bytes in base64, made wrong.
        html = open(page_path).read()
        broken = scratch.file("lumova.html", html.replace("base64,AGFzbQ", "base64,AGFzbX", 1))
        for what, before, says in CANNOT:
            b = Chromium(before=before)
            run = Run(b, "cannot start " + what, out)
            try:
                await b.open("file://" + (broken if before is None else os.path.abspath(page_path)))
                await run.until("document.querySelector('#start.broken') !== null", 15)
                await b.key()
                await asyncio.sleep(0.5)
                screen = await b.js("document.getElementById('start').innerText")
                run.check(says in screen and "Lumova cannot start here" in screen and "Press any key" not in screen
                          and "Safari 16.4" in screen and not await b.js("document.getElementById('start').hidden")
                          and not await b.js("window.__frames && window.__frames.length"),
                          "the start screen says so, and a key starts nothing (%r)" % screen.replace("\n", " / "))
            except Exception as e:
                run.check(False, "%s: %s" % (type(e).__name__, e))
            finally:
                await b.close()
    finally:
        scratch.remove()
    # With scripts off, the page's own JavaScript and the checks' hooks are
    # out: what shows is read from the layout's boxes.
    b = Chromium(scripts=False)
    run = Run(b, "without scripts", out)
    try:
        await b.open("file://" + os.path.abspath(page_path))
        await asyncio.sleep(1.5)
        root = (await b.call("DOM.getDocument", depth=-1))["root"]["nodeId"]

        async def box(selector):
            node = (await b.call("DOM.querySelector", nodeId=root, selector=selector))["nodeId"]
            try:
                m = (await b.call("DOM.getBoxModel", nodeId=node))["model"]
            except RuntimeError:
                return None
            return m["width"], m["height"]
        stage, says = await box("#stage"), await box("#start noscript p")
        shown = [s for s in ("#start h1", "#go", "#side") if await box(s)]
        run.check(stage and stage[1] >= 256 and says and 0 < says[1] < stage[1] and not shown,
                  "the start screen (%s) says only that scripts are needed (its line %s, nothing else shown: %s)" %
                  (stage, says, shown))
    except Exception as e:
        run.check(False, "%s: %s" % (type(e).__name__, e))
    finally:
        await b.close()


class Host:
    """A static web host on 127.0.0.1 for the page and the two files beside
    it, on a thread of its own; it notes every path asked for."""

    def __init__(self, page_path):
        import http.server
        import threading
        self.scratch = Scratch("host")
        here = os.path.dirname(os.path.abspath(page_path))
        for name in ("lumova.html", "lumova.webmanifest", "lumova-sw.js"):
            shutil.copy(os.path.join(here, name), self.scratch.path)
        self.paths = []
        host = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            extensions_map = dict(http.server.SimpleHTTPRequestHandler.extensions_map,
                                  **{".webmanifest": "application/manifest+json", ".js": "text/javascript"})

            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=host.scratch.path, **kwargs)

            def log_message(self, *args):
                host.paths.append(self.path)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def close(self):
        self.stop()
        self.scratch.remove()


async def served_run(page_path, ref, out):
    """Served, the page is an app: installable, and with the host gone a
    reload still plays, exactly."""
    host = await off_loop(Host, page_path)
    b = Chromium()
    run = Run(b, "served", out)
    try:
        await b.open(host.url + "lumova.html")
        await run.loaded()
        await run.until("window.lumova.offline === true && !!navigator.serviceWorker.controller", 30)
        errors = (await b.call("Page.getInstallabilityErrors"))["installabilityErrors"]
        manifest = await b.call("Page.getAppManifest")
        run.check(errors == [] and not manifest.get("errors"),
                  "from %s the browser finds no installability errors (%s) and none in the manifest (%s)" %
                  (host.url, errors, manifest.get("errors")))
        run.check("/favicon.ico" not in host.paths, "nothing asks for /favicon.ico (%s)" % sorted(set(host.paths)))
        await off_loop(host.stop)
        await b.call("Page.reload")
        await asyncio.sleep(0.5)
        await run.loaded()
        await b.key()
        await run.until("window.__frames.length >= %d" % len(ref[1]), 15)
        ok, good, want, first = run.frames_check(ref, await run.frames(), (1,))
        run.check(ok, "with the host stopped a reload plays: every frame of scene 1 exact (%d of %d)%s" %
                  (good, want, first))
    except Exception as e:
        run.check(False, "%s: %s" % (type(e).__name__, e))
    finally:
        await b.close()
        await off_loop(host.close)

# A frame's time in the tab: from the pacer's wake to its next sleep, that is
# the composition, the push (conversion and putImageData) and the next
# frame's effects. The stretch that holds a scene's report and the next
# scene's set-up is left out, as the headless figures leave set-up out.
TIMER = r"""
(() => {
  const l = window.lumova, wait = l.waitUntil, log = console.log;
  const t = window.__times = [];
  let scene = 1, woke = -1, wokeIn = 1;
  console.log = (...a) => { if (String(a[0]).includes('Lumova->')) ++scene; log(...a); };
  l.waitUntil = ms => {
    if (woke >= 0 && wokeIn === scene) t.push([scene, performance.now() - woke]);
    return wait(ms).then(() => { woke = performance.now(); wokeIn = scene; });
  };
  return true;
})()
"""


async def timing_run(run):
    b = run.b
    await run.loaded()
    await b.js("window.__timing = true")
    await b.js(TIMER)
    await b.key()
    await run.until("window.lumova.ended", 400, step=0.5)
    times = await b.js("window.__times")
    for scene in range(1, 10):
        ms = [t for s, t in times if s == scene]
        if ms:
            print("scene %d: %d frames, mean %.3f ms, 99th percentile %.3f ms, worst %.3f ms" %
                  (scene, len(ms), sum(ms) / len(ms), sorted(ms)[len(ms) * 99 // 100], max(ms)))
    run.check(len(times) > 3000, "the page's frames were timed (%d)" % len(times))


async def runs(out, page_path, url, ref, tune, shot, timing):
    if timing:
        await in_turn(out, Chromium(), url, ("timing", timing_run))
        return
    await asyncio.gather(in_turn(out, Chromium(), url, ("whole run", whole_run, ref, tune)),
                         in_turn(out, Chromium(), url, ("keys run", keys_run, ref)),
                         in_turn(out, Chromium(phone=True), url, ("phone", phone_run, ref, tune)),
                         in_turn(out, Chromium(), url, ("late sound", late_sound_run, ref)),
                         in_turn(out, Chromium(), url + "#scene=5", ("jumps", jump_run, ref, tune, shot)),
                         served_run(page_path, ref, out),
                         cannot_runs(page_path, out))
