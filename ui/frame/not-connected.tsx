import { Unplug } from "lucide-react";

/** Shown instead of everything when Keldora refused this tab (its address is from an earlier run). */
export function NotConnected() {
  return (
    <div
      data-slot="not-connected"
      role="alert"
      className="picker-mesh flex h-screen items-center justify-center bg-background p-8"
    >
      <div className="flex max-w-md flex-col items-center gap-4 text-center">
        <span className="flex size-12 items-center justify-center rounded-2xl bg-destructive/15 text-danger">
          <Unplug className="size-6" aria-hidden />
        </span>
        <h1 className="text-xl font-semibold">Not connected to Keldora</h1>
        <p className="text-sm text-muted-foreground">
          This tab belongs to an earlier run of Keldora. Open the address Keldora printed when it
          started.
        </p>
      </div>
    </div>
  );
}
