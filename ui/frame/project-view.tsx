// The open project's screen: header, service list, canvas and panels. It is loaded apart from
// the page's first chunk (React Flow, d3 and dagre are the largest part of the page and of no
// use on the project picker), fetched while the picker is idle, built when a project first
// opens and kept from then on, so the canvas keeps its state across project switches.
import * as React from "react";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import {
  appStore,
  selectCanvasProjectId,
  selectCanvasSelectedServiceId,
  selectCanvasServices,
  selectIsProjectRunning,
  selectSelectedService,
  useAppActions,
  useAppState,
  type CanvasHandle,
} from "@/state";
import type { Service } from "@/client";
import { actionById, type ActionId } from "@/actions/action-table";
import { useActionKeys } from "@/actions/use-action-keys";
import {
  PageActionsContext,
  useBoundPageActions,
  usePageActions,
} from "@/actions/use-page-actions";
import { ServiceCanvas } from "@/canvas/service-canvas";
import { useServiceUsage } from "@/canvas/use-service-usage";
import { AppHeader } from "./app-header";
import { orchestrationStore } from "./orchestration";
import { ProjectFileNotice } from "./project-file-notice";
import type { FrameFlows } from "./project-flows";
import { ProjectSidebar } from "./project-sidebar";
import { CommandPaletteSlot, LogPanelSlot, ServiceSheetSlot, TerminalSlot } from "./slots";
import { useDependencyFlows } from "./use-frame-flows";
import { Workspace } from "./workspace";

/**
 * The workspace of the open project; without one it stays built but inert and invisible. Every
 * control of it runs the page's actions (`ui/actions`), bound here: they are of use only with a
 * project open, so they come with this chunk, not the picker's.
 */
export default function ProjectView({ flows, open }: { flows: FrameFlows; open: boolean }) {
  const actions = useBoundPageActions(flows);
  useActionKeys(actions, () => appStore.getState().services);
  return (
    <PageActionsContext.Provider value={actions}>
      <Workspace
        open={open}
        header={open && <Header />}
        sidebar={open && <Sidebar />}
        canvas={
          <>
            <Canvas />
            {open && <ProjectFileNotice />}
          </>
        }
      >
        {open && <ProjectPanels flows={flows} />}
      </Workspace>
    </PageActionsContext.Provider>
  );
}

function Header() {
  const actions = useAppActions();
  const pageActions = usePageActions();
  const orchestration = useStore(orchestrationStore, (state) => state.direction);
  const { projectName, isOrchestrating, gitInfo, running, branchPickerOpen } = useAppState(
    useShallow((state) => ({
      projectName: state.activeProject?.name ?? "",
      isOrchestrating: state.isOrchestrating,
      gitInfo: state.gitInfo,
      running: selectIsProjectRunning(state),
      branchPickerOpen: state.branchPickerOpen,
    })),
  );
  // The picker opened from the palette belongs to this header: it does not stay asked for
  // after the project is left.
  React.useEffect(() => () => actions.patch({ branchPickerOpen: false }), [actions]);
  const onBranchPickerOpenChange = React.useCallback(
    (open: boolean) => actions.patch({ branchPickerOpen: open }),
    [actions],
  );
  return (
    <AppHeader
      projectName={projectName}
      isProjectRunning={running}
      isOrchestrating={isOrchestrating}
      orchestration={orchestration}
      gitInfo={gitInfo}
      onAction={(id) => void pageActions.perform(id)}
      paletteKeys={actionById("palette").keys?.(pageActions.context())}
      branchPickerOpen={branchPickerOpen}
      onBranchPickerOpenChange={onBranchPickerOpenChange}
      onBranchSwitch={(gitRoot, branch) => void actions.handleBranchSwitch(gitRoot, branch)}
      onRefreshGitInfo={() => void actions.handleGitRefresh()}
    />
  );
}

function Sidebar() {
  const pageActions = usePageActions();
  const { projectName, services, selectedServiceId } = useAppState(
    useShallow((state) => ({
      projectName: state.activeProject?.name ?? "",
      services: state.services,
      selectedServiceId: state.selectedServiceId,
    })),
  );
  const goTo = actionById("go-to");
  return (
    <ProjectSidebar
      projectName={projectName}
      services={services}
      selectedServiceId={selectedServiceId}
      keysOf={(serviceId) => goTo.keys?.(pageActions.context(serviceId))}
      onGoTo={(serviceId) => void pageActions.perform("go-to", serviceId)}
    />
  );
}

function Canvas() {
  const actions = useAppActions();
  const pageActions = usePageActions();
  const projectId = useAppState(selectCanvasProjectId);
  const services = useAppState(selectCanvasServices);
  const selectedServiceId = useAppState(selectCanvasSelectedServiceId);
  const gitInfo = useAppState((state) => state.gitInfo);
  // Something of the open project runs: only then are the cards' costs read.
  const anyRunning = useAppState(
    (state) =>
      state.activeProject !== null &&
      state.services.some((service) => service.status === "running"),
  );
  const usage = useServiceUsage(projectId, anyRunning);
  const onInit = React.useCallback(
    (handle: CanvasHandle) => actions.patch({ canvasInstance: handle }),
    [actions],
  );
  const onServiceAction = React.useCallback(
    (serviceId: string, action: ActionId) => void pageActions.perform(action, serviceId),
    [pageActions],
  );
  const onSelectService = React.useCallback(
    (serviceId: string) => void pageActions.perform("edit", serviceId),
    [pageActions],
  );
  const dependencies = useDependencyFlows(appStore);
  const onAddDependency = React.useCallback(
    (serviceId: string, dependencyId: string) => void dependencies.add(serviceId, dependencyId),
    [dependencies],
  );
  const onRemoveDependency = React.useCallback(
    (serviceId: string, dependencyId: string) => void dependencies.remove(serviceId, dependencyId),
    [dependencies],
  );
  return (
    <ServiceCanvas
      projectId={projectId}
      services={services}
      selectedServiceId={selectedServiceId}
      gitInfo={gitInfo}
      usage={usage}
      onSelectService={onSelectService}
      onServiceAction={onServiceAction}
      onAddDependency={onAddDependency}
      onRemoveDependency={onRemoveDependency}
      onInit={onInit}
    />
  );
}

/**
 * What the service sheet's results do to the App state: a created service is selected and the
 * canvas centres on it once its node exists; an edited one is selected. (A deletion is the
 * "delete" action's.)
 */
function useServiceSheetHandlers(flows: FrameFlows) {
  const actions = useAppActions();
  return React.useMemo(
    () => ({
      onOpenChange(open: boolean) {
        actions.patch(
          open
            ? { serviceSheetOpen: true }
            : { serviceSheetOpen: false, serviceSheetMode: "create" },
        );
      },
      handleServiceCreated(projectId: string, service: Service) {
        actions.addService(projectId, service);
        flows.selectOnly(service.id);
        // The node is added by the canvas on its next render.
        requestAnimationFrame(() => flows.focusService(service.id));
      },
      handleServiceUpdated(projectId: string, service: Service) {
        actions.replaceService(projectId, service);
        flows.selectOnly(service.id);
      },
    }),
    [actions, flows],
  );
}

/** The open project's panels; the sheet edits only when a service is selected. */
function ProjectPanels({ flows }: { flows: FrameFlows }) {
  const sheet = useServiceSheetHandlers(flows);
  const actions = useAppActions();
  const pageActions = usePageActions();
  const onDelete = React.useCallback(
    (serviceId: string) => pageActions.perform("confirm-delete", serviceId),
    [pageActions],
  );
  // The sheet's Delete asks through the table, as the palette's "Delete …" does.
  const onDeleteAskedChange = React.useCallback(
    (asked: boolean) => {
      const serviceId = appStore.getState().selectedServiceId;
      if (asked && serviceId) void pageActions.perform("delete", serviceId);
      else actions.patch({ serviceDeleteAsked: false });
    },
    [pageActions, actions],
  );
  const dependencies = useDependencyFlows(appStore);
  const onTerminalOpenChange = React.useCallback(
    (open: boolean) => actions.patch({ terminalOpen: open }),
    [actions],
  );
  const panels = useAppState(
    useShallow((state) => ({
      logsOpen: state.logsOpen,
      paletteOpen: state.paletteOpen,
      terminalOpen: state.terminalOpen,
      projectId: state.activeProject?.id ?? "",
      sheetOpen: state.serviceSheetOpen,
      deleteAsked: state.serviceDeleteAsked,
      sheetMode:
        state.serviceSheetMode === "edit" && selectSelectedService(state) !== null
          ? ("edit" as const)
          : ("create" as const),
    })),
  );
  return (
    <>
      <LogPanelSlot open={panels.logsOpen} />
      <CommandPaletteSlot open={panels.paletteOpen} />
      <TerminalSlot
        open={panels.terminalOpen}
        projectId={panels.projectId}
        onOpenChange={onTerminalOpenChange}
      />
      <ServiceSheetSlot
        open={panels.sheetOpen}
        mode={panels.sheetMode}
        onOpenChange={sheet.onOpenChange}
        onCreated={sheet.handleServiceCreated}
        onUpdated={sheet.handleServiceUpdated}
        onDelete={onDelete}
        deleteAsked={panels.deleteAsked}
        onDeleteAskedChange={onDeleteAskedChange}
        onChangeDependencies={dependencies.change}
      />
    </>
  );
}
