import { expect, it } from "vitest";
import { fitPadding } from "./fit-padding";

it.each([
  [0, "0%"],
  [0.2, "8.33%"],
  [0.3, "11.54%"],
  [0.4, "14.29%"],
])("a share of %d pads each side by %s of the view", (share, padding) => {
  expect(fitPadding(share)).toBe(padding);
});
