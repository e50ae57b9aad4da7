// The update check: the running version from the desktop shell, the published one from the
// version manifest, and the user's "Later" choice. No failure here reaches the user; each ends
// in one console line and no notice.

import { buildConfig } from "@/client/config";
import { DISMISSED_UPDATE_VERSION_KEY } from "@/state/storage-keys";
import { isNewerVersion } from "./version";

export interface UpdateInfo {
  version: string;
  downloadUrl: string;
  releaseNotes?: string;
}

export interface UpdateCheckResult {
  updateAvailable: boolean;
  currentVersion: string;
  latestVersion: string;
  updateInfo?: UpdateInfo;
}

const PREFIX = "[Keldora][Updater]";

/** What the updater reaches outside itself; tests pass their own. */
export interface UpdaterDeps {
  manifestUrl: string;
  fetch: typeof fetch;
  /** The shell's facilities, loaded on first use. */
  loadShell: () => Promise<{
    getAppVersion(): Promise<string>;
    openUrl(url: string): Promise<void>;
  }>;
  openWindow: (url: string) => void;
  storage: () => Pick<Storage, "getItem" | "setItem">;
}

const defaultDeps: UpdaterDeps = {
  manifestUrl: buildConfig.updateManifestUrl,
  fetch: (...args) => fetch(...args),
  loadShell: () => import("@/client/shell"),
  openWindow: (url) => {
    window.open(url, "_blank", "noopener,noreferrer");
  },
  storage: () => window.localStorage,
};

/** Only web pages are offered as downloads: never javascript:, file: or anything else. */
export function isDownloadUrl(url: string): boolean {
  try {
    const { protocol } = new URL(url);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

export function createUpdater(overrides: Partial<UpdaterDeps> = {}) {
  const deps: UpdaterDeps = { ...defaultDeps, ...overrides };

  /**
   * The installed version, or null when the shell cannot tell it (in web mode, also while the
   * socket reconnects): with no version nothing can be newer, so no notice is offered.
   */
  async function getAppVersion(): Promise<string | null> {
    try {
      const shell = await deps.loadShell();
      const version = await shell.getAppVersion();
      if (typeof version === "string" && /\d/.test(version)) return version.trim();
      console.warn(`${PREFIX} The app gave no version`);
    } catch {
      console.warn(`${PREFIX} Failed to get app version`);
    }
    return null;
  }

  async function fetchVersionManifest(): Promise<UpdateInfo | null> {
    if (!deps.manifestUrl) {
      console.warn(`${PREFIX} No update manifest URL configured`);
      return null;
    }
    try {
      const response = await deps.fetch(deps.manifestUrl, {
        cache: "no-store",
        headers: { Accept: "application/json" },
      });
      if (!response.ok) {
        console.warn(`${PREFIX} Failed to fetch version manifest: ${response.status}`);
        return null;
      }
      const body: unknown = await response.json();
      const manifest = (typeof body === "object" && body !== null ? body : {}) as Record<
        string,
        unknown
      >;
      if (typeof manifest.version !== "string") {
        console.warn(`${PREFIX} Invalid version manifest: missing version`);
        return null;
      }
      if (typeof manifest.downloadUrl !== "string") {
        console.warn(`${PREFIX} Invalid version manifest: missing downloadUrl`);
        return null;
      }
      // A link the notice could never open is no update at all.
      if (!isDownloadUrl(manifest.downloadUrl)) {
        console.warn(`${PREFIX} Invalid version manifest: downloadUrl is not an http(s) address`);
        return null;
      }
      const info: UpdateInfo = { version: manifest.version, downloadUrl: manifest.downloadUrl };
      if (typeof manifest.releaseNotes === "string") info.releaseNotes = manifest.releaseNotes;
      return info;
    } catch {
      console.error(`${PREFIX} Error fetching version manifest`);
      return null;
    }
  }

  async function checkForUpdates(): Promise<UpdateCheckResult | null> {
    const currentVersion = await getAppVersion();
    if (currentVersion === null) return null;
    const manifest = await fetchVersionManifest();
    if (!manifest) {
      return { updateAvailable: false, currentVersion, latestVersion: currentVersion };
    }
    const updateAvailable = isNewerVersion(currentVersion, manifest.version);
    return {
      updateAvailable,
      currentVersion,
      latestVersion: manifest.version,
      ...(updateAvailable ? { updateInfo: manifest } : {}),
    };
  }

  /** True when a browser was asked to open the address. */
  async function openDownloadUrl(url: string): Promise<boolean> {
    if (!isDownloadUrl(url)) {
      console.warn(`${PREFIX} Refused to open a download address that is not http(s)`);
      return false;
    }
    try {
      const shell = await deps.loadShell();
      await shell.openUrl(url);
      return true;
    } catch {
      console.warn(`${PREFIX} Failed to open download URL`);
    }
    try {
      deps.openWindow(url);
      return true;
    } catch {
      return false;
    }
  }

  /** The version the user put off with "Later"; an unreadable value counts as none. */
  function dismissedVersion(): string | null {
    try {
      return deps.storage().getItem(DISMISSED_UPDATE_VERSION_KEY);
    } catch {
      return null;
    }
  }

  function dismissVersion(version: string): void {
    try {
      deps.storage().setItem(DISMISSED_UPDATE_VERSION_KEY, version);
    } catch {
      console.warn(`${PREFIX} Failed to save dismissed version`);
    }
  }

  /** The update to offer now, or null (none, or the user said "Later" to this very version). */
  async function findUpdateToOffer(): Promise<{ currentVersion: string; info: UpdateInfo } | null> {
    try {
      const result = await checkForUpdates();
      if (!result || !result.updateAvailable || !result.updateInfo) return null;
      if (dismissedVersion() === result.updateInfo.version) {
        console.info(`${PREFIX} Version ${result.updateInfo.version} was dismissed by user`);
        return null;
      }
      return { currentVersion: result.currentVersion, info: result.updateInfo };
    } catch {
      console.error(`${PREFIX} Failed to check for updates`);
      return null;
    }
  }

  return {
    getAppVersion,
    fetchVersionManifest,
    checkForUpdates,
    openDownloadUrl,
    dismissVersion,
    findUpdateToOffer,
  };
}

export type Updater = ReturnType<typeof createUpdater>;

export const { getAppVersion, fetchVersionManifest, checkForUpdates, openDownloadUrl } =
  createUpdater();
