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
  const again = document.getElementById('again');
  const panel = document.getElementById('text');
  const g = canvas.getContext('2d', { alpha: false });
  let picture = null;

  // ---- the program's text: standard output and error share one line, as
  // on a terminal ("..." waits for the report that follows it).
  let line = [];
  function put(c) {
    if (c === null || c === undefined) return;
    if (c !== 10) { line.push(c); return; }
    const text = new TextDecoder().decode(new Uint8Array(line));
    line = [];
    panel.textContent += text + '\n';
    panel.scrollTop = panel.scrollHeight;
    console.log(text);
  }
  function say(text) { for (const b of new TextEncoder().encode(text)) put(b); }
  Module.stdout = put;
  Module.stderr = put;

  // ---- the size: the largest whole multiple of 512 x 256 that fits.
  function fit() {
    const full = document.fullscreenElement === stage;
    // Beside the canvas: the controls and the text under it, the margins.
    const below = stage.parentElement.offsetHeight - stage.offsetHeight + 16;
    const room = full ? [screen.width, screen.height] : [innerWidth - 16, innerHeight - below];
    const n = Math.max(1, Math.floor(Math.min(room[0] / W, room[1] / H)));
    canvas.style.width = W * n + 'px';
    canvas.style.height = H * n + 'px';
  }
  addEventListener('resize', fit);
  document.addEventListener('fullscreenchange', fit);
  document.getElementById('fullscreen').addEventListener('click', () => {
    if (document.fullscreenElement) document.exitFullscreen();
    else if (stage.requestFullscreen) stage.requestFullscreen().catch(() => {});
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

  // ---- keys and taps: each press once; the first one only starts.
  let started = false, ended = false, ready = false, wanted = false, keys = 0;
  function press() { if (started && !ended) ++keys; }
  addEventListener('keydown', e => {
    if (e.repeat) return;
    if (!started) start();
    else press();
    if ([' ', 'ArrowUp', 'ArrowDown', 'PageUp', 'PageDown'].includes(e.key)) e.preventDefault();
  });
  addEventListener('pointerdown', e => {
    if (e.target.closest('button')) return;
    if (!started) start();
    else if (e.pointerType !== 'mouse') press();
  });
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
  // after sample; each bar it finishes asks for the next one.
  const audio = { ctx: null, node: null, why: '', running: false, queued: 0, waiting: [] };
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
      audio.waiting.splice(0).forEach(bar => audio.node.port.postMessage(bar, [bar[0].buffer, bar[1].buffer]));
    }, e => say('WebAudio: ' + e.message + '\n'));
  }
  function soundOpen() {
    if (!audio.ctx) {
      say('Kann WebAudio nicht oeffnen: ' + audio.why + '\n');
      return 0;
    }
    if (audio.ctx.sampleRate !== 22050) {
      say('Kann WebAudio nicht mit 22050 Hz oeffnen (' + audio.ctx.sampleRate + ' Hz)\n');
      audio.ctx.close();
      audio.ctx = null;
      return 0;
    }
    say('Sounddevice: WebAudio mit 22050 Hz geoeffnet\n');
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
    if (audio.node) audio.node.port.postMessage([l, r], [l.buffer, r.buffer]);
    else audio.waiting.push([l, r]);
  }
  // Two bars ahead of the ear, as a device's queue would hold them.
  function pump() {
    for (let step = 0; audio.running && audio.queued < 2 && step < 4; ++step) Module._lumova_player_step();
  }
  function playerStart() {
    audio.running = true;
    pump();
  }
  function soundClose() {
    audio.running = false;
    if (audio.node) audio.node.port.postMessage('reset');
    audio.waiting = [];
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
