// Text colours of both themes against the surfaces they are drawn on, computed from the tokens
// in index.css as a browser would: OKLCH to sRGB, then the WCAG contrast ratio. Body text and
// the 10–11 px labels need 4.5:1.
import { describe, expect, it } from "vitest";
import css from "./index.css?raw";

type Oklch = [number, number, number];
type Rgb = [number, number, number];

function tokensOf(selector: string): Map<string, Oklch> {
  const start = css.indexOf(`${selector} {`);
  if (start < 0) throw new Error(`no block ${selector}`);
  const block = css.slice(start, css.indexOf("}", start));
  const tokens = new Map<string, Oklch>();
  for (const match of block.matchAll(/--([\w-]+):\s*oklch\(([^)]*)\)/g)) {
    const [l, c, h] = match[2]!.trim().split(/\s+/).map(parseFloat);
    tokens.set(match[1]!, [l!, c!, h!]);
  }
  return tokens;
}

/** OKLCH to gamma-encoded sRGB, each channel clipped to the displayable range. */
function toSrgb([l, c, h]: Oklch): Rgb {
  const a = c * Math.cos((h * Math.PI) / 180);
  const b = c * Math.sin((h * Math.PI) / 180);
  const lms = [
    (l + 0.3963377774 * a + 0.2158037573 * b) ** 3,
    (l - 0.1055613458 * a - 0.0638541728 * b) ** 3,
    (l - 0.0894841775 * a - 1.291485548 * b) ** 3,
  ] as const;
  const linear = [
    4.0767416621 * lms[0] - 3.3077115913 * lms[1] + 0.2309699292 * lms[2],
    -1.2684380046 * lms[0] + 2.6097574011 * lms[1] - 0.3413193965 * lms[2],
    -0.0041960863 * lms[0] - 0.7034186147 * lms[1] + 1.707614701 * lms[2],
  ];
  return linear.map((v) => {
    const x = Math.min(1, Math.max(0, v));
    return x <= 0.0031308 ? 12.92 * x : 1.055 * x ** (1 / 2.4) - 0.055;
  }) as Rgb;
}

/** A colour at `alpha` over `under`, blended in sRGB as the page's `/90` utilities are. */
const over = (top: Rgb, alpha: number, under: Rgb): Rgb =>
  top.map((v, i) => alpha * v + (1 - alpha) * under[i]!) as Rgb;

function luminance(rgb: Rgb): number {
  const [r, g, b] = rgb.map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}

function contrast(x: Rgb, y: Rgb): number {
  const [a, b] = [luminance(x), luminance(y)];
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

describe("the colour arithmetic", () => {
  it.each([
    // two colours, their contrast as published for the sRGB values
    [[1, 0, 0], [0, 0, 0], 21],
    [[1, 0, 0], [0.62796, 0.25768, 29.2339], 4], // white on #ff0000
    [[1, 0, 0], [0.45201, 0.31321, 264.052], 8.59], // white on #0000ff
  ] as [Oklch, Oklch, number][])("%j on %j", (text, background, expected) => {
    expect(contrast(toSrgb(text), toSrgb(background))).toBeCloseTo(expected, 1);
  });
});

// text token, surface token, and the surface's opacity over the page background when it has one
const PAIRS: [string, string, number?][] = [
  ["foreground", "background"],
  ["foreground", "card"],
  ["foreground", "sidebar"],
  ["foreground", "muted"],
  ["muted-foreground", "background"],
  ["muted-foreground", "card"],
  ["muted-foreground", "sidebar"],
  ["muted-foreground", "muted"],
  ["primary-strong", "background"],
  ["primary-strong", "card"],
  ["primary-foreground", "primary"],
  ["action-foreground", "action"],
  ["action-foreground", "action-end"],
  ["action-foreground", "action", 0.9],
  ["action-foreground", "action-end", 0.9],
  ["destructive-foreground", "destructive"],
  ["success", "card"],
  ["warning", "card"],
  ["info", "card"],
  ["danger", "card"],
  ["danger", "background"],
];

describe.each([
  ["light", ":root,\n.light"],
  ["dark", ".dark"],
])("the %s theme", (_theme, selector) => {
  const tokens = tokensOf(selector);
  const colour = (name: string) => {
    const value = tokens.get(name);
    if (!value) throw new Error(`no token --${name}`);
    return toSrgb(value);
  };
  const cases = PAIRS.map(([text, surface, alpha]) => ({
    name: alpha === undefined ? `${text} on ${surface}` : `${text} on ${surface} at ${alpha}`,
    text,
    surface,
    alpha,
  }));
  it.each(cases)("$name reads at 4.5:1", ({ text, surface, alpha }) => {
    const under =
      alpha === undefined ? colour(surface) : over(colour(surface), alpha, colour("background"));
    expect(contrast(colour(text), under)).toBeGreaterThanOrEqual(4.5);
  });
});
