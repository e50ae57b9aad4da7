import { memo } from "react";
import type { PendingAction, RunPhase, ServiceStatus } from "@/client";
import { actionById } from "@/actions/action-table";
import { usePageActions } from "@/actions/use-page-actions";
import { Button } from "@/primitives/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/primitives/tooltip";
import { NODE_ACTIONS, type NodeActionId } from "./node-actions";

/**
 * The card's buttons, each an entry of the action table: its word, its label and whether it is
 * available. The record's fields that decide availability are props, so the row is drawn again
 * exactly when one of them changes.
 */
export const ActionRow = memo(function ActionRow(props: {
  serviceId: string;
  status: ServiceStatus;
  pendingAction: PendingAction | undefined;
  phase: RunPhase | undefined;
  /** The service has an address for Open. */
  hasAddress: boolean;
  /** Its shown name, which the labels carry. */
  displayName: string;
  onAction(serviceId: string, action: NodeActionId): void;
}) {
  const context = usePageActions().context(props.serviceId);
  return (
    <div data-slot="node-actions" className="nodrag flex flex-wrap gap-2">
      {NODE_ACTIONS.map((id) => {
        const action = actionById(id);
        const tip = action.label(context);
        return (
          <Tooltip key={id}>
            <TooltipTrigger asChild>
              {/* A disabled button gets no pointer events; the span keeps the tooltip working. */}
              <span className="inline-flex">
                <Button
                  type="button"
                  size="sm"
                  tone="glass"
                  variant={id === "open" ? "gradient" : "outline"}
                  data-action={id}
                  aria-label={tip}
                  disabled={!action.available(context)}
                  className="h-7 px-2.5 text-[10px] font-semibold tracking-wider uppercase"
                  onClick={(event) => {
                    event.stopPropagation();
                    props.onAction(props.serviceId, id);
                  }}
                >
                  {action.scope === "service" ? action.short : tip}
                </Button>
              </span>
            </TooltipTrigger>
            <TooltipContent side="top">{tip}</TooltipContent>
          </Tooltip>
        );
      })}
    </div>
  );
});
