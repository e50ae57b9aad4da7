import * as React from "react";
import type { ITheme } from "@xterm/xterm";
import { client } from "@/client";
import { cn } from "@/primitives/cn";
import { TERMINAL_FONT_FAMILY, TERMINAL_THEME } from "../logs/terminal-theme";
import { bindTerminal } from "./terminal-binding";
import { TerminalManager } from "./terminal-manager";
import { createXtermWidget } from "./xterm-widget";

export interface TerminalViewProps {
  /** Where a new session's shell starts. */
  directory?: string;
  theme?: ITheme;
  fontFamily?: string;
  fontSize?: number;
  lineHeight?: number;
  /** Keystrokes are not sent to the shell. */
  readOnly?: boolean;
  /** The session outlives the view, registered in the page's `TerminalManager`. */
  persistent?: boolean;
  /** The key in `TerminalManager`; `directory` by default. */
  sessionKey?: string;
  /** A core session to reattach to. */
  existingSessionId?: string;
  onReady?: (sessionId: string) => void;
  onExit?: (exitCode: number | null) => void;
  onData?: (data: string) => void;
  className?: string;
}

/**
 * One terminal widget bound to one core session. A change of any setting binds afresh (a new
 * widget on the same or a new session); callbacks should therefore be stable.
 */
export function TerminalView({
  directory,
  theme = TERMINAL_THEME,
  fontFamily = TERMINAL_FONT_FAMILY,
  fontSize = 13,
  lineHeight = 1.4,
  readOnly = false,
  persistent = false,
  sessionKey,
  existingSessionId,
  onReady,
  onExit,
  onData,
  className,
}: TerminalViewProps) {
  const container = React.useRef<HTMLDivElement>(null);
  const key = sessionKey ?? directory ?? "";

  React.useEffect(() => {
    const element = container.current;
    if (!client.isDesktopRuntime || !element) return;
    return bindTerminal(
      element,
      {
        directory,
        theme,
        fontFamily,
        fontSize,
        lineHeight,
        readOnly,
        persistent,
        sessionKey: key,
        existingSessionId,
        onReady,
        onExit,
        onData,
      },
      { client, manager: TerminalManager.getInstance(), createWidget: createXtermWidget },
    );
  }, [
    directory,
    theme,
    fontFamily,
    fontSize,
    lineHeight,
    readOnly,
    persistent,
    key,
    existingSessionId,
    onReady,
    onExit,
    onData,
  ]);

  if (!client.isDesktopRuntime) {
    return (
      <div
        data-slot="terminal-view"
        className={cn(
          "flex h-full w-full items-center justify-center bg-[#020509] text-sm text-muted-foreground",
          className,
        )}
      >
        Terminal requires the desktop runtime
      </div>
    );
  }
  return (
    <div
      ref={container}
      data-slot="terminal-view"
      className={cn("h-full w-full overflow-hidden", className)}
    />
  );
}
