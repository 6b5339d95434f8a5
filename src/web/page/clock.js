// The page's clock: the browser's, less the time the page was paused or
// its tab hidden. Picture, tune and the scene's time stop together and go
// on where they stopped: stopped(true) and stopped(false) are told when,
// and the pacer's sleeps wait for the clock.

function lumovaClock(stopped) {
  let stoppedAt = -1, stoppedFor = 0;
  const wakers = [];
  function now() {
    const t = performance.now();
    return t - stoppedFor - (stoppedAt >= 0 ? t - stoppedAt : 0);
  }
  // Stops or goes on: stop while either holds.
  function hold(stop) {
    if (stop && stoppedAt < 0) {
      stoppedAt = performance.now();
      stopped(true);
    } else if (!stop && stoppedAt >= 0) {
      stoppedFor += performance.now() - stoppedAt;
      stoppedAt = -1;
      stopped(false);
      wakers.splice(0).forEach(f => f());
    }
  }
  // Resolves once the clock has reached ms, while live() holds; a sleeper
  // of a round that was left never wakes, and its instance goes.
  function waitUntil(ms, live) {
    return new Promise(done => {
      const check = () => {
        if (!live()) return;
        if (stoppedAt >= 0) wakers.push(check);
        else if (now() >= ms) done();
        else setTimeout(check, ms - now());
      };
      check();
    });
  }
  return { now, hold, waitUntil };
}
