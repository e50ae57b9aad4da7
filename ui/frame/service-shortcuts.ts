/** Single-letter keys that jump to the demonstration stack's usual services. */
export const SERVICE_SHORTCUTS: Readonly<Record<string, string>> = {
  f: "frontend",
  b: "backend",
  s: "storage",
  d: "db",
};

/** True for targets where a key press is typing: inputs, text areas, editable content, text boxes. */
export function isEditableTarget(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).closest !== "function") return false;
  const element = target as HTMLElement;
  if (element.isContentEditable) return true;
  return (
    element.closest(
      'input, textarea, [contenteditable]:not([contenteditable="false"]), [role="textbox"]',
    ) !== null
  );
}

const OVERLAYS = '[role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"]';

/**
 * True while a dialog, sheet or menu is open or holds the target: a key pressed there belongs to
 * it, even on a button or a checkbox, and must not act on the page behind it.
 */
export function isInOverlay(target: EventTarget | null, doc: Document = document): boolean {
  if (target && typeof (target as Element).closest === "function") {
    if ((target as Element).closest(OVERLAYS)) return true;
  }
  return doc.querySelector('[role="dialog"], [role="alertdialog"], [role="menu"]') !== null;
}

/** The service id a key press asks for, or undefined when it is not a service shortcut. */
export function serviceShortcutFor(
  event: Pick<KeyboardEvent, "key" | "metaKey" | "ctrlKey" | "target"> &
    Partial<Pick<KeyboardEvent, "altKey" | "defaultPrevented">>,
): string | undefined {
  if (event.metaKey || event.ctrlKey || event.altKey || event.defaultPrevented) return undefined;
  if (isEditableTarget(event.target) || isInOverlay(event.target)) return undefined;
  const key = typeof event.key === "string" ? event.key.toLowerCase() : "";
  return Object.hasOwn(SERVICE_SHORTCUTS, key) ? SERVICE_SHORTCUTS[key] : undefined;
}
