import * as AlertDialog from "@radix-ui/react-alert-dialog";
import { Button } from "@/primitives/button";

export interface DeleteServiceDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  serviceName: string;
  projectName: string;
  deleting: boolean;
  onConfirm: () => void;
}

/**
 * Asks before a service is removed for good. An alert dialog: an outside click does not dismiss
 * it, and nothing dismisses it while the deletion runs.
 */
export function DeleteServiceDialog(props: DeleteServiceDialogProps) {
  const { deleting } = props;
  return (
    <AlertDialog.Root
      open={props.open}
      onOpenChange={(next) => {
        if (!deleting || next) props.onOpenChange(next);
      }}
    >
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-50 bg-black/60 data-[state=open]:animate-fade-in data-[state=closed]:animate-fade-out" />
        <AlertDialog.Content
          data-slot="delete-service-dialog"
          className="fixed top-1/2 left-1/2 z-50 grid w-[calc(100%-2rem)] max-w-md -translate-x-1/2 -translate-y-1/2 gap-5 rounded-2xl border border-border/70 bg-card p-6 text-foreground shadow-2xl shadow-black/30 outline-none data-[state=open]:animate-dialog-in data-[state=closed]:animate-dialog-out"
        >
          <div className="flex flex-col gap-2">
            <AlertDialog.Title className="text-lg font-semibold tracking-tight">
              Delete {props.serviceName}?
            </AlertDialog.Title>
            <AlertDialog.Description className="text-sm text-muted-foreground">
              This will permanently remove the service from{" "}
              <strong className="font-semibold text-foreground">{props.projectName}</strong>. This
              action cannot be undone.
            </AlertDialog.Description>
          </div>
          <div className="flex justify-end gap-2">
            <AlertDialog.Cancel asChild>
              <Button type="button" variant="ghost" disabled={deleting}>
                Cancel
              </Button>
            </AlertDialog.Cancel>
            <Button
              type="button"
              variant="outline"
              disabled={deleting}
              onClick={props.onConfirm}
              className="border-rose-500/50 text-rose-500 hover:bg-rose-500/10 dark:text-rose-400"
            >
              {deleting ? "Deleting..." : "Delete service"}
            </Button>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
