// The page around the engine: the start gesture, the canvas, keys and taps,
// the clock that stops while the tab is hidden, the tune through WebAudio and
// the program's text. web.cpp calls the functions of Module.lumova; nothing
// else in the engine knows about the page.

Module.noInitialRun = true;

Module.lumova = (() => {
  const W = 512, H = 256;
  const canvas = document.getElementById('screen');
  const stage = document.getElementById('stage');
  const startScreen = document.getElementById('start');
  const bar = document.getElementById('bar');
  const fullscreen = document.getElementById('fullscreen');
  const again = document.getElementById('again');
  const panel = document.getElementById('text');
  const g = canvas.getContext('2d', { alpha: false });
  let picture = null;

  // ---- the program's text: standard output and error share one line, as
  // on a terminal ("..." waits for the report that follows it). The page's
  // own lines about its sound come when the browser gets round to them, so
  // each goes in whole beside a line the program has begun.
  let line = [];
  function show(text) {
    panel.textContent += text + '\n';
    panel.scrollTop = panel.scrollHeight;
    console.log(text);
  }
  function put(c) {
    if (c === null || c === undefined) return;
    if (c !== 10) { line.push(c); return; }
    show(new TextDecoder().decode(new Uint8Array(line)));
    line = [];
  }
  Module.stdout = put;
  Module.stderr = put;

  // ---- a browser that cannot run the program hears it on the start screen,
  // in place of the promise of a demo.
  let broken = false;
  const browsers = 'Chrome and Edge 91, Firefox 89, Safari 16.4 and later have it';
  function cannot(why, what) {
    if (broken) return;
    broken = true;
    const p = text => Object.assign(document.createElement('p'), { textContent: text });
    const h = Object.assign(document.createElement('h1'), { textContent: 'Lumova cannot start here' });
    startScreen.replaceChildren(h, p(why), p(what));
    startScreen.classList.add('broken');
    startScreen.hidden = false;
    bar.hidden = true;
  }
  // One function that returns a 128-bit vector: only a browser with
  // WebAssembly's SIMD instructions takes it.
  const simd = [0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 8, 1, 6, 0, 65, 0, 253, 15, 11];
  if (typeof WebAssembly !== 'object')
    cannot('This browser has no WebAssembly, which Lumova is made of.', 'It needs WebAssembly with its 128-bit SIMD '
           + 'instructions: ' + browsers + '.');
  else if (!WebAssembly.validate(new Uint8Array(simd)))
    cannot('This browser\'s WebAssembly has no 128-bit SIMD instructions, which Lumova uses.',
           browsers + '.');
  Module.onAbort = what => cannot('Its program did not load: ' + what + '.',
                                  'Reloading the page may help; else a current browser: ' + browsers + '.');

  // ---- the size: the largest whole multiple of 512 x 256 that fits with
  // the buttons and the text under it; where not even 1 does, the canvas
  // alone fits the view (smaller than 512 on a phone held upright) and the
  // page scrolls to the rest.
  function scale(w, h) {
    const s = Math.min(w / W, h / H);
    return s >= 1 ? Math.floor(s) : s;
  }
  function fit() {
    let s;
    if (document.fullscreenElement === stage) s = scale(stage.clientWidth, stage.clientHeight);
    else {
      const view = document.documentElement, w = view.clientWidth - 16, h = view.clientHeight - 16;
      s = scale(w, h - bar.offsetHeight - panel.offsetHeight - 16);
      if (s < 1) s = scale(w, h);
    }
    canvas.style.width = W * s + 'px';
    canvas.style.height = H * s + 'px';
    // Whole multiples keep every pixel square; a smaller picture is smoothed.
    canvas.classList.toggle('sharp', s >= 1);
  }
  addEventListener('resize', fit);
  document.addEventListener('fullscreenchange', fit);
  fullscreen.hidden = !document.fullscreenEnabled;
  fullscreen.addEventListener('click', () => {
    fullscreen.blur();
    if (document.fullscreenElement) document.exitFullscreen();
    else stage.requestFullscreen().catch(() => {});
  });
  again.addEventListener('click', () => location.reload());

  // ---- the clock: the browser's, less the time the tab was hidden.
  let hiddenAt = document.hidden ? performance.now() : -1, hiddenFor = 0;
  const wakers = [];
  function clock() {
    const now = performance.now();
    return now - hiddenFor - (hiddenAt >= 0 ? now - hiddenAt : 0);
  }
  function waitUntil(ms) {
    return new Promise(done => {
      const check = () => {
        if (hiddenAt >= 0) wakers.push(check);
        else if (clock() >= ms) done();
        else setTimeout(check, ms - clock());
      };
      check();
    });
  }
  // Picture and sound stop together and go on where they stopped.
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      if (hiddenAt < 0) hiddenAt = performance.now();
      if (audio.ctx) audio.ctx.suspend();
    } else if (hiddenAt >= 0) {
      hiddenFor += performance.now() - hiddenAt;
      hiddenAt = -1;
      if (audio.ctx) audio.ctx.resume();
      wakers.splice(0).forEach(f => f());
    }
  });

  // ---- keys, clicks and taps: each press once; the first one only starts.
  // A click starts and ends nothing. A tap is a touch on the picture that
  // lifts within tapMs and never strays more than tapPx from where it
  // began; anything longer, wider or with a second finger is the browser's
  // (a scroll, a zoom, a long press), and so is every touch elsewhere.
  const tapMs = 500, tapPx = 10;
  let started = false, ended = false, ready = false, wanted = false, keys = 0;
  function press() { if (started && !ended) ++keys; }
  addEventListener('keydown', e => {
    if (e.repeat || broken) return;
    if (!started) start();
    else press();
    if ([' ', 'ArrowUp', 'ArrowDown', 'PageUp', 'PageDown'].includes(e.key)) e.preventDefault();
  });
  const touches = new Map();  // pointer id -> where and when it began, whether it is still a tap
  stage.addEventListener('pointerdown', e => {
    if (e.pointerType === 'mouse') return;
    for (const t of touches.values()) t.tap = false;
    touches.set(e.pointerId, { x: e.clientX, y: e.clientY, at: e.timeStamp, tap: touches.size === 0 });
  });
  function strays(t, e) { return Math.hypot(e.clientX - t.x, e.clientY - t.y) > tapPx; }
  stage.addEventListener('pointermove', e => {
    const t = touches.get(e.pointerId);
    if (t && strays(t, e)) t.tap = false;
  });
  stage.addEventListener('pointercancel', e => touches.delete(e.pointerId));
  stage.addEventListener('pointerup', e => {
    if (broken) return;
    if (e.pointerType === 'mouse') {
      if (e.button === 0 && !started) start();
      return;
    }
    const t = touches.get(e.pointerId);
    touches.delete(e.pointerId);
    if (!t || !t.tap || strays(t, e) || e.timeStamp - t.at > tapMs) return;
    if (!started) start();
    else press();
  });
  // The browser allows sound at the end of a gesture: each one brings back
  // a context that it held back.
  for (const type of ['keydown', 'pointerup', 'touchend', 'click']) addEventListener(type, allowSound, true);
  function start() {
    started = true;
    startScreen.hidden = true;
    openAudio();
    if (ready) Module.callMain([]);
    else wanted = true;
  }
  Module.onRuntimeInitialized = () => {
    ready = true;
    if (wanted) Module.callMain([]);
  };
  // The last frame stays; the page offers the next round.
  function end() {
    ended = true;
    again.hidden = false;
  }
  Module.onExit = end;

  // ---- the tune: an audio worklet plays the bars the player sends, sample
  // after sample; each bar it finishes asks for the next one. Sound is
  // claimed only once the audio clock runs: a browser with no sound output,
  // or one that did not count the gesture, holds the context still, and the
  // demo plays as a silent run until a later gesture brings the clock.
  const clockWait = 2000;  // ms of the page's clock
  const audio = { ctx: null, node: null, why: '', running: false, playing: false, until: 0, said: false,
                  queued: 0 };
  function playerCode() {
    class LumovaPlayer extends AudioWorkletProcessor {
      constructor() {
        super();
        this.bars = [];
        this.at = 0;
        this.port.onmessage = e => {
          if (e.data === 'reset') { this.bars = []; this.at = 0; } else this.bars.push(e.data);
        };
      }
      process(inputs, outputs) {
        const [l, r] = outputs[0];
        let i = 0;
        while (i < l.length && this.bars.length) {
          const [bl, br] = this.bars[0];
          const n = Math.min(l.length - i, bl.length - this.at);
          l.set(bl.subarray(this.at, this.at + n), i);
          r.set(br.subarray(this.at, this.at + n), i);
          i += n;
          this.at += n;
          if (this.at === bl.length) { this.bars.shift(); this.at = 0; this.port.postMessage('done'); }
        }
        l.fill(0, i);
        r.fill(0, i);
        return true;
      }
    }
    registerProcessor('lumova-player', LumovaPlayer);
  }
  function openAudio() {
    try {
      audio.ctx = new AudioContext({ sampleRate: 22050 });
    } catch (e) {
      audio.why = e.message;
      return;
    }
    // A data: URL, which a page opened from disk may load as a module too.
    const url = 'data:text/javascript,' + encodeURIComponent('(' + playerCode + ')()');
    audio.ctx.audioWorklet.addModule(url).then(() => {
      audio.node = new AudioWorkletNode(audio.ctx, 'lumova-player', { numberOfInputs: 0, outputChannelCount: [2] });
      audio.node.port.onmessage = () => { --audio.queued; pump(); };
      audio.node.connect(audio.ctx.destination);
      watch();
    }, e => {
      show('Kann WebAudio nicht oeffnen!: ' + e.message);
      audio.said = true;
      soundClose();
    });
    watch();
  }
  // Looks for the clock for clockWait of shown time after each try; the
  // first try that finds it still says so, once.
  function watch() {
    const pending = audio.until > 0;
    audio.until = clock() + clockWait;
    if (pending) return;
    const look = () => {
      if (!audio.ctx || audio.running) {
        audio.until = 0;
      } else if (audio.node && audio.ctx.state === 'running' && audio.ctx.currentTime > 0) {
        audio.until = 0;
        audio.running = true;
        show('Sounddevice: WebAudio mit 22050 Hz geoeffnet');
        pump();
      } else if (clock() < audio.until) {
        setTimeout(look, 50);
      } else {
        audio.until = 0;
        if (!audio.said) show('Kann WebAudio nicht oeffnen!: its clock did not start within ' + clockWait / 1000
                             + ' s (no sound output, or sound not allowed); silent, the next key or tap tries again');
        audio.said = true;
      }
    };
    look();
  }
  function allowSound() {
    const ctx = audio.ctx;
    if (!ctx || audio.running || document.hidden) return;
    ctx.resume().catch(() => {});
    watch();
  }
  function soundOpen() {
    if (!audio.ctx) {
      if (!audio.said) show('Kann WebAudio nicht oeffnen!: ' + audio.why);
      audio.said = true;
      return 0;
    }
    if (audio.ctx.sampleRate !== 22050) {
      show('Kann WebAudio nicht mit 22050 Hz oeffnen (' + audio.ctx.sampleRate + ' Hz)');
      audio.ctx.close();
      audio.ctx = null;
      return 0;
    }
    return 1;
  }
  // A bar as the player's bytes: signed 16-bit little-endian, left and right.
  function soundBlock(ptr, len) {
    const words = HEAP16.subarray(ptr >> 1, (ptr >> 1) + (len >> 1));
    const frames = words.length >> 1, l = new Float32Array(frames), r = new Float32Array(frames);
    for (let i = 0; i < frames; ++i) {
      l[i] = words[2 * i] / 32768;
      r[i] = words[2 * i + 1] / 32768;
    }
    ++audio.queued;
    audio.node.port.postMessage([l, r], [l.buffer, r.buffer]);
  }
  // Two bars ahead of the ear, as a device's queue would hold them; none
  // before the clock runs (and the player node is there), so a still clock
  // hears no "Musik startet...", as in a silent run.
  function pump() {
    for (let step = 0; audio.playing && audio.running && audio.queued < 2 && step < 4; ++step)
      Module._lumova_player_step();
  }
  function playerStart() {
    audio.playing = true;
    pump();
  }
  function soundClose() {
    audio.playing = false;
    if (audio.node) audio.node.port.postMessage('reset');
    if (audio.ctx) audio.ctx.close();
    audio.ctx = null;
  }

  // ---- a frame, already R, G, B, 255: one put of the whole picture, read
  // where the engine wrote it (the memory never grows, so the view holds).
  function frame(ptr) {
    if (!picture || picture.data.buffer !== HEAPU8.buffer)
      picture = new ImageData(new Uint8ClampedArray(HEAPU8.buffer, ptr, W * H * 4), W, H);
    g.putImageData(picture, 0, 0);
  }
  function takeKey() {
    if (!keys) return 0;
    --keys;
    return 1;
  }

  fit();
  return { end, frame, takeKey, clock, waitUntil, soundOpen, soundBlock, playerStart, soundClose, audio,
           get ended() { return ended; } };
})();
window.lumova = Module.lumova;
