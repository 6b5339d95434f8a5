"""What the page's checks share in every engine: the scratch folders and
the private sound server, the browser driven over a WebSocket, the hooks on
the page (every frame hashed, the tune recorded), the findings, and the runs
that hold in every engine (the whole demo, the keys, the jumps). The
engines' own parts are chromium.py, firefox.py and webkit.py; page_check.py
runs one of them.
"""

import asyncio
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

import websockets

def read_given():
    """The demo's numbers as tests/support/given.hpp states them for every
    suite: frames per scene, the labels (without their padding) and a bar's
    bytes."""
    text = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "given.hpp")).read()
    block = lambda name: re.search(r"%s\[scenes\] = \{(.*?)\};" % name, text, re.S).group(1)
    return {"shown_frames": [int(v) for v in block("shown_frames").split(",")],
            "labels": [v.rstrip() for v in re.findall(r'"([^"]*)"', block("labels"))],
            "bar_bytes": int(re.search(r"bar_bytes = (\d+);", text).group(1))}


GIVEN = read_given()

# Every putImageData is read straight back and hashed as the headless
# sequence hashes a frame: 0x00RRGGBB as four little-endian bytes, rows 1 to
# 255 (and all rows, for the cube scene), FNV-1a 64 in 16-bit limbs. The
# page's console lines mark where each scene's report fell among the frames,
# and at what audio time the page claimed its sound.
HOOK = r"""
(() => {
  if (window.__frames) return true;
  const frames = [], marks = [], claims = [], stamps = [];
  Object.assign(window, { __frames: frames, __marks: marks, __claims: claims, __stamps: stamps });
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
    stamps.push(performance.now());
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
  const { ctx, node, gain } = window.lumova.audio;
  const code = () => {
    class Recorder extends AudioWorkletProcessor {
      process(inputs) {
        const ch = inputs[0];
        if (ch.length === 2) this.port.postMessage([ch[0].slice(), ch[1].slice(), currentTime]);
        else this.port.postMessage(ch.length ? 'mono' : 'none');
        return true;
      }
    }
    registerProcessor('recorder', Recorder);
    // What reaches the output: the loudest sample of each block.
    class Meter extends AudioWorkletProcessor {
      process(inputs) {
        let top = 0;
        for (const c of inputs[0]) for (const v of c) top = Math.max(top, Math.abs(v));
        this.port.postMessage(top);
        return true;
      }
    }
    registerProcessor('meter', Meter);
  };
  const url = 'data:text/javascript,' + encodeURIComponent('(' + code + ')()');
  await ctx.audioWorklet.addModule(url);
  const rec = new AudioWorkletNode(ctx, 'recorder', { numberOfInputs: 1, numberOfOutputs: 1,
                                                      channelCount: 2, channelCountMode: 'explicit' });
  const tape = { parts: [], inexact: 0, odd: 0, bytes: 0, first: -1, joined: -1 };
  window.__tape = tape;
  // The recorder is processed from the moment it exists, before the player
  // is connected to it, which a busy machine may leave for several blocks,
  // and the graph may take blocks to bring the player back after the page
  // suspends or resumes the context (a pause, a hidden tab): those carry
  // nothing. Once the player's blocks come, a block without them is the
  // player gone from the graph.
  let settling = true;
  for (const name of ['suspend', 'resume']) {
    const call = ctx[name].bind(ctx);
    ctx[name] = () => { settling = true; return call(); };
  }
  rec.port.onmessage = e => {
    if (typeof e.data === 'string') {
      if (e.data === 'mono' || !settling) ++tape.odd;
      return;
    }
    settling = false;
    const [l, r, at] = e.data, s = new Int16Array(2 * l.length);
    // The audio clock at the first block the recorder took.
    if (tape.joined < 0) tape.joined = at;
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
  const meter = new AudioWorkletNode(ctx, 'meter', { numberOfInputs: 1, numberOfOutputs: 1 });
  window.__meter = [];
  meter.port.onmessage = e => window.__meter.push(e.data);
  gain.connect(meter);
  meter.connect(ctx.destination);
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
BAR = GIVEN["bar_bytes"]
SCENE_FRAMES = GIVEN["shown_frames"]
SCENE_LABELS = GIVEN["labels"]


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

def did_not_start(engine, said):
    """One line on a browser that did not start: the line of its stderr
    that names the cause, and what to do."""
    why = next((l for l in said if re.search(r"sandbox|namespace", l, re.I)), None)
    if why:
        return ("%s did not start: %r; its sandbox needs unprivileged user namespaces (sysctl "
                "kernel.unprivileged_userns_clone=1, or a container that allows them), or run the check as root, "
                "which starts it without the sandbox" % (engine, why[:300]))
    why = next((l for l in said if re.search(r"FATAL|cannot|No such file", l)), None) or \
        (said[-1] if said else "nothing on its stderr")
    return "%s did not start: %r; run it by hand with the same arguments to see more" % (engine, why[:300])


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
        """The first match of pattern in what the browser writes to stderr;
        failing that, the error with the line of its stderr that says why."""
        deadline = time.monotonic() + seconds
        said = []
        while time.monotonic() < deadline:
            line = await asyncio.get_running_loop().run_in_executor(None, self.proc.stderr.readline)
            if not line:
                break
            m = re.search(pattern, line)
            if m:
                quiet(self.proc)
                return m.group(1)
            said.append(line.decode(errors="replace").strip())
        raise RuntimeError(did_not_start(self.engine, said))

    async def connect(self, url):
        self.ws = await websockets.connect(url, max_size=None, ping_interval=None)
        self.reader = asyncio.create_task(self.read())

    async def read(self):
        try:
            async for raw in self.ws:
                msg = json.loads(raw)
                fut = self.waiting.pop(msg.get("id"), None)
                if fut and not fut.done():
                    fut.set_result(msg)
        except websockets.ConnectionClosed:
            pass  # a browser that was asked to end may drop the socket unclosed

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
            try:
                await self.ws.close()
            except websockets.ConnectionClosed:
                pass  # it went first, without the closing handshake
        if self.reader:
            self.reader.cancel()
        if self.proc:
            await off_loop(end_group, self.proc, self.close_wait * 2)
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
    value = {"x": "x", "Escape": "\ue00c", "Tab": "\ue004", "Enter": "\ue007", " ": " "}[name]
    return {"type": "key", "id": "keyboard", "actions": [{"type": "keyDown", "value": value},
                                                         {"type": "keyUp", "value": value}]}


# A click as a hand gives it: the button held for a tenth of a second, over
# which the page draws frames.
CLICK_HOLD = 0.1


def click_actions(x, y):
    return {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": int(x), "y": int(y)}, {"type": "pointerDown", "button": 0},
                        {"type": "pause", "duration": int(CLICK_HOLD * 1000)}, {"type": "pointerUp", "button": 0}]}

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
        same, _ = matching(played, 0, tune, 0)
        rest_silent = not any(played[same:])
        self.check(rest_silent and same // BAR >= at_least,
                   "the tune from the audio graph equals the player's bytes for %d bars (%.2f s) of %.2f s taped%s" %
                   (same // BAR, same / 88200, len(played) / 88200,
                    "" if rest_silent else "; it differs at byte %d of its stream" % same))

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

# The page's own lines and controls.
WHERE = "document.getElementById('where').textContent"
NAME = "document.getElementById('%s').textContent"
CURRENT = "(b => b && b.getAttribute('aria-label'))(document.querySelector('#strip [aria-current]'))"


def tune_at(scene):
    """The player's byte where the tune stands at scene's first frame when
    the sequence plays through: it starts with scene 2 (as --clip has it)."""
    before = sum(SCENE_FRAMES[:scene - 1])
    return max(0, before * 22050 // 20 - SCENE_FRAMES[0] * 22050 // 20) * 4


async def press(run, button, becomes):
    """A click on the button, then the moment it took effect, which a busy
    machine may hold up: the button is named for what it does now."""
    await run.b.click(*await run.centre("#" + button))
    try:
        await run.until("%s === %r" % (NAME % button, becomes), 10)
    except RuntimeError:
        pass  # the checks say what the page shows instead


async def pause_check(run):
    """Pause stops picture, tune and the scene's time; Play goes on."""
    b = run.b
    await press(run, "play", "Play")
    # The audio clock stops a moment after the page asks it to.
    await asyncio.sleep(0.3)
    n, t, where = await b.js("[window.__frames.length, window.lumova.audio.ctx.currentTime, %s]" % WHERE)
    await asyncio.sleep(1)
    n2, t2, where2, name = await b.js("[window.__frames.length, window.lumova.audio.ctx.currentTime, %s, %s]" %
                                      (WHERE, NAME % "play"))
    run.check(n == n2 and t == t2 and where == where2 and name == "Play" and where.startswith("Paused"),
              "Pause: no frame drawn, the tune's clock and the scene's time stand still for 1 s (%d frames, %.3f s, "
              "%r), the button is named \"Play\"" % (n, t, where))
    await press(run, "play", "Pause")
    await run.until("window.__frames.length >= %d" % (n + 5), 5)
    run.check(await b.js(NAME % "play") == "Pause", "Play goes on; the button is named \"Pause\" again")


async def mute_check(run):
    """Mute: nothing reaches the output while the tune plays on."""
    b = run.b
    await press(run, "mute", "Unmute")
    await asyncio.sleep(0.3)
    # The audio clock and the tape alongside, so that a graph that stands
    # still shows as such.
    graph = "[window.lumova.audio.ctx.state, window.lumova.audio.ctx.currentTime, window.__tape.bytes]"
    _, clock0, tape0 = await b.js("(window.__meter.length = 0, %s)" % graph)
    await asyncio.sleep(1)
    loud, blocks, name, kept, (state, clock1, tape1) = await b.js(
        "[Math.max(...window.__meter), window.__meter.length, %s, localStorage.getItem('lumova.muted'), %s]" %
        (NAME % "mute", graph))
    await press(run, "mute", "Mute")
    await asyncio.sleep(0.5)
    back = await b.js("Math.max(...window.__meter.slice(-20))")
    run.check(blocks > 20 and loud == 0 and back > 0 and name == "Unmute" and kept == "1",
              "Mute: %d blocks reach the output silent (the audio clock %s, %.2f s on, the tape %d bytes on), the "
              "button is named \"Unmute\" and the choice kept; unmuted the tune is heard again" %
              (blocks, state, clock1 - clock0, tape1 - tape0))


async def whole_run(run, ref, tune):
    b = run.b
    await run.loaded()
    await b.key()  # starts; no scene ends
    await run.record()
    # In scene 2, with the tune playing: a pause, a second hidden and a
    # second muted; picture and tune go on where they stopped, so nothing
    # below may tell.
    await run.until("window.__frames.length >= 60", 20)
    current, where = await b.js("[%s, %s]" % (CURRENT, WHERE))
    run.check(current == "Scene 2: Interferenz von 2xSin" and where.startswith("Scene 2/9, Interferenz von 2xSin:")
              and " left, " in where and await b.js("location.hash") == "#scene=2",
              "the strip marks scene 2, the line says what is left (%r), the address ends in #scene=2" % where)
    await pause_check(run)
    await run.until("window.__frames.length >= 90", 20)
    await b.js(VISIBLE % "true")
    await asyncio.sleep(1)
    await b.js(VISIBLE % "false")
    await mute_check(run)
    total = sum(len(v) for v in ref.values())
    await run.until("window.lumova.ended", 170 + total / 20, step=0.5)
    frames = await run.frames()
    ok, good, want, first = run.frames_check(ref, frames, sorted(ref))
    run.check(ok and len(frames) == want, "%d of %d frames read back equal their hashes%s" % (good, want, first))
    run.check(all(f[2] for f in frames), "every pixel read back has alpha 255")
    run.check(await run.reports() == 9, "9 rate reports in the page's text")
    await run.claims_check()
    run.tune_check(await run.tape(), tune, (total - len(ref[1])) / 20 - 4)
    where, name = await b.js("[%s, %s]" % (WHERE, NAME % "play"))
    run.check(where.startswith("Played through") and name == "Play" and await b.js(CURRENT) is None,
              "the end says so (%r) and offers Play and Restart" % where)
    # The next round, as a visitor asks for it.
    await b.click(*await run.centre("#restart"))
    await run.until("window.__frames.length >= %d" % (total + 20), 10)
    shown = run.leading_exact(ref, (await run.frames())[total:], (1,))
    run.check(shown[0] >= 20, "Restart plays scene 1 again from its first frame, exact (%d frames)" % shown[0])
    # A fresh page for the run that follows in this browser.
    await b.js("(location.replace(location.href.replace(/#.*/, '')), true)")
    await run.until("!!window.lumova && !window.lumova.round && !document.getElementById('start').hidden", 30)
    await run.loaded()


async def scene_with_time_left(run, ran_out):
    """A key or tap meant to end a scene must find it with time left, which a
    busy machine may have spent on the steps before: else it waits for the
    next scene, and notes the one that ran out (by its index)."""
    shown, marks = await run.b.js("[window.__frames.length, window.__marks]")
    if SCENE_FRAMES[len(marks)] - (shown - (marks[-1] if marks else 0)) < 40:
        ran_out.add(len(marks))
        await run.wait_reports(len(marks) + 1, 10)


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
    # The controls by keyboard: Tab to the second one (Mute), Enter and
    # Space on it; the next keys, with the focus still there, end scenes.
    await b.key("Tab")
    await b.key("Tab")
    focused = await b.js("document.activeElement.id")
    await b.key("Enter")
    await asyncio.sleep(0.2)
    after_enter = await b.js(NAME % "mute")
    await b.key(" ")
    await asyncio.sleep(0.6)
    # Firefox's WebDriver BiDi delivers Enter and Space to the focused
    # button without the click a user's keys make (keydown, keypress and
    # keyup arrive, no click): there only that they end no scene is seen.
    acts = b.engine != "Firefox"
    run.check(focused == "mute" and (after_enter == "Unmute" and await b.js(NAME % "mute") == "Mute" or not acts)
              and await run.reports() == 1, "Tab reaches Mute; Enter and Space on it %send no scene "
              "(focus on %r, named %r after Enter)" % ("mute and unmute and " if acts else "", focused, after_enter))
    # The context resumed a moment after the picture.
    try:
        await run.until("window.lumova.audio.ctx.state === 'running'", 5)
        run.check(True, "the sound went on too")
    except RuntimeError:
        run.check(False, "the sound went on too (%s)" % await b.js("window.lumova.audio.ctx.state"))
    ran_out = set()
    if b.engine == "Chromium":
        await scene_with_time_left(run, ran_out)
        r = await run.reports()
        await b.key(down_only=True)
        for _ in range(5):
            await b.key(repeat=True, down_only=True)
        await b.key_up()
        run.check(await run.wait_reports(r + 1), "a held key ends scene %d" % (r + 1))
        await asyncio.sleep(0.6)
        run.check(await run.reports() == r + 1, "... and only scene %d" % (r + 1))
        await scene_with_time_left(run, ran_out)
        r = await run.reports()
        await b.tap(*await run.centre("#screen"))
        run.check(await run.wait_reports(r + 1), "a tap ends scene %d" % (r + 1))
    await scene_with_time_left(run, ran_out)
    for k in range(await run.reports() + 1, 10):
        await asyncio.sleep(0.2)
        await b.key()
        await run.wait_reports(k)
    await run.until("window.lumova.ended", 10)
    marks = await b.js("window.__marks")
    counts = [m - (marks[k - 1] if k else 0) for k, m in enumerate(marks)]
    run.check(len(marks) == 9 and all(c == limit if k in ran_out else c < limit
                                      for k, (c, limit) in enumerate(zip(counts, SCENE_FRAMES))),
              "a key in each of the other scenes ends it; 9 reports, each scene cut short (%s frames)%s" %
              (counts, "; scene %s ran out first" % ", ".join(str(k + 1) for k in sorted(ran_out)) if ran_out else ""))
    run.check((await b.js(WHERE)).startswith("Played through"), "the ended page says it has played through")
    frames = await run.frames()
    last = await b.js("window.__hashCanvas()")
    run.check(frames and last == frames[-1], "the last frame stays on the canvas")
    # Scenes 1 and 2 start afresh; later ones carry the state of their
    # effects' earlier scenes, which the keys have cut short.
    shown = run.leading_exact(ref, frames, (1, 2))
    run.check(len(shown) == 2 and min(shown) >= 10,
              "every frame of scenes 1 and 2 until their keys is exact (%s frames)" % " and ".join(map(str, shown)))
    run.check(all(f[2] for f in frames), "every pixel read back has alpha 255")

def matching(a, i, b, j):
    """How many bytes of a from i on equal b's from j on, and how many
    could."""
    limit = min(len(a) - i, len(b) - j)
    same = 0
    while same < limit and a[i + same] == b[j + same]:
        same += 1
    return same, limit


def clip_check(run, played, tune, scene, what, joined=0.5):
    """The tune after a jump: from the first of its bytes on the tape to the
    tape's end, at least a bar, the bytes --clip gives for the scene. The
    tape may hold the round before it first; or, when the sound started with
    the round, it may have begun a moment after the tune (the recorder joins
    the graph only once the page's player is there): by no more than the
    joined seconds the audio clock had run by then."""
    want = tune[tune_at(scene):]
    # Longer than a note's rest, which is the same in every bar.
    head = 16384
    # The tune's head where the tape holds it, or the tape's head where the
    # tune does (a late recorder): the tune comes round again, so either may
    # be found further on as well; the longer match is the one.
    starts = [(played.find(want[:head]), 0),
              (0, want.find(played[:head], 0, int(max(joined, 0.5) * 88200) + head))] if played else []
    (same, limit), at, late = max(((matching(played, a, want, l), a, l) for a, l in starts if a >= 0 and l >= 0),
                                  key=lambda m: m[0][0], default=((0, 0), -1, 0))
    whole = same >= BAR and same == limit
    # Failing, what the tape held says whether sound was missing or wrong:
    # where it left the tune, a hole or a jump.
    held = "" if whole else "; the tape held %s, %s" % (
        "no sound" if not played else "%d bytes" % len(played),
        "matched nowhere in its first %d bytes" % head if at < 0 else "from its byte %d on" % at)
    if not whole and at >= 0 and at + same < len(played):
        k = at + same
        zeros = len(played[k:]) - len(played[k:].lstrip(b"\0"))
        again = want.find(played[k + zeros:k + zeros + 4096]) if k + zeros < len(played) else -1
        held += ", left the tune at its byte %d, then %d bytes of silence%s" % (
            late + same, zeros, ", then the tune from its byte %d" % again if again >= 0 else "")
    run.check(whole, "%s: the tune from the audio graph equals --clip's from byte %d to the tape's end, %d bars "
              "(%.2f s)%s%s" % (what, tune_at(scene), same // BAR, same / 88200,
                                " from its byte %d on" % late if late > 0 else "", held))


async def jump(run, ref, tune, scene, what):
    """A click on the strip's scene: its frames from frame 0 and its tune,
    and how long the first frame took."""
    b = run.b
    await b.js("(window.__tape.parts = [], window.__tape.bytes = 0, window.__tape.first = -1, true)")
    button = "#strip button:nth-child(%d)" % scene
    x, y = await run.centre(button)
    # Before the page's own listener, on the click's way down to the button:
    # the frames up to here are the round that the click ends. (After it,
    # the new round may have drawn already: the browser runs the promises
    # that listener settled before the next one, and a frame late for its
    # slot is drawn at once.) Then the moment the page first lets the
    # browser run anything else: until then it computed the scenes before,
    # which a busy machine makes slower, and from then on the first frame
    # waits for no more than its slot.
    await b.js("(t => addEventListener('click', function mark(e) { if (!t.contains(e.target)) return; "
               "removeEventListener('click', mark, true); const c = [performance.now(), window.__frames.length]; "
               "setTimeout(() => { c.push(performance.now()); window.__clicked = c; }); }, true))"
               "(document.querySelector('%s')), window.__clicked = null, true" % button)
    await b.click(x, y)
    await run.until("window.__clicked && window.__frames.length >= window.__clicked[1] + 50", 10)
    t, n, free = await b.js("window.__clicked")
    first = (await b.js("window.__stamps[%d]" % n)) - t
    shown = run.leading_exact(ref, (await run.frames())[n:], (scene,))[0]
    run.check(shown >= min(50, len(ref[scene])) and first - (free - t) < 500
              and await b.js("location.hash") == "#scene=%d" % scene
              and await b.js(CURRENT) == "Scene %d: %s" % (scene, SCENE_LABELS[scene - 1]),
              "%s: scene %d's first frame %d ms after the click (%d ms of them computing at once), its first %d "
              "frames exact, the strip and the address name it" % (what, scene, first, free - t, shown))
    await run.until("window.__tape.bytes >= %d" % (3 * BAR), 10)
    clip_check(run, await run.tape(), tune, scene, what)


async def jump_run(run, ref, tune, shot):
    """A link to scene 5, then the strip forward to 9 and back to 2; a link
    to no scene; mute kept for the next visit."""
    b = run.b
    await run.loaded()
    go = await b.js("document.getElementById('go').textContent")
    run.check("scene 5" in go and (await b.js(WHERE)).startswith("Starts at scene 5"),
              "#scene=5: the start screen names scene 5 (%r)" % go)
    await b.key()
    await run.record()
    await run.until("window.__frames.length >= 60 && window.__tape.bytes >= %d" % (3 * BAR), 15)
    # A busy machine may leave the recorder's first block a second or more
    # behind the tune's start; it cannot have missed more than the audio
    # clock had played by then.
    joined = await b.js("window.__tape.joined")
    shown = run.leading_exact(ref, await run.frames(), (5,))[0]
    run.check(shown >= 60 and await b.js("window.__marks.length") == 0,
              "the first key starts at scene 5, its first %d frames exact, no report of the scenes before" % shown)
    clip_check(run, await run.tape(), tune, 5, "the link", joined)
    await jump(run, ref, tune, 9, "forward")
    if shot and b.engine == "Chromium":
        data = await b.call("Page.captureScreenshot", format="png")
        with open(shot, "wb") as f:
            f.write(base64.b64decode(data["data"]))
    await jump(run, ref, tune, 2, "back")
    await b.click(*await run.centre("#mute"))
    await b.js("(location.hash = 'scene=12', location.reload(), true)")
    await asyncio.sleep(0.5)
    await run.loaded()
    link, where, name = await b.js("[document.getElementById('link').textContent, %s, %s]" % (WHERE, NAME % "mute"))
    run.check("names no scene" in link and "scene 1" in link and where.startswith("Starts at scene 1") and
              name == "Unmute", "#scene=12 starts at scene 1 and says so in one line (%r); mute was kept (%r)" %
              (link, name))
    await b.click(*await run.centre("#mute"))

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
