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
import type { NodeActionId } from "@/canvas/node-actions";
import { ServiceCanvas } from "@/canvas/service-canvas";
import { useServiceUsage } from "@/canvas/use-service-usage";
import { askNotificationPermission } from "@/notify/page-notifier";
import { AppHeader } from "./app-header";
import { orchestrationStore } from "./orchestration";
import type { FrameFlows } from "./project-flows";
import { ProjectSidebar } from "./project-sidebar";
import { CommandPaletteSlot, LogPanelSlot, ServiceSheetSlot, TerminalSlot } from "./slots";
import { useDependencyFlows } from "./use-frame-flows";
import { Workspace } from "./workspace";

/** The workspace of the open project; without one it stays built but inert and invisible. */
export default function ProjectView({ flows, open }: { flows: FrameFlows; open: boolean }) {
  return (
    <Workspace
      open={open}
      header={open && <Header flows={flows} />}
      sidebar={open && <Sidebar flows={flows} />}
      canvas={<Canvas flows={flows} />}
    >
      {open && <ProjectPanels flows={flows} />}
    </Workspace>
  );
}

function Header({ flows }: { flows: FrameFlows }) {
  const actions = useAppActions();
  const orchestration = useStore(orchestrationStore, (state) => state.direction);
  const { projectName, isOrchestrating, gitInfo, running } = useAppState(
    useShallow((state) => ({
      projectName: state.activeProject?.name ?? "",
      isOrchestrating: state.isOrchestrating,
      gitInfo: state.gitInfo,
      running: selectIsProjectRunning(state),
    })),
  );
  return (
    <AppHeader
      projectName={projectName}
      isProjectRunning={running}
      isOrchestrating={isOrchestrating}
      orchestration={orchestration}
      gitInfo={gitInfo}
      onOpenCommandPalette={() => actions.patch({ paletteOpen: true })}
      onToggleProjectRun={() => {
        // A launch is the user's click: a browser tab may ask to notify now, once.
        if (!running) askNotificationPermission();
        void flows.toggleProjectRun();
      }}
      onReturnToProjects={flows.returnToProjects}
      onCreateService={() => actions.patch({ serviceSheetMode: "create", serviceSheetOpen: true })}
      onOpenTerminal={() => actions.patch({ terminalOpen: true })}
      onBranchSwitch={(gitRoot, branch) => void actions.handleBranchSwitch(gitRoot, branch)}
      onRefreshGitInfo={() => void actions.handleGitRefresh()}
    />
  );
}

function Sidebar({ flows }: { flows: FrameFlows }) {
  const { projectName, services, selectedServiceId } = useAppState(
    useShallow((state) => ({
      projectName: state.activeProject?.name ?? "",
      services: state.services,
      selectedServiceId: state.selectedServiceId,
    })),
  );
  return (
    <ProjectSidebar
      projectName={projectName}
      services={services}
      selectedServiceId={selectedServiceId}
      onServiceSelect={flows.selectService}
      onServiceFocus={flows.focusService}
    />
  );
}

function Canvas({ flows }: { flows: FrameFlows }) {
  const actions = useAppActions();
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
    (serviceId: string, action: NodeActionId) => void flows.handleServiceAction(serviceId, action),
    [flows],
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
      onSelectService={flows.selectService}
      onServiceAction={onServiceAction}
      onAddDependency={onAddDependency}
      onRemoveDependency={onRemoveDependency}
      onInit={onInit}
    />
  );
}

/**
 * What the service sheet's results do to the App state: a created service is selected and the
 * canvas centres on it once its node exists; an edited one is selected; a deleted one goes with
 * its node and log entries, and the sheet closes.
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
      handleServiceDeleted(projectId: string, serviceId: string) {
        actions.removeService(projectId, serviceId);
        actions.patch({ serviceSheetOpen: false, serviceSheetMode: "create" });
      },
    }),
    [actions, flows],
  );
}

/** The open project's panels; the sheet edits only when a service is selected. */
function ProjectPanels({ flows }: { flows: FrameFlows }) {
  const sheet = useServiceSheetHandlers(flows);
  const dependencies = useDependencyFlows(appStore);
  const actions = useAppActions();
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
        onDeleted={sheet.handleServiceDeleted}
        onChangeDependencies={dependencies.change}
      />
    </>
  );
}
