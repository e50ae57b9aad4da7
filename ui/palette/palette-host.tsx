// The command palette bound to the page's state: the open project's services, and a choice
// that selects the service (opening its sheet) and centres the canvas on its node.
import * as React from "react";
import { appStore, useAppActions, useAppState } from "@/state";
import { useFrameFlows } from "@/frame/use-frame-flows";
import { CommandPalette } from "./command-palette";

export default function PaletteHost({ open }: { open: boolean }) {
  const actions = useAppActions();
  const flows = useFrameFlows(appStore);
  const services = useAppState((state) => state.services);
  const onOpenChange = React.useCallback(
    (next: boolean) => actions.patch({ paletteOpen: next }),
    [actions],
  );
  const onSelect = React.useCallback(
    (serviceId: string) => {
      flows.selectService(serviceId);
      flows.focusService(serviceId);
    },
    [flows],
  );
  return (
    <CommandPalette
      open={open}
      services={services}
      onOpenChange={onOpenChange}
      onSelect={onSelect}
    />
  );
}
