import { useEffect } from "react";
import { toast as sonnerToast } from "sonner";

export interface StartupReportDeps {
  take: () => Promise<{ stoppedProcesses: number }>;
  toast: Pick<typeof sonnerToast, "info">;
}

const defaultDeps: StartupReportDeps = {
  take: async () => (await import("@/client/shell")).takeStartupReport(),
  toast: sonnerToast,
};

/** The toast's text for `count` stopped processes (count > 0). */
export function startupReportText(count: number): string {
  return count === 1
    ? "Stopped 1 process left running by an earlier Keldora"
    : `Stopped ${count} processes left running by an earlier Keldora`;
}

/**
 * Tells the user, once, that Keldora stopped services an earlier instance left running when it
 * was killed. Without the desktop runtime (demo data) there is nothing to report.
 */
export async function announceStartupReport(deps: StartupReportDeps = defaultDeps): Promise<void> {
  let count = 0;
  try {
    count = (await deps.take()).stoppedProcesses;
  } catch {
    return;
  }
  if (count > 0) {
    deps.toast.info(startupReportText(count), {
      description: "Their services are marked as stopped.",
    });
  }
}

/** Call once, in App. */
export function useStartupReport(): void {
  useEffect(() => {
    void announceStartupReport();
  }, []);
}
