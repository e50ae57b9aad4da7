import { displayStatus } from "@/canvas/card-text";
import { TONE_DOT } from "@/canvas/status-badge";
import type { Service } from "../client/types";
import { cn } from "../primitives/cn";

export interface ProjectSidebarProps {
  projectName: string;
  services: Service[];
  selectedServiceId: string | null;
  /** The key that goes to a service, as `aria-keyshortcuts` writes it. */
  keysOf: (serviceId: string) => string | undefined;
  /** Selects the service, opens its sheet and centres the canvas on it. */
  onGoTo: (serviceId: string) => void;
}

export function ProjectSidebar(props: ProjectSidebarProps) {
  const { projectName, services, selectedServiceId } = props;
  return (
    <nav
      data-slot="project-sidebar"
      aria-label="Project"
      className="flex h-full w-60 flex-col gap-7 overflow-y-auto border-r border-border/60 bg-sidebar/60 px-3 py-5"
    >
      <section className="flex min-h-0 flex-col gap-1" data-slot="sidebar-services">
        <h2 className="flex items-center gap-2 px-3 pb-1 text-[11px] font-semibold tracking-[0.2em] text-muted-foreground uppercase">
          <span className="truncate">{projectName} services</span>
          <span className="ml-auto rounded-full bg-muted px-2 py-0.5 text-[10px] tracking-normal text-foreground">
            {services.length}
          </span>
        </h2>
        {services.map((service) => {
          const selected = service.id === selectedServiceId;
          const status = displayStatus(service);
          return (
            <button
              key={service.id}
              type="button"
              data-service-id={service.id}
              title={`${service.displayName}: ${status.text}`}
              aria-pressed={selected}
              aria-keyshortcuts={props.keysOf(service.id)}
              onClick={() => props.onGoTo(service.id)}
              className={cn(
                "group flex h-9 items-center gap-2.5 rounded-lg px-3 text-left text-sm transition-colors",
                selected
                  ? "bg-primary/15 text-foreground ring-1 ring-primary/25"
                  : "text-foreground/85 hover:bg-accent/20",
              )}
            >
              <span className={cn("size-2 shrink-0 rounded-full", TONE_DOT[status.tone])} />
              <span className="min-w-0 flex-1 truncate">{service.displayName}</span>
              <span
                data-slot="service-status"
                data-status={status.word}
                className="shrink-0 text-[11px] tracking-wide text-muted-foreground"
              >
                {status.word}
              </span>
            </button>
          );
        })}
      </section>
    </nav>
  );
}
