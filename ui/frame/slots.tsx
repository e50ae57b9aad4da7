/**
 * Places held for screens that are not built yet. Each renders nothing visible (or a neutral
 * area where the layout needs one) and is marked with a data-slot so it is easy to find and
 * replace; none of them pretends to work.
 */
import * as React from "react";
import type { ProjectGitInfo } from "../client/types";
import { AccountButton } from "../auth/account-button";
import { installLogsPageHook } from "../logs/page-hook";
import { UpdateNotice } from "../updates/update-notice";

const LogPanelHost = React.lazy(() => import("../logs/log-panel-host"));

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

/** The terminal window. */
export function TerminalSlot(_props: { open: boolean }) {
  return null;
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
