import * as React from "react";
import { serviceShortcutFor } from "./service-shortcuts";

/**
 * While `enabled`, a service's letter (`serviceKeys`) selects and focuses it, when pressed in the
 * project's screen and nothing else claims the key.
 */
export function useServiceShortcuts(
  enabled: boolean,
  keys: () => ReadonlyMap<string, string>,
  select: (serviceId: string) => void,
) {
  const latest = React.useRef({ keys, select });
  React.useEffect(() => {
    latest.current = { keys, select };
  });
  React.useEffect(() => {
    if (!enabled) return;
    const onKeyDown = (event: KeyboardEvent) => {
      const serviceId = serviceShortcutFor(event, latest.current.keys());
      if (!serviceId) return;
      event.preventDefault();
      latest.current.select(serviceId);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [enabled]);
}
