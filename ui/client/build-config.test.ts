import { describe, expect, it, vi } from "vitest";
import {
  CONFIG_WARNING,
  DEFAULT_API_URL,
  DEFAULT_UPDATE_MANIFEST_URL,
  connectOrigins,
  normalizeConfiguredUrl,
  resolveBuildConfig,
} from "./build-config";

describe("normalizeConfiguredUrl", () => {
  it.each([
    // trailing slashes go, the rest is written back as parsed
    ["https://api.example.com///", "https://api.example.com"],
    ["HTTPS://API.Example.com:443/v2/", "https://api.example.com/v2"],
    ["  http://127.0.0.1:8000/  ", "http://127.0.0.1:8000"],
    // unset or blank: the default, quietly
    [undefined, "https://fallback.example"],
    ["", "https://fallback.example"],
  ])("%j → %j without a warning", (value, expected) => {
    const warn = vi.fn();
    expect(normalizeConfiguredUrl(value, "https://fallback.example/", warn)).toBe(expected);
    expect(warn).not.toHaveBeenCalled();
  });

  it.each(["not a url", "api.example.com", "javascript:alert(1)", "file:///etc/hosts"])(
    "%j falls back to the default with the warning",
    (value) => {
      const warn = vi.fn();
      expect(normalizeConfiguredUrl(value, "https://fallback.example", warn)).toBe(
        "https://fallback.example",
      );
      expect(warn).toHaveBeenCalledWith(CONFIG_WARNING);
    },
  );
});

describe("resolveBuildConfig", () => {
  it("uses the defaults, and an empty manifest address turns the update check off", () => {
    expect(resolveBuildConfig({}, vi.fn())).toEqual({
      apiUrl: DEFAULT_API_URL,
      loginUrl: "http://localhost:3000/login",
      updateManifestUrl: DEFAULT_UPDATE_MANIFEST_URL,
    });
    expect(resolveBuildConfig({ VITE_KELDORA_UPDATE_MANIFEST_URL: "" }).updateManifestUrl).toBe("");
  });

  it("names each fetched origin once in connect-src, never the login page", () => {
    const config = resolveBuildConfig({
      VITE_KELDORA_API_URL: "https://keldora.example/api/",
      VITE_KELDORA_LOGIN_URL: "https://login.example/login",
      VITE_KELDORA_UPDATE_MANIFEST_URL: "https://keldora.example/releases/version.json",
    });
    expect(connectOrigins(config)).toEqual(["https://keldora.example"]);
    expect(
      connectOrigins({
        ...config,
        updateManifestUrl: "http://127.0.0.1:9000/releases/version.json",
      }),
    ).toEqual(["https://keldora.example", "http://127.0.0.1:9000"]);
    expect(connectOrigins({ ...config, updateManifestUrl: "" })).toEqual([
      "https://keldora.example",
    ]);
  });
});
