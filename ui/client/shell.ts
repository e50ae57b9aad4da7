// Facilities of the desktop shell (not of the core), in their own `shell:` command namespace.
// Import this module lazily (`await import("@/client/shell")`); every function rejects with the
// shell's error text, and callers choose their own fallback.

import { invokeCommand } from "./bridge";

/** Opens an http:, https:, mailto: or tel: URL with the system opener. */
export async function openUrl(url: string): Promise<void> {
  await invokeCommand("shell:open_url", { url });
}

/** The chosen folder's path, or null when the user cancelled. */
export async function pickFolder(defaultPath?: string): Promise<string | null> {
  const args = defaultPath ? { defaultPath } : {};
  const result = await invokeCommand("shell:pick_folder", args);
  return typeof result === "string" ? result : null;
}

export async function showAlert(message: string): Promise<void> {
  await invokeCommand("shell:alert", { message });
}

export async function showConfirm(message: string): Promise<boolean> {
  return (await invokeCommand("shell:confirm", { message })) === true;
}

export async function getAppVersion(): Promise<string> {
  return String(await invokeCommand("shell:version"));
}

export async function getHomeDir(): Promise<string> {
  return String(await invokeCommand("shell:home_dir"));
}

/** Expands "~" and resolves "." and ".." lexically. */
export async function normalizePath(path: string): Promise<string> {
  return String(await invokeCommand("shell:normalize_path", { path }));
}

const OPENABLE_SCHEMES = new Set(["http:", "https:", "mailto:", "tel:"]);

/** True for the URLs the system opener takes; anything else (javascript:, file:...) is refused. */
export function isOpenableUrl(url: string): boolean {
  try {
    return OPENABLE_SCHEMES.has(new URL(url).protocol);
  } catch {
    return false;
  }
}

/**
 * Opens a link clicked in the page. In the desktop window (served from the app's own scheme)
 * a plain window.open goes nowhere, so the shell's opener takes it; in a browser tab (web or
 * demo mode) the browser opens it, synchronously, while the click still counts as a gesture.
 */
export function openExternalLink(
  url: string,
  page: Pick<Window, "location" | "open"> | undefined = typeof window === "undefined"
    ? undefined
    : window,
): void {
  if (!page || !isOpenableUrl(url)) return;
  if (page.location.protocol === "keldora:") {
    void openUrl(url).catch((error: unknown) => {
      console.error("[Keldora][Shell] Failed to open link", error);
    });
    return;
  }
  page.open(url, "_blank", "noopener,noreferrer");
}

/**
 * How many processes Keldora stopped at start because an earlier Keldora on the same data
 * directory was killed and left them running. Answered once per start; later asks get 0.
 */
export async function takeStartupReport(): Promise<{ stoppedProcesses: number }> {
  const result = await invokeCommand("shell:startup_report");
  const stopped =
    typeof result === "object" && result !== null
      ? (result as { stoppedProcesses?: unknown }).stoppedProcesses
      : undefined;
  return { stoppedProcesses: typeof stopped === "number" && stopped > 0 ? stopped : 0 };
}
