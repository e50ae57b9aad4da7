// The only data the page keeps across reloads, one local-storage key each.

/** {"state": {"nodePositions", "nodeThemes"}, "version": 3}, written by useCanvasStore. */
export const CANVAS_STORE_KEY = "keldora-canvas-store";

/** "light", "dark" or "system": the theme preference. */
export const THEME_STORAGE_KEY = "keldora-theme";

/** The version text of the last update notice dismissed with "Later". */
export const DISMISSED_UPDATE_VERSION_KEY = "keldora_dismissed_update_version";

/** "on" or "off": desktop notifications about failing services (on when absent). */
export const NOTIFICATIONS_STORAGE_KEY = "keldora-notifications";
