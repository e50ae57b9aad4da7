import { useEffect } from "react";
import { appStore } from "./app-store";
import { useAppState } from "./use-app-state";

/**
 * What App runs for its whole life: loads the project list when it mounts (a list that arrives
 * after it unmounted is dropped), and while a project is open the per-project session of
 * AppActions.startProjectSession (event subscription, running-services reconciliation, focus
 * refresh and git poll), replaced when the open project changes. Call once, in App.
 */
export function useAppLifecycle(): void {
  useEffect(() => {
    const { actions } = appStore.getState();
    void actions.loadProjects();
    const stopWatching = actions.watchConnection();
    return () => {
      stopWatching();
      actions.abandonProjectLoads();
    };
  }, []);

  const projectId = useAppState((state) => state.activeProject?.id);
  useEffect(() => {
    if (!projectId) return;
    return appStore.getState().actions.startProjectSession(projectId);
  }, [projectId]);
}
