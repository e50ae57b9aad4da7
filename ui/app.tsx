import * as React from "react";
import { useShallow } from "zustand/react/shallow";
import { appStore, useAppLifecycle, useAppState, useStartupReport } from "@/state";
import { ProjectPicker } from "./frame/project-picker";
import { NotConnected } from "./frame/not-connected";
import { Reconnecting } from "./frame/reconnecting";
import { UpdateNoticeSlot } from "./frame/update-notice-slot";
import type { FrameFlows } from "./frame/project-flows";
import { useFrameFlows } from "./frame/use-frame-flows";
import { whenIdle } from "./frame/when-idle";
import { TooltipProvider } from "./primitives/tooltip";
import { listenForChosenNotifications, setNotificationOpener } from "./notify/page-notifier";

const loadProjectView = () => import("./frame/project-view");
const ProjectView = React.lazy(loadProjectView);

/**
 * Loads the open project's screen when the browser is next idle, so opening a project does not
 * wait for it. Returns the cancel.
 */
function prefetchProjectViewWhenIdle(): () => void {
  return whenIdle(() => void loadProjectView().catch(() => {}));
}

/**
 * Before the first connection and during a blip the page is not connected for a moment; the
 * notice waits this long so that it does not flash by.
 */
const LOST_NOTICE_DELAY_MS = 500;

/** `value` once it has held for `delayMs`; false at once when it ends. */
function useLastingFor(value: boolean, delayMs: number): boolean {
  const [lasting, setLasting] = React.useState(false);
  React.useEffect(() => {
    if (!value) {
      setLasting(false);
      return;
    }
    const timer = setTimeout(() => setLasting(true), delayMs);
    return () => clearTimeout(timer);
  }, [value, delayMs]);
  return value && lasting;
}

/** The root screen: the project picker, or the workspace of the open project. */
export function App() {
  useAppLifecycle();
  useStartupReport();
  const flows = useFrameFlows(appStore);
  const projectOpen = useAppState((state) => state.activeProject !== null);
  const refused = useAppState((state) => state.connection === "refused");
  const lost = useLastingFor(
    useAppState((state) => state.connection === "disconnected"),
    LOST_NOTICE_DELAY_MS,
  );
  // Built when a project first opens, then kept (the canvas keeps its state).
  const [viewWanted, setViewWanted] = React.useState(projectOpen);
  if (projectOpen && !viewWanted) setViewWanted(true);

  // A chosen notification opens its service's logs, in its project.
  React.useEffect(() => {
    const release = setNotificationOpener((projectId, serviceId) => {
      void flows.showServiceLogs(projectId, serviceId);
    });
    const unlisten = listenForChosenNotifications();
    return () => {
      unlisten();
      release();
    };
  }, [flows]);

  // A tab from an earlier run is turned away by the core: say so rather than show the
  // demonstration project as if it were the user's.
  if (refused) return <NotConnected />;

  return (
    <TooltipProvider>
      {lost && <Reconnecting />}
      {/* Without a connection every action would fail: the page stays readable, not usable. */}
      <div className="contents" inert={lost} data-slot="app-content">
        <UpdateNoticeSlot />
        {viewWanted && (
          <React.Suspense fallback={null}>
            <ProjectView flows={flows} open={projectOpen} />
          </React.Suspense>
        )}
        {!projectOpen && <Picker flows={flows} />}
      </div>
    </TooltipProvider>
  );
}

function Picker({ flows }: { flows: FrameFlows }) {
  const { options, isLoading, error } = useAppState(
    useShallow((state) => ({
      options: state.projectOptions,
      isLoading: state.isLoadingProjects,
      error: state.projectsError,
    })),
  );
  // The picker is up: the project screen's code loads meanwhile, so a project opens at once.
  React.useEffect(prefetchProjectViewWhenIdle, []);
  return (
    <ProjectPicker
      options={options}
      isLoading={isLoading}
      error={error}
      onRetry={() => void appStore.getState().actions.loadProjects()}
      onSelect={(project) => void flows.openProject(project)}
      onProjectCreated={(option) => void flows.handleProjectCreated(option)}
      onProjectDeleted={flows.handleProjectDeleted}
    />
  );
}
