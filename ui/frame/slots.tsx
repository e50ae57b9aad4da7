/**
 * Where the open project's screen mounts its parts. They come with that screen's chunk, which
 * the page loads apart from its first one; the larger panels (log panel, terminal, palette)
 * are loaded again apart the first time they open and then kept mounted.
 */
import * as React from "react";
import { client } from "../client";
import { useShallow } from "zustand/react/shallow";
import type { ProjectGitInfo, Service } from "../client/types";
import { CreateServiceSheet } from "../dialogs/create-service-sheet";
import { BranchSwitcher } from "../git/branch-switcher";
import { useAppActions, useAppState, useSelectedService } from "../state";
import { AccountButton } from "../auth/account-button";
import { installLogsPageHook } from "../logs/page-hook";
import { toast } from "../primitives/toaster";
import type { ActionResult } from "../actions/action-table";

const LogPanelHost = React.lazy(() => import("../logs/log-panel-host"));
const TerminalWindow = React.lazy(() =>
  import("../terminal/terminal-window").then((module) => ({ default: module.TerminalWindow })),
);

/** True from the first render with `wanted` set on: a part once loaded stays mounted. */
function useWantedOnce(wanted: boolean): boolean {
  const [once, setOnce] = React.useState(wanted);
  if (wanted && !once) setOnce(true);
  return once || wanted;
}

/**
 * The service log panel of the open project, loaded the first time it opens (the terminal
 * widget is large), then kept loaded.
 */
export function LogPanelSlot(props: { open: boolean }) {
  const wanted = useWantedOnce(props.open);
  React.useEffect(() => (__KELDORA_TEST_HOOKS__ ? installLogsPageHook() : undefined), []);
  if (!wanted) return null;
  return (
    <React.Suspense fallback={null}>
      <LogPanelHost />
    </React.Suspense>
  );
}

/**
 * The service create/edit sheet of the open project: in edit mode with the selected service,
 * otherwise in create mode.
 */
export function ServiceSheetSlot(props: {
  open: boolean;
  mode: "create" | "edit";
  onOpenChange: (open: boolean) => void;
  onCreated: (projectId: string, service: Service) => void;
  onUpdated: (projectId: string, service: Service) => void;
  onDelete: (serviceId: string) => Promise<ActionResult>;
  deleteAsked: boolean;
  onDeleteAskedChange: (asked: boolean) => void;
  onChangeDependencies: (serviceId: string, dependsOn: string[]) => Promise<boolean>;
}) {
  const actions = useAppActions();
  const selected = useSelectedService();
  const { projectId, projectName, gitInfo, services } = useAppState(
    useShallow((state) => ({
      projectId: state.activeProject?.id ?? "",
      projectName: state.activeProject?.name ?? "",
      gitInfo: state.gitInfo,
      services: state.services,
    })),
  );
  const editing = props.mode === "edit" && selected !== null;
  return (
    <CreateServiceSheet
      open={props.open}
      mode={editing ? "edit" : "create"}
      service={editing ? selected : null}
      projectId={projectId}
      projectName={projectName}
      gitInfo={gitInfo}
      onOpenChange={props.onOpenChange}
      onCreated={props.onCreated}
      onUpdated={props.onUpdated}
      onDelete={props.onDelete}
      deleteAsked={props.deleteAsked}
      onDeleteAskedChange={props.onDeleteAskedChange}
      services={services}
      onChangeDependencies={props.onChangeDependencies}
      onBranchSwitch={(gitRoot, branch) => void actions.handleBranchSwitch(gitRoot, branch)}
      onRefreshGitInfo={() => void actions.handleGitRefresh()}
    />
  );
}

const PaletteHost = React.lazy(() => import("../palette/palette-host"));

/** The command palette, loaded the first time it opens. */
export function CommandPaletteSlot(props: { open: boolean }) {
  if (!useWantedOnce(props.open)) return null;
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
  const wanted = useWantedOnce(props.open);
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

/** The header's branch control: the project's one repository, or how many there are. */
export function GitBranchControlSlot(props: {
  gitInfo: ProjectGitInfo | null;
  disabled: boolean;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  onBranchSwitch?: (gitRoot: string, branch: string) => void;
  onRefresh?: () => void;
}) {
  return (
    <BranchSwitcher
      gitInfo={props.gitInfo}
      variant="topbar"
      disabled={props.disabled}
      open={props.open}
      onOpenChange={props.onOpenChange}
      onBranchSwitch={props.onBranchSwitch}
      onRefresh={props.onRefresh}
    />
  );
}

/** The header's account button. */
export function AccountButtonSlot() {
  return <AccountButton />;
}
