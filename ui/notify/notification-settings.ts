// The user's choice about desktop notifications, kept with the page's other settings in local
// storage. On unless turned off.

import { createStore } from "zustand/vanilla";
import { NOTIFICATIONS_STORAGE_KEY } from "@/state/storage-keys";

function readEnabled(): boolean {
  try {
    return globalThis.localStorage?.getItem(NOTIFICATIONS_STORAGE_KEY) !== "off";
  } catch {
    return true;
  }
}

export const notificationSettings = createStore<{ enabled: boolean }>()(() => ({
  enabled: readEnabled(),
}));

export function setNotificationsEnabled(enabled: boolean): void {
  notificationSettings.setState({ enabled });
  try {
    globalThis.localStorage?.setItem(NOTIFICATIONS_STORAGE_KEY, enabled ? "on" : "off");
  } catch {
    // A storage that refuses (private mode, quota) leaves the choice for this page's life.
  }
}
