import * as React from "react";
import {
  SYSTEM_DARK_QUERY,
  THEME_STORAGE_KEY,
  applyTheme,
  readStoredTheme,
  resolveTheme,
  systemPrefersDark,
  writeStoredTheme,
  type ResolvedTheme,
  type ThemePreference,
} from "./theme-preference";
import { usePageSpots } from "./use-page-spots";

export interface ThemeState {
  /** What the user chose: "light", "dark" or "system". */
  preference: ThemePreference;
  /** What the root shows now. */
  resolved: ResolvedTheme;
  setPreference: (preference: ThemePreference) => void;
}

export const ThemeContext = React.createContext<ThemeState | null>(null);

/**
 * Holds the theme preference (stored under "keldora-theme", "dark" by default) and keeps the
 * root's "light"/"dark" class in line with it and, for "system", with the operating system.
 * Written here rather than taken from a library because the shell's content policy forbids the
 * inline start-up script such libraries inject; main.tsx applies the stored theme before the
 * first render instead.
 */
export function ThemeProvider({ children }: { children: React.ReactNode }) {
  const [preference, setPreferenceState] = React.useState<ThemePreference>(readStoredTheme);
  const [systemDark, setSystemDark] = React.useState(systemPrefersDark);
  const resolved = resolveTheme(preference, systemDark);

  React.useLayoutEffect(() => applyTheme(resolved), [resolved]);
  usePageSpots(resolved);

  React.useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const query = window.matchMedia(SYSTEM_DARK_QUERY);
    const onChange = () => setSystemDark(query.matches);
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, []);

  // Another window of the page (a second web-mode tab) changing the theme.
  React.useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key !== null && event.key !== THEME_STORAGE_KEY) return;
      setPreferenceState(readStoredTheme());
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);

  const setPreference = React.useCallback((next: ThemePreference) => {
    writeStoredTheme(next);
    setPreferenceState(next);
  }, []);

  const value = React.useMemo(
    () => ({ preference, resolved, setPreference }),
    [preference, resolved, setPreference],
  );
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}
