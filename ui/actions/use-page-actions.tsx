// The page's actions for its components: bound once in `App`, read with `usePageActions`.
import * as React from "react";
import { useStore } from "zustand";
import { deleteService } from "@/client";
import type { FrameFlows } from "@/frame/project-flows";
import { countsAsDark } from "@/frame/theme-preference";
import { useTheme } from "@/frame/use-theme";
import { notificationSettings, setNotificationsEnabled } from "@/notify/notification-settings";
import { askNotificationPermission } from "@/notify/page-notifier";
import { toast } from "@/primitives/toaster";
import { appStore, useAppState } from "@/state";
import type { ActionContext } from "./action-table";
import { bindPageActions, type PageActions } from "./page-actions";

export const PageActionsContext = React.createContext<PageActions | null>(null);

/** The page's actions bound to its store, flows and theme; made once per set of flows. */
export function useBoundPageActions(flows: FrameFlows): PageActions {
  const { preference, setPreference } = useTheme();
  // Read at the moment an action runs, so the binding is made once.
  const theme = React.useRef({ preference, setPreference });
  React.useEffect(() => {
    theme.current = { preference, setPreference };
  });
  return React.useMemo(
    () =>
      bindPageActions({
        store: appStore,
        flows,
        deleteService,
        dark: () => countsAsDark(theme.current.preference),
        setDark: (dark) => theme.current.setPreference(dark ? "dark" : "light"),
        notifications: () => notificationSettings.getState().enabled,
        setNotifications: setNotificationsEnabled,
        askNotificationPermission,
        toast,
      }),
    [flows],
  );
}

export function usePageActions(): PageActions {
  const actions = React.useContext(PageActionsContext);
  if (!actions) throw new Error("usePageActions must be used inside PageActionsContext");
  return actions;
}

/**
 * The context as a component shows it: re-rendered when the state the actions read changes
 * (the services, the open project, a whole-stack run, the git record, the theme, notifications).
 */
export function useActionContext(): Omit<ActionContext, "service"> {
  const activeProject = useAppState((state) => state.activeProject);
  const services = useAppState((state) => state.services);
  const isOrchestrating = useAppState((state) => state.isOrchestrating);
  const gitInfo = useAppState((state) => state.gitInfo);
  const dark = countsAsDark(useTheme().preference);
  const notifications = useStore(notificationSettings, (state) => state.enabled);
  return React.useMemo(
    () => ({
      state: { activeProject, services, isOrchestrating, gitInfo },
      dark,
      notifications,
    }),
    [activeProject, services, isOrchestrating, gitInfo, dark, notifications],
  );
}
