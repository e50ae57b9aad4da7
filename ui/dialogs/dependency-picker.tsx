import * as React from "react";
import type { Service } from "@/client";

export interface DependencyPickerProps {
  service: Service;
  /** The project's services; the service itself is not offered. */
  services: readonly Service[];
  /** Stores the whole new list; resolves false when it was refused or failed (already told). */
  onChange(serviceId: string, dependsOn: string[]): Promise<boolean>;
}

const labelClass = "text-xs tracking-[0.16em] text-muted-foreground uppercase";

/**
 * What the edited service depends on, one box per other service of the project. Each change is
 * stored at once, like an edge drawn on the canvas, and the boxes show the stored list.
 */
export function DependencyPicker(props: DependencyPickerProps) {
  const { service, services, onChange } = props;
  const [busy, setBusy] = React.useState(false);
  const others = services.filter((entry) => entry.id !== service.id);
  if (others.length === 0) return null;

  const toggle = async (id: string, checked: boolean) => {
    const next = checked
      ? [...service.dependsOn.filter((entry) => entry !== id), id]
      : service.dependsOn.filter((entry) => entry !== id);
    setBusy(true);
    try {
      await onChange(service.id, next);
    } finally {
      setBusy(false);
    }
  };

  return (
    <fieldset data-slot="service-dependencies" className="flex flex-col gap-2" disabled={busy}>
      <legend className={`${labelClass} mb-2`}>Depends on</legend>
      {others.map((other) => (
        <label key={other.id} className="flex items-center gap-2 text-sm">
          <input
            type="checkbox"
            className="size-4 accent-primary"
            checked={service.dependsOn.includes(other.id)}
            onChange={(event) => void toggle(other.id, event.target.checked)}
          />
          {other.displayName || other.name || other.id}
        </label>
      ))}
      <p className="text-xs text-muted-foreground">
        Started after these when the whole project launches; saved as soon as a box changes.
      </p>
    </fieldset>
  );
}
