// The page's tune: an audio worklet plays the bars the player sends, sample
// after sample; each bar it finishes asks for the next one. Sound is
// claimed only once the audio clock runs: a browser with no sound output,
// or one that did not count the gesture, holds the context still, and the
// demo plays as a silent run until a later gesture brings the clock. The
// context stays from round to round; mute and volume are a gain after it.
//
// page: clock() (the page's), show(line), round() (the running round's
// instance, or null), held() (paused or hidden).

function lumovaSound(page) {
  const clockWait = 2000;  // ms of the page's clock
  const audio = { ctx: null, node: null, gain: null, why: '', running: false, playing: false, until: 0,
                  said: false, queued: 0, skip: 0, resets: 0, level: 1 };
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
  // At the first gesture (the browser allows sound at the end of one).
  function open() {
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
      audio.gain = new GainNode(audio.ctx, { gain: audio.level });
      audio.node.connect(audio.gain).connect(audio.ctx.destination);
      watch();
    }, e => {
      page.show('Kann WebAudio nicht oeffnen!: ' + e.message);
      audio.said = true;
      audio.why = e.message;
      reset();
      audio.ctx.close();
      audio.ctx = null;
    });
    watch();
  }
  // Looks for the clock for clockWait of shown time after each try; the
  // first try that finds it still says so, once.
  function watch() {
    const pending = audio.until > 0;
    audio.until = page.clock() + clockWait;
    if (pending) return;
    const look = () => {
      if (!audio.ctx || audio.running) {
        audio.until = 0;
      } else if (audio.node && audio.ctx.state === 'running' && audio.ctx.currentTime > 0) {
        audio.until = 0;
        audio.running = true;
        if (page.round()) page.show('Sounddevice: WebAudio mit 22050 Hz geoeffnet');
        pump();
      } else if (!audio.node || page.clock() < audio.until) {
        // A player still loading is no still clock: a busy machine may take
        // seconds over it, and its arrival starts the wait afresh.
        setTimeout(look, 50);
      } else {
        audio.until = 0;
        if (!audio.said) page.show('Kann WebAudio nicht oeffnen!: its clock did not start within ' + clockWait / 1000
                                   + ' s (no sound output, or sound not allowed); silent, the next key or tap tries '
                                   + 'again');
        audio.said = true;
      }
    };
    look();
  }
  // At every gesture: brings back a context that the browser held back.
  function allow() {
    const ctx = audio.ctx;
    if (!ctx || audio.running || page.held()) return;
    ctx.resume().catch(() => {});
    watch();
  }
  function held(stop) {
    if (!audio.ctx) return;
    if (stop) audio.ctx.suspend();
    else audio.ctx.resume();
  }
  // From oss_open, in each round. A round after the first finds the clock
  // already running and says so at once.
  function soundOpen() {
    if (!audio.ctx) {
      if (!audio.said) page.show('Kann WebAudio nicht oeffnen!: ' + (audio.why || 'no audio context'));
      audio.said = true;
      return 0;
    }
    if (audio.ctx.sampleRate !== 22050) {
      page.show('Kann WebAudio nicht mit 22050 Hz oeffnen (' + audio.ctx.sampleRate + ' Hz)');
      audio.ctx.close();
      audio.ctx = null;
      audio.why = 'not at 22050 Hz';
      return 0;
    }
    if (audio.running) page.show('Sounddevice: WebAudio mit 22050 Hz geoeffnet');
    return 1;
  }
  // A bar as the player's bytes: signed 16-bit little-endian, left and
  // right. A round that began after scene 2's start drops the bytes the
  // tune played before it.
  function block(ptr, len) {
    if (audio.skip >= len) { audio.skip -= len; return; }
    const words = page.round().HEAP16.subarray((ptr + audio.skip) >> 1, (ptr + len) >> 1);
    audio.skip = 0;
    const n = words.length >> 1, l = new Float32Array(n), r = new Float32Array(n);
    for (let i = 0; i < n; ++i) {
      l[i] = words[2 * i] / 32768;
      r[i] = words[2 * i + 1] / 32768;
    }
    ++audio.queued;
    audio.node.port.postMessage([l, r], [l.buffer, r.buffer]);
  }
  // Bars ahead of the ear, as a device's queue holds them: four, because a
  // busy machine can hold the page up for over a second, and a worklet that
  // runs dry plays a hole. None before the clock runs (and the player node
  // is there), so a still clock hears no "Musik startet...", as in a silent
  // run.
  const ahead = 4;
  function pump() {
    for (let step = 0; audio.playing && audio.running && page.round() && audio.queued < ahead && step < 64; ++step)
      page.round()._lumova_player_step();
  }
  function playerStart() {
    audio.playing = true;
    pump();
  }
  // The round's player stops; what it queued goes. skip: the bytes the
  // next round's tune starts after.
  function reset(skip = 0) {
    audio.playing = false;
    audio.queued = 0;
    audio.skip = skip;
    if (!audio.node) return;
    ++audio.resets;
    audio.node.port.postMessage('reset');
  }
  function level(v) {
    audio.level = v;
    if (audio.gain) audio.gain.gain.value = v;
  }
  return { audio, open, allow, held, soundOpen, block, playerStart, reset, level };
}
