/**
 * The three soft colour spots behind every screen, painted once into a small picture.
 *
 * index.css draws them as radial gradients, and that stays the fallback. Painted that way, every
 * repaint of anything in front of them (a selected row, a caret, a status word) computes the
 * three gradients again for each pixel, which in a software-rendered window (WebKitGTK without
 * a GPU) made frames about twice as expensive. A picture a quarter of the window's size,
 * stretched over it, looks the same, because the spots have no edge that could blur, and costs
 * one texture read per pixel. Keep SPOTS in step with the gradients in index.css.
 */

export interface Spot {
  /** Centre, as a fraction of the width and the height. */
  x: number;
  y: number;
  /** Where the colour has faded out, as a fraction of the radius. */
  fadeOut: number;
  /** The custom property holding the spot's colour. */
  colorVariable: string;
}

/** In the order of the CSS layers: the first is drawn on top. */
export const SPOTS: readonly Spot[] = [
  { x: 0.15, y: 0.2, fadeOut: 0.45, colorVariable: "--canvas-spot-1" },
  { x: 0.85, y: 0, fadeOut: 0.42, colorVariable: "--canvas-spot-2" },
  { x: 0.2, y: 0.85, fadeOut: 0.45, colorVariable: "--canvas-spot-3" },
];

/** The picture is this many times smaller than the window in each direction. */
export const SPOTS_SCALE = 4;

export interface Rgba {
  r: number;
  g: number;
  b: number;
  a: number;
}

/** The radius of a CSS `circle` radial gradient (sized to the farthest corner). */
export function farthestCornerRadius(
  cx: number,
  cy: number,
  width: number,
  height: number,
): number {
  return Math.hypot(Math.max(cx, width - cx), Math.max(cy, height - cy));
}

/**
 * Reads a colour in the two forms a canvas gives back for its fill style: "#rrggbb" or
 * "rgba(r, g, b, a)".
 */
export function parseCanvasColor(text: string): Rgba | undefined {
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(text);
  if (hex) {
    return {
      r: parseInt(hex[1], 16),
      g: parseInt(hex[2], 16),
      b: parseInt(hex[3], 16),
      a: 1,
    };
  }
  const rgba = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(
    text,
  );
  if (!rgba) return undefined;
  return { r: +rgba[1], g: +rgba[2], b: +rgba[3], a: rgba[4] === undefined ? 1 : +rgba[4] };
}

export type SpotsContext = Pick<CanvasRenderingContext2D, "createRadialGradient" | "fillRect"> & {
  fillStyle: CanvasRenderingContext2D["fillStyle"];
};

/**
 * Paints the spots over a width × height area, each colour's opacity scaled by `strength`.
 * The colour fades to itself at zero opacity: a canvas blends colour stops without
 * premultiplying, so fading to "transparent" (black) would darken the rim, which CSS does not.
 */
export function paintSpots(
  context: SpotsContext,
  width: number,
  height: number,
  colors: readonly Rgba[],
  strength = 1,
): void {
  for (let i = SPOTS.length - 1; i >= 0; i--) {
    const spot = SPOTS[i];
    const color = colors[i];
    const cx = spot.x * width;
    const cy = spot.y * height;
    const gradient = context.createRadialGradient(
      cx,
      cy,
      0,
      cx,
      cy,
      farthestCornerRadius(cx, cy, width, height),
    );
    const rgb = `${color.r}, ${color.g}, ${color.b}`;
    gradient.addColorStop(0, `rgba(${rgb}, ${color.a * strength})`);
    gradient.addColorStop(spot.fadeOut, `rgba(${rgb}, 0)`);
    context.fillStyle = gradient;
    context.fillRect(0, 0, width, height);
  }
}

/**
 * The spots for the current theme as an object URL of a PNG sized for a width × height window,
 * or undefined where there is no canvas (or a colour cannot be read).
 */
export async function renderSpots(
  width: number,
  height: number,
  strength: number,
  root: Element = document.documentElement,
): Promise<string | undefined> {
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.round(width / SPOTS_SCALE));
  canvas.height = Math.max(1, Math.round(height / SPOTS_SCALE));
  const context = canvas.getContext("2d");
  if (!context) return undefined;
  const style = getComputedStyle(root);
  const colors: Rgba[] = [];
  for (const spot of SPOTS) {
    const value = style.getPropertyValue(spot.colorVariable).trim();
    if (value === "") return undefined;
    // The canvas normalises any CSS colour into a form parseCanvasColor reads.
    context.fillStyle = value;
    const color = parseCanvasColor(String(context.fillStyle));
    if (!color) return undefined;
    colors.push(color);
  }
  paintSpots(context, canvas.width, canvas.height, colors, strength);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  return blob ? URL.createObjectURL(blob) : undefined;
}
