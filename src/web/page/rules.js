// The page's rules, with nothing of the page in them: the scenes' lengths,
// where the tune stands at a scene, what a link names, what counts as a
// tap, which keys are the browser's, and the picture's size for a view.
// The rest of the page's script uses them; tests/web/test_rules.js holds
// them to their cases under node.

const lumovaRules = (() => {
  // The scenes as the sequence plays them without a key: frames shown, and
  // the label of the rate report.
  const frames = [50, 100, 100, 64, 168, 100, 100, 140, 2518];
  const labels = ['some simple pattern', 'Interferenz von 2xSin', 'Laser-Polar-Lissajous', 'Plasma, Virt.Pal.Ani.',
                  'Animierter Apfelmann', 'really nice FIRE fx', '3d-Starfield', 'laser, stars and fire',
                  'all, projected on 3d'];
  const fps = 20, rate = 22050, W = 512, H = 256;
  const all = frames.reduce((a, b) => a + b, 0);
  const framesBefore = s => frames.slice(0, s - 1).reduce((a, b) => a + b, 0);
  // Where the tune stands at the first frame of scene s, in the player's
  // bytes: it starts with scene 2 and runs with the frames' time.
  const sampleAt = frame => Math.floor(frame * rate / fps);
  const tuneAt = s => Math.max(0, sampleAt(framesBefore(s)) - sampleAt(frames[0])) * 4;

  // #scene=S, S from 1 to 9; any other fragment is no scene, and says so.
  function readLink(fragment) {
    const h = decodeURIComponent(fragment.replace(/^#/, ''));
    if (!h) return { scene: 1, bad: '' };
    const m = /^scene=([1-9])$/.exec(h);
    return m ? { scene: +m[1], bad: '' } : { scene: 1, bad: h };
  }

  // A tap is a touch that lifts within tapMs and never strays more than
  // tapPx from where it began, with no other finger down meanwhile.
  const tapMs = 500, tapPx = 10;
  const strays = (from, to) => Math.hypot(to.x - from.x, to.y - from.y) > tapPx;
  const isTap = (down, up) => down.alone && !down.strayed && !strays(down, up) && up.at - down.at <= tapMs;

  // The keys the page leaves to the browser and its controls: Tab and the
  // shortcuts' keys anywhere, Enter and Space on a button, the slider's own
  // keys on the slider. Every other key ends a scene.
  const modifiers = ['Shift', 'Control', 'Alt', 'Meta', 'AltGraph'];
  const pressKeys = ['Enter', ' ', 'Spacebar'];
  const sliderKeys = ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown'];
  function browsersKey(k, on) {
    if (k.key === 'Tab' || modifiers.includes(k.key) || k.ctrlKey || k.altKey || k.metaKey) return true;
    if (on === 'button') return pressKeys.includes(k.key);
    return on === 'slider' && sliderKeys.includes(k.key);
  }

  // The picture's scale for a view of w x h CSS pixels, with `under` the
  // height the controls and a few lines of text take below it: the largest
  // whole multiple that fits, else the largest that fits, smoothed. Too low
  // for 1 with the rest under it, but wide enough for it and a column of
  // sideMin beside it: beside.
  const sideMin = 260;
  function scaleFor(w, h) {
    const s = Math.min(w / W, h / H);
    return s >= 1 ? Math.floor(s) : s;
  }
  function layout(w, h, under) {
    const beside = h - under < H && w - sideMin - 8 >= W && h >= H;
    let s = beside ? scaleFor(w - sideMin - 8, h) : scaleFor(w, Math.max(h - under, 1));
    if (s < 1) s = Math.min(s, w / W);
    return { beside, scale: s };
  }

  return { frames, labels, fps, all, framesBefore, tuneAt, readLink, tapMs, tapPx, strays, isTap, browsersKey,
           scaleFor, layout };
})();
if (typeof module === 'object' && module.exports) module.exports = lumovaRules;
