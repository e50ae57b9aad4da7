import * as React from "react";
import { MoonIcon, SunIcon } from "lucide-react";
import { Button } from "../primitives/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "../primitives/tooltip";
import { usePageActions } from "@/actions/use-page-actions";
import { countsAsDark } from "./theme-preference";
import { useTheme } from "./use-theme";

export function ThemeToggle() {
  const { preference } = useTheme();
  const actions = usePageActions();
  // Drawn only once mounted, so the first paint never shows an icon for the wrong theme.
  const [mounted, setMounted] = React.useState(false);
  React.useEffect(() => setMounted(true), []);
  if (!mounted) return null;

  const dark = countsAsDark(preference);
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Button
          variant="ghost"
          size="icon"
          tone="glass"
          aria-label="Toggle theme"
          data-slot="theme-toggle"
          className="size-9 rounded-full"
          onClick={() => void actions.perform("theme")}
        >
          {dark ? <MoonIcon /> : <SunIcon />}
        </Button>
      </TooltipTrigger>
      <TooltipContent>Switch to {dark ? "light" : "dark"} mode</TooltipContent>
    </Tooltip>
  );
}
