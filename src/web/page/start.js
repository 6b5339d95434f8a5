// The page around the engine, last of its parts: the start gesture and the
// rounds, keys, clicks and taps, the player's controls, the strip of
// scenes, the program's text and, served, the app. web.cpp calls the
// functions of Module.lumova; nothing else in the engine knows about the
// page. The rules are lumovaRules', the clock lumovaClock's, the tune
// lumovaSound's and the size lumovaLayout's.
//
// Each round (the start, a restart, a jump to a scene) is a fresh instance
// of the engine, so every effect's and the tune's state begins as at the
// program's start; the scenes before the one asked for are computed, not
// shown, which is what makes a jump exact.

(() => {
  const W = 512, H = 256;
  const { frames, labels, all, framesBefore } = lumovaRules;
  const $ = id => document.getElementById(id);
  const el = { canvas: $('screen'), stage: $('stage'), main: $('main'), side: $('side'), start: $('start'),
               bar: $('bar'), strip: $('strip'), where: $('where'), help: $('help'), panel: $('text') };
  const go = $('go'), linkLine = $('link'), playButton = $('play'), muteButton = $('mute'), volume = $('volume');
  const restart = $('restart'), fullscreen = $('fullscreen'), panel = el.panel;
  const g = el.canvas.getContext('2d', { alpha: false });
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

  const layout = lumovaLayout(el);
  let round = null;  // { mod, from, scene, k }
  let paused = false;
  const held = () => paused || document.hidden;
  const sound = lumovaSound({ clock: () => clock.now(), show, round: () => round && round.mod, held });
  const clock = lumovaClock(stop => sound.held(stop));
  document.addEventListener('visibilitychange', () => clock.hold(held()));

  // ---- a browser that cannot run the program hears it on the start screen,
  // in place of the promise of a demo.
  let broken = false;
  const browsers = 'Chrome and Edge 91, Firefox 89, Safari 16.4 and later have it';
  function cannot(why, what) {
    if (broken) return;
    broken = true;
    const p = text => Object.assign(document.createElement('p'), { textContent: text });
    const h = Object.assign(document.createElement('h1'), { textContent: 'Lumova cannot start here' });
    el.start.replaceChildren(h, p(why), p(what));
    el.start.classList.add('broken');
    el.start.hidden = false;
    el.side.hidden = true;
    layout.fit();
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

  fullscreen.hidden = !document.fullscreenEnabled;
  fullscreen.addEventListener('click', () => {
    if (document.fullscreenElement) document.exitFullscreen();
    else el.stage.requestFullscreen().catch(() => {});
  });

  // ---- the rounds. One instance is kept ready, so that the start, a
  // restart or a jump only has to compute the scenes before its own.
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
    el.start.hidden = true;
    sound.open();
    sound.reset(lumovaRules.tuneAt(scene));
    line = [];
    partial.data = '';
    panel.replaceChildren(partial);
    picture = null;
    const mine = ready;
    prepare();
    mine.then(mod => {
      if (no !== rounds) return;
      round = { mod, from: scene, scene: 0, k: 0 };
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
  function waitUntil(ms) {
    const mine = round;
    return clock.waitUntil(ms, () => round === mine);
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
  const sceneButtons = frames.map((n, i) => {
    const b = Object.assign(document.createElement('button'), { type: 'button', textContent: i + 1 });
    b.setAttribute('aria-label', 'Scene ' + (i + 1) + ': ' + labels[i]);
    b.title = b.getAttribute('aria-label');
    b.style.flex = n + ' ' + n + ' 0';
    b.addEventListener('click', () => play(i + 1));
    el.strip.append(b);
    return b;
  });
  const fps = lumovaRules.fps;
  const minutes = n => { const t = Math.round(n / fps); return Math.floor(t / 60) + ':' + String(t % 60).padStart(2, '0'); };
  const seconds = n => n < 60 * fps ? (n / fps).toFixed(1) + ' s' : minutes(n);
  let said = '';
  function showWhere() {
    const r = round, s = r && r.scene >= r.from ? r.scene : 0;
    let text;
    if (ended) text = 'Played through: the demo has ended. Restart plays it again from scene 1.';
    else if (!started) text = 'Starts at scene ' + link.scene + ' of 9, ' + labels[link.scene - 1] + '; '
                              + minutes(all - framesBefore(link.scene)) + ' from there to the end.';
    else if (!s) text = 'Scene ' + (r ? r.from : '') + ' is on its way...';
    else {
      const left = Math.max(frames[s - 1] - r.k, 0);
      text = (paused ? 'Paused: s' : 'S') + 'cene ' + s + '/9, ' + labels[s - 1] + ': ' + seconds(left) + ' left, '
             + minutes(left + all - framesBefore(s + 1)) + ' in all';
    }
    if (text !== said) el.where.textContent = said = text;
    sceneButtons.forEach((b, i) => {
      if (i + 1 === s && !ended) b.setAttribute('aria-current', 'step'); else b.removeAttribute('aria-current');
      b.style.setProperty('--done', !s || ended || i + 1 > s ? '0%' : i + 1 < s ? '100%'
                          : Math.min(100, 100 * r.k / frames[i]).toFixed(1) + '%');
    });
    // Only a change: a new text node under a button that is being pressed
    // makes WebKit drop the click, and this runs every frame.
    const name = started && !ended && !paused ? 'Pause' : 'Play';
    if (playButton.textContent !== name) playButton.textContent = name;
  }

  // ---- a link to a scene: #scene=S, S from 1 to 9, kept up to date as it
  // plays. Any other fragment starts at scene 1 and says so.
  let link = lumovaRules.readLink(location.hash);
  function sayLink() {
    linkLine.hidden = !link.bad;
    linkLine.textContent = link.bad ? 'This link names no scene of Lumova (#' + link.bad + '), so it starts at '
                                      + 'scene 1.' : '';
    if (link.scene > 1) go.textContent = 'Press any key, click or tap to start at scene ' + link.scene + ', '
                                          + labels[link.scene - 1] + ' (with sound).';
  }
  sayLink();
  addEventListener('hashchange', () => {
    link = lumovaRules.readLink(location.hash);
    if (started && (!round || link.scene !== round.scene)) play(link.scene);
  });

  // ---- the controls: real buttons, each named by what it does now.
  function setPaused(p) {
    paused = p;
    clock.hold(held());
    showWhere();
  }
  playButton.addEventListener('click', () => {
    if (!started || ended) play(started ? 1 : link.scene);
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
    sound.level(muted ? 0 : volume.value / 100);
    try {
      if (store) { store.setItem('lumova.muted', muted ? '1' : '0'); store.setItem('lumova.volume', volume.value); }
    } catch (e) {}
  }
  muteButton.addEventListener('click', () => { muted = !muted; setGain(); });
  volume.addEventListener('input', setGain);

  // ---- keys, clicks and taps: each press once; the first one only starts.
  // A click on the picture starts and ends nothing. A tap (lumovaRules.isTap)
  // is a touch on the picture; anything longer, wider or with a second
  // finger is the browser's (a scroll, a zoom, a long press), and so is
  // every touch elsewhere.
  function press() { if (started && !ended && !paused) ++keys; }
  function focusedOn(t) {
    if (!(t instanceof Element) || !t.closest('#side')) return '';
    return t.matches('button') ? 'button' : t.matches('input[type=range]') ? 'slider' : '';
  }
  addEventListener('keydown', e => {
    if (e.repeat || broken || lumovaRules.browsersKey(e, focusedOn(e.target))) return;
    if (!started) play(link.scene);
    else press();
    if ([' ', 'ArrowUp', 'ArrowDown', 'PageUp', 'PageDown'].includes(e.key)) e.preventDefault();
  });
  const touches = new Map();  // pointer id -> where and when it began, whether it is still a tap
  el.stage.addEventListener('pointerdown', e => {
    if (e.pointerType === 'mouse') return;
    for (const t of touches.values()) t.alone = false;
    touches.set(e.pointerId, { x: e.clientX, y: e.clientY, at: e.timeStamp, alone: touches.size === 0,
                               strayed: false });
  });
  el.stage.addEventListener('pointermove', e => {
    const t = touches.get(e.pointerId);
    if (t && lumovaRules.strays(t, { x: e.clientX, y: e.clientY })) t.strayed = true;
  });
  el.stage.addEventListener('pointercancel', e => touches.delete(e.pointerId));
  el.stage.addEventListener('pointerup', e => {
    if (broken) return;
    if (e.pointerType === 'mouse') {
      if (e.button === 0 && !started) play(link.scene);
      return;
    }
    const t = touches.get(e.pointerId);
    touches.delete(e.pointerId);
    if (!t || !lumovaRules.isTap(t, { x: e.clientX, y: e.clientY, at: e.timeStamp })) return;
    if (!started) play(link.scene);
    else press();
  });
  // The browser allows sound at the end of a gesture: each one brings back
  // a context that it held back.
  for (const type of ['keydown', 'pointerup', 'touchend', 'click']) addEventListener(type, sound.allow, true);

  // ---- a frame, already R, G, B, 255: one put of the whole picture, read
  // where the engine wrote it (the memory never grows, so the view holds).
  function frame(ptr) {
    const r = round, heap = r.mod.HEAPU8;
    if (!picture || picture.data.buffer !== heap.buffer)
      picture = new ImageData(new Uint8ClampedArray(heap.buffer, ptr, W * H * 4), W, H);
    g.putImageData(picture, 0, 0);
    ++r.k;
    showWhere();
  }
  function takeKey() {
    if (!keys) return 0;
    --keys;
    return 1;
  }

  // What web.cpp calls, and what the checks read.
  const api = { end, frame, takeKey, clock: clock.now, waitUntil, held, sceneBegins, notice, soundOpen: sound.soundOpen,
                soundBlock: sound.block, playerStart: sound.playerStart, soundClose: () => sound.reset(),
                audio: sound.audio, play, get ended() { return ended; }, get round() { return round; } };
  window.lumova = api;
  prepare();
  layout.fit();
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
