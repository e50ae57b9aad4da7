// The log panel bound to the App state. Loaded lazily: the terminal widget stays out of the
// page's first chunk until the panel is first opened.

import { useShallow } from "zustand/react/shallow";
import { LogList, selectSelectedService, useAppActions, useAppState } from "@/state";
import { ServiceLogsPanel } from "./service-logs-panel";

const NO_LOGS = LogList.empty();

export default function LogPanelHost() {
  const actions = useAppActions();
  const { open, service, logs, projectId, services } = useAppState(
    useShallow((state) => {
      const service = selectSelectedService(state);
      return {
        open: state.logsOpen,
        service,
        logs: (service && state.logsByService[service.id]) || NO_LOGS,
        projectId: state.activeProject?.id ?? null,
        services: state.services,
      };
    }),
  );
  return (
    <ServiceLogsPanel
      open={open}
      projectId={projectId}
      services={services}
      service={service}
      logs={logs}
      onClose={() => actions.patch({ logsOpen: false })}
      onClearLogs={() => service && actions.clearLogs(service.id)}
    />
  );
}
