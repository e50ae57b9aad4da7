import { expect, it } from "vitest";
import { splitTags } from "./project-tags";

it.each([
  [[], [], 0],
  [["a", "b", "c", "d"], ["a", "b", "c", "d"], 0],
  [["a", "b", "c", "d", "e", "f"], ["a", "b", "c", "d"], 2],
])("tags %j show %j and +%i", (tags, shown, hiddenCount) => {
  expect(splitTags(tags)).toEqual({ shown, hiddenCount });
});
