import { BellIcon, BellOffIcon } from "lucide-react";
import { useStore } from "zustand";
import { Button } from "../primitives/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "../primitives/tooltip";
import { notificationSettings, setNotificationsEnabled } from "./notification-settings";
import { askNotificationPermission } from "./page-notifier";

/** The header's switch for desktop notifications about failing services. */
export function NotificationToggle() {
  const enabled = useStore(notificationSettings, (state) => state.enabled);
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
          onClick={() => {
            setNotificationsEnabled(!enabled);
            // Turning it on is the user's click: the moment a browser may ask.
            if (!enabled) askNotificationPermission();
          }}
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
