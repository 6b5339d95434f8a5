// The page around the engine: the start gesture, the player's controls, the
// canvas, keys and taps, the clock that stops while paused or hidden, the
// tune through WebAudio and the program's text. web.cpp calls the functions
// of Module.lumova; nothing else in the engine knows about the page.
//
// Each round (the start, a restart, a jump to a scene) is a fresh instance
// of the engine, so every effect's and the tune's state begins as at the
// program's start; the scenes before the one asked for are computed, not
// shown, which is what makes a jump exact.

(() => {
  const W = 512, H = 256;
  // The scenes as the sequence plays them without a key: frames shown, and
  // the label of the rate report.
  const frames = [50, 100, 100, 64, 168, 100, 100, 140, 2518];
  const labels = ['some simple pattern', 'Interferenz von 2xSin', 'Laser-Polar-Lissajous', 'Plasma, Virt.Pal.Ani.',
                  'Animierter Apfelmann', 'really nice FIRE fx', '3d-Starfield', 'laser, stars and fire',
                  'all, projected on 3d'];
  const fps = 20, rate = 22050, tuneFrom = frames[0];
  const framesBefore = s => frames.slice(0, s - 1).reduce((a, b) => a + b, 0);
  // Where the tune stands at the first frame of scene s, in the player's
  // bytes: it starts with scene 2 and runs with the frames' time.
  const tuneAt = s => Math.max(0, Math.floor(framesBefore(s) * rate / fps) - Math.floor(tuneFrom * rate / fps)) * 4;

  const $ = id => document.getElementById(id);
  const canvas = $('screen'), stage = $('stage'), main = $('main'), side = $('side');
  const startScreen = $('start'), go = $('go'), linkLine = $('link');
  const playButton = $('play'), muteButton = $('mute'), volume = $('volume'), restart = $('restart');
  const fullscreen = $('fullscreen'), strip = $('strip'), where = $('where'), panel = $('text');
  const g = canvas.getContext('2d', { alpha: false });
  let picture = null;

  // ---- the program's text: standard output and error share one line, as
  // on a terminal ("..." waits for the report that follows it). The page's
  // own lines, and the player's, come when the browser gets round to them,
  // so each goes in whole before a line the program has begun.
  let line = [];
  const partial = document.createTextNode('');
  panel.append(partial);
  function show(text) {
    panel.insertBefore(document.createTextNode(text + '\n'), partial);
    panel.scrollTop = panel.scrollHeight;
    console.log(text);
  }
  function put(c) {
    if (c === null || c === undefined) return;
    if (c !== 10) {
      line.push(c);
      partial.data = new TextDecoder().decode(new Uint8Array(line));
      return;
    }
    partial.data = '';
    show(new TextDecoder().decode(new Uint8Array(line)));
    line = [];
  }
  function notice(text) { show(text.replace(/\n$/, '')); }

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
    startScreen.classList.remove('small');
    startScreen.hidden = false;
    side.hidden = true;
    fit();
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

  // ---- the size: the largest whole multiple of 512 x 256 that fits beside
  // what the page shows with it; where not even 1 does, the canvas alone
  // fits, smoothed. Under the picture the controls and at least a few lines
  // of text; a view too low for that at 1 but wide enough has them beside.
  const sideMin = 260, textMin = 60;
  function scale(w, h) {
    const s = Math.min(w / W, h / H);
    return s >= 1 ? Math.floor(s) : s;
  }
  function fit() {
    let s;
    if (document.fullscreenElement === stage) s = scale(stage.clientWidth, stage.clientHeight);
    else {
      const view = document.documentElement, w = view.clientWidth - 16, h = view.clientHeight - 16;
      main.classList.remove('beside');
      const under = side.hidden ? 0 : $('bar').offsetHeight + strip.offsetHeight + where.offsetHeight
                                      + $('help').offsetHeight + textMin + 4 * 6;
      const beside = !side.hidden && h - under < H && w - sideMin - 8 >= W && h >= H;
      main.classList.toggle('beside', beside);
      s = beside ? scale(w - sideMin - 8, h) : scale(w, Math.max(h - under - 6, 1));
      if (s < 1) s = Math.min(s, w / W);
    }
    canvas.style.width = W * s + 'px';
    canvas.style.height = H * s + 'px';
    // Whole multiples keep every pixel square; a smaller picture is smoothed.
    canvas.classList.toggle('sharp', s >= 1);
    startScreen.classList.toggle('small', H * s < 230 && !broken);
    panel.scrollTop = panel.scrollHeight;
  }
  addEventListener('resize', fit);
  document.addEventListener('fullscreenchange', fit);
  fullscreen.hidden = !document.fullscreenEnabled;
  fullscreen.addEventListener('click', () => {
    if (document.fullscreenElement) document.exitFullscreen();
    else stage.requestFullscreen().catch(() => {});
  });

  // ---- the clock: the browser's, less the time the page was paused or its
  // tab hidden. Picture, tune and the scene's time stop together and go on
  // where they stopped.
  let paused = false, stoppedAt = -1, stoppedFor = 0;
  const wakers = [];
  function clock() {
    const now = performance.now();
    return now - stoppedFor - (stoppedAt >= 0 ? now - stoppedAt : 0);
  }
  function stopOrGo() {
    const stop = paused || document.hidden;
    if (stop && stoppedAt < 0) {
      stoppedAt = performance.now();
      if (audio.ctx) audio.ctx.suspend();
    } else if (!stop && stoppedAt >= 0) {
      stoppedFor += performance.now() - stoppedAt;
      stoppedAt = -1;
      if (audio.ctx) audio.ctx.resume();
      wakers.splice(0).forEach(f => f());
    }
  }
  document.addEventListener('visibilitychange', stopOrGo);
  // A round that was left sleeps for ever, and its instance goes.
  function waitUntil(ms) {
    const mine = round;
    return new Promise(done => {
      const check = () => {
        if (round !== mine) return;
        if (stoppedAt >= 0) wakers.push(check);
        else if (clock() >= ms) done();
        else setTimeout(check, ms - clock());
      };
      check();
    });
  }

  // ---- the rounds. One instance is kept ready, so that the start, a
  // restart or a jump only has to compute the scenes before its own.
  let round = null;  // { mod, from, scene, k, shown }
  let ready = null, rounds = 0, started = false, ended = false, keys = 0;
  function prepare() {
    if (broken || typeof createLumova !== 'function') return;
    const args = {
      noInitialRun: true, lumova: api, stdout: put, stderr: put,
      onExit: () => { if (round && round.mod === args) end(); },
      onAbort: what => cannot('Its program did not load: ' + what + '.',
                              'Reloading the page may help; else a current browser: ' + browsers + '.'),
    };
    ready = createLumova(args);
    ready.catch(() => {});
  }
  function play(scene) {
    if (broken) return;
    const no = ++rounds;
    started = true;
    ended = false;
    keys = 0;
    round = null;
    setPaused(false);
    startScreen.hidden = true;
    openAudio();
    soundReset();
    audio.skip = tuneAt(scene);
    line = [];
    partial.data = '';
    panel.replaceChildren(partial);
    picture = null;
    const mine = ready;
    prepare();
    mine.then(mod => {
      if (no !== rounds) return;
      round = { mod, from: scene, scene: 0, k: 0, shown: 0 };
      mod.callMain([]);
    }, () => {});
    showWhere();
  }
  // The last frame stays; Restart (or Play) offers the next round.
  function end() {
    ended = true;
    round = null;
    showWhere();
  }
  // From init_fps: the next scene begins; 1 when it is one of those before
  // the scene asked for, which the engine computes without showing.
  function sceneBegins() {
    const r = round;
    ++r.scene;
    r.k = 0;
    if (r.scene < r.from) return 1;
    try { history.replaceState(null, '', '#scene=' + r.scene); } catch (e) {}
    showWhere();
    return 0;
  }

  // ---- where it is: the strip of scenes, each as wide as its share, and a
  // line with the current scene and the time left in it and in the demo.
  const all = frames.reduce((a, b) => a + b, 0);
  const sceneButtons = frames.map((n, i) => {
    const b = Object.assign(document.createElement('button'), { type: 'button', textContent: n > 60 ? i + 1 : '' });
    b.setAttribute('aria-label', 'Scene ' + (i + 1) + ': ' + labels[i]);
    b.title = b.getAttribute('aria-label');
    b.style.flex = n + ' ' + n + ' 0';
    b.addEventListener('click', () => play(i + 1));
    strip.append(b);
    return b;
  });
  const minutes = n => { const t = Math.round(n / fps); return Math.floor(t / 60) + ':' + String(t % 60).padStart(2, '0'); };
  const seconds = n => n < 60 * fps ? (n / fps).toFixed(1) + ' s' : minutes(n);
  let said = '';
  function showWhere() {
    const r = round, s = r && r.scene >= r.from ? r.scene : 0;
    let text;
    if (ended) text = 'Played through: the demo has ended. Restart plays it again from scene 1.';
    else if (!started) text = 'Starts at scene ' + linkScene + ' of 9, ' + labels[linkScene - 1] + '; '
                              + minutes(all - framesBefore(linkScene)) + ' from there to the end.';
    else if (!s) text = 'Scene ' + (r ? r.from : '') + ' is on its way...';
    else {
      const left = Math.max(frames[s - 1] - r.k, 0);
      text = (paused ? 'Paused: s' : 'S') + 'cene ' + s + '/9, ' + labels[s - 1] + ': ' + seconds(left) + ' left, '
             + minutes(left + all - framesBefore(s + 1)) + ' in all';
    }
    if (text !== said) where.textContent = said = text;
    sceneButtons.forEach((b, i) => {
      const now = i + 1 === s && !ended;
      if (now) b.setAttribute('aria-current', 'step'); else b.removeAttribute('aria-current');
      b.style.setProperty('--done', !s || ended || i + 1 > s ? '0%' : i + 1 < s ? '100%'
                          : Math.min(100, 100 * r.k / frames[i]).toFixed(1) + '%');
    });
    playButton.textContent = started && !ended && !paused ? 'Pause' : 'Play';
  }

  // ---- a link to a scene: #scene=S, S from 1 to 9, kept up to date as it
  // plays. Any other fragment starts at scene 1 and says so.
  let linkScene = 1;
  function readLink() {
    const h = decodeURIComponent(location.hash.slice(1));
    const m = /^scene=([1-9])$/.exec(h);
    linkLine.hidden = !h || !!m;
    if (!h) return 1;
    if (m) return +m[1];
    linkLine.textContent = 'This link names no scene of Lumova (#' + h + '), so it starts at scene 1.';
    return 1;
  }
  linkScene = readLink();
  if (linkScene > 1) go.textContent = 'Press any key, click or tap to start at scene ' + linkScene + ', '
                                      + labels[linkScene - 1] + ' (with sound).';
  addEventListener('hashchange', () => {
    const s = readLink();
    linkLine.hidden = true;
    if (started && (!round || s !== round.scene)) play(s);
  });

  // ---- the controls: real buttons, each named by what it does now.
  function setPaused(p) {
    paused = p;
    stopOrGo();
    showWhere();
  }
  playButton.addEventListener('click', () => {
    if (!started || ended) play(started ? 1 : linkScene);
    else setPaused(!paused);
  });
  restart.addEventListener('click', () => play(1));
  // Mute and volume stay for the next visit.
  const store = (() => { try { return localStorage; } catch (e) { return null; } })();
  let muted = store ? store.getItem('lumova.muted') === '1' : false;
  const kept = store ? store.getItem('lumova.volume') : null;
  if (kept !== null && /^\d+$/.test(kept)) volume.value = kept;
  function setGain() {
    muteButton.textContent = muted ? 'Unmute' : 'Mute';
    muteButton.setAttribute('aria-pressed', String(muted));
    if (audio.gain) audio.gain.gain.value = muted ? 0 : volume.value / 100;
    try {
      if (store) { store.setItem('lumova.muted', muted ? '1' : '0'); store.setItem('lumova.volume', volume.value); }
    } catch (e) {}
  }
  muteButton.addEventListener('click', () => { muted = !muted; setGain(); });
  volume.addEventListener('input', setGain);

  // ---- keys, clicks and taps: each press once; the first one only starts.
  // A click starts and ends nothing. A tap is a touch on the picture that
  // lifts within tapMs and never strays more than tapPx from where it
  // began; anything longer, wider or with a second finger is the browser's
  // (a scroll, a zoom, a long press), and so is every touch elsewhere.
  const tapMs = 500, tapPx = 10;
  function press() { if (started && !ended && !paused) ++keys; }
  const controlKeys = ['Enter', ' ', 'Spacebar'];
  const sliderKeys = ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown'];
  // Keys the page leaves to the browser and its controls: Tab and the keys
  // of shortcuts, Enter and Space on a focused control, the slider's keys.
  function browsers_own(e) {
    if (e.key === 'Tab' || ['Shift', 'Control', 'Alt', 'Meta', 'AltGraph'].includes(e.key) || e.ctrlKey || e.altKey
        || e.metaKey) return true;
    const t = e.target;
    if (!(t instanceof Element) || !t.closest('#side')) return false;
    if (t.matches('button') && controlKeys.includes(e.key)) return true;
    return t.matches('input[type=range]') && sliderKeys.includes(e.key);
  }
  addEventListener('keydown', e => {
    if (e.repeat || broken || browsers_own(e)) return;
    if (!started) play(linkScene);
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
      if (e.button === 0 && !started) play(linkScene);
      return;
    }
    const t = touches.get(e.pointerId);
    touches.delete(e.pointerId);
    if (!t || !t.tap || strays(t, e) || e.timeStamp - t.at > tapMs) return;
    if (!started) play(linkScene);
    else press();
  });
  // The browser allows sound at the end of a gesture: each one brings back
  // a context that it held back.
  for (const type of ['keydown', 'pointerup', 'touchend', 'click']) addEventListener(type, allowSound, true);

  // ---- the tune: an audio worklet plays the bars the player sends, sample
  // after sample; each bar it finishes asks for the next one. Sound is
  // claimed only once the audio clock runs: a browser with no sound output,
  // or one that did not count the gesture, holds the context still, and the
  // demo plays as a silent run until a later gesture brings the clock. The
  // context stays from round to round; mute and volume are a gain after it.
  const clockWait = 2000;  // ms of the page's clock
  const audio = { ctx: null, node: null, gain: null, why: '', running: false, playing: false, until: 0,
                  said: false, queued: 0, skip: 0, resets: 0 };
  function playerCode() {
    class LumovaPlayer extends AudioWorkletProcessor {
      constructor() {
        super();
        this.bars = [];
        this.at = 0;
        this.port.onmessage = e => {
          if (e.data !== 'reset') this.bars.push(e.data);
          else { this.bars = []; this.at = 0; this.port.postMessage('reset'); }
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
    if (audio.ctx || audio.why) return;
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
      // A bar done before a reset was the last round's.
      audio.node.port.onmessage = e => {
        if (e.data === 'reset') --audio.resets;
        else if (!audio.resets) { --audio.queued; pump(); }
      };
      audio.gain = new GainNode(audio.ctx);
      audio.node.connect(audio.gain).connect(audio.ctx.destination);
      setGain();
      watch();
    }, e => {
      show('Kann WebAudio nicht oeffnen!: ' + e.message);
      audio.said = true;
      audio.why = e.message;
      soundReset();
      audio.ctx.close();
      audio.ctx = null;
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
        if (round) show('Sounddevice: WebAudio mit 22050 Hz geoeffnet');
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
    if (!ctx || audio.running || document.hidden || paused) return;
    ctx.resume().catch(() => {});
    watch();
  }
  // From oss_open, in each round. A round after the first finds the clock
  // already running and says so at once.
  function soundOpen() {
    if (!audio.ctx) {
      if (!audio.said) show('Kann WebAudio nicht oeffnen!: ' + (audio.why || 'no audio context'));
      audio.said = true;
      return 0;
    }
    if (audio.ctx.sampleRate !== 22050) {
      show('Kann WebAudio nicht mit 22050 Hz oeffnen (' + audio.ctx.sampleRate + ' Hz)');
      audio.ctx.close();
      audio.ctx = null;
      audio.why = 'not at 22050 Hz';
      return 0;
    }
    if (audio.running) show('Sounddevice: WebAudio mit 22050 Hz geoeffnet');
    return 1;
  }
  // A bar as the player's bytes: signed 16-bit little-endian, left and
  // right. A round that began after scene 2's start drops the bytes the
  // tune played before it.
  function soundBlock(ptr, len) {
    if (audio.skip >= len) { audio.skip -= len; return; }
    const words = round.mod.HEAP16.subarray((ptr + audio.skip) >> 1, (ptr + len) >> 1);
    audio.skip = 0;
    const n = words.length >> 1, l = new Float32Array(n), r = new Float32Array(n);
    for (let i = 0; i < n; ++i) {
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
    for (let step = 0; audio.playing && audio.running && round && audio.queued < 2 && step < 64; ++step)
      round.mod._lumova_player_step();
  }
  function playerStart() {
    audio.playing = true;
    pump();
  }
  // The round's player stops; what it queued goes.
  function soundReset() {
    audio.playing = false;
    audio.queued = 0;
    if (!audio.node) return;
    ++audio.resets;
    audio.node.port.postMessage('reset');
  }

  // ---- a frame, already R, G, B, 255: one put of the whole picture, read
  // where the engine wrote it (the memory never grows, so the view holds).
  function frame(ptr) {
    const r = round, heap = r.mod.HEAPU8;
    if (!picture || picture.data.buffer !== heap.buffer)
      picture = new ImageData(new Uint8ClampedArray(heap.buffer, ptr, W * H * 4), W, H);
    g.putImageData(picture, 0, 0);
    ++r.k;
    ++r.shown;
    showWhere();
  }
  function takeKey() {
    if (!keys) return 0;
    --keys;
    return 1;
  }

  const api = { end, frame, takeKey, clock, waitUntil, sceneBegins, notice, soundOpen, soundBlock, playerStart,
                soundClose: soundReset, audio, play, get ended() { return ended; }, get round() { return round; } };
  window.lumova = api;
  prepare();
  fit();
  setGain();
  showWhere();

  // ---- served from a web host, the page is an app: its manifest, and a
  // service worker that serves the page from its cache when the host is
  // away. Opened from a file there is neither.
  if (/^https?:$/.test(location.protocol) && 'serviceWorker' in navigator) {
    document.head.append(Object.assign(document.createElement('link'), { rel: 'manifest', href: 'lumova.webmanifest' }));
    navigator.serviceWorker.register('lumova-sw.js').then(() => caches.open('lumova'))
      .then(c => c.addAll([location.href.replace(/#.*/, ''), 'lumova.webmanifest']))
      .then(() => { api.offline = true; }, e => console.log('Lumova stays online only: ' + e.message));
  }
})();
