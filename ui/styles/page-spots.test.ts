import { describe, expect, it } from "vitest";
import {
  SPOTS,
  farthestCornerRadius,
  paintSpots,
  parseCanvasColor,
  type SpotsContext,
} from "./page-spots";

describe("farthestCornerRadius", () => {
  it.each([
    // centre, area → distance to the farthest corner
    [[0, 0, 300, 400], 500],
    [[300, 400, 300, 400], 500],
    [[150, 0, 300, 400], Math.hypot(150, 400)],
    [[45, 36, 300, 180], Math.hypot(255, 144)],
  ])("circle at %j", ([cx, cy, width, height], radius) => {
    expect(farthestCornerRadius(cx, cy, width, height)).toBeCloseTo(radius);
  });
});

describe("parseCanvasColor", () => {
  it.each([
    ["#0f172a", { r: 15, g: 23, b: 42, a: 1 }],
    ["rgba(45, 212, 191, 0.22)", { r: 45, g: 212, b: 191, a: 0.22 }],
    ["rgb(1, 2, 3)", { r: 1, g: 2, b: 3, a: 1 }],
    ["red", undefined],
    ["", undefined],
  ])("%s", (text, color) => {
    expect(parseCanvasColor(text)).toEqual(color);
  });
});

describe("paintSpots", () => {
  it("paints the spots as CSS layers them, each fading to its own colour", () => {
    const calls: string[] = [];
    const context: SpotsContext = {
      fillStyle: "",
      createRadialGradient: (x0, y0, r0, x1, y1, r1) => {
        calls.push(`gradient ${x0},${y0},${r0} ${x1},${y1},${Math.round(r1)}`);
        return {
          addColorStop: (offset: number, color: string) => calls.push(`  ${offset} ${color}`),
        } as CanvasGradient;
      },
      fillRect: (x, y, w, h) => calls.push(`fill ${x},${y},${w},${h}`),
    };
    const colors = [
      { r: 1, g: 2, b: 3, a: 0.5 },
      { r: 4, g: 5, b: 6, a: 0.2 },
      { r: 7, g: 8, b: 9, a: 1 },
    ];
    paintSpots(context, 200, 100, colors, 0.5);
    expect(SPOTS.map((spot) => spot.colorVariable)).toEqual([
      "--canvas-spot-1",
      "--canvas-spot-2",
      "--canvas-spot-3",
    ]);
    // The last layer first, so the first ends on top.
    expect(calls).toEqual([
      `gradient 40,85,0 40,85,${Math.round(Math.hypot(160, 85))}`,
      "  0 rgba(7, 8, 9, 0.5)",
      "  0.45 rgba(7, 8, 9, 0)",
      "fill 0,0,200,100",
      `gradient 170,0,0 170,0,${Math.round(Math.hypot(170, 100))}`,
      "  0 rgba(4, 5, 6, 0.1)",
      "  0.42 rgba(4, 5, 6, 0)",
      "fill 0,0,200,100",
      `gradient 30,20,0 30,20,${Math.round(Math.hypot(170, 80))}`,
      "  0 rgba(1, 2, 3, 0.25)",
      "  0.45 rgba(1, 2, 3, 0)",
      "fill 0,0,200,100",
    ]);
  });
});
