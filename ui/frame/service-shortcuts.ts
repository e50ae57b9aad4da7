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

/** The service id a key press asks for, or undefined when it is not a service shortcut. */
export function serviceShortcutFor(
  event: Pick<KeyboardEvent, "key" | "metaKey" | "ctrlKey" | "target">,
): string | undefined {
  if (event.metaKey || event.ctrlKey) return undefined;
  if (isEditableTarget(event.target)) return undefined;
  const key = typeof event.key === "string" ? event.key.toLowerCase() : "";
  return Object.hasOwn(SERVICE_SHORTCUTS, key) ? SERVICE_SHORTCUTS[key] : undefined;
}
