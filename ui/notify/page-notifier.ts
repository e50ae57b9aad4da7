// The page's notifier and where its notifications go: the window's shell (a desktop
// notification through GLib) or, in a browser tab, the Notification API. Choosing one brings the
// page forward with the service's logs open.

import { findBridge, invokeCommand } from "@/client";
import { notificationSettings } from "./notification-settings";
import { createNotifier, type PageNotification } from "./notifier";

type Opener = (projectId: string, serviceId: string) => void;
let opener: Opener = () => {};

/** What choosing a notification does; the frame sets it once its flows exist. */
export function setNotificationOpener(open: Opener): () => void {
  opener = open;
  return () => {
    if (opener === open) opener = () => {};
  };
}

/** The window (its page is served by the shell's own scheme) has the shell's notifications. */
const inWindow = () => typeof location !== "undefined" && location.protocol === "keldora:";

const browserNotifications = () =>
  typeof window !== "undefined" && typeof window.Notification === "function"
    ? window.Notification
    : undefined;

function deliver(notification: PageNotification): void {
  if (inWindow()) {
    invokeCommand("shell:notify", { ...notification }).catch((error: unknown) => {
      console.warn("[Keldora][Notify] The shell did not show a notification", error);
    });
    return;
  }
  const Notify = browserNotifications();
  if (!Notify || Notify.permission !== "granted") return;
  const shown = new Notify(notification.title, {
    body: notification.body,
    // One per service in the notification centre: a newer one replaces the older.
    tag: `${notification.projectId}/${notification.serviceId}`,
  });
  shown.onclick = () => {
    window.focus();
    shown.close();
    opener(notification.projectId, notification.serviceId);
  };
}

export const pageNotifier = createNotifier({
  enabled: () => notificationSettings.getState().enabled && findBridge() !== undefined,
  focused: () => typeof document !== "undefined" && document.hasFocus(),
  now: () => Date.now(),
  deliver,
});

let asked = false;

/**
 * Asks the browser for permission to notify, once per page and only when it has not been
 * answered. Call it from a user's click only (turning the setting on, a launch): browsers ignore
 * or hold against a page a request made on their own.
 */
export function askNotificationPermission(): void {
  const Notify = browserNotifications();
  if (asked || inWindow() || !Notify || Notify.permission !== "default") return;
  if (!notificationSettings.getState().enabled || findBridge() === undefined) return;
  asked = true;
  void Notify.requestPermission().catch(() => {});
}

/**
 * Follows the shell's word that a notification was chosen in the window; returns the unlisten.
 * (In a tab the Notification's own click does it.)
 */
export function listenForChosenNotifications(): () => void {
  const bridge = findBridge();
  if (!bridge) return () => {};
  return bridge.listen("shell-open-service", (payload) => {
    if (payload === null || typeof payload !== "object") return;
    const { projectId, serviceId } = payload as Record<string, unknown>;
    if (typeof projectId === "string" && typeof serviceId === "string")
      opener(projectId, serviceId);
  });
}
