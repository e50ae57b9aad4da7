// A small handle on the log panel for browser tests and demonstrations, on
// `window.__KELDORA_LOGS__`: open the panel for a service, read the text its terminal holds
// (scroll-back included, which the screen does not show at once) and, in demonstration mode
// (where no core sends lines), deliver service-log events as the core would, one delivery per
// call.

import type { Terminal } from "@xterm/xterm";
import type { ServiceLogEvent } from "@/client";
import { client } from "@/client";
import { appStore } from "@/state";

export interface LogsPageHook {
  open(serviceId: string): void;
  /** The lines of the open panel's terminal, without trailing blank lines; [] when closed. */
  lines(): string[];
  deliver?(events: ServiceLogEvent[]): void;
}

declare global {
  interface Window {
    __KELDORA_LOGS__?: LogsPageHook;
  }
}

let shown: Terminal | null = null;

/** The panel's terminal while it exists. */
export function showLogTerminal(terminal: Terminal | null): void {
  shown = terminal;
}

function terminalLines(): string[] {
  if (!shown) return [];
  const buffer = shown.buffer.active;
  const lines: string[] = [];
  for (let i = 0; i < buffer.length; i++) {
    lines.push(buffer.getLine(i)?.translateToString(true) ?? "");
  }
  while (lines.length > 0 && lines.at(-1) === "") lines.pop();
  return lines;
}

export function installLogsPageHook(): () => void {
  const hook: LogsPageHook = {
    open(serviceId) {
      appStore.getState().actions.patch({ selectedServiceId: serviceId, logsOpen: true });
    },
    lines: terminalLines,
  };
  if (!client.isDesktopRuntime) {
    hook.deliver = (events) => {
      for (const event of events) appStore.getState().actions.handleServiceLog(event);
    };
  }
  window.__KELDORA_LOGS__ = hook;
  return () => {
    if (window.__KELDORA_LOGS__ === hook) delete window.__KELDORA_LOGS__;
  };
}
