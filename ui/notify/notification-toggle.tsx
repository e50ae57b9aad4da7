import { BellIcon, BellOffIcon } from "lucide-react";
import { useStore } from "zustand";
import { Button } from "../primitives/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "../primitives/tooltip";
import { usePageActions } from "@/actions/use-page-actions";
import { notificationSettings } from "./notification-settings";

/** The header's switch for desktop notifications about failing services. */
export function NotificationToggle() {
  const enabled = useStore(notificationSettings, (state) => state.enabled);
  const actions = usePageActions();
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Button
          variant="ghost"
          size="icon"
          tone="glass"
          aria-label="Notify me when a service fails"
          aria-pressed={enabled}
          data-slot="notification-toggle"
          className="size-9 rounded-full"
          onClick={() => void actions.perform("notifications")}
        >
          {enabled ? <BellIcon /> : <BellOffIcon />}
        </Button>
      </TooltipTrigger>
      <TooltipContent>
        {enabled
          ? "Notifications on: a service that fails while you are away says so"
          : "Notifications off"}
      </TooltipContent>
    </Tooltip>
  );
}
