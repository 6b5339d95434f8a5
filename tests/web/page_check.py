#!/usr/bin/python3
"""The page in a real headless Chromium, driven over the DevTools protocol.

  page_check.py PAGE HASHES TUNE [--full] [--timing]

PAGE is build/web/lumova.html, HASHES tests/data/frames.hashes, TUNE the
native tune's bytes (16-bit stereo, at least as many bars as the demo plays).

Keys: a click starts the demo and is no key; a hidden tab pauses picture and
sound, which go on when it is shown; a key ends scene 1, a mouse
click ends nothing, a held key ends one scene, a tap ends one; more keys end
the demo, whose last frame stays with the "play again" control beside it.
Every frame read back from the canvas up to the first scene that a key cut
short equals its hash.
--full: the whole demo after a key starts it, hidden for a second in scene
2; every frame read back equals its hash and the tune taken from the page's
audio graph equals TUNE sample for sample from its first sample to the end.
--timing: each scene's mean and worst frame time in the page instead.
Prints one line per finding and exits 1 when anything differs.
"""

import asyncio
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

# Every putImageData is read straight back and hashed as the headless
# sequence hashes a frame: 0x00RRGGBB as four little-endian bytes, rows 1 to
# 255 (and all rows, for the cube scene), FNV-1a 64 in 16-bit limbs.
HOOK = r"""
(() => {
  const frames = [];
  window.__frames = frames;
  const put = CanvasRenderingContext2D.prototype.putImageData;
  const row = 512 * 4;
  function hex(a3, a2, a1, a0) {
    return [a3, a2, a1, a0].map(v => v.toString(16).padStart(4, '0')).join('');
  }
  function hash(d) {
    let a0 = 0x2325, a1 = 0x8422, a2 = 0x9ce4, a3 = 0xcbf2;  // all rows
    let b0 = 0x2325, b1 = 0x8422, b2 = 0x9ce4, b3 = 0xcbf2;  // from row 1
    let opaque = true;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 3] !== 255) opaque = false;
      for (let k = 0; k < 4; ++k) {
        const v = k === 3 ? 0 : d[i + 2 - k];
        let t0, t1, t2, t3;
        a0 ^= v;
        t0 = a0 * 0x1b3; t1 = a1 * 0x1b3 + (t0 >>> 16);
        t2 = a2 * 0x1b3 + a0 * 0x100 + (t1 >>> 16); t3 = a3 * 0x1b3 + a1 * 0x100 + (t2 >>> 16);
        a0 = t0 & 0xffff; a1 = t1 & 0xffff; a2 = t2 & 0xffff; a3 = t3 & 0xffff;
        if (i < row) continue;
        b0 ^= v;
        t0 = b0 * 0x1b3; t1 = b1 * 0x1b3 + (t0 >>> 16);
        t2 = b2 * 0x1b3 + b0 * 0x100 + (t1 >>> 16); t3 = b3 * 0x1b3 + b1 * 0x100 + (t2 >>> 16);
        b0 = t0 & 0xffff; b1 = t1 & 0xffff; b2 = t2 & 0xffff; b3 = t3 & 0xffff;
      }
    }
    return [hex(b3, b2, b1, b0), hex(a3, a2, a1, a0), opaque];
  }
  window.__hashCanvas = () => {
    const c = document.querySelector('canvas');
    return hash(c.getContext('2d').getImageData(0, 0, 512, 256).data);
  };
  CanvasRenderingContext2D.prototype.putImageData = function (...args) {
    put.apply(this, args);
    if (!window.__timing) frames.push(hash(this.getImageData(0, 0, 512, 256).data));
  };
})();
"""

# A recorder on the page's audio graph: what its player node puts out,
# block by block, as 16-bit values (the page makes each from value/32768).
RECORDER = r"""
(async () => {
  const { ctx, node } = window.lumova.audio;
  const code = () => {
    class Recorder extends AudioWorkletProcessor {
      process(inputs) {
        const ch = inputs[0];
        if (ch.length === 2) this.port.postMessage([ch[0].slice(), ch[1].slice()]);
        else this.port.postMessage(ch.length ? 'mono' : 'none');
        return true;
      }
    }
    registerProcessor('recorder', Recorder);
  };
  const url = 'data:text/javascript,' + encodeURIComponent('(' + code + ')()');
  await ctx.audioWorklet.addModule(url);
  const rec = new AudioWorkletNode(ctx, 'recorder', { numberOfInputs: 1, numberOfOutputs: 1,
                                                      channelCount: 2, channelCountMode: 'explicit' });
  const tape = { parts: [], inexact: 0, odd: 0, blocks: 0 };
  window.__tape = tape;
  rec.port.onmessage = e => {
    if (typeof e.data === 'string') { ++tape.odd; return; }
    const [l, r] = e.data, s = new Int16Array(2 * l.length);
    for (let i = 0; i < l.length; ++i) {
      const a = l[i] * 32768, b = r[i] * 32768;
      if (!Number.isInteger(a) || !Number.isInteger(b)) ++tape.inexact;
      s[2 * i] = a; s[2 * i + 1] = b;
    }
    tape.parts.push(s);
    ++tape.blocks;
  };
  node.connect(rec);
  rec.connect(ctx.destination);
  return true;
})()
"""

# A headless tab is never hidden: the page is told it is, as a browser tells
# it.
VISIBLE = ("Object.defineProperty(document, 'hidden', {configurable: true, get: () => %s});"
           "document.dispatchEvent(new Event('visibilitychange'))")

TAPE_BYTES = r"""
(() => {
  const t = window.__tape;
  let n = 0;
  for (const p of t.parts) n += p.length;
  const all = new Int16Array(n);
  let at = 0;
  for (const p of t.parts) { all.set(p, at); at += p.length; }
  t.all = new Uint8Array(all.buffer);
  return t.all.length;
})()
"""

TAPE_SLICE = r"""
((from, to) => {
  const b = window.__tape.all.subarray(from, to);
  let s = '';
  for (let i = 0; i < b.length; i += 8192) s += String.fromCharCode.apply(null, b.subarray(i, i + 8192));
  return btoa(s);
})(%d, %d)
"""


class Page:
    """One tab of a private headless Chromium."""

    def __init__(self):
        # Its profile, its home and its temporary files all in one place,
        # which goes at the end.
        self.scratch = tempfile.mkdtemp(prefix="lumova-chromium.")
        self.profile = os.path.join(self.scratch, "profile")
        self.proc = None
        self.ws = None
        self.next_id = 0
        self.waiting = {}
        self.lines = []
        self.reader = None

    async def open(self, url):
        args = ["chromium", "--headless", "--no-sandbox", "--autoplay-policy=no-user-gesture-required",
                "--no-first-run", "--no-default-browser-check", "--disable-background-timer-throttling",
                "--disable-renderer-backgrounding", "--user-data-dir=" + self.profile,
                "--remote-debugging-port=0", "--window-size=1100,900", "about:blank"]
        env = dict(os.environ)
        for var, sub in (("HOME", "home"), ("TMPDIR", "tmp"), ("XDG_CONFIG_HOME", "home/.config"),
                         ("XDG_CACHE_HOME", "home/.cache")):
            env[var] = os.path.join(self.scratch, sub)
            os.makedirs(env[var], exist_ok=True)
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True, env=env)
        port = None
        deadline = time.monotonic() + 30
        while port is None and time.monotonic() < deadline:
            line = await asyncio.get_running_loop().run_in_executor(None, self.proc.stderr.readline)
            if not line:
                break
            m = re.search(rb"DevTools listening on ws://[^:]+:(\d+)/", line)
            if m:
                port = int(m.group(1))
        if port is None:
            raise RuntimeError("chromium did not start its DevTools endpoint")
        # The rest of its chatter is not ours to read, but must not block it.
        asyncio.get_running_loop().run_in_executor(None, self.proc.stderr.read)
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port) as r:
            targets = json.load(r)
        ws_url = next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page")
        self.ws = await websockets.connect(ws_url, max_size=None, ping_interval=None)
        self.reader = asyncio.create_task(self.read())
        await self.call("Runtime.enable")
        await self.call("Page.enable")
        await self.call("Page.addScriptToEvaluateOnNewDocument", source=HOOK)
        await self.call("Page.navigate", url=url)
        await self.until("document.readyState === 'complete' && !!window.lumova", 30)

    async def read(self):
        async for raw in self.ws:
            msg = json.loads(raw)
            if "id" in msg:
                fut = self.waiting.pop(msg["id"], None)
                if fut and not fut.done():
                    fut.set_result(msg)
            elif msg.get("method") == "Runtime.consoleAPICalled":
                self.lines.append(" ".join(str(a.get("value", "")) for a in msg["params"]["args"]))
            elif msg.get("method") == "Runtime.exceptionThrown":
                self.lines.append("EXCEPTION " + json.dumps(msg["params"]["exceptionDetails"])[:400])

    async def call(self, method, **params):
        self.next_id += 1
        fut = asyncio.get_running_loop().create_future()
        self.waiting[self.next_id] = fut
        await self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        msg = await asyncio.wait_for(fut, 60)
        if "error" in msg:
            raise RuntimeError("%s: %s" % (method, msg["error"]))
        return msg["result"]

    async def js(self, expr, awaited=False):
        r = await self.call("Runtime.evaluate", expression=expr, returnByValue=True, awaitPromise=awaited)
        if "exceptionDetails" in r:
            raise RuntimeError("page script failed: %s" % json.dumps(r["exceptionDetails"])[:400])
        return r["result"].get("value")

    async def until(self, expr, seconds, step=0.05):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if await self.js(expr):
                return True
            await asyncio.sleep(step)
        raise RuntimeError("timed out after %g s waiting for: %s" % (seconds, expr))

    async def key(self, repeat=False, down_only=False):
        common = dict(key="x", code="KeyX", windowsVirtualKeyCode=88, autoRepeat=repeat)
        await self.call("Input.dispatchKeyEvent", type="keyDown", text="x", **common)
        if not down_only:
            await self.call("Input.dispatchKeyEvent", type="keyUp", **common)

    async def click(self, x=300, y=150):
        for kind in ("mousePressed", "mouseReleased"):
            await self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    async def tap(self, x=300, y=150):
        await self.call("Input.dispatchTouchEvent", type="touchStart", touchPoints=[{"x": x, "y": y}])
        await self.call("Input.dispatchTouchEvent", type="touchEnd", touchPoints=[])

    def reports(self):
        return [l for l in self.lines if "Lumova->" in l]

    async def close(self):
        if self.ws:
            try:  # asked first, so that it clears up after itself
                await asyncio.wait_for(self.call("Browser.close"), 5)
            except Exception:
                pass
            await self.ws.close()
        if self.reader:
            self.reader.cancel()
        if self.proc:
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            # Its helpers leave a moment after it.
            for _ in range(100):
                try:
                    os.killpg(self.proc.pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)
            else:
                os.killpg(self.proc.pid, signal.SIGKILL)
        shutil.rmtree(self.scratch, ignore_errors=True)


def read_hashes(path):
    scenes = {}
    for line in open(path):
        s, f, h = line.split()
        scenes.setdefault(int(s), []).append(h)
    return scenes


def frame_value(scene, frame):
    rows1, every, _ = frame
    return every if scene == 9 else rows1


class Findings:
    def __init__(self):
        self.failed = False

    def check(self, ok, text):
        print(("ok: " if ok else "FAILED: ") + text, flush=True)
        self.failed |= not ok


async def wait_reports(page, n, seconds=30):
    deadline = time.monotonic() + seconds
    while len(page.reports()) < n and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    return len(page.reports()) >= n


async def keys_run(page, ref, out):
    await page.until("window.__frames !== undefined", 5)
    await page.click()  # the start gesture only
    await page.until("window.__frames.length >= 10", 30)
    await page.js(VISIBLE % "true")
    await asyncio.sleep(0.2)
    held = await page.js("window.__frames.length")
    await asyncio.sleep(1)
    out.check(await page.js("window.__frames.length") == held and
              await page.js("window.lumova.audio.ctx.state") == "suspended",
              "a hidden tab stops picture and sound")
    await page.js(VISIBLE % "false")
    await page.until("window.__frames.length >= %d" % (held + 5), 5)
    # The context resumes a moment later.
    await page.until("window.lumova.audio.ctx.state === 'running'", 5)
    out.check(not page.reports(), "shown again, both go on in the same scene")
    await page.key()
    out.check(await wait_reports(page, 1), "a key ends scene 1")
    await page.until("window.__frames.length >= %d" % (len(await page.js("window.__frames")) + 10), 10)
    before = len(page.reports())
    await page.click()
    await asyncio.sleep(0.6)
    out.check(len(page.reports()) == before == 1, "a mouse click ends no scene")
    await page.key(down_only=True)
    for _ in range(5):
        await page.key(repeat=True, down_only=True)
    await page.call("Input.dispatchKeyEvent", type="keyUp", key="x", code="KeyX", windowsVirtualKeyCode=88)
    out.check(await wait_reports(page, 2), "a held key ends scene 2")
    await asyncio.sleep(0.6)
    out.check(len(page.reports()) == 2, "... and only scene 2")
    await page.tap()
    out.check(await wait_reports(page, 3), "a tap ends scene 3")
    for n in range(4, 10):
        await asyncio.sleep(0.2)
        await page.key()
        await wait_reports(page, n)
    await page.until("window.lumova.ended", 10)
    out.check(len(page.reports()) == 9, "a key in each of the other scenes ends it; 9 reports")
    out.check(await page.js("!document.getElementById('again').hidden"), "the ended page offers \"play again\"")
    frames = await page.js("window.__frames")
    last = await page.js("window.__hashCanvas()")
    out.check(frames and last == frames[-1], "the last frame stays on the canvas")

    # Scenes 1 and 2 start afresh; later ones carry the state of their
    # effects' earlier scenes, which the keys have cut short.
    i = 0
    shown = []
    for scene in (1, 2):
        j = 0
        while i < len(frames) and j < len(ref[scene]) and frame_value(scene, frames[i]) == ref[scene][j]:
            i += 1
            j += 1
        shown.append(j)
    out.check(shown[0] >= 10 and shown[1] >= 10,
              "every frame of scenes 1 and 2 until their keys is exact (%d and %d frames)" % tuple(shown))
    out.check(all(f[2] for f in frames), "every pixel read back has alpha 255")


async def full_run(page, ref, tune, out):
    await page.key()  # starts; no scene ends
    await page.until("!!(window.lumova.audio.node)", 10)
    await page.js(RECORDER, awaited=True)
    # A second hidden in scene 2, with the tune playing: both go on
    # where they stopped, so nothing below may tell.
    await page.until("window.__frames.length >= 80", 20)
    await page.js(VISIBLE % "true")
    await asyncio.sleep(1)
    await page.js(VISIBLE % "false")
    total = sum(len(v) for v in ref.values())
    await page.until("window.lumova.ended", 170 + total / 20)
    frames = await page.js("window.__frames")
    want = [(s, h) for s in sorted(ref) for h in ref[s]]
    wrong = [k for k, ((s, h), f) in enumerate(zip(want, frames)) if frame_value(s, f) != h]
    first = ("; the first that differs: scene %d, frame %d" %
             (want[wrong[0]][0], wrong[0] - sum(len(ref[s]) for s in ref if s < want[wrong[0]][0]))
             if wrong else "")
    out.check(len(frames) == len(want) and not wrong,
              "%d of %d frames read back equal their hashes%s" % (len(frames) - len(wrong), len(want), first))
    out.check(all(f[2] for f in frames), "every pixel read back has alpha 255")
    out.check(len(page.reports()) == 9, "9 rate reports in the page's text")

    n = await page.js(TAPE_BYTES)
    got = bytearray()
    step = 4 << 20
    for a in range(0, n, step):
        got += base64.b64decode(await page.js(TAPE_SLICE % (a, min(n, a + step))))
    tape = await page.js("({inexact: window.__tape.inexact, odd: window.__tape.odd})")
    out.check(tape["inexact"] == 0 and tape["odd"] == 0, "every sample the graph carried is a 16-bit value")
    start = next((k for k in range(0, len(got), 2) if got[k] or got[k + 1]), None)
    if start is None:
        out.check(False, "the page played the tune")
        return
    start -= start % 4
    played = bytes(got[start:])
    same = 0
    limit = min(len(played), len(tune))
    while same < limit and played[same] == tune[same]:
        same += 1
    rest_silent = not any(played[same:])
    bar = 88192
    out.check(rest_silent and same // bar >= (total - len(ref[1])) / 20 - 4,
              "the tune from the audio graph equals the player's bytes for %d bars (%.2f s)%s" %
              (same // bar, same / 88200,
               "" if rest_silent else "; it differs at byte %d of its stream" % same))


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
})()
"""


async def timing_run(page, out):
    await page.js("window.__timing = true")
    await page.js(TIMER)
    await page.key()
    await page.until("window.lumova.ended", 400, step=0.5)
    times = await page.js("window.__times")
    for scene in range(1, 10):
        ms = [t for s, t in times if s == scene]
        if ms:
            print("scene %d: %d frames, mean %.3f ms, 99th percentile %.3f ms, worst %.3f ms" %
                  (scene, len(ms), sum(ms) / len(ms), sorted(ms)[len(ms) * 99 // 100], max(ms)))
    out.check(len(times) > 3000, "the page's frames were timed (%d)" % len(times))


async def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    page_path, hashes, tune_path = args
    ref = read_hashes(hashes)
    tune = open(tune_path, "rb").read()
    url = "file://" + os.path.abspath(page_path)
    out = Findings()
    page = Page()
    try:
        await page.open(url)
        if "--timing" in sys.argv:
            await timing_run(page, out)
        elif "--full" in sys.argv:
            await full_run(page, ref, tune, out)
        else:
            await keys_run(page, ref, out)
    except Exception as e:  # a finding too: the run could not finish
        out.check(False, "%s: %s" % (type(e).__name__, e))
        print("\n".join(page.lines[-20:]), file=sys.stderr)
    finally:
        await page.close()
    return 1 if out.failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
