import * as React from "react";
import { serviceShortcutFor } from "./service-shortcuts";

/** While `enabled`, f/b/s/d select and focus the matching service (outside text fields). */
export function useServiceShortcuts(enabled: boolean, select: (serviceId: string) => void) {
  const latest = React.useRef(select);
  React.useEffect(() => {
    latest.current = select;
  });
  React.useEffect(() => {
    if (!enabled) return;
    const onKeyDown = (event: KeyboardEvent) => {
      const serviceId = serviceShortcutFor(event);
      if (!serviceId) return;
      event.preventDefault();
      latest.current(serviceId);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [enabled]);
}
