// Work that must not hold up the first view: it runs in a task of its own once the frame that
// shows the first view is on the screen, that is when the frame after it begins. A web view that
// draws its frames on another thread starts that next frame only once the first one is shown.
export function afterFirstPaint(run: () => void): void {
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    setTimeout(run, 0);
  };
  // A hidden window draws no frames; it then starts after a moment anyway.
  const fallback = setTimeout(start, 1_000);
  if (typeof requestAnimationFrame !== 'function') {
    clearTimeout(fallback);
    start();
    return;
  }
  // The first callback comes as the first view's frame is drawn, the second as the next begins.
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      clearTimeout(fallback);
      start();
    }),
  );
}

// Work no frame should wait for (storing an answer already shown): it runs once the page is idle,
// and within a second at the latest.
export function whenIdle(run: () => void): void {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(() => run(), { timeout: 1_000 });
  else setTimeout(run, 0);
}
