// Identifiers for records created in the demonstration store. The core makes its own ids; these
// only need to look alike and to be unique within the in-memory list.

export function toSlug(text: string): string {
  return text
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

export function shortRandomId(): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  if (uuid) return uuid.replace(/-/g, "").slice(0, 6);
  // A random fraction in base 36 can be shorter than six digits (0.5 → "0.i"); draw more.
  let digits = "";
  while (digits.length < 6) digits += Math.random().toString(36).slice(2);
  return digits.slice(0, 6);
}

/**
 * The slug of `name` (or `fallbackPrefix` plus a short random id when the slug is empty), made
 * unique against `isTaken` by appending "-" and a fresh short id; suffixes never accumulate.
 */
export function uniqueDemoId(
  name: string,
  fallbackPrefix: "project" | "service",
  isTaken: (id: string) => boolean,
): string {
  const base = toSlug(name) || `${fallbackPrefix}-${shortRandomId()}`;
  let id = base;
  while (isTaken(id)) id = `${base}-${shortRandomId()}`;
  return id;
}
