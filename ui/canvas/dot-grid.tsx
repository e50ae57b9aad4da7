import type * as React from "react";
import { useViewport } from "@xyflow/react";

/** Spacing and diameter of the dots at zoom 1, in canvas units (canvas.css draws one a tile). */
const GAP = 32;
const DIAMETER = 1.25;

/** Dots smaller than this on screen (in pixels) are too faint to see, and are not drawn. */
const SMALLEST_DOT = 0.5;

/**
 * The dotted ground behind the cards, moving and scaling with the view. A CSS background of one
 * dot per tile rather than the widget's SVG pattern: the pan repaints the whole ground on every
 * frame, and in a window that paints on the CPU the pattern took about 13 ms of each such frame
 * where the tiled background takes a few. Far out, where a dot would cover a fraction of a
 * pixel, there is no ground to repaint at all, so a pan repaints only the cards.
 */
export function DotGrid() {
  const { x, y, zoom } = useViewport();
  if (DIAMETER * zoom < SMALLEST_DOT) return null;
  const gap = GAP * zoom;
  const style: React.CSSProperties = {
    backgroundSize: `${gap}px ${gap}px`,
    // A tile's dot is at its centre: half a gap back puts the dots on the canvas's grid points.
    backgroundPosition: `${x - gap / 2}px ${y - gap / 2}px`,
  };
  return <div aria-hidden data-slot="dot-grid" className="service-dot-grid" style={style} />;
}
