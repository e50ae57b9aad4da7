import { describe, expect, it } from "vitest";
import { clampPanelHeight, maximizedHeight } from "./panel-size";

describe("panel size", () => {
  it.each([
    // [asked, window, kept]
    [5000, 900, 720],
    [5000, 500, 340],
    [5000, 300, 180],
    [10, 900, 180],
    [400, 900, 400],
  ])("a drag to %i px in a %i px window keeps %i px", (asked, windowHeight, kept) => {
    expect(clampPanelHeight(asked, windowHeight)).toBe(kept);
  });

  it.each([
    [900, 675],
    [300, 220],
  ])("maximised in a %i px window: %i px", (windowHeight, expected) => {
    expect(maximizedHeight(windowHeight, 16)).toBe(expected);
  });
});
