import { describe, expect, it } from "vitest";
import {
  applyTheme,
  countsAsDark,
  readStoredTheme,
  resolveTheme,
  writeStoredTheme,
} from "./theme-preference";

describe("theme preference", () => {
  it.each([
    ["light", true, "light"],
    ["dark", false, "dark"],
    ["system", true, "dark"],
    ["system", false, "light"],
  ] as const)("%s with a dark system (%s) shows %s", (preference, systemDark, expected) => {
    expect(resolveTheme(preference, systemDark)).toBe(expected);
  });

  it("counts system as dark for the toggle", () => {
    expect([countsAsDark("dark"), countsAsDark("system"), countsAsDark("light")]).toEqual([
      true,
      true,
      false,
    ]);
  });

  it.each([
    [null, "dark"],
    ["light", "light"],
    ["system", "system"],
    ["Light", "dark"],
    ["purple", "dark"],
  ])("reads the stored value %s as %s", (stored, expected) => {
    if (stored === null) localStorage.removeItem("keldora-theme");
    else localStorage.setItem("keldora-theme", stored);
    expect(readStoredTheme()).toBe(expected);
  });

  it("survives storage that throws", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    expect(readStoredTheme(broken)).toBe("dark");
    expect(() => writeStoredTheme("light", broken)).not.toThrow();
  });

  it("puts exactly one theme class on the root", () => {
    const root = document.documentElement;
    applyTheme("light", root);
    expect([...root.classList]).toEqual(["light"]);
    applyTheme("dark", root);
    expect([...root.classList]).toEqual(["dark"]);
  });
});
