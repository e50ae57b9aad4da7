// The command palette bound to the page's state: the open project's services (a choice goes to
// the service: selected, its sheet open, the canvas centred on it) and the actions available
// now, each run through the action table.
import * as React from "react";
import { paletteEntries, type ActionEntry } from "@/actions/action-table";
import { useActionContext, usePageActions } from "@/actions/use-page-actions";
import { useAppActions } from "@/state";
import { CommandPalette } from "./command-palette";

export default function PaletteHost({ open }: { open: boolean }) {
  const actions = useAppActions();
  const pageActions = usePageActions();
  const context = useActionContext();
  const entries = React.useMemo(
    // Services have their own group, under their names.
    () => paletteEntries(context).filter((entry) => entry.action.id !== "go-to"),
    [context],
  );
  const onOpenChange = React.useCallback(
    (next: boolean) => actions.patch({ paletteOpen: next }),
    [actions],
  );
  const onSelect = React.useCallback(
    (serviceId: string) => void pageActions.perform("go-to", serviceId),
    [pageActions],
  );
  const onAction = React.useCallback(
    (entry: ActionEntry) => void pageActions.perform(entry.action.id, entry.service?.id),
    [pageActions],
  );
  return (
    <CommandPalette
      open={open}
      services={context.state.services}
      actions={entries}
      onOpenChange={onOpenChange}
      onSelect={onSelect}
      onAction={onAction}
    />
  );
}
