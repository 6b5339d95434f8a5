#!/usr/bin/python3
"""The page in real browsers, each with the defaults its users have: no
switch that lets sound play without a gesture, and no gesture but the keys,
clicks and touches sent as a user gives them.

  page_check.py ENGINE PAGE HASHES TUNE [--timing]

ENGINE is chromium (over the DevTools protocol), firefox (Firefox ESR over
WebDriver BiDi) or webkit (WebKitGTK's MiniBrowser over WebDriver, on a
private Xvfb). PAGE is build/web/lumova.html, HASHES tests/data/frames.hashes,
TUNE the native tune's bytes (16-bit stereo, at least as many bars as the
demo plays). Firefox and WebKit play into a private PulseAudio with a null
sink, which the run starts and ends. Each engine's runs go side by side:

whole run (every engine): a key starts the demo, which plays to its end, hidden
  for a second in scene 2; every frame read back from the canvas equals its
  hash, the tune taken from the page's audio graph equals TUNE sample for
  sample from its first sample to the end, and the page claimed its sound
  only with the audio clock running. Then "Play again" and the keys run.
keys run: a click starts the demo and is no key; a hidden tab pauses picture
  and sound, which go on when it is shown; a key ends scene 1, a mouse click
  ends nothing; in Chromium a held key ends one scene and a tap one more;
  more keys end the demo, whose last frame stays with "Play again" beside it.
  Every frame up to the first scene that a key cut short equals its hash.
phone (Chromium as a phone, 390 x 844 at factor 3, touch): the canvas wholly
  in view upright and on its side; a swipe on the start screen starts
  nothing; a tap, the page's first gesture, starts picture and sound (the
  tune exact for its first bars); swipes, a long press, touches on the text
  and a tap on the Fullscreen button end no scene, and in fullscreen the
  canvas is as wide as the screen; a tap ends one scene.
late sound (Chromium): Escape, which browsers do not count as a gesture that
  allows sound, starts the demo: the page says it plays silent, and the next
  key brings the sound and says so.
cannot start (Chromium): without WebAssembly, without its SIMD, and with a
  module that fails to load, the start screen says so, and keys start nothing.
silent (Firefox with no sound server): the page never claims sound, says once
  that it plays silent, and the frames stay exact.

--timing: Chromium only, each scene's mean and worst frame time in the page.
Prints one line per finding and exits 1 when anything differs.
"""

import asyncio
import base64
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

# Every putImageData is read straight back and hashed as the headless
# sequence hashes a frame: 0x00RRGGBB as four little-endian bytes, rows 1 to
# 255 (and all rows, for the cube scene), FNV-1a 64 in 16-bit limbs. The
# page's console lines mark where each scene's report fell among the frames,
# and at what audio time the page claimed its sound.
HOOK = r"""
(() => {
  if (window.__frames) return true;
  const frames = [], marks = [], claims = [];
  Object.assign(window, { __frames: frames, __marks: marks, __claims: claims });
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
  // The tab hidden right after frame __hideAt, however late the checks
  // that drive the page get round to it.
  CanvasRenderingContext2D.prototype.putImageData = function (...args) {
    put.apply(this, args);
    if (window.__timing) return;
    frames.push(hash(this.getImageData(0, 0, 512, 256).data));
    if (frames.length === window.__hideAt) %s;
  };
  const log = console.log;
  console.log = function (...args) {
    const text = String(args[0]);
    if (text.includes('Lumova->')) marks.push(frames.length);
    if (text.includes('geoeffnet')) {
      const ctx = window.lumova.audio.ctx;
      claims.push(ctx ? [ctx.state, ctx.currentTime] : null);
    }
    return log.apply(this, args);
  };
  return true;
})()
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
  const tape = { parts: [], inexact: 0, odd: 0, bytes: 0, first: -1 };
  window.__tape = tape;
  // The recorder is processed from the moment it exists, before the player
  // is connected to it, which a busy machine may leave for several blocks:
  // those carry nothing. Once the player's blocks come, a block without
  // them is the player gone from the graph.
  rec.port.onmessage = e => {
    if (typeof e.data === 'string') {
      if (e.data === 'mono' || tape.parts.length) ++tape.odd;
      return;
    }
    const [l, r] = e.data, s = new Int16Array(2 * l.length);
    for (let i = 0; i < l.length; ++i) {
      const a = l[i] * 32768, b = r[i] * 32768;
      if (!Number.isInteger(a) || !Number.isInteger(b)) ++tape.inexact;
      s[2 * i] = a; s[2 * i + 1] = b;
    }
    tape.parts.push(s);
    const k = tape.first < 0 ? s.findIndex(v => v !== 0) : -1;
    if (k >= 0) tape.first = tape.bytes + 2 * k;
    tape.bytes += 2 * s.length;
  };
  node.connect(rec);
  rec.connect(ctx.destination);
  return true;
})()
"""

# A headless tab is never hidden: the page is told it is, as a browser tells
# it.
VISIBLE = ("(Object.defineProperty(document, 'hidden', {configurable: true, get: () => %s}),"
           "document.dispatchEvent(new Event('visibilitychange')), true)")
HOOK = HOOK % (VISIBLE % "true")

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

# Where an element is, in the view's CSS pixels: left, top, right, bottom.
RECT = "(r => [r.left, r.top, r.right, r.bottom])(document.querySelector('%s').getBoundingClientRect())"

TEXT = "document.getElementById('text').textContent"
SOUND_CLAIM = "Sounddevice: WebAudio mit 22050 Hz geoeffnet"
SILENT_LINE = "Kann WebAudio nicht oeffnen!: its clock did not start"
BAR = 88192
SCENE_FRAMES = [50, 100, 100, 64, 168, 100, 100, 140]


# ---- what every browser needs around it -----------------------------------

class Scratch:
    """A temporary folder for one browser or server: its home, profile,
    temporary and runtime files all in one place, which goes at the end."""

    def __init__(self, name):
        self.path = tempfile.mkdtemp(prefix="lumova-%s." % name)
        self.env = dict(os.environ)
        for var, sub in (("HOME", "home"), ("TMPDIR", "tmp"), ("XDG_CONFIG_HOME", "home/.config"),
                         ("XDG_CACHE_HOME", "home/.cache"), ("XDG_DATA_HOME", "home/.local/share"),
                         ("XDG_RUNTIME_DIR", "run")):
            self.env[var] = self.sub(sub)
        # No sound server but the one a run names; none started on demand.
        self.env.pop("DISPLAY", None)
        self.env["PULSE_CLIENTCONFIG"] = self.file("client.conf", "autospawn = no\n")
        self.env["PULSE_SERVER"] = "unix:" + os.path.join(self.path, "no-server")

    def sub(self, name):
        path = os.path.join(self.path, name)
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    def file(self, name, text):
        path = os.path.join(self.path, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def end_group(proc, seconds=10):
    """Waits for a process started in a session of its own, then for its
    helpers, which leave a moment after it; kills what stays."""
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    for _ in range(100):
        try:
            os.killpg(proc.pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    os.killpg(proc.pid, signal.SIGKILL)


def off_loop(fn, *args):
    """A call that waits (for a process, a server, a folder to go) made on a
    thread of its own, so that the other runs go on meanwhile."""
    return asyncio.get_running_loop().run_in_executor(None, fn, *args)


def quiet(proc):
    """Reads a process's chatter, which is not ours, so that it never blocks."""
    asyncio.get_running_loop().run_in_executor(None, proc.stderr.read)


class Sound:
    """A private PulseAudio with one null sink, as a desktop's sound server."""

    def __init__(self):
        self.scratch = Scratch("pulse")
        self.socket = os.path.join(self.scratch.path, "native")
        script = self.scratch.file("server.pa",
                                   "load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n"
                                   "load-module module-null-sink sink_name=lumova\n"
                                   "set-default-sink lumova\n" % self.socket)
        env = dict(self.scratch.env, PULSE_SERVER="unix:" + self.socket)
        # Run as root it warns and goes on; with -n it reads only our file.
        self.proc = subprocess.Popen(["pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
                                      "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                                      "--log-target=stderr"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=env, start_new_session=True)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and self.proc.poll() is None:
            if subprocess.run(["pactl", "info"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                return
            time.sleep(0.1)
        self.close()
        raise RuntimeError("the private PulseAudio did not answer")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        end_group(self.proc)
        self.scratch.remove()


class Xserver:
    """A private Xvfb, on the first free display number."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten",
                                      "tcp"], pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        end_group(self.proc)


def get_json(url):
    with urllib.request.urlopen(url, timeout=30) as r:
        return json.load(r)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- the three browsers, behind one small set of calls ---------------------
#
# js(expr) evaluates an expression in the page and returns its value, which
# comes back as JSON; awaited=True waits for a promise first. key(), click()
# and the touch calls are real input, given where a user's would be.

class SocketBrowser:
    """What the two browsers driven over a WebSocket share: numbered calls,
    their answers by number, the endpoint read from the browser's stderr and
    the shut-down."""

    close_method = ""  # the protocol's own way to end the browser
    close_wait = 10    # seconds it may take

    def __init__(self, name):
        self.scratch = Scratch(name)
        self.proc = None
        self.ws = None
        self.next_id = 0
        self.waiting = {}
        self.reader = None
        self.version = ""

    async def endpoint(self, pattern, seconds):
        """The first match of pattern in what the browser writes to stderr."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            line = await asyncio.get_running_loop().run_in_executor(None, self.proc.stderr.readline)
            if not line:
                break
            m = re.search(pattern, line)
            if m:
                quiet(self.proc)
                return m.group(1)
        return None

    async def connect(self, url):
        self.ws = await websockets.connect(url, max_size=None, ping_interval=None)
        self.reader = asyncio.create_task(self.read())

    async def read(self):
        async for raw in self.ws:
            msg = json.loads(raw)
            fut = self.waiting.pop(msg.get("id"), None)
            if fut and not fut.done():
                fut.set_result(msg)

    def failure(self, method, msg):
        """The error an answer reports, or None."""
        raise NotImplementedError

    async def call(self, method, **params):
        self.next_id += 1
        fut = asyncio.get_running_loop().create_future()
        self.waiting[self.next_id] = fut
        await self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        msg = await asyncio.wait_for(fut, 60)
        error = self.failure(method, msg)
        if error:
            raise RuntimeError(error)
        return msg["result"]

    async def close(self):
        if self.ws:
            try:  # asked first, so that it clears up after itself
                await asyncio.wait_for(self.call(self.close_method), self.close_wait)
            except Exception:
                pass
            await self.ws.close()
        if self.reader:
            self.reader.cancel()
        if self.proc:
            await off_loop(end_group, self.proc, self.close_wait * 2)
        await off_loop(self.scratch.remove)


class Chromium(SocketBrowser):
    engine = "Chromium"
    close_method = "Browser.close"
    close_wait = 5

    def __init__(self, phone=False, before=None):
        super().__init__("chromium")
        self.phone = phone
        self.before = before  # a script for each new document, before the page's own

    async def open(self, url):
        args = ["chromium", "--headless", "--no-first-run", "--no-default-browser-check",
                "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                "--user-data-dir=" + self.scratch.sub("profile"), "--remote-debugging-port=0",
                "--window-size=1100,900", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # its sandbox does not run as root
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True, env=self.scratch.env)
        port = await self.endpoint(rb"DevTools listening on ws://[^:]+:(\d+)/", 30)
        if port is None:
            raise RuntimeError("chromium did not start its DevTools endpoint")
        port = int(port)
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
        await self.call("Page.navigate", url=url)

    async def turn(self, upright):
        w, h = (390, 844) if upright else (844, 390)
        await self.call("Emulation.setDeviceMetricsOverride", width=w, height=h, deviceScaleFactor=3, mobile=True,
                        screenOrientation={"type": "portraitPrimary" if upright else "landscapePrimary",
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
                "Escape": dict(key="Escape", code="Escape", windowsVirtualKeyCode=27)}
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
        for kind in ("mousePressed", "mouseReleased"):
            await self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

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


class Firefox(SocketBrowser):
    """Firefox ESR over WebDriver BiDi."""

    engine = "Firefox"
    close_method = "browser.close"

    def __init__(self, sound):
        super().__init__("firefox")
        self.sound = sound
        self.context = None

    async def open(self, url):
        env = dict(self.scratch.env)
        if self.sound:
            env["PULSE_SERVER"] = "unix:" + self.sound.socket
        profile = self.scratch.sub("profile")
        # Nothing leaves the machine: what the browser would fetch for
        # itself goes to a proxy that is not there. The page is a file.
        with open(os.path.join(profile, "user.js"), "w") as f:
            for name, value in (("network.proxy.type", 1), ("network.proxy.http", "127.0.0.1"),
                                ("network.proxy.http_port", 9), ("network.proxy.ssl", "127.0.0.1"),
                                ("network.proxy.ssl_port", 9), ("network.proxy.allow_hijacking_localhost", False),
                                ("datareporting.policy.dataSubmissionEnabled", False),
                                ("toolkit.telemetry.reportingpolicy.firstRun", False)):
                f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        self.proc = subprocess.Popen(["firefox-esr", "--headless", "--no-remote", "--profile", profile,
                                      "--remote-debugging-port", "0", "about:blank"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     start_new_session=True, env=env)
        ws_url = await self.endpoint(rb"WebDriver BiDi listening on (ws://\S+)", 60)
        if ws_url is None:
            raise RuntimeError("firefox did not start WebDriver BiDi")
        await self.connect(ws_url.decode() + "/session")
        session = await self.call("session.new", capabilities={})
        self.version = session["capabilities"]["browserVersion"]
        tree = await self.call("browsingContext.getTree")
        self.context = tree["contexts"][0]["context"]
        await self.call("browsingContext.setViewport", context=self.context,
                        viewport={"width": 1100, "height": 900})
        await self.call("browsingContext.navigate", context=self.context, url=url, wait="complete")

    def failure(self, method, msg):
        if msg.get("type") != "error":
            return None
        return "%s: %s: %s" % (method, msg.get("error"), msg.get("message"))

    async def js(self, expr, awaited=False):
        r = await self.call("script.evaluate", expression=wrap(expr, awaited), awaitPromise=awaited,
                            target={"context": self.context})
        if r.get("type") == "exception":
            raise RuntimeError("page script failed: %s" % json.dumps(r["exceptionDetails"])[:400])
        return unwrap(r["result"].get("value"))

    async def actions(self, *sources):
        await self.call("input.performActions", context=self.context, actions=list(sources))

    async def key(self, name="x"):
        await self.actions(key_actions(name))

    async def click(self, x, y):
        await self.actions(click_actions(x, y))


class WebKit:
    """WebKitGTK's MiniBrowser over WebDriver, in a private X server."""

    engine = "WebKit"

    def __init__(self, sound):
        self.scratch = Scratch("webkit")
        self.sound = sound
        self.x = None
        self.proc = None
        self.base = None
        self.session = None
        self.version = ""

    async def open(self, url):
        env = dict(self.scratch.env, PULSE_SERVER="unix:" + self.sound.socket)
        self.x = await off_loop(Xserver)
        env["DISPLAY"] = self.x.display
        for _ in range(5):  # the port may be taken between asking and binding
            port = free_port()
            self.proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                         start_new_session=True, env=env)
            quiet(self.proc)
            self.base = "http://127.0.0.1:%d" % port
            deadline = time.monotonic() + 10
            while self.proc.poll() is None and time.monotonic() < deadline:
                try:
                    await self.http("GET", "/status")
                    break
                except OSError:
                    await asyncio.sleep(0.1)
            if self.proc.poll() is None:
                break
        binary = glob.glob("/usr/lib/*/webkit2gtk-4.1/MiniBrowser")[0]
        v = await self.http("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}})
        self.session = "/session/" + v["sessionId"]
        self.version = v["capabilities"].get("browserVersion", "")
        await self.http("POST", self.session + "/window/rect", {"width": 1100, "height": 900})
        await self.http("POST", self.session + "/url", {"url": url})

    def http_now(self, method, path, body):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                return json.load(r)["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError("WebDriver %s %s: %s" % (method, path, e.read()[:400].decode(errors="replace")))

    async def http(self, method, path, body=None):
        return await asyncio.get_running_loop().run_in_executor(None, self.http_now, method, path, body)

    async def js(self, expr, awaited=False):
        # A script that returns a promise is waited for.
        return unwrap(await self.http("POST", self.session + "/execute/sync",
                                      {"script": "return " + wrap(expr, awaited), "args": []}))

    async def actions(self, *sources):
        await self.http("POST", self.session + "/actions", {"actions": list(sources)})

    async def key(self, name="x"):
        await self.actions(key_actions(name))

    async def click(self, x, y):
        await self.actions(click_actions(x, y))

    async def close(self):
        if self.session:
            try:
                await asyncio.wait_for(self.http("DELETE", self.session), 20)
            except Exception:
                pass
        if self.proc:
            if self.proc.poll() is None:
                self.proc.terminate()
            await off_loop(end_group, self.proc)
        if self.x:
            await off_loop(self.x.close)
        await off_loop(self.scratch.remove)


def wrap(expr, awaited):
    """The expression's value as JSON text, the one kind of value that every
    protocol hands back alike."""
    if awaited:
        return "(async () => JSON.stringify(await (%s)))()" % expr
    return "JSON.stringify(%s)" % expr


def unwrap(value):
    return None if value is None else json.loads(value)


def key_actions(name):
    value = {"x": "x", "Escape": "\ue00c"}[name]
    return {"type": "key", "id": "keyboard", "actions": [{"type": "keyDown", "value": value},
                                                         {"type": "keyUp", "value": value}]}


def click_actions(x, y):
    return {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": int(x), "y": int(y)}, {"type": "pointerDown", "button": 0},
                        {"type": "pointerUp", "button": 0}]}


# ---- the checks -----------------------------------------------------------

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


class Run:
    """One run of the page in one browser: its findings carry the run's name."""

    def __init__(self, browser, name, out):
        self.b = browser
        self.name = name
        self.out = out

    def check(self, ok, text):
        self.out.check(ok, "%s, %s: %s" % (self.b.engine, self.name, text))

    async def until(self, expr, seconds, step=0.05):
        deadline = time.monotonic() + seconds
        while True:
            try:  # a page on its way from one document to the next has none
                if await self.b.js(expr):
                    return True
            except RuntimeError:
                pass
            if time.monotonic() >= deadline:
                raise RuntimeError("timed out after %g s waiting for: %s" % (seconds, expr))
            await asyncio.sleep(step)

    async def loaded(self):
        await self.until("document.readyState === 'complete' && !!window.lumova && !window.lumova.ended", 30)
        await self.b.js(HOOK)

    async def text(self):
        return await self.b.js(TEXT)

    async def reports(self):
        return await self.b.js("window.__marks.length")

    async def wait_reports(self, n, seconds=30):
        try:
            await self.until("window.__marks.length >= %d" % n, seconds)
            return True
        except RuntimeError:
            return False

    async def centre(self, selector):
        await self.b.js("document.querySelector('%s').scrollIntoView({block: 'nearest'})" % selector)
        l, t, r, b = await self.b.js(RECT % selector)
        return (l + r) / 2, (t + b) / 2

    async def frames(self):
        return await self.b.js("window.__frames")

    async def record(self):
        await self.until("!!(window.lumova.audio.node)", 10)
        await self.b.js(RECORDER, awaited=True)

    async def tape(self):
        n = await self.b.js(TAPE_BYTES)
        got = bytearray()
        step = 4 << 20
        for a in range(0, n, step):
            got += base64.b64decode(await self.b.js(TAPE_SLICE % (a, min(n, a + step))))
        t = await self.b.js("({inexact: window.__tape.inexact, odd: window.__tape.odd})")
        self.check(t["inexact"] == 0 and t["odd"] == 0, "every sample the graph carried is a 16-bit value")
        start = next((k for k in range(0, len(got), 2) if got[k] or got[k + 1]), None)
        if start is None:
            return None
        return bytes(got[start - start % 4:])

    def tune_check(self, played, tune, at_least):
        """Compares what the graph played with the native bytes; the rest
        after the tune is silence."""
        if played is None:
            self.check(False, "the page played the tune")
            return
        same = 0
        limit = min(len(played), len(tune))
        while same < limit and played[same] == tune[same]:
            same += 1
        rest_silent = not any(played[same:])
        self.check(rest_silent and same // BAR >= at_least,
                   "the tune from the audio graph equals the player's bytes for %d bars (%.2f s)%s" %
                   (same // BAR, same / 88200, "" if rest_silent else "; it differs at byte %d of its stream" % same))

    async def claims_check(self):
        """Sound claimed once, with the audio clock running."""
        claims = await self.b.js("window.__claims")
        text = await self.text()
        self.check(len(claims) == 1 and claims[0] and claims[0][0] == "running" and claims[0][1] > 0
                   and SOUND_CLAIM in text.splitlines() and SILENT_LINE not in text,
                   "\"%s\" once, on its own line, said with the audio clock running (%s)" % (SOUND_CLAIM, claims))

    def frames_check(self, ref, frames, scenes):
        """Every frame of the given whole scenes, in order, equals its hash."""
        want = [(s, h) for s in scenes for h in ref[s]]
        wrong = [k for k, ((s, h), f) in enumerate(zip(want, frames)) if frame_value(s, f) != h]
        first = ""
        if wrong:
            s = want[wrong[0]][0]
            first = "; the first that differs: scene %d, frame %d" % (
                s, wrong[0] - sum(len(ref[t]) for t in scenes if t < s))
        return len(frames) >= len(want) and not wrong, len(want) - len(wrong), len(want), first

    def leading_exact(self, ref, frames, scenes):
        """How many frames of each scene, in turn, equal their hashes from
        the scene's start; the next scene's frames follow the last equal one."""
        i, shown = 0, []
        for scene in scenes:
            j = 0
            while i < len(frames) and j < len(ref[scene]) and frame_value(scene, frames[i]) == ref[scene][j]:
                i += 1
                j += 1
            shown.append(j)
        return shown


async def whole_run(run, ref, tune):
    b = run.b
    await run.loaded()
    await b.key()  # starts; no scene ends
    await run.record()
    # A second hidden in scene 2, with the tune playing: both go on
    # where they stopped, so nothing below may tell.
    await run.until("window.__frames.length >= 80", 20)
    await b.js(VISIBLE % "true")
    await asyncio.sleep(1)
    await b.js(VISIBLE % "false")
    total = sum(len(v) for v in ref.values())
    await run.until("window.lumova.ended", 170 + total / 20, step=0.5)
    frames = await run.frames()
    ok, good, want, first = run.frames_check(ref, frames, sorted(ref))
    run.check(ok and len(frames) == want, "%d of %d frames read back equal their hashes%s" % (good, want, first))
    run.check(all(f[2] for f in frames), "every pixel read back has alpha 255")
    run.check(await run.reports() == 9, "9 rate reports in the page's text")
    await run.claims_check()
    run.tune_check(await run.tape(), tune, (total - len(ref[1])) / 20 - 4)
    # The next round, as a visitor asks for it.
    await b.click(*await run.centre("#again"))
    await run.loaded()
    run.check(not await b.js("document.getElementById('start').hidden"), "\"Play again\" brings the start screen")


async def keys_run(run, ref):
    b = run.b
    await run.loaded()
    held = 10
    await b.js("window.__hideAt = %d" % held)
    await b.click(*await run.centre("#screen"))  # the start gesture only
    await run.until("document.hidden", 30)
    await asyncio.sleep(1)
    shown, state = await b.js("window.__frames.length"), await b.js("window.lumova.audio.ctx.state")
    run.check(shown == held and state == "suspended",
              "a hidden tab stops picture and sound (%d of %d frames shown, the sound %s)" % (shown, held, state))
    await b.js(VISIBLE % "false")
    await run.until("window.__frames.length >= %d" % (held + 5), 5)
    await b.key()
    ended = await run.wait_reports(1)
    marks = await b.js("window.__marks")
    run.check(ended and held < marks[0] < SCENE_FRAMES[0],
              "shown again, the picture goes on in the same scene, and a key ends it (after %d of its frames, %d "
              "before the tab was hidden)" % (marks[0] if marks else -1, held))
    await run.until("window.__frames.length >= %d" % (await b.js("window.__frames.length") + 10), 10)
    await b.click(*await run.centre("#screen"))
    await asyncio.sleep(0.6)
    run.check(await run.reports() == 1, "a mouse click ends no scene")
    # The context resumed a moment after the picture.
    try:
        await run.until("window.lumova.audio.ctx.state === 'running'", 5)
        run.check(True, "the sound went on too")
    except RuntimeError:
        run.check(False, "the sound went on too (%s)" % await b.js("window.lumova.audio.ctx.state"))
    n = 2
    if isinstance(b, Chromium):
        await b.key(down_only=True)
        for _ in range(5):
            await b.key(repeat=True, down_only=True)
        await b.key_up()
        run.check(await run.wait_reports(2), "a held key ends scene 2")
        await asyncio.sleep(0.6)
        run.check(await run.reports() == 2, "... and only scene 2")
        await b.tap(*await run.centre("#screen"))
        run.check(await run.wait_reports(3), "a tap ends scene 3")
        n = 4
    for k in range(n, 10):
        await asyncio.sleep(0.2)
        await b.key()
        await run.wait_reports(k)
    await run.until("window.lumova.ended", 10)
    marks = await b.js("window.__marks")
    counts = [m - (marks[k - 1] if k else 0) for k, m in enumerate(marks)]
    run.check(len(marks) == 9 and all(c < limit for c, limit in zip(counts, SCENE_FRAMES)),
              "a key in each of the other scenes ends it; 9 reports, each scene cut short (%s frames)" % counts)
    run.check(await b.js("!document.getElementById('again').hidden"), "the ended page offers \"Play again\"")
    frames = await run.frames()
    last = await b.js("window.__hashCanvas()")
    run.check(frames and last == frames[-1], "the last frame stays on the canvas")
    # Scenes 1 and 2 start afresh; later ones carry the state of their
    # effects' earlier scenes, which the keys have cut short.
    shown = run.leading_exact(ref, frames, (1, 2))
    run.check(len(shown) == 2 and min(shown) >= 10,
              "every frame of scenes 1 and 2 until their keys is exact (%s frames)" % " and ".join(map(str, shown)))
    run.check(all(f[2] for f in frames), "every pixel read back has alpha 255")


# What "in view" means: inside the view, and nothing wider than it.
VIEW = r"""
(() => {
  const r = s => (b => [b.left, b.top, b.right, b.bottom])(document.querySelector(s).getBoundingClientRect());
  const w = document.documentElement.clientWidth, h = document.documentElement.clientHeight;
  return { w, h, wide: document.documentElement.scrollWidth, canvas: r('#screen'), text: r('#text'),
           bar: r('#bar') };
})()
"""


async def in_view(run, what):
    await run.b.js("(scrollTo(0, 0), true)")
    await asyncio.sleep(0.2)
    v = await run.b.js(VIEW)
    l, t, r, b = v["canvas"]
    run.check(l >= 0 and t >= 0 and r <= v["w"] and b <= v["h"] and v["wide"] <= v["w"] and
              v["text"][0] >= 0 and v["text"][2] <= v["w"] and v["bar"][2] <= v["w"],
              "%s, the whole canvas (%gx%g) in the %dx%d view and nothing wider than it" %
              (what, r - l, b - t, v["w"], v["h"]))


async def phone_run(run, ref, tune):
    b = run.b
    await run.loaded()
    await in_view(run, "upright")
    await b.turn(upright=False)
    await in_view(run, "on its side")
    await b.turn(upright=True)
    await in_view(run, "upright again")
    x, y = await run.centre("#screen")
    await b.touch([(x, y), (x, y - 60), (x, y - 120)])
    await asyncio.sleep(0.5)
    run.check(not await b.js("document.getElementById('start').hidden") and
              not await b.js("window.__frames.length") and not await b.js("window.lumova.audio.ctx"),
              "a swipe on the start screen starts nothing")
    # The first gesture the page has: it alone may let the sound start.
    await b.tap(x, y)
    await run.record()
    run.check(await b.js("document.getElementById('start').hidden && window.__frames.length > 0"),
              "a tap starts the demo")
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


async def silent_run(run, ref):
    b = run.b
    await run.loaded()
    await b.key()
    await run.wait_reports(2, 20)  # scenes 1 and 2 to their ends, past the sound start
    text = await run.text()
    run.check(SOUND_CLAIM not in text and text.count(SILENT_LINE) == 1 and "Musik startet" not in text,
              "with no sound output the page claims no sound, says once that it plays silent, and starts no tune")
    await b.key()
    await run.wait_reports(3)
    await asyncio.sleep(2.5)
    text = await run.text()
    run.check(SOUND_CLAIM not in text and text.count(SILENT_LINE) == 1,
              "the next key tries again, and claims nothing either")
    ok, good, want, first = run.frames_check(ref, await run.frames(), (1, 2))
    run.check(ok, "every frame of scenes 1 and 2 equals its hash (%d of %d)%s" % (good, want, first))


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


async def in_turn(out, browser, url, *runs):
    """Runs one after another in one browser, which is closed after them."""
    try:
        await browser.open(url)
        print("%s %s" % (browser.engine, browser.version), flush=True)
        for name, fn, *args in runs:
            run = Run(browser, name, out)
            try:
                await fn(run, *args)
            except Exception as e:  # a finding too: the run could not finish
                run.check(False, "%s: %s" % (type(e).__name__, e))
                break
    except Exception as e:
        out.check(False, "%s: %s: %s" % (browser.engine, type(e).__name__, e))
    finally:
        await browser.close()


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


async def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 4 or args[0] not in ("chromium", "firefox", "webkit"):
        print(__doc__, file=sys.stderr)
        return 2
    engine, page_path, hashes, tune_path = args
    ref = read_hashes(hashes)
    tune = open(tune_path, "rb").read()
    url = "file://" + os.path.abspath(page_path)
    out = Findings()
    whole = ("whole run", whole_run, ref, tune)
    keys = ("keys run", keys_run, ref)
    if "--timing" in sys.argv:
        await in_turn(out, Chromium(), url, ("timing", timing_run))
    elif engine == "chromium":
        await asyncio.gather(in_turn(out, Chromium(), url, whole),
                             in_turn(out, Chromium(), url, keys),
                             in_turn(out, Chromium(phone=True), url, ("phone", phone_run, ref, tune)),
                             in_turn(out, Chromium(), url, ("late sound", late_sound_run, ref)),
                             cannot_runs(page_path, out))
    else:
        sound = Sound()
        try:
            if engine == "firefox":
                await asyncio.gather(in_turn(out, Firefox(sound), url, whole, keys),
                                     in_turn(out, Firefox(None), url, ("silent", silent_run, ref)))
            else:
                await in_turn(out, WebKit(sound), url, whole, keys)
        finally:
            sound.close()
    return 1 if out.failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
