import { useEffect, useState } from "react";
import { fetchServiceUsage, type ServiceUsage } from "@/client";

/** How often the cards' costs are read; the core reads a service at most this often anyway. */
export const USAGE_POLL_INTERVAL_MS = 2000;

export type UsageByService = ReadonlyMap<string, ServiceUsage>;

const NONE: UsageByService = new Map();

/**
 * What the open project's running services cost, read every 2 s while `active` (a project is
 * open and something in it runs) and the page is visible; empty otherwise. A read still in
 * flight is never doubled, and a read that ends after the project changed is dropped.
 */
export function useServiceUsage(
  projectId: string,
  active: boolean,
  read: (projectId: string) => Promise<ServiceUsage[]> = fetchServiceUsage,
): UsageByService {
  const [usage, setUsage] = useState<UsageByService>(NONE);
  useEffect(() => {
    setUsage(NONE);
    if (!active) return;
    let ended = false;
    let inFlight = false;
    const poll = async () => {
      if (inFlight || document.visibilityState !== "visible") return;
      inFlight = true;
      try {
        const rows = await read(projectId);
        if (!ended) setUsage(new Map(rows.map((row) => [row.serviceId, row])));
      } finally {
        inFlight = false;
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), USAGE_POLL_INTERVAL_MS);
    // Back in view: read at once rather than show what was read before it was hidden.
    const onVisibility = () => void poll();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      ended = true;
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [projectId, active, read]);
  return usage;
}
