// The addresses of the page's own web services, fixed when the page is built (Vite environment
// variables). Plain functions without DOM or Vite types: the Vite config uses the same rules to
// tell the core which origins the page's Content-Security-Policy must allow.

export const CONFIG_WARNING = "[Keldora][Config] Invalid URL provided, falling back to default.";

export const DEFAULT_API_URL = "http://127.0.0.1:8000";
export const DEFAULT_LOGIN_URL = "http://localhost:3000/login";
export const DEFAULT_UPDATE_MANIFEST_URL = "https://downloads.keldora.dev/releases/version.json";

/** The environment variables read at build time. */
export const ENV_KEYS = {
  apiUrl: "VITE_KELDORA_API_URL",
  loginUrl: "VITE_KELDORA_LOGIN_URL",
  updateManifestUrl: "VITE_KELDORA_UPDATE_MANIFEST_URL",
} as const;

export interface BuildConfig {
  apiUrl: string;
  loginUrl: string;
  /** Empty when the build turned the update check off (the variable set to an empty value). */
  updateManifestUrl: string;
}

type Warn = (message: string) => void;

function parseWebUrl(value: string): string | null {
  try {
    const url = new URL(value.trim());
    // Anything but http(s) can be neither fetched nor named in connect-src.
    if (url.protocol !== "http:" && url.protocol !== "https:") return null;
    return url.toString().replace(/\/+$/, "");
  } catch {
    return null;
  }
}

/**
 * The value parsed as an http(s) URL and written back normalised, without trailing "/".
 * Unset or blank gives the default quietly; a value that does not parse gives the default with
 * the configuration warning.
 */
export function normalizeConfiguredUrl(
  value: string | undefined,
  fallback: string,
  warn: Warn = console.warn,
): string {
  if (value === undefined || value.trim() === "") return parseWebUrl(fallback) ?? fallback;
  const parsed = parseWebUrl(value);
  if (parsed !== null) return parsed;
  warn(CONFIG_WARNING);
  return parseWebUrl(fallback) ?? fallback;
}

export function resolveBuildConfig(
  env: Record<string, string | boolean | undefined>,
  warn: Warn = console.warn,
): BuildConfig {
  const read = (key: string) => {
    const value = env[key];
    return typeof value === "string" ? value : undefined;
  };
  const manifest = read(ENV_KEYS.updateManifestUrl);
  return {
    apiUrl: normalizeConfiguredUrl(read(ENV_KEYS.apiUrl), DEFAULT_API_URL, warn),
    loginUrl: normalizeConfiguredUrl(read(ENV_KEYS.loginUrl), DEFAULT_LOGIN_URL, warn),
    updateManifestUrl:
      manifest !== undefined && manifest.trim() === ""
        ? ""
        : normalizeConfiguredUrl(manifest, DEFAULT_UPDATE_MANIFEST_URL, warn),
  };
}

/**
 * The origins the page fetches from: the sign-in API and the update manifest. The login page
 * is only opened in the system browser, never fetched, so it is not among them.
 */
export function connectOrigins(config: BuildConfig): string[] {
  const origins = [config.apiUrl, config.updateManifestUrl]
    .filter((url) => url !== "")
    .map((url) => new URL(url).origin);
  return [...new Set(origins)];
}
