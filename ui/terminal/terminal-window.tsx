import * as React from "react";
import { Maximize2, Minimize2, XIcon } from "lucide-react";
import { client } from "@/client";
import { Button } from "@/primitives/button";
import { cn } from "@/primitives/cn";
import { Dialog, DialogContent, DialogTitle } from "@/primitives/dialog";
import { directoryCaption } from "./directory-caption";
import { LEAVE_CHORD, isLeaveChord } from "./leave-chord";
import { TerminalManager } from "./terminal-manager";
import { TerminalView } from "./terminal-view";

export interface TerminalWindowProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  projectId?: string;
  initialDirectory?: string;
}

const GLOBAL_KEY = "__global__";

interface Resolved {
  directory: string;
  home: string;
  existingSessionId: string | undefined;
}

/** Where the window's shell starts, and the session it can reattach to. */
async function resolveOpening(key: string, initialDirectory: string): Promise<Resolved> {
  const shell = await import("@/client/shell");
  const home = await shell.getHomeDir();
  const wanted = initialDirectory || home;
  const directory = wanted !== "" ? await shell.normalizePath(wanted) : home;
  const manager = TerminalManager.getInstance();
  const record = manager.getSession(key);
  let existingSessionId: string | undefined;
  if (record) {
    if (await client.ptyHasSession(record.sessionId)) existingSessionId = record.sessionId;
    else manager.removeSession(key);
  }
  return { directory, home, existingSessionId };
}

/**
 * The project's shell in a modal window. Closing the window leaves the shell running in the
 * core; opening it again reattaches and repaints what the shell printed meanwhile.
 */
export function TerminalWindow({
  open,
  onOpenChange,
  projectId,
  initialDirectory,
}: TerminalWindowProps) {
  const key = projectId || GLOBAL_KEY;
  const wantedDirectory = initialDirectory?.trim() ?? "";
  const [directory, setDirectory] = React.useState("");
  const [home, setHome] = React.useState("");
  const [, setActiveSessionId] = React.useState<string | null>(null);
  const [existingSessionId, setExistingSessionId] = React.useState<string | undefined>();
  const [maximized, setMaximized] = React.useState(false);
  const [ready, setReady] = React.useState(false);

  React.useEffect(() => {
    if (!open) {
      setReady(false);
      return;
    }
    let closed = false;
    resolveOpening(key, wantedDirectory).then(
      (resolved) => {
        if (closed) return;
        setDirectory(resolved.directory);
        setHome(resolved.home);
        setExistingSessionId(resolved.existingSessionId);
        setReady(true);
      },
      (error: unknown) => {
        if (closed) return;
        console.error("[Keldora][Terminal] Failed to resolve directory", error);
        setDirectory(wantedDirectory);
        setExistingSessionId(undefined);
        setReady(true);
      },
    );
    return () => {
      closed = true;
    };
  }, [open, key, wantedDirectory]);

  const onReady = React.useCallback((sessionId: string) => {
    setActiveSessionId(sessionId);
    // The view binds again, now reattaching: its new widget is painted from the core's
    // history, which has the shell's first output even if it came before the spawn's answer.
    setExistingSessionId(sessionId);
  }, []);

  const onExit = React.useCallback(() => {
    onOpenChange(false);
    setActiveSessionId(null);
    setExistingSessionId(undefined);
    TerminalManager.getInstance().removeSession(key);
  }, [key, onOpenChange]);

  // The window is opened from state, not from a trigger of its own, and the dialog's own return
  // of the focus lands on the page's body: it goes back by hand to what had it at the opening.
  const returnFocusTo = React.useRef<HTMLElement | null>(null);
  React.useLayoutEffect(() => {
    if (!open) return;
    const active = document.activeElement;
    returnFocusTo.current =
      active instanceof HTMLElement && active !== document.body ? active : null;
  }, [open]);

  const close = () => onOpenChange(false);
  const toggleMaximized = () => setMaximized((value) => !value);

  if (!client.isDesktopRuntime) return null;

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        hideClose
        aria-describedby={undefined}
        data-slot="terminal-window"
        data-maximized={maximized}
        // The terminal takes the focus once its session is there, not the first button.
        onOpenAutoFocus={(event) => event.preventDefault()}
        onCloseAutoFocus={(event) => {
          event.preventDefault();
          const target = returnFocusTo.current;
          if (open || !target?.isConnected) return;
          returnFocusTo.current = null;
          target.focus();
        }}
        // Escape is a key the shell's programs need (vi, less); the window has its buttons and
        // its chord, which closes it and gives the focus back to what opened it.
        onEscapeKeyDown={(event) => event.preventDefault()}
        onKeyDown={(event) => {
          if (!isLeaveChord(event)) return;
          event.preventDefault();
          close();
        }}
        className={cn(
          "flex max-w-none flex-col gap-0 overflow-hidden border-white/10 bg-[#020509] p-0",
          maximized ? "h-[95vh] w-[95vw]" : "h-[70vh] w-[80vw] max-w-[1200px]",
        )}
      >
        <DialogTitle className="sr-only">Terminal</DialogTitle>
        <div className="flex shrink-0 items-center justify-between border-b border-white/5 bg-[#020509] px-4 py-2">
          <div className="flex min-w-0 items-center gap-3">
            <span data-slot="terminal-caption" className="truncate text-xs text-white/70">
              Terminal — {directoryCaption(directory, home)}
            </span>
            <span data-slot="terminal-leave-hint" className="shrink-0 text-xs text-white/70">
              <kbd className="font-sans">{LEAVE_CHORD}</kbd> to leave
            </span>
          </div>
          <div className="flex shrink-0 items-center gap-1">
            <Button
              variant="ghost"
              size="icon"
              className="size-6 text-white/60 hover:text-white"
              aria-label={maximized ? "Restore window size" : "Maximize window"}
              onClick={toggleMaximized}
            >
              {maximized ? <Minimize2 className="size-3.5" /> : <Maximize2 className="size-3.5" />}
            </Button>
            <Button
              variant="ghost"
              size="icon"
              className="size-6 text-white/60 hover:text-white"
              aria-label="Close window"
              aria-keyshortcuts={LEAVE_CHORD.replaceAll("Ctrl", "Control")}
              onClick={close}
            >
              <XIcon className="size-3.5" />
            </Button>
          </div>
        </div>
        <div className="min-h-0 flex-1 bg-[#020509] px-3 py-2">
          {open && ready && directory !== "" && (
            <TerminalView
              directory={directory}
              persistent
              sessionKey={key}
              existingSessionId={existingSessionId}
              onReady={onReady}
              onExit={onExit}
            />
          )}
        </div>
      </DialogContent>
    </Dialog>
  );
}
