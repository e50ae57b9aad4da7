import { LoaderCircle } from "lucide-react";

/**
 * Over the page while the connection to Keldora is down (web mode): what is shown may be stale
 * and nothing can be sent, so the page says so and takes no input until the connection is back.
 */
export function Reconnecting() {
  return (
    <div
      data-slot="reconnecting"
      role="status"
      className="pointer-events-none fixed inset-x-0 top-4 z-[100] flex justify-center"
    >
      <span className="flex items-center gap-2 rounded-full border border-border bg-background/95 px-4 py-2 text-sm font-medium text-foreground shadow-lg">
        <LoaderCircle className="size-4 animate-spin motion-reduce:animate-none" aria-hidden />
        Reconnecting…
      </span>
    </div>
  );
}
