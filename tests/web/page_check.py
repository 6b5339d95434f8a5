#!/usr/bin/python3
"""The page in real browsers, each with the defaults its users have: no
switch that lets sound play without a gesture or keeps a tab at full speed,
and no gesture but the keys, clicks and touches sent as a user gives them.

  page_check.py ENGINE PAGE HASHES TUNE [--timing] [--screenshot=PNG]

ENGINE is chromium (over the DevTools protocol), firefox (Firefox ESR over
WebDriver BiDi) or webkit (WebKitGTK's MiniBrowser over WebDriver, on a
private Xvfb); each is a module beside this one (chromium.py, firefox.py,
webkit.py) over what all share (page_base.py), which reads the frames per
scene and a bar's bytes from tests/support/given.hpp. PAGE is
build/web/lumova.html (with lumova.webmanifest and lumova-sw.js beside it),
HASHES tests/data/frames.hashes, TUNE the native tune's bytes (16-bit
stereo, at least as many bars as the demo plays). Firefox and WebKit play
into a private PulseAudio with a null sink, which the run starts and ends.
Each engine's runs go side by side (WebKit's one after another):

whole run (every engine): a key starts the demo, which plays to its end,
  paused, hidden and muted for a second each in scenes 2 and 3; every frame
  read back from the canvas equals its hash, the tune taken from the page's
  audio graph equals TUNE sample for sample from its first sample to the
  end, the page claimed its sound only with the audio clock running, the
  strip and the address name the scene; the end says so, and Restart plays
  scene 1 again, exact.
keys run (every engine): a click starts the demo and is no key; a hidden tab
  pauses picture and sound, which go on when it is shown; a key ends scene
  1, a mouse click ends nothing, Tab reaches Mute and Enter and Space on it
  end no scene; in Chromium a held key ends one scene and a tap one more;
  more keys end the demo, whose last frame stays. Every frame up to the
  first scene that a key cut short equals its hash.
jumps (every engine): #scene=5 starts there; the strip goes to scene 9 and
  back to 2: each time the frames equal the scene's hashes from frame 0 and
  the tune --clip's bytes; #scene=12 starts at scene 1 and says so.
phone (Chromium as a phone, 390 x 844 at factor 3, touch): the canvas and the
  newest text wholly in view upright, on its side and as a tablet, nothing
  moving at the start; a swipe on the start screen starts nothing; a tap,
  the page's first gesture, starts picture and sound (the tune exact for its
  first bars); swipes, a long press, touches on the text and a tap on the
  Fullscreen button end no scene, and in fullscreen the canvas is as wide as
  the screen; a tap ends one scene.
served (Chromium, from a web host on 127.0.0.1): installable, no request for
  /favicon.ico; with the host stopped a reload plays, exactly.
late sound (Chromium): Escape, which browsers do not count as a gesture that
  allows sound, starts the demo: the page says it plays silent, and the next
  key brings the sound and says so.
cannot start (Chromium): without WebAssembly, without its SIMD, and with a
  module that fails to load, the start screen says so, and keys start nothing.
silent (Firefox with no sound server): the page never claims sound, says once
  that it plays silent, and the frames stay exact.

--timing: Chromium only, each scene's mean and worst frame time in the page.
--screenshot=PNG: Chromium's jumps run writes the page, in the cube scene, there
  (docs/page.png).
Prints one line per finding and exits 1 when anything differs; a browser that
does not start says why in one line, from its standard error.
"""

import asyncio
import importlib
import os
import sys

from page_base import Findings, read_hashes


async def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    shot = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--screenshot=")), None)
    if len(args) != 4 or args[0] not in ("chromium", "firefox", "webkit"):
        print(__doc__, file=sys.stderr)
        return 2
    engine, page_path, hashes, tune_path = args
    out = Findings()
    await importlib.import_module(engine).runs(out, page_path, "file://" + os.path.abspath(page_path),
                                               read_hashes(hashes), open(tune_path, "rb").read(), shot,
                                               "--timing" in sys.argv)
    return 1 if out.failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
