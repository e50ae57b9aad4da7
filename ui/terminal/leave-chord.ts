// The one key chord the terminal keeps from the shell. Escape and Tab belong to the programs in
// it (vi, less, completion), so without a chord of its own a keyboard user could leave the
// window only by ending the shell. Ctrl+Shift+W, the usual terminal "close", is taken by
// browsers (Chromium closes the whole browser window and no page can stop it), and the window
// also runs in a tab in web mode; Ctrl+Shift+X is free in browsers and in the shell alike.

/** The chord as the window's caption and `aria-keyshortcuts` name it. */
export const LEAVE_CHORD = "Ctrl+Shift+X";

/** True for the chord that takes the focus out of the terminal window (closing it). */
export function isLeaveChord(
  event: Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey">,
): boolean {
  if (!event.ctrlKey || !event.shiftKey || event.altKey || event.metaKey) return false;
  // The code names the key whatever the keyboard layout; the key covers layouts that move it.
  return event.code === "KeyX" || event.key.toLowerCase() === "x";
}
