import {
  ChevronDownIcon,
  CommandIcon,
  Loader2Icon,
  PlusIcon,
  PowerIcon,
  RocketIcon,
  SparklesIcon,
  TerminalIcon,
} from "lucide-react";
import type { ProjectGitInfo } from "../client/types";
import { Button } from "../primitives/button";
import { cn } from "../primitives/cn";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "../primitives/dropdown-menu";
import type { OrchestrationDirection } from "./orchestration";
import { AccountButtonSlot, GitBranchControlSlot } from "./slots";
import { NotificationToggle } from "@/notify/notification-toggle";
import { ThemeToggle } from "./theme-toggle";
import type { PageActionId } from "@/actions/action-table";

export interface AppHeaderProps {
  projectName: string;
  isProjectRunning: boolean;
  isOrchestrating: boolean;
  /** Which way the run in progress goes; without it the label follows `isProjectRunning`. */
  orchestration?: OrchestrationDirection | null;
  gitInfo: ProjectGitInfo | null;
  /** Runs one of the page's actions (the action table). */
  onAction: (id: PageActionId) => void;
  /** The command palette's keys, as `aria-keyshortcuts` writes them. */
  paletteKeys?: string;
  branchPickerOpen?: boolean;
  onBranchPickerOpenChange?: (open: boolean) => void;
  onBranchSwitch: (gitRoot: string, branch: string) => void;
  onRefreshGitInfo: () => void;
}

export function AppHeader(props: AppHeaderProps) {
  const { projectName, isProjectRunning, isOrchestrating, gitInfo, onAction } = props;

  return (
    <header
      data-slot="app-header"
      className="sticky top-0 z-30 flex h-[72px] shrink-0 items-center gap-3 border-b border-border/60 bg-background/60 px-5"
    >
      <span className="rounded-full bg-primary/15 px-3 py-1 text-xs font-semibold tracking-[0.35em] text-primary-strong uppercase ring-1 ring-primary/20">
        Keldora
      </span>

      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <Button variant="outline" className="max-w-64" data-slot="project-menu-trigger">
            <SparklesIcon className="text-primary-strong" />
            <span className="truncate">{projectName}</span>
            <ChevronDownIcon className="opacity-60" />
          </Button>
        </DropdownMenuTrigger>
        <DropdownMenuContent align="start" className="w-60">
          <DropdownMenuItem className="text-muted-foreground" onSelect={() => onAction("projects")}>
            Projects
          </DropdownMenuItem>
          <DropdownMenuSeparator />
          {/* The open project, as a caption: there is nothing to do with it here. */}
          <DropdownMenuLabel className="flex justify-between gap-2">
            <span className="truncate text-sm text-foreground">{projectName}</span>
            <span className="text-xs font-normal text-muted-foreground">Active</span>
          </DropdownMenuLabel>
        </DropdownMenuContent>
      </DropdownMenu>

      <GitBranchControlSlot
        gitInfo={gitInfo}
        disabled={isOrchestrating}
        open={props.branchPickerOpen}
        onOpenChange={props.onBranchPickerOpenChange}
        onBranchSwitch={props.onBranchSwitch}
        onRefresh={props.onRefreshGitInfo}
      />

      <div className="ml-auto flex items-center gap-2">
        <div className="hidden items-center gap-2 md:flex">
          <Button
            variant="outline"
            aria-keyshortcuts={props.paletteKeys}
            onClick={() => onAction("palette")}
          >
            <CommandIcon />
            <span className="sr-only xl:not-sr-only">Command Palette</span>
          </Button>
          <Button variant="outline" onClick={() => onAction("new-service")}>
            <PlusIcon />
            <span className="sr-only xl:not-sr-only">New Service</span>
          </Button>
          <Button variant="outline" onClick={() => onAction("terminal")}>
            <TerminalIcon />
            <span className="sr-only xl:not-sr-only">Terminal</span>
          </Button>
        </div>

        <LaunchStopButton
          isProjectRunning={isProjectRunning}
          isOrchestrating={isOrchestrating}
          orchestration={props.orchestration ?? null}
          onClick={() => onAction(isProjectRunning ? "stop-all" : "launch-all")}
        />
        <NotificationToggle />
        <ThemeToggle />
        <AccountButtonSlot />
      </div>
    </header>
  );
}

function LaunchStopButton(props: {
  isProjectRunning: boolean;
  isOrchestrating: boolean;
  orchestration: OrchestrationDirection | null;
  onClick: () => void;
}) {
  const { isProjectRunning, isOrchestrating } = props;
  const stopping = props.orchestration ? props.orchestration === "stop" : isProjectRunning;
  // While a run is under way the button keeps the look of the run's direction.
  const stopLook = isOrchestrating ? stopping : isProjectRunning;
  const label = isOrchestrating
    ? stopping
      ? "Stopping…"
      : "Launching…"
    : isProjectRunning
      ? "Stop"
      : "Launch";
  return (
    <Button
      data-slot="launch-stop"
      variant={stopLook ? "destructive" : "gradient"}
      tone={stopLook ? "normal" : "glass"}
      disabled={isOrchestrating}
      onClick={props.onClick}
      className={cn(
        "font-semibold tracking-[0.18em] uppercase",
        stopLook ? "min-w-28" : "min-w-32",
      )}
    >
      {isOrchestrating ? (
        <Loader2Icon className="animate-spin" />
      ) : isProjectRunning ? (
        <PowerIcon />
      ) : (
        <RocketIcon />
      )}
      {label}
    </Button>
  );
}
