// The page's layout: the picture at the scale lumovaRules.layout gives for
// the view, beside the rest or above it, and the start screen shortened
// where the picture is small. The text panel keeps its newest line in view.

function lumovaLayout(el) {
  const W = 512, H = 256, textMin = 60, gaps = 4 * 6 + 6;
  function fit() {
    let s;
    if (document.fullscreenElement === el.stage) s = lumovaRules.scaleFor(el.stage.clientWidth, el.stage.clientHeight);
    else {
      const view = document.documentElement;
      // Measured in the column, the side's lines at their full width.
      el.main.classList.remove('beside');
      const under = el.side.hidden ? 0 : el.bar.offsetHeight + el.strip.offsetHeight + el.where.offsetHeight
                                         + el.help.offsetHeight + textMin + gaps;
      const l = lumovaRules.layout(view.clientWidth - 16, view.clientHeight - 16, under);
      el.main.classList.toggle('beside', l.beside && !el.side.hidden);
      s = l.scale;
    }
    el.canvas.style.width = W * s + 'px';
    el.canvas.style.height = H * s + 'px';
    // Whole multiples keep every pixel square; a smaller picture is smoothed.
    el.canvas.classList.toggle('sharp', s >= 1);
    el.start.classList.toggle('small', H * s < 230 && !el.start.classList.contains('broken'));
    el.panel.scrollTop = el.panel.scrollHeight;
  }
  addEventListener('resize', fit);
  document.addEventListener('fullscreenchange', fit);
  return { fit };
}
