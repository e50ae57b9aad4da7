import * as React from "react";
import { FileTextIcon, RotateCwIcon, XIcon } from "lucide-react";
import { client, failureText, type ProjectFileChanges } from "@/client";
import { Button } from "@/primitives/button";
import { toast } from "@/primitives/toaster";
import { appStore, useAppState } from "@/state";

/** "1 added (db), 2 changed (api, web)" */
export function describeChanges(changes: ProjectFileChanges): string {
  const parts: string[] = [];
  const add = (names: string[], what: string) => {
    if (names.length > 0) parts.push(`${names.length} ${what} (${names.join(", ")})`);
  };
  add(changes.added, "added");
  add(changes.changed, "changed");
  add(changes.removed, "removed");
  return parts.join(", ");
}

/**
 * For a project linked to its keldora.yaml: when the file changes on disk, says what reloading
 * it would add, change and remove, and reloads it when asked. Running services keep running; a
 * changed one takes its new fields at its next start.
 */
export function ProjectFileNotice() {
  const project = useAppState((state) => state.activeProject);
  const projectId = project?.id ?? null;
  const file = project?.file ?? null;
  const [changes, setChanges] = React.useState<ProjectFileChanges | null>(null);
  const [busy, setBusy] = React.useState(false);

  React.useEffect(() => {
    setChanges(null);
    if (projectId === null || file === null) return;
    let live = true;
    const look = async () => {
      try {
        const found = await client.projectFileChanges(projectId);
        if (!live) return;
        const any = found.added.length + found.changed.length + found.removed.length > 0;
        setChanges(any ? found : null);
      } catch (error) {
        if (live) {
          toast.error("keldora.yaml could not be read", {
            description: failureText(error, "The file changed but does not read."),
          });
        }
      }
    };
    const listening = client.subscribeProjectFileChanges((changed) => {
      if (changed === projectId) void look();
    });
    // The file may have changed while no Keldora was watching it.
    void look();
    return () => {
      live = false;
      void listening.then((dispose) => dispose());
    };
  }, [projectId, file]);

  if (!changes || projectId === null) return null;

  const reload = async () => {
    setBusy(true);
    try {
      await client.reloadProjectFile(projectId);
      await appStore.getState().actions.resyncServices(projectId);
      setChanges(null);
      toast.success("Reloaded from keldora.yaml", { description: describeChanges(changes) });
    } catch (error) {
      toast.error("Reload failed", {
        description: failureText(error, "The project could not be reloaded."),
      });
    } finally {
      setBusy(false);
    }
  };

  return (
    <div
      role="status"
      data-slot="project-file-notice"
      className="absolute top-3 left-1/2 z-20 flex max-w-[90%] -translate-x-1/2 items-center gap-3 rounded-lg border border-border bg-card px-4 py-2 text-sm shadow-lg"
    >
      <FileTextIcon className="size-4 shrink-0 text-muted-foreground" />
      <span>
        <strong className="font-semibold">keldora.yaml changed on disk:</strong>{" "}
        {describeChanges(changes)}
      </span>
      <Button size="sm" variant="outline" disabled={busy} onClick={() => void reload()}>
        <RotateCwIcon /> Reload
      </Button>
      <Button
        size="icon"
        variant="ghost"
        aria-label="Dismiss"
        disabled={busy}
        onClick={() => setChanges(null)}
      >
        <XIcon />
      </Button>
    </div>
  );
}
