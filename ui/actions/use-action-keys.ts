import * as React from "react";
import { serviceKeys, serviceShortcutFor } from "@/frame/service-shortcuts";
import type { AppState } from "@/state/app-store";
import { ACTIONS } from "./action-table";
import type { PageActions } from "./page-actions";

/**
 * Whether a key press is a chord written as `aria-keyshortcuts` does ("Control+K"): Control
 * also matches Command, since a Mac user presses that; no other modifier may be held.
 */
export function matchesChord(
  event: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">,
  chord: string,
): boolean {
  const parts = chord.split("+");
  const key = parts.pop()?.toLowerCase();
  const control = parts.includes("Control");
  const shift = parts.includes("Shift");
  // Autofill and some input methods send key events without a key.
  const pressed = typeof event.key === "string" ? event.key.toLowerCase() : "";
  return (
    pressed === key &&
    (event.ctrlKey || event.metaKey) === control &&
    event.shiftKey === shift &&
    !event.altKey
  );
}

/**
 * The keyboard's way to the action table: a page action's chord (Ctrl+K, or Cmd+K, for the
 * command palette) wherever the focus is, while the action is available; a service's letter
 * (`serviceKeys`) goes to that service when pressed in the project's screen with nothing open
 * over it.
 */
export function useActionKeys(actions: PageActions, services: () => AppState["services"]) {
  const latest = React.useRef({ actions, services });
  React.useEffect(() => {
    latest.current = { actions, services };
  });
  React.useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const { actions, services } = latest.current;
      if (event.ctrlKey || event.metaKey) {
        const context = actions.context();
        const chosen = ACTIONS.find((action) => {
          if (action.scope !== "page") return false;
          const chord = action.keys?.(context);
          return chord !== undefined && matchesChord(event, chord) && action.available(context);
        });
        if (!chosen) return;
        event.preventDefault();
        void actions.perform(chosen.id);
        return;
      }
      // Read at the key press, so a status change does not render the whole screen again.
      const serviceId = serviceShortcutFor(event, serviceKeys(services()));
      if (!serviceId) return;
      event.preventDefault();
      void actions.perform("go-to", serviceId);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);
}
