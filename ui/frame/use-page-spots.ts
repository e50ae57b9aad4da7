import { useLayoutEffect } from "react";
import { renderSpots } from "../styles/page-spots";
import type { ResolvedTheme } from "./theme-preference";
import { whenIdle } from "./when-idle";

/** The custom properties index.css takes the pictures from (page background, picker). */
const PICTURES = [
  { variable: "--page-spots", strength: 1 },
  // The picker's spots are the page's at 70 %.
  { variable: "--picker-spots", strength: 0.7 },
] as const;

const RESIZE_SETTLE_MS = 200;

let shown: string[] = [];
let generation = 0;

function show(urls: string[]) {
  const root = document.documentElement;
  PICTURES.forEach(({ variable }, i) => {
    if (urls[i]) root.style.setProperty(variable, `url("${urls[i]}")`);
    else root.style.removeProperty(variable);
  });
  for (const url of shown) URL.revokeObjectURL(url);
  shown = urls;
}

async function paint() {
  const ticket = ++generation;
  const urls = await Promise.all(
    PICTURES.map(({ strength }) =>
      renderSpots(window.innerWidth, window.innerHeight, strength).catch(() => undefined),
    ),
  );
  const ready = urls.filter((url): url is string => url !== undefined);
  // A newer painting (a resize, a theme switch) has started meanwhile, or one picture failed.
  if (ticket !== generation || ready.length !== urls.length) {
    for (const url of ready) URL.revokeObjectURL(url);
    return;
  }
  show(ready);
}

/**
 * Keeps the pictures of the background spots (see styles/page-spots.ts) in line with the theme
 * and the window's size. Until a picture is ready the gradients of index.css show, so a theme
 * switch never shows the other theme's spots. The pictures are painted when the page is idle:
 * reading the theme's colours, painting and encoding them took about 100 ms of the task that
 * builds the page, and setting them restyles the whole page, all before its first frame.
 */
export function usePageSpots(theme: ResolvedTheme): void {
  // Before the browser paints the new theme, so its first frame has no stale picture.
  useLayoutEffect(() => {
    generation++;
    show([]);
    const cancelPaint = whenIdle(() => void paint());
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onResize = () => {
      clearTimeout(timer);
      timer = setTimeout(() => void paint(), RESIZE_SETTLE_MS);
    };
    window.addEventListener("resize", onResize);
    return () => {
      cancelPaint();
      clearTimeout(timer);
      window.removeEventListener("resize", onResize);
    };
  }, [theme]);
}
