import { memo } from "react";
import type { PendingAction, RunPhase, ServiceStatus } from "@/client";
import { Button } from "@/primitives/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/primitives/tooltip";
import { isActionDisabled, NODE_ACTIONS, type NodeActionId } from "./node-actions";

export const ActionRow = memo(function ActionRow(props: {
  serviceId: string;
  displayName: string;
  status: ServiceStatus;
  pendingAction: PendingAction | undefined;
  phase: RunPhase | undefined;
  /** The service has an address for Open. */
  hasAddress: boolean;
  onAction(serviceId: string, action: NodeActionId): void;
}) {
  return (
    <div data-slot="node-actions" className="nodrag flex flex-wrap gap-2">
      {NODE_ACTIONS.map((action) => {
        const tip = `${action.label} ${props.displayName}`;
        return (
          <Tooltip key={action.id}>
            <TooltipTrigger asChild>
              {/* A disabled button gets no pointer events; the span keeps the tooltip working. */}
              <span className="inline-flex">
                <Button
                  type="button"
                  size="sm"
                  tone="glass"
                  variant={action.id === "open" ? "gradient" : "outline"}
                  data-action={action.id}
                  aria-label={tip}
                  disabled={isActionDisabled(
                    action.id,
                    props.status,
                    props.pendingAction,
                    props.hasAddress,
                    props.phase,
                  )}
                  className="h-7 px-2.5 text-[10px] font-semibold tracking-wider uppercase"
                  onClick={(event) => {
                    event.stopPropagation();
                    props.onAction(props.serviceId, action.id);
                  }}
                >
                  {action.label}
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
