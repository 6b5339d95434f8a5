// The page's rules under node, without a browser: where the tune stands at
// each scene, what a link names, what is a tap, which keys are the
// browser's, and the picture's layout on the screens the page is made for.
//
//   node tests/web/test_rules.js src/web/page/rules.js

const assert = require('node:assert/strict');
const rules = require(require('node:path').resolve(process.argv[2]));

const cases = [];
const check = (what, fn) => cases.push([what, fn]);

// The bytes lumova-render --clip S:0:N starts its tune at (the player's
// stream from scene 2 on, 22050 stereo frames a second, 20 frames a second).
check('the tune at each scene', () => {
  const at = [0, 0, 441000, 882000, 1164240, 1905120, 2346120, 2787120, 3404520];
  for (let s = 1; s <= 9; ++s) assert.equal(rules.tuneAt(s), at[s - 1], 'scene ' + s);
  assert.equal(rules.all, 3340);
});

check('links', () => {
  const links = [['', 1, ''], ['#', 1, ''], ['#scene=1', 1, ''], ['#scene=9', 9, ''], ['#scene=5', 5, ''],
                 ['#scene=0', 1, 'scene=0'], ['#scene=10', 1, 'scene=10'], ['#scene=12', 1, 'scene=12'],
                 ['#scene=', 1, 'scene='], ['#scene=5&frame=3', 1, 'scene=5&frame=3'], ['#cube', 1, 'cube'],
                 ['#scene%3D4', 4, '']];
  for (const [hash, scene, bad] of links) assert.deepEqual(rules.readLink(hash), { scene, bad }, hash);
});

check('taps', () => {
  const down = { x: 100, y: 100, at: 1000, alone: true, strayed: false };
  const taps = [['a short still touch', down, { x: 100, y: 100, at: 1100 }, true],
                ['lifted after exactly 500 ms', down, { x: 100, y: 100, at: 1500 }, true],
                ['held 501 ms', down, { x: 100, y: 100, at: 1501 }, false],
                ['lifted 10 px away', down, { x: 106, y: 108, at: 1100 }, true],
                ['lifted 11 px away', down, { x: 111, y: 100, at: 1100 }, false],
                ['strayed and came back', { ...down, strayed: true }, { x: 100, y: 100, at: 1100 }, false],
                ['with a second finger', { ...down, alone: false }, { x: 100, y: 100, at: 1100 }, false]];
  for (const [what, d, up, want] of taps) assert.equal(rules.isTap(d, up), want, what);
});

check("the browser's keys", () => {
  const k = (key, mods = {}) => ({ key, ctrlKey: false, altKey: false, metaKey: false, ...mods });
  const keys = [[k('x'), '', false], [k(' '), '', false], [k('Enter'), '', false], [k('Escape'), '', false],
                [k('ArrowLeft'), '', false], [k('Tab'), '', true], [k('Shift'), '', true], [k('Control'), '', true],
                [k('t', { ctrlKey: true }), '', true], [k('Tab', { altKey: true }), '', true],
                [k('Enter'), 'button', true], [k(' '), 'button', true], [k('x'), 'button', false],
                [k('ArrowLeft'), 'button', false], [k('ArrowLeft'), 'slider', true], [k('End'), 'slider', true],
                [k(' '), 'slider', false], [k('x'), 'slider', false]];
  for (const [key, on, want] of keys) assert.equal(rules.browsersKey(key, on), want, JSON.stringify([key, on]));
});

// What lies under the picture in a column: the controls, the strip, two
// lines, four of text.
check('the layout per screen', () => {
  const under = 190;
  const screens = [['desktop 1280x800', 1264, 784, false, 2], ['tablet 768x1024', 752, 1008, false, 1],
                   ['phone upright 390x844', 374, 828, false, 374 / 512],
                   ['phone on its side 844x390', 828, 374, true, 1], ['a window of 1100x900', 1084, 884, false, 2],
                   ['too low and too narrow for beside', 700, 374, false, (374 - under) / 256]];
  for (const [what, w, h, beside, scale] of screens)
    assert.deepEqual(rules.layout(w, h, under), { beside, scale }, what);
});

let failed = 0;
for (const [what, fn] of cases) {
  try {
    fn();
  } catch (e) {
    ++failed;
    console.log('FAILED: ' + what + ': ' + e.message);
  }
}
console.log(failed ? failed + ' of ' + cases.length + ' groups FAILED' : 'all ' + cases.length + ' groups hold');
process.exit(failed ? 1 : 0);
