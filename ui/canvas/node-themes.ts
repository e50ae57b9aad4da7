// Colour themes of the service cards: a gradient from the card's top-left to its bottom-right
// corner over the card surface, one set of stops per page theme. In the light theme the
// gradient fades to transparent after its stops, so the pale surface shows through.

export const NODE_THEME_IDS = [
  "violet",
  "jade",
  "amber",
  "ocean",
  "aurora",
  "rose",
  "slate",
] as const;

export type NodeThemeId = (typeof NODE_THEME_IDS)[number];

export const FALLBACK_NODE_THEME: NodeThemeId = "slate";

type Stop = readonly [r: number, g: number, b: number, alpha: number];

interface ThemeStops {
  light: readonly Stop[];
  dark: readonly Stop[];
}

const STOPS: Record<NodeThemeId, ThemeStops> = {
  violet: {
    light: [
      [99, 102, 241, 0.35],
      [167, 139, 250, 0.2],
    ],
    dark: [
      [129, 140, 248, 0.4],
      [168, 85, 247, 0.25],
      [217, 70, 239, 0.15],
    ],
  },
  jade: {
    light: [
      [16, 185, 129, 0.35],
      [45, 212, 191, 0.2],
    ],
    dark: [
      [52, 211, 153, 0.35],
      [6, 182, 212, 0.2],
      [20, 184, 166, 0.15],
    ],
  },
  amber: {
    light: [
      [245, 158, 11, 0.35],
      [251, 146, 60, 0.2],
    ],
    dark: [
      [251, 191, 36, 0.35],
      [249, 115, 22, 0.2],
      [245, 158, 11, 0.15],
    ],
  },
  ocean: {
    light: [
      [14, 165, 233, 0.35],
      [96, 165, 250, 0.2],
    ],
    dark: [
      [34, 211, 238, 0.35],
      [59, 130, 246, 0.2],
      [14, 165, 233, 0.15],
    ],
  },
  aurora: {
    light: [[34, 211, 238, 0.35]],
    dark: [
      [34, 211, 238, 0.35],
      [14, 165, 233, 0.2],
      [79, 70, 229, 0.15],
    ],
  },
  rose: {
    light: [[244, 63, 94, 0.3]],
    dark: [
      [244, 63, 94, 0.35],
      [236, 72, 153, 0.25],
      [249, 115, 22, 0.15],
    ],
  },
  slate: {
    light: [
      [100, 116, 139, 0.3],
      [148, 163, 184, 0.15],
    ],
    dark: [
      [71, 85, 105, 0.3],
      [100, 116, 139, 0.15],
      [51, 65, 85, 0.1],
    ],
  },
};

const rgba = ([r, g, b, a]: Stop) => `rgba(${r}, ${g}, ${b}, ${a})`;

function gradient(stops: readonly Stop[], fade: boolean): string {
  const colours = stops.map(rgba);
  if (fade) colours.push("transparent");
  return `linear-gradient(135deg, ${colours.join(", ")})`;
}

/** The card gradients of every theme, for the light and the dark page theme. */
export const NODE_THEMES: Record<NodeThemeId, { light: string; dark: string }> = Object.fromEntries(
  NODE_THEME_IDS.map((id) => [
    id,
    { light: gradient(STOPS[id].light, true), dark: gradient(STOPS[id].dark, false) },
  ]),
) as Record<NodeThemeId, { light: string; dark: string }>;

export function isNodeThemeId(value: unknown): value is NodeThemeId {
  return typeof value === "string" && (NODE_THEME_IDS as readonly string[]).includes(value);
}
