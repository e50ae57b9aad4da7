/** The theme preference and how it maps onto the document root; no React here. */

import { THEME_STORAGE_KEY } from "../state/storage-keys";

export { THEME_STORAGE_KEY };

export type ThemePreference = "light" | "dark" | "system";
export type ResolvedTheme = "light" | "dark";

export const DEFAULT_THEME: ThemePreference = "dark";

export function isThemePreference(value: unknown): value is ThemePreference {
  return value === "light" || value === "dark" || value === "system";
}

export function readStoredTheme(storage: Pick<Storage, "getItem"> | undefined = safeStorage()) {
  try {
    const stored = storage?.getItem(THEME_STORAGE_KEY);
    return isThemePreference(stored) ? stored : DEFAULT_THEME;
  } catch {
    return DEFAULT_THEME;
  }
}

export function writeStoredTheme(
  preference: ThemePreference,
  storage: Pick<Storage, "setItem"> | undefined = safeStorage(),
) {
  try {
    storage?.setItem(THEME_STORAGE_KEY, preference);
  } catch {
    // Private modes may refuse writes; the choice then lasts until the page reloads.
  }
}

export function resolveTheme(
  preference: ThemePreference,
  systemPrefersDark: boolean,
): ResolvedTheme {
  if (preference === "system") return systemPrefersDark ? "dark" : "light";
  return preference;
}

/** The toggle treats "system" as dark, whatever the system says. */
export function countsAsDark(preference: ThemePreference): boolean {
  return preference === "dark" || preference === "system";
}

export const SYSTEM_DARK_QUERY = "(prefers-color-scheme: dark)";

export function systemPrefersDark(): boolean {
  return typeof window !== "undefined" && typeof window.matchMedia === "function"
    ? window.matchMedia(SYSTEM_DARK_QUERY).matches
    : true;
}

/**
 * Puts the theme class on the root. Transitions are suspended for one frame so that every
 * colour changes at once instead of fading element by element.
 */
export function applyTheme(theme: ResolvedTheme, root: HTMLElement = document.documentElement) {
  if (
    root.classList.contains(theme) &&
    !root.classList.contains(theme === "dark" ? "light" : "dark")
  ) {
    return;
  }
  const style = document.createElement("style");
  style.textContent = "*,*::before,*::after{transition:none!important}";
  document.head.appendChild(style);
  root.classList.remove("light", "dark");
  root.classList.add(theme);
  root.style.colorScheme = theme;
  // Reading a computed style forces the new colours to apply before transitions come back.
  void window.getComputedStyle(document.body).opacity;
  window.setTimeout(() => style.remove(), 1);
}

function safeStorage(): Storage | undefined {
  try {
    return typeof window !== "undefined" ? window.localStorage : undefined;
  } catch {
    return undefined;
  }
}
