import { Toaster as Sonner, toast } from "sonner";

export { toast };

/**
 * Toasts sit at the bottom right in the dark style whatever the page theme, each with its own
 * close button.
 */
export function Toaster() {
  return (
    <Sonner
      position="bottom-right"
      theme="dark"
      closeButton
      toastOptions={{
        classNames: {
          toast: "rounded-xl! border-white/10! bg-[oklch(0.2_0.035_285)]! font-sans!",
          description: "text-[oklch(0.76_0.04_285)]!",
        },
      }}
    />
  );
}
