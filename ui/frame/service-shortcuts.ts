/**
 * The letter that jumps to each service of the open project: the first letter of its shown name,
 * when no other service's name starts with it. Names that share a letter get none rather than a
 * guess the user cannot see.
 */
export function serviceKeys(
  services: readonly { id: string; displayName: string }[],
): ReadonlyMap<string, string> {
  const byLetter = new Map<string, string[]>();
  for (const service of services) {
    const letter = service.displayName.trim().charAt(0).toLowerCase();
    if (!/^[a-z0-9]$/.test(letter)) continue;
    byLetter.set(letter, [...(byLetter.get(letter) ?? []), service.id]);
  }
  const keys = new Map<string, string>();
  for (const [letter, ids] of byLetter) if (ids.length === 1) keys.set(letter, ids[0]!);
  return keys;
}

/** The letter `serviceKeys` gave a service, for `aria-keyshortcuts`. */
export function keyOfService(keys: ReadonlyMap<string, string>, serviceId: string) {
  for (const [letter, id] of keys) if (id === serviceId) return letter.toUpperCase();
  return undefined;
}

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

/**
 * True when the key press starts in the project's own screen (canvas, service list, header) —
 * not in a panel or popover portalled outside it and not on the bare page.
 */
export function isInWorkspace(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).closest !== "function") return false;
  return (target as Element).closest('[data-slot="workspace"]') !== null;
}

/** The service id a key press asks for, or undefined when it is not a service shortcut. */
export function serviceShortcutFor(
  event: Pick<KeyboardEvent, "key" | "metaKey" | "ctrlKey" | "target"> &
    Partial<Pick<KeyboardEvent, "altKey" | "defaultPrevented">>,
  keys: ReadonlyMap<string, string>,
): string | undefined {
  if (event.metaKey || event.ctrlKey || event.altKey || event.defaultPrevented) return undefined;
  if (!isInWorkspace(event.target)) return undefined;
  if (isEditableTarget(event.target) || isInOverlay(event.target)) return undefined;
  const key = typeof event.key === "string" ? event.key.toLowerCase() : "";
  return key.length === 1 ? keys.get(key) : undefined;
}
