/**
 * Places held for screens that are not built yet. Each renders nothing visible (or a neutral
 * area where the layout needs one) and is marked with a data-slot so it is easy to find and
 * replace; none of them pretends to work.
 */
import * as React from "react";
import { client } from "../client";
import type { ProjectGitInfo } from "../client/types";
import { AccountButton } from "../auth/account-button";
import { installLogsPageHook } from "../logs/page-hook";
import { UpdateNotice } from "../updates/update-notice";
import { toast } from "../primitives/toaster";

const LogPanelHost = React.lazy(() => import("../logs/log-panel-host"));
const TerminalWindow = React.lazy(() =>
  import("../terminal/terminal-window").then((module) => ({ default: module.TerminalWindow })),
);

/**
 * The service log panel of the open project, loaded the first time it opens (the terminal
 * widget is large), then kept loaded.
 */
export function LogPanelSlot(props: { open: boolean }) {
  const [wanted, setWanted] = React.useState(props.open);
  if (props.open && !wanted) setWanted(true);
  React.useEffect(installLogsPageHook, []);
  if (!wanted) return null;
  return (
    <React.Suspense fallback={null}>
      <LogPanelHost />
    </React.Suspense>
  );
}

/** The service create/edit sheet. */
export function ServiceSheetSlot(_props: { open: boolean; mode: "create" | "edit" }) {
  return null;
}

const PaletteHost = React.lazy(() => import("../palette/palette-host"));

/** The command palette, loaded the first time it opens. */
export function CommandPaletteSlot(props: { open: boolean }) {
  const [wanted, setWanted] = React.useState(props.open);
  if (props.open && !wanted) setWanted(true);
  if (!wanted) return null;
  return (
    <React.Suspense fallback={null}>
      <PaletteHost open={props.open} />
    </React.Suspense>
  );
}

/**
 * The open project's terminal window, loaded the first time it opens (the terminal widget is
 * large), then kept loaded. Without the core there is no shell to show: the button says so
 * rather than doing nothing.
 */
export function TerminalSlot(props: {
  open: boolean;
  projectId: string;
  onOpenChange: (open: boolean) => void;
}) {
  const [wanted, setWanted] = React.useState(props.open);
  if (props.open && !wanted) setWanted(true);
  const { open, onOpenChange } = props;
  React.useEffect(() => {
    if (!open || client.isDesktopRuntime) return;
    toast.info("The terminal needs the Keldora app", {
      description: "This demonstration in the browser has no shell to run.",
    });
    onOpenChange(false);
  }, [open, onOpenChange]);
  if (!wanted || !client.isDesktopRuntime) return null;
  return (
    <React.Suspense fallback={null}>
      <TerminalWindow open={open} onOpenChange={onOpenChange} projectId={props.projectId} />
    </React.Suspense>
  );
}

/** The update notice (always mounted inside the tooltip provider). */
export function UpdateNoticeSlot() {
  return <UpdateNotice />;
}

/** The header's branch control. */
export function GitBranchControlSlot(_props: {
  gitInfo: ProjectGitInfo | null;
  disabled: boolean;
}) {
  return <div data-slot="git-branch-control-slot" />;
}

/** The header's account button. */
export function AccountButtonSlot() {
  return <AccountButton />;
}
