import type * as React from "react";
import { useViewport } from "@xyflow/react";

/** Spacing of the dots at zoom 1, in canvas units (the tile of canvas.css draws one dot). */
const GAP = 32;

/**
 * The dotted ground behind the cards, moving and scaling with the view. A CSS background of one
 * dot per tile rather than the widget's SVG pattern: the pan repaints the whole ground on every
 * frame, and in a window that paints on the CPU the pattern took about 13 ms of each such frame
 * where the tiled background takes next to nothing.
 */
export function DotGrid() {
  const { x, y, zoom } = useViewport();
  const gap = GAP * zoom;
  const style: React.CSSProperties = {
    backgroundSize: `${gap}px ${gap}px`,
    // A tile's dot is at its centre: half a gap back puts the dots on the canvas's grid points.
    backgroundPosition: `${x - gap / 2}px ${y - gap / 2}px`,
  };
  return <div aria-hidden data-slot="dot-grid" className="service-dot-grid" style={style} />;
}
