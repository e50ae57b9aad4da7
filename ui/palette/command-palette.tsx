import * as React from "react";
import { displayStatus } from "@/canvas/card-text";
import * as DialogPrimitive from "@radix-ui/react-dialog";
import { Command, defaultFilter } from "cmdk";
import { ArrowRightIcon, SearchIcon, ZapIcon } from "lucide-react";
import type { ActionEntry } from "@/actions/action-table";
import type { Service } from "@/client";
import { serviceIcon } from "@/canvas/service-icon";
import { DialogOverlay, DialogPortal } from "@/primitives/dialog";

export const PALETTE_PLACEHOLDER = "Jump to a service or run an action";
export const PALETTE_EMPTY = "No results yet. Try selecting a service below.";

export interface CommandPaletteProps {
  open: boolean;
  services: Service[];
  /** The actions available now ("Restart api", "Stop all", "Switch branch…"). */
  actions?: readonly ActionEntry[];
  onOpenChange: (open: boolean) => void;
  onSelect: (serviceId: string) => void;
  onAction?: (entry: ActionEntry) => void;
}

// Entries are keyed by id (two services may share a display name) and matched on their
// keywords, which hold the display name.
const matchKeywords = (value: string, search: string, keywords?: string[]) =>
  defaultFilter(keywords?.length ? keywords.join(" ") : value, search);

const itemClass =
  "group flex cursor-pointer items-center gap-3 rounded-xl px-3 py-2.5 text-sm outline-none data-[selected=true]:bg-accent/30 data-[disabled=true]:cursor-default";

const groupClass =
  "[&_[cmdk-group-heading]]:px-3 [&_[cmdk-group-heading]]:py-2 [&_[cmdk-group-heading]]:text-xs [&_[cmdk-group-heading]]:font-medium [&_[cmdk-group-heading]]:text-muted-foreground";

/** An action entry's key among the entries: the action, and its service for a service action. */
const entryValue = (entry: ActionEntry) => `action:${entry.action.id}:${entry.service?.id ?? ""}`;

/** A keyboard-first jump list over the open project's services and the page's actions. */
export function CommandPalette({
  open,
  services,
  actions = [],
  onOpenChange,
  onSelect,
  onAction,
}: CommandPaletteProps) {
  // The dialog closes on Escape too; this listener also catches it when focus has left the
  // panel, and exists only while the palette is open.
  React.useEffect(() => {
    if (!open) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") onOpenChange(false);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [open, onOpenChange]);

  // The dialog hands focus back to its trigger, and the palette has none (a header button or a
  // shortcut opens it), so it goes back to whatever had it.
  const returnFocusTo = React.useRef<HTMLElement | null>(null);
  // A chosen action runs once the palette has given the focus back, so an action that moves
  // the focus itself (a popover, a sheet) keeps it.
  const chosen = React.useRef<ActionEntry | null>(null);

  return (
    <DialogPrimitive.Root open={open} onOpenChange={onOpenChange}>
      <DialogPortal>
        <DialogOverlay className="bg-background/40" />
        <DialogPrimitive.Content
          data-slot="command-palette"
          aria-describedby={undefined}
          onOpenAutoFocus={() => {
            const active = document.activeElement;
            returnFocusTo.current = active instanceof HTMLElement ? active : null;
          }}
          onCloseAutoFocus={(event) => {
            event.preventDefault();
            const target = returnFocusTo.current;
            returnFocusTo.current = null;
            if (target?.isConnected) target.focus();
            const entry = chosen.current;
            chosen.current = null;
            if (entry) onAction?.(entry);
          }}
          className="fixed top-[20%] left-1/2 z-50 w-[calc(100%-2rem)] max-w-[42rem] -translate-x-1/2 overflow-hidden rounded-2xl border border-border/70 bg-card text-foreground shadow-2xl shadow-black/40 outline-none data-[state=open]:animate-dialog-in"
        >
          <DialogPrimitive.Title className="sr-only">Command palette</DialogPrimitive.Title>
          <Command filter={matchKeywords} loop>
            <div className="flex items-center gap-3 border-b border-border/60 px-4">
              <SearchIcon aria-hidden className="size-4 text-muted-foreground" />
              <Command.Input
                placeholder={PALETTE_PLACEHOLDER}
                className="h-14 w-full bg-transparent text-sm outline-none placeholder:text-muted-foreground/70"
              />
            </div>
            <Command.List className="max-h-80 overflow-y-auto p-2">
              <Command.Empty className="px-3 py-8 text-center text-sm text-muted-foreground">
                {PALETTE_EMPTY}
              </Command.Empty>
              <Command.Group heading="Services" className={groupClass}>
                {services.map((service) => (
                  <ServiceEntry
                    key={service.id}
                    service={service}
                    onChoose={() => {
                      onSelect(service.id);
                      onOpenChange(false);
                    }}
                  />
                ))}
              </Command.Group>
              {actions.length > 0 && (
                <Command.Group heading="Actions" className={groupClass}>
                  {actions.map((entry) => (
                    <Command.Item
                      key={entryValue(entry)}
                      value={entryValue(entry)}
                      keywords={[entry.label]}
                      onSelect={() => {
                        chosen.current = entry;
                        onOpenChange(false);
                      }}
                      data-action-id={entry.action.id}
                      data-target={entry.service?.id}
                      className={itemClass}
                    >
                      <span className="flex size-9 items-center justify-center rounded-lg bg-muted">
                        <ZapIcon aria-hidden className="size-4 text-muted-foreground" />
                      </span>
                      <span className="flex-1 truncate font-medium">{entry.label}</span>
                    </Command.Item>
                  ))}
                </Command.Group>
              )}
            </Command.List>
          </Command>
        </DialogPrimitive.Content>
      </DialogPortal>
    </DialogPrimitive.Root>
  );
}

function ServiceEntry({ service, onChoose }: { service: Service; onChoose: () => void }) {
  const Icon = serviceIcon(service);
  return (
    <Command.Item
      value={service.id}
      keywords={[service.displayName]}
      onSelect={onChoose}
      data-service-id={service.id}
      className={itemClass}
    >
      <span className="flex size-9 items-center justify-center rounded-lg bg-primary/15 ring-1 ring-primary/20">
        <Icon aria-hidden className="size-4 text-primary-strong" />
      </span>
      <span className="flex-1 truncate font-medium">{service.displayName}</span>
      <span
        data-slot="palette-status"
        title={displayStatus(service).text}
        className="text-[10px] font-semibold tracking-wider text-muted-foreground uppercase"
      >
        {displayStatus(service).word}
      </span>
      <ArrowRightIcon
        aria-hidden
        className="size-4 text-muted-foreground opacity-60 group-data-[selected=true]:opacity-100"
      />
    </Command.Item>
  );
}
