import { describe, expect, it, vi } from "vitest";
import { DISMISSED_UPDATE_VERSION_KEY } from "@/state/storage-keys";
import { createUpdater, type UpdaterDeps } from "./updater";

const MANIFEST_URL = "https://downloads.example/releases/version.json";

function respond(body: unknown, status = 200): typeof fetch {
  return vi.fn(
    async () => new Response(typeof body === "string" ? body : JSON.stringify(body), { status }),
  ) as unknown as typeof fetch;
}

function shell(version: string | Error = "1.2.0", open: Error | null = null) {
  return {
    getAppVersion: vi.fn(async () => {
      if (version instanceof Error) throw version;
      return version;
    }),
    openUrl: vi.fn(async () => {
      if (open) throw open;
    }),
  };
}

function updater(overrides: Partial<UpdaterDeps> & { shell?: ReturnType<typeof shell> } = {}) {
  const theShell = overrides.shell ?? shell();
  const openWindow = vi.fn();
  const instance = createUpdater({
    manifestUrl: MANIFEST_URL,
    fetch: respond({ version: "1.3.0", downloadUrl: "https://downloads.example/k.dmg" }),
    loadShell: async () => theShell,
    openWindow,
    storage: () => window.localStorage,
    ...overrides,
  });
  return { ...instance, shell: theShell, openWindow };
}

describe("fetchVersionManifest", () => {
  it.each([
    ["a status outside 2xx", respond("gone", 404), "warn", "Failed to fetch version manifest: 404"],
    [
      "no version",
      respond({ downloadUrl: "https://x.example" }),
      "warn",
      "Invalid version manifest: missing version",
    ],
    [
      "a version that is not text",
      respond({ version: 2, downloadUrl: "https://x.example" }),
      "warn",
      "Invalid version manifest: missing version",
    ],
    [
      "no downloadUrl",
      respond({ version: "1.3.0" }),
      "warn",
      "Invalid version manifest: missing downloadUrl",
    ],
    [
      "a javascript: downloadUrl",
      respond({ version: "1.3.0", downloadUrl: "javascript:alert(1)" }),
      "warn",
      "Invalid version manifest: downloadUrl is not an http(s) address",
    ],
    [
      "a file: downloadUrl",
      respond({ version: "1.3.0", downloadUrl: "file:///etc/passwd" }),
      "warn",
      "Invalid version manifest: downloadUrl is not an http(s) address",
    ],
    ["a body that is not JSON", respond("<html>"), "error", "Error fetching version manifest"],
    [
      "a network failure",
      vi.fn(async () => {
        throw new TypeError("Failed to fetch");
      }) as unknown as typeof fetch,
      "error",
      "Error fetching version manifest",
    ],
  ] as const)("%s gives nothing and says why", async (_case, fetchImpl, level, message) => {
    const log = vi.spyOn(console, level).mockImplementation(() => {});
    const { fetchVersionManifest } = updater({ fetch: fetchImpl });
    expect(await fetchVersionManifest()).toBeNull();
    expect(log).toHaveBeenCalledWith(`[Keldora][Updater] ${message}`);
  });

  it("asks past every cache for JSON and keeps only text release notes", async () => {
    const fetchImpl = respond({
      version: "v1.4.0-beta",
      downloadUrl: "https://downloads.example/k.dmg",
      releaseNotes: 42,
    });
    const { fetchVersionManifest } = updater({ fetch: fetchImpl });
    expect(await fetchVersionManifest()).toEqual({
      version: "v1.4.0-beta",
      downloadUrl: "https://downloads.example/k.dmg",
    });
    expect(fetchImpl).toHaveBeenCalledWith(MANIFEST_URL, {
      cache: "no-store",
      headers: { Accept: "application/json" },
    });
  });

  it("does not fetch without a configured address", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const fetchImpl = respond({});
    const { fetchVersionManifest } = updater({ manifestUrl: "", fetch: fetchImpl });
    expect(await fetchVersionManifest()).toBeNull();
    expect(fetchImpl).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledWith("[Keldora][Updater] No update manifest URL configured");
  });
});

describe("findUpdateToOffer", () => {
  it.each([
    ["the shell cannot tell its version", shell(new Error("no shell"))],
    ["the shell answers a blank version", shell(" ")],
  ])("offers nothing when %s", async (_case, theShell) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const fetchImpl = respond({ version: "1.3.0", downloadUrl: "https://downloads.example/k" });
    const { findUpdateToOffer } = updater({ shell: theShell, fetch: fetchImpl });
    expect(await findUpdateToOffer()).toBeNull();
    expect(fetchImpl).not.toHaveBeenCalled();
  });

  it("skips exactly the version put off with Later", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const first = updater();
    first.dismissVersion("1.3.0");
    expect(window.localStorage.getItem(DISMISSED_UPDATE_VERSION_KEY)).toBe("1.3.0");
    expect(await first.findUpdateToOffer()).toBeNull();
    expect(info).toHaveBeenCalledWith("[Keldora][Updater] Version 1.3.0 was dismissed by user");

    const newer = updater({
      fetch: respond({ version: "1.3.1", downloadUrl: "https://downloads.example/k.dmg" }),
    });
    expect(await newer.findUpdateToOffer()).toMatchObject({ info: { version: "1.3.1" } });
  });

  it("offers nothing when the manifest is not newer, and an unreadable storage is no dismissal", async () => {
    const same = updater({
      fetch: respond({ version: "v1.2.0", downloadUrl: "https://downloads.example/k.dmg" }),
    });
    expect(await same.checkForUpdates()).toEqual({
      updateAvailable: false,
      currentVersion: "1.2.0",
      latestVersion: "v1.2.0",
    });
    const locked = updater({
      storage: () => {
        throw new Error("SecurityError");
      },
    });
    expect(await locked.findUpdateToOffer()).toMatchObject({ info: { version: "1.3.0" } });
  });
});

describe("openDownloadUrl", () => {
  it.each(["javascript:alert(1)", "file:///Applications", "data:text/html,x", "not a url"])(
    "never opens %j",
    async (url) => {
      vi.spyOn(console, "warn").mockImplementation(() => {});
      const { openDownloadUrl, shell: theShell, openWindow } = updater();
      expect(await openDownloadUrl(url)).toBe(false);
      expect(theShell.openUrl).not.toHaveBeenCalled();
      expect(openWindow).not.toHaveBeenCalled();
    },
  );

  it("uses the system opener, and a browser window when the opener fails", async () => {
    const ok = updater();
    expect(await ok.openDownloadUrl("https://downloads.example/k.dmg")).toBe(true);
    expect(ok.shell.openUrl).toHaveBeenCalledWith("https://downloads.example/k.dmg");
    expect(ok.openWindow).not.toHaveBeenCalled();

    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const failing = updater({ shell: shell("1.2.0", new Error("refused")) });
    expect(await failing.openDownloadUrl("http://downloads.example/k.dmg")).toBe(true);
    expect(failing.openWindow).toHaveBeenCalledWith("http://downloads.example/k.dmg");
    expect(warn).toHaveBeenCalledWith("[Keldora][Updater] Failed to open download URL");
  });
});
