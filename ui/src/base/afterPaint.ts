// Work that must not hold up the first view: it runs in a task of its own once the frame that
// shows the first view has been painted. The page's first frame counts as painted only once the
// screen shows it (its first contentful paint is reported): until then its raster and drawing
// still run, and requests, host calls and chunks arriving meanwhile would compete with them.
export function afterFirstPaint(run: () => void): void {
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    clearTimeout(fallback);
    setTimeout(run, 0);
  };
  // A hidden window draws no frames; it then starts after a moment anyway.
  const fallback = setTimeout(start, 1_000);
  if (typeof requestAnimationFrame !== 'function') {
    start();
    return;
  }
  requestAnimationFrame(() => whenFirstPaintShown(start));
}

// Engines that do not report paints count the frame as shown. A paint reported before the call
// reaches the observer too (buffered).
function whenFirstPaintShown(then: () => void): void {
  const reports =
    typeof PerformanceObserver !== 'undefined' && (PerformanceObserver.supportedEntryTypes ?? []).includes('paint');
  if (!reports) {
    then();
    return;
  }
  const observer = new PerformanceObserver((list) => {
    if (!list.getEntries().some((entry) => entry.name === 'first-contentful-paint')) return;
    observer.disconnect();
    then();
  });
  observer.observe({ type: 'paint', buffered: true });
}

// Work no frame should wait for (storing an answer already shown): it runs once the page is idle,
// and within a second at the latest.
export function whenIdle(run: () => void): void {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(() => run(), { timeout: 1_000 });
  else setTimeout(run, 0);
}
