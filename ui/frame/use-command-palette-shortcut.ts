import * as React from "react";

/** Cmd+K or Ctrl+K anywhere in the page opens the command palette instead of the browser's use. */
export function useCommandPaletteShortcut(open: () => void) {
  const latest = React.useRef(open);
  React.useEffect(() => {
    latest.current = open;
  });
  React.useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      // Autofill and some input methods send key events without a key.
      const key = typeof event.key === "string" ? event.key.toLowerCase() : "";
      if ((event.metaKey || event.ctrlKey) && key === "k") {
        event.preventDefault();
        latest.current();
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);
}
