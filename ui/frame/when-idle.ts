type IdleWindow = Window & {
  requestIdleCallback?: (callback: () => void, options?: { timeout: number }) => number;
  cancelIdleCallback?: (handle: number) => void;
};

/**
 * Runs `task` when the browser is next idle, or after `fallbackMs` where it cannot tell (WebKit
 * has no requestIdleCallback), so work the page can do without does not hold up a frame the
 * user waits for. Returns the cancel.
 */
export function whenIdle(task: () => void, fallbackMs = 1000): () => void {
  const idle = window as IdleWindow;
  if (idle.requestIdleCallback && idle.cancelIdleCallback) {
    const handle = idle.requestIdleCallback(task, { timeout: 5 * fallbackMs });
    return () => idle.cancelIdleCallback?.(handle);
  }
  const timer = setTimeout(task, fallbackMs);
  return () => clearTimeout(timer);
}
