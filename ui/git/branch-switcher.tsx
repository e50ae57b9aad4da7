import * as React from "react";
import {
  AlertCircleIcon,
  CheckIcon,
  ChevronDownIcon,
  GitBranchIcon,
  Loader2Icon,
  RefreshCwIcon,
  SearchIcon,
} from "lucide-react";
import { fetchBranches, switchBranch, type ProjectGitInfo } from "@/client";
import { failureText } from "@/client/bridge";
import { Button } from "@/primitives/button";
import { cn } from "@/primitives/cn";
import * as PopoverPrimitive from "@radix-ui/react-popover";
import { Command } from "cmdk";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/primitives/tooltip";
import {
  branchTarget,
  emptyListText,
  filterBranches,
  footerLine,
  recordBranches,
  repositoryCount,
} from "./branch-target";

export interface BranchSwitcherProps {
  gitInfo: ProjectGitInfo | null;
  onBranchSwitch?: (gitRoot: string, branch: string) => void;
  onRefresh?: () => void;
  disabled?: boolean;
  variant?: "topbar" | "compact";
  /** The service whose repository is meant, when the project has more than one. */
  serviceId?: string;
  className?: string;
  /** Whether the picker is open, when its owner decides (the header's, which an action opens). */
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
}

const DEFAULT_BRANCHES = new Set(["main", "master"]);

/**
 * A button that opens a branch picker and switches the repository it points at. The picker is a
 * combobox (a filter field over a list of options, in a popover): a field inside a menu is
 * unusable for screen readers in menu mode, and the list follows the field's arrow keys while
 * the focus stays in the field.
 */
export const BranchSwitcher = React.memo(function BranchSwitcher({
  gitInfo,
  onBranchSwitch,
  onRefresh,
  disabled = false,
  variant = "topbar",
  serviceId,
  className,
  open: openProp,
  onOpenChange,
}: BranchSwitcherProps) {
  const [ownOpen, setOwnOpen] = React.useState(false);
  const open = openProp ?? ownOpen;
  const [switching, setSwitching] = React.useState(false);
  const [branches, setBranches] = React.useState<string[]>([]);
  const [fetching, setFetching] = React.useState(false);
  const [error, setError] = React.useState<string | null>(null);
  const [filter, setFilter] = React.useState("");
  const filterRef = React.useRef<HTMLInputElement>(null);
  const fetchTicket = React.useRef(0);

  const isMonorepo = gitInfo?.isMonorepo === true;
  const { currentBranch, gitRoot, isDirty } = branchTarget(gitInfo, serviceId);
  const compact = variant === "compact";

  // Every new record puts its list back, even over a fetched one.
  React.useEffect(() => {
    const listed = recordBranches(gitInfo, serviceId);
    if (listed) setBranches(listed);
  }, [gitInfo, isMonorepo, serviceId]);

  const fetchList = React.useCallback(async (root: string) => {
    const ticket = ++fetchTicket.current;
    setFetching(true);
    setError(null);
    let list: string[] | undefined;
    let failure: unknown;
    try {
      list = await fetchBranches(root);
    } catch (error) {
      failure = error;
    }
    // A later fetch (another root, a second press) owns the list.
    if (ticket !== fetchTicket.current) return;
    // A failed fetch says why and keeps the list there was: it is not an empty repository.
    if (list) setBranches(list);
    else setError(failureText(failure, "The branches could not be listed."));
    setFetching(false);
  }, []);

  React.useEffect(() => {
    if (open && gitRoot) void fetchList(gitRoot);
  }, [open, gitRoot, fetchList]);

  // A fetch still out when the control goes away must not set state.
  React.useEffect(
    () => () => {
      fetchTicket.current++;
    },
    [],
  );

  const changeOpen = (next: boolean) => {
    if (onOpenChange) onOpenChange(next);
    else setOwnOpen(next);
    if (!next) setFilter("");
  };

  const choose = async (branch: string) => {
    if (!gitRoot || branch === currentBranch) {
      changeOpen(false);
      return;
    }
    setSwitching(true);
    setError(null);
    const result = await switchBranch(gitRoot, branch);
    setSwitching(false);
    if (!result.success) {
      setError(result.error ?? "Failed to switch branch");
      return;
    }
    onBranchSwitch?.(gitRoot, branch);
    onRefresh?.();
    changeOpen(false);
  };

  if (!gitInfo) return null;
  if (variant === "topbar" && !isMonorepo) {
    const count = repositoryCount(gitInfo);
    if (count === 0) return null;
    return (
      <Tooltip>
        <TooltipTrigger asChild>
          <span
            data-slot="branch-repos"
            className={cn(
              "inline-flex items-center gap-1.5 rounded-full border border-border bg-background/40 px-3 py-1 text-xs text-muted-foreground",
              className,
            )}
          >
            <GitBranchIcon className="size-3.5" aria-hidden />
            <span className="font-medium">{count} repos</span>
          </span>
        </TooltipTrigger>
        <TooltipContent>
          <p>Services use different git repositories.</p>
          <p className="text-muted-foreground">Switch branches per-service.</p>
        </TooltipContent>
      </Tooltip>
    );
  }
  if (!currentBranch || !gitRoot) return null;

  const shown = filterBranches(branches, filter);

  return (
    <PopoverPrimitive.Root open={open} onOpenChange={changeOpen}>
      <PopoverPrimitive.Trigger asChild>
        <Button
          data-slot="branch-switcher"
          data-variant={variant}
          variant="outline"
          tone="glass"
          size="sm"
          disabled={disabled || switching}
          aria-busy={switching || undefined}
          className={cn(compact && "h-7 px-2 text-[11px]", className)}
        >
          {switching ? (
            <Loader2Icon
              data-slot="branch-switching"
              className={cn("animate-spin", compact ? "size-3" : "size-3.5")}
            />
          ) : (
            <GitBranchIcon className={cn("text-primary", compact ? "size-3" : "size-3.5")} />
          )}
          <span
            data-slot="branch-current"
            className={cn("font-mono", compact && "max-w-[80px] truncate")}
          >
            {currentBranch}
          </span>
          {isDirty && (
            <Tooltip>
              <TooltipTrigger asChild>
                <span data-slot="branch-dirty-dot" className="flex shrink-0 items-center">
                  <span aria-hidden className="size-2 rounded-full bg-amber-400" />
                  <span className="sr-only">{" Uncommitted changes"}</span>
                </span>
              </TooltipTrigger>
              <TooltipContent>Uncommitted changes</TooltipContent>
            </Tooltip>
          )}
          <ChevronDownIcon className="size-3.5 text-muted-foreground" />
        </Button>
      </PopoverPrimitive.Trigger>
      <PopoverPrimitive.Portal>
        <PopoverPrimitive.Content
          data-slot="branch-picker"
          align="start"
          sideOffset={6}
          aria-label="Branches"
          // The field takes the focus, not the first button.
          onOpenAutoFocus={(event) => {
            event.preventDefault();
            filterRef.current?.focus();
          }}
          className={cn(
            "z-50 w-[280px] overflow-hidden rounded-xl border border-border/70 bg-card p-1.5 text-foreground",
            "shadow-xl shadow-black/20",
            "data-[state=open]:animate-pop-in data-[state=closed]:animate-fade-out",
          )}
        >
          <Command shouldFilter={false} loop label="Find a branch">
            <div className="flex items-center justify-between px-2 py-1">
              <span
                aria-hidden
                className="text-[10px] font-semibold tracking-[0.2em] text-muted-foreground uppercase"
              >
                Branches
              </span>
              <Button
                data-slot="branch-refresh"
                variant="ghost"
                size="icon"
                className="size-6"
                aria-label="Fetch branches"
                disabled={fetching}
                onClick={() => void fetchList(gitRoot)}
              >
                <RefreshCwIcon className={cn("size-3.5", fetching && "animate-spin")} />
              </Button>
            </div>
            <div className="relative px-1 pb-1">
              <SearchIcon className="pointer-events-none absolute top-1/2 left-3 size-3.5 -translate-y-1/2 text-muted-foreground" />
              <Command.Input
                ref={filterRef}
                data-slot="branch-filter"
                value={filter}
                onValueChange={setFilter}
                placeholder="Find a branch..."
                aria-label="Find a branch"
                autoComplete="off"
                autoCorrect="off"
                autoCapitalize="off"
                spellCheck={false}
                className="h-8 w-full rounded-md border border-border bg-background/50 pr-7 pl-7 text-xs outline-none focus-visible:border-ring"
              />
              {filter !== "" && (
                <button
                  type="button"
                  aria-label="Clear filter"
                  onClick={() => {
                    setFilter("");
                    filterRef.current?.focus();
                  }}
                  className="absolute top-1/2 right-3 -translate-y-1/2 cursor-pointer text-sm text-muted-foreground hover:text-foreground"
                >
                  ×
                </button>
              )}
            </div>
            {error && (
              <div
                data-slot="branch-error"
                role="alert"
                title={error}
                className="flex items-center gap-2 border-t border-border/70 px-2.5 py-1.5 text-xs text-danger"
              >
                <AlertCircleIcon className="size-3.5 shrink-0" />
                <span className="truncate">{error}</span>
              </div>
            )}
            <Command.List
              data-slot="branch-list"
              label="Branches"
              className="max-h-[280px] overflow-y-auto border-t border-border/70 pt-1"
            >
              {fetching && branches.length === 0 ? (
                <Command.Loading label="Listing branches">
                  <div className="flex justify-center py-4">
                    <Loader2Icon className="size-4 animate-spin text-muted-foreground" />
                  </div>
                </Command.Loading>
              ) : shown.length === 0 ? (
                // With nothing known and a failed fetch, the error above is the whole answer.
                error !== null && branches.length === 0 ? null : (
                  <p
                    data-slot="branch-empty"
                    className="py-4 text-center text-xs text-muted-foreground"
                  >
                    {emptyListText(filter)}
                  </p>
                )
              ) : (
                shown.map((name) => {
                  const current = name === currentBranch;
                  return (
                    <Command.Item
                      key={name}
                      value={name}
                      data-slot="branch-item"
                      data-current={current || undefined}
                      aria-current={current || undefined}
                      disabled={switching}
                      onSelect={() => void choose(name)}
                      className={cn(
                        "relative flex cursor-default items-center gap-2 rounded-md px-2.5 py-2 font-mono text-xs outline-none select-none",
                        "data-[disabled=true]:pointer-events-none data-[disabled=true]:opacity-50 data-[selected=true]:bg-accent/30",
                        current && "bg-primary/10",
                      )}
                    >
                      {!current && DEFAULT_BRANCHES.has(name) && (
                        <span
                          aria-hidden
                          className="size-1.5 shrink-0 rounded-full bg-emerald-400"
                        />
                      )}
                      <span className="min-w-0 flex-1 truncate">{name}</span>
                      {current && (
                        <>
                          <CheckIcon aria-hidden className="size-3.5 text-primary" />
                          <span className="sr-only">{" (current)"}</span>
                        </>
                      )}
                    </Command.Item>
                  );
                })
              )}
            </Command.List>
            {branches.length > 0 && (
              <p
                data-slot="branch-footer"
                className="border-t border-border/70 px-2.5 py-1 text-[11px] text-muted-foreground"
              >
                {footerLine(branches.length, fetching, isMonorepo)}
              </p>
            )}
          </Command>
        </PopoverPrimitive.Content>
      </PopoverPrimitive.Portal>
    </PopoverPrimitive.Root>
  );
});
