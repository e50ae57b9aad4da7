import * as React from "react";
import { CopyIcon, ExternalLinkIcon, Loader2Icon, ShieldCheckIcon, Undo2Icon } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { Badge } from "@/primitives/badge";
import { Button } from "@/primitives/button";
import { cn } from "@/primitives/cn";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogHeader,
  DialogTitle,
} from "@/primitives/dialog";
import { toast } from "@/primitives/toaster";
import { useAuthStore, type AuthStatus } from "@/state/auth-store";
import type { AuthFlow } from "./auth-flow";
import { authFlow } from "./auth-flow-instance";

const STATUS_LOOK: Record<AuthStatus, { line: string; badge: string }> = {
  signed_out: { line: "Not authenticated", badge: "border-border text-muted-foreground" },
  creating: { line: "Creating session…", badge: "border-primary text-primary-strong" },
  waiting: {
    line: "Waiting for browser confirmation",
    badge: "border-primary text-primary-strong",
  },
  ready: { line: "Authenticated", badge: "" },
  error: { line: "Something went wrong", badge: "border-destructive text-danger" },
};

function timeOfDay(iso: string): string {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? iso : date.toLocaleTimeString();
}

async function copyCode(code: string) {
  try {
    await navigator.clipboard.writeText(code);
    toast.success("Copied to clipboard");
  } catch {
    console.error("[Keldora][Auth] Clipboard error");
    toast.error("Unable to copy. Try again.");
  }
}

export interface AuthDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  flow?: AuthFlow;
}

export function AuthDialog({ open, onOpenChange, flow = authFlow }: AuthDialogProps) {
  const { session, status, error } = useAuthStore(
    useShallow((state) => ({ session: state.session, status: state.status, error: state.error })),
  );

  // Confirmed: the dialog's work is done.
  React.useEffect(() => {
    if (open && status === "ready") onOpenChange(false);
  }, [open, status, onOpenChange]);

  const change = (next: boolean) => {
    if (!next) flow.cancel();
    onOpenChange(next);
  };

  const look = STATUS_LOOK[status];
  const creating = status === "creating";

  return (
    <Dialog open={open} onOpenChange={change}>
      <DialogContent data-slot="auth-dialog">
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2">
            <ShieldCheckIcon aria-hidden className="size-5 text-primary-strong" />
            Authenticate Keldora
          </DialogTitle>
          <DialogDescription>
            We’ll open the Keldora login page in your browser. After you authenticate, we’ll
            securely pass the token back to this desktop app.
          </DialogDescription>
        </DialogHeader>

        <div className="flex items-center justify-between gap-3 rounded-xl border border-border/70 bg-muted/40 p-4">
          <div className="flex flex-col gap-0.5">
            <span className="text-xs text-muted-foreground">Status</span>
            <span data-slot="auth-status" className="text-sm font-medium">
              {look.line}
            </span>
          </div>
          <Badge
            data-slot="auth-status-badge"
            variant={status === "ready" ? "glow" : "outline"}
            className={cn("font-mono tracking-wider", look.badge)}
          >
            {status.toUpperCase()}
          </Badge>
        </div>

        {session && (
          <div className="flex flex-col gap-2 rounded-xl border border-border/70 p-4">
            <span className="text-xs font-medium tracking-wider text-muted-foreground uppercase">
              Session code
            </span>
            <div className="flex items-center gap-3">
              <span data-slot="auth-session-code" className="font-mono text-2xl font-semibold">
                {session.code}
              </span>
              <Button
                size="icon"
                variant="ghost"
                className="size-8"
                onClick={() => void copyCode(session.code)}
              >
                <CopyIcon />
                <span className="sr-only">Copy session code</span>
              </Button>
            </div>
            <p className="text-xs text-muted-foreground">
              Expires at {timeOfDay(session.expiresAt)} — keep this dialog open until the browser
              confirms your identity.
            </p>
          </div>
        )}

        {error && (
          <div
            role="alert"
            data-slot="auth-error"
            className="rounded-xl border border-destructive/40 bg-destructive/10 p-3 text-sm text-danger"
          >
            {error}
          </div>
        )}

        <div className="flex flex-wrap gap-2">
          {session ? (
            <>
              <Button disabled={creating} onClick={() => void flow.reopenLogin(session.loginUrl)}>
                {creating ? <Loader2Icon className="animate-spin" /> : <ExternalLinkIcon />}
                Open login
              </Button>
              <Button variant="ghost" disabled={creating} onClick={() => void flow.startOver()}>
                <Undo2Icon />
                Start over
              </Button>
            </>
          ) : (
            <Button disabled={creating} onClick={() => void flow.start()}>
              {creating ? <Loader2Icon className="animate-spin" /> : <ExternalLinkIcon />}
              Login to Keldora
            </Button>
          )}
        </div>
      </DialogContent>
    </Dialog>
  );
}
