"""Firefox ESR over WebDriver BiDi, playing into the private sound server;
and once with no sound server at all.
"""

import asyncio
import json
import os
import subprocess

from page_base import (click_actions, in_turn, jump_run, key_actions, keys_run, SILENT_LINE, SocketBrowser, Sound,
                       SOUND_CLAIM, unwrap, whole_run, wrap)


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


async def runs(out, page_path, url, ref, tune, shot, timing):
    sound = Sound()
    try:
        await asyncio.gather(in_turn(out, Firefox(sound), url, ("whole run", whole_run, ref, tune),
                                     ("keys run", keys_run, ref)),
                             in_turn(out, Firefox(sound), url + "#scene=5", ("jumps", jump_run, ref, tune, None)),
                             in_turn(out, Firefox(None), url, ("silent", silent_run, ref)))
    finally:
        sound.close()
