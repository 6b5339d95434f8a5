"""WebKitGTK's MiniBrowser over WebDriver, in a private X server, playing
into the private sound server.
"""

import asyncio
import glob
import json
import os
import subprocess
import time
import urllib.request

from page_base import (click_actions, end_group, free_port, in_turn, jump_run, key_actions, keys_run, off_loop, quiet,
                       Scratch, Sound, unwrap, whole_run, wrap)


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


async def runs(out, page_path, url, ref, tune, shot, timing):
    sound = Sound()
    try:
        # Two of its browsers at once do not both start: one after the other.
        await in_turn(out, WebKit(sound), url + "#scene=5", ("jumps", jump_run, ref, tune, None),
                      ("whole run", whole_run, ref, tune), ("keys run", keys_run, ref))
    finally:
        sound.close()
