import { describe, expect, it } from "vitest";
import { directoryCaption } from "./directory-caption";

describe("directoryCaption", () => {
  it.each([
    // [directory, home, caption]
    ["", "/home/ada", "~"],
    ["/home/ada", "/home/ada", "~"],
    ["/home/ada/src/app", "/home/ada", "~/src/app"],
    ["/home/ada/src", "/home/ada/", "~/src"],
    // A sibling whose name starts like the home is not under it.
    ["/home/adam/src", "/home/ada", "/home/adam/src"],
    ["/Users/ada", "", "~"],
    ["/Users/ada/dev/api", "/home/ada", "~/dev/api"],
    ["/srv/www", "/home/ada", "/srv/www"],
    // A home of "/" would make every path "~".
    ["/etc", "/", "/etc"],
  ])("%j with home %j shows %j", (directory, home, caption) => {
    expect(directoryCaption(directory, home)).toBe(caption);
  });
});
