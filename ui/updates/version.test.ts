import { describe, expect, it } from "vitest";
import { compareVersions, displayVersion, isNewerVersion, parseVersion } from "./version";

describe("isNewerVersion", () => {
  it.each([
    // numbers compare as numbers, not as text
    ["1.2.0", "1.10.0", true],
    ["1.10.0", "1.2.0", false],
    // a leading "v" is ignored
    ["1.2.0", "v1.2.0", false],
    ["v1.2.0", "1.2.1", true],
    // a release is newer than its prereleases
    ["1.2.0-beta", "1.2.0", true],
    ["1.2.0", "1.2.0-beta", false],
    // prereleases compare as text
    ["1.2.0-alpha", "1.2.0-beta", true],
    ["1.2.0-beta", "1.2.0-alpha", false],
    // missing pieces count as 0
    ["2.0.0", "2.0", false],
    ["1.9.9", "2", true],
    // garbage reads as 0.0.0, so anything published is newer
    ["garbage", "0.0.1", true],
    ["0.0.0", "not-a-version", false],
    // 0.0.0 is an ordinary version
    ["0.0.0", "0.1.0", true],
    // leading digits of a piece count
    ["1.2.3rc", "1.2.4", true],
    ["  1.2.3  ", "1.2.3", false],
  ])("current %j, latest %j → %j", (current, latest, expected) => {
    expect(isNewerVersion(current, latest)).toBe(expected);
  });
});

describe("compareVersions", () => {
  it("gives the sign of the first differing number", () => {
    expect(compareVersions("2.0", "2.0.0")).toBe(0);
    expect(compareVersions("1.3.0", "1.2.9")).toBeGreaterThan(0);
    expect(compareVersions("1.2.9", "1.3.0")).toBeLessThan(0);
  });

  it("parses the pieces it compares", () => {
    expect(parseVersion("v1.4.0-beta-2")).toEqual({
      major: 1,
      minor: 4,
      patch: 0,
      prerelease: "beta",
    });
  });
});

describe("displayVersion", () => {
  it.each([
    ["1.4.0", "v1.4.0"],
    ["v1.4.0", "v1.4.0"],
    [" V2.0-beta ", "v2.0-beta"],
  ])("%j → %j", (text, shown) => {
    expect(displayVersion(text)).toBe(shown);
  });
});
