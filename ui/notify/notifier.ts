// Desktop notifications about services that fail while the user looks elsewhere. Pure decisions
// (which events count, how often) over injected delivery, so they are tested without a browser.

import type { ServiceStatusEvent } from "@/client";

/** What went wrong: a run ended unasked, restarting was given up, or a readiness check failed. */
export type FailureKind = "crash" | "gave-up" | "not-ready";

/**
 * The failure an event reports, told by phase and status only. A run that ends degraded right
 * after the user asked for a stop is that stop, not a crash.
 */
export function failureKind(event: ServiceStatusEvent, stopAsked: boolean): FailureKind | null {
  switch (event.phase) {
    case "restarting":
      return "crash";
    case "error":
      return event.status === "degraded" ? "not-ready" : null;
    case "ended":
      if (event.status === "error") return "gave-up";
      return event.status === "degraded" && !stopAsked ? "crash" : null;
    default:
      return null;
  }
}

export interface PageNotification {
  title: string;
  body: string;
  projectId: string;
  serviceId: string;
}

const TITLES: Record<FailureKind, (name: string) => string> = {
  crash: (name) => `${name} stopped unexpectedly`,
  "gave-up": (name) => `${name} stopped restarting`,
  "not-ready": (name) => `${name} is not ready`,
};

export function notificationFor(
  kind: FailureKind,
  event: ServiceStatusEvent,
  names: { service: string; project: string },
): PageNotification {
  const message = typeof event.message === "string" ? event.message.trim() : "";
  return {
    title: TITLES[kind](names.service),
    body: message !== "" ? `${names.project}: ${message}` : names.project,
    projectId: event.projectId,
    serviceId: event.serviceId,
  };
}

/** One notification per service and kind within this long: a crash loop is one message. */
export const REPEAT_GAP_MS = 5_000;
/** A stop the user asked for explains an end that comes within this long. */
const STOP_MEMORY_MS = 60_000;

export interface NotifierDeps {
  /** The user's setting. */
  enabled(): boolean;
  /** Whether the page's window has the focus (the user sees the card then). */
  focused(): boolean;
  now(): number;
  deliver(notification: PageNotification): void;
}

const keyOf = (projectId: string, serviceId: string) => `${projectId}\u0000${serviceId}`;

export function createNotifier(deps: NotifierDeps) {
  const stops = new Map<string, number>();
  const sent = new Map<string, number>();

  return {
    /** The user asked for this service to stop (a card, Stop-all). */
    stopRequested(projectId: string, serviceId: string) {
      stops.set(keyOf(projectId, serviceId), deps.now());
    },

    /** Every status event of the open project, with the names to show. */
    statusEvent(event: ServiceStatusEvent, names: { service: string; project: string }) {
      const key = keyOf(event.projectId, event.serviceId);
      const now = deps.now();
      const askedAt = stops.get(key);
      const stopAsked = askedAt !== undefined && now - askedAt <= STOP_MEMORY_MS;
      if (event.phase === "ended") stops.delete(key);
      const kind = failureKind(event, stopAsked);
      if (!kind || !deps.enabled() || deps.focused()) return;
      const sentKey = `${key}\u0000${kind}`;
      const last = sent.get(sentKey);
      if (last !== undefined && now - last < REPEAT_GAP_MS) return;
      sent.set(sentKey, now);
      deps.deliver(notificationFor(kind, event, names));
    },
  };
}

export type Notifier = ReturnType<typeof createNotifier>;
