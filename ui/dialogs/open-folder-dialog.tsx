import * as React from "react";
import {
  openProjectFile,
  previewProjectFile,
  type ProjectFilePreview,
  type ProjectFileService,
  type ProjectOption,
} from "../client";
import { failureText } from "../client/bridge";
import { Button } from "../primitives/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "../primitives/dialog";
import { toast } from "../primitives/toaster";
import { FolderField } from "./folder-field";

export interface OpenFolderDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onCreated: (option: ProjectOption) => void;
}

/**
 * A project from a folder's keldora.yaml (or a Procfile, a process runner's YAML, a
 * package.json's scripts): the core reads it and shows what it would make; nothing is stored
 * until "Create project".
 */
export function OpenFolderDialog({ open, onOpenChange, onCreated }: OpenFolderDialogProps) {
  const [path, setPath] = React.useState("");
  const [preview, setPreview] = React.useState<ProjectFilePreview | null>(null);
  const [scripts, setScripts] = React.useState<string[]>([]);
  const [error, setError] = React.useState<string | null>(null);
  const [busy, setBusy] = React.useState(false);

  React.useEffect(() => {
    if (open) return;
    setPath("");
    setPreview(null);
    setScripts([]);
    setError(null);
    setBusy(false);
  }, [open]);

  const read = async (chosen: string[]) => {
    if (path.trim() === "") {
      setError("Choose a folder, or a file in it.");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      setPreview(await previewProjectFile(path, chosen.length > 0 ? chosen : undefined));
    } catch (failure) {
      setPreview(null);
      setError(failureText(failure, "The folder could not be read."));
    } finally {
      setBusy(false);
    }
  };

  const create = async () => {
    if (!preview || preview.services.length === 0 || busy) return;
    setBusy(true);
    setError(null);
    try {
      const option = await openProjectFile(path, scripts.length > 0 ? scripts : undefined);
      toast.success(`${option.project.name} created`, { description: "Launching canvas…" });
      onCreated(option);
      onOpenChange(false);
    } catch (failure) {
      const text = failureText(failure, "The project could not be created.");
      setError(text);
      toast.error("Open folder failed", { description: text });
    } finally {
      setBusy(false);
    }
  };

  const toggleScript = (name: string, on: boolean) => {
    const next = on ? [...scripts, name] : scripts.filter((script) => script !== name);
    setScripts(next);
    void read(next);
  };

  // Reading or storing keeps the dialog: its answer would otherwise open a project anyway.
  const requestOpenChange = (next: boolean) => {
    if (!next && busy) return;
    onOpenChange(next);
  };

  return (
    <Dialog open={open} onOpenChange={requestOpenChange}>
      <DialogContent data-slot="open-folder-dialog" className="max-h-[90vh] overflow-y-auto">
        <DialogHeader>
          <DialogTitle>Open a folder</DialogTitle>
          <DialogDescription>
            Keldora reads the folder's keldora.yaml (or a Procfile, a process runner's YAML or a
            package.json) and shows the services it would make before anything is stored.
          </DialogDescription>
        </DialogHeader>
        <form
          className="flex flex-col gap-5"
          noValidate
          onSubmit={(event) => {
            event.preventDefault();
            void read(scripts);
          }}
        >
          <FolderField
            id="open-folder-path"
            value={path}
            onChange={(value) => {
              setPath(value);
              setPreview(null);
              setScripts([]);
            }}
            disabled={busy}
            label="Folder or file"
            optional={false}
            hint="A folder with a keldora.yaml, or the file itself."
          />
          <div className="flex justify-end">
            <Button type="submit" variant="outline" disabled={busy}>
              {busy && !preview ? "Reading…" : "Preview"}
            </Button>
          </div>
        </form>
        {error !== null && (
          <pre
            role="alert"
            data-slot="open-folder-error"
            className="max-h-48 overflow-auto rounded-md border border-destructive/40 bg-destructive/10 p-3 font-mono text-xs whitespace-pre-wrap text-foreground"
          >
            {error}
          </pre>
        )}
        {preview && (
          <PreviewList
            preview={preview}
            scripts={scripts}
            disabled={busy}
            onToggleScript={toggleScript}
          />
        )}
        <DialogFooter>
          <Button type="button" variant="ghost" disabled={busy} onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button
            type="button"
            variant="gradient"
            disabled={busy || !preview || preview.services.length === 0}
            onClick={() => void create()}
          >
            {busy && preview ? "Creating…" : "Create project"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function PreviewList(props: {
  preview: ProjectFilePreview;
  scripts: string[];
  disabled: boolean;
  onToggleScript: (name: string, on: boolean) => void;
}) {
  const { preview, scripts } = props;
  const count = preview.services.length;
  return (
    <section data-slot="open-folder-preview" aria-label="Preview" className="flex flex-col gap-3">
      <p className="text-sm">
        <strong className="font-semibold">{preview.name}</strong> from {preview.format}:{" "}
        {count === 1 ? "1 service" : `${count} services`}
        <span className="block font-mono text-xs break-all text-muted-foreground">
          {preview.file}
        </span>
      </p>
      {preview.scripts && (
        <fieldset className="flex flex-col gap-1.5">
          <legend className="mb-1 text-xs text-muted-foreground">
            Choose the scripts that become services:
          </legend>
          {Object.entries(preview.scripts).map(([name, command]) => (
            <label key={name} className="flex items-center gap-2 text-sm">
              <input
                type="checkbox"
                checked={scripts.includes(name)}
                disabled={props.disabled}
                onChange={(event) => props.onToggleScript(name, event.target.checked)}
              />
              <span className="font-medium">{name}</span>
              <code className="truncate text-xs text-muted-foreground">{command}</code>
            </label>
          ))}
        </fieldset>
      )}
      <ul className="flex flex-col gap-2">
        {preview.services.map((service) => (
          <PreviewService key={service.name} service={service} />
        ))}
      </ul>
      {preview.notImported.length > 0 && (
        <p className="text-xs text-muted-foreground">
          Not imported: {preview.notImported.join(", ")}
        </p>
      )}
    </section>
  );
}

function PreviewService({ service }: { service: ProjectFileService }) {
  const details: Array<[string, string]> = [];
  if (service.directory) details.push(["directory", service.directory]);
  if (service.dependsOn.length > 0) details.push(["depends on", service.dependsOn.join(", ")]);
  if (service.readiness) {
    const { kind, target } = service.readiness;
    details.push(["ready when", target ? `${kind} ${target}` : kind]);
  }
  if (service.restart !== "never") details.push(["restart", service.restart]);
  if (service.envKeys.length > 0) details.push(["env", service.envKeys.join(", ")]);
  return (
    <li
      data-slot="open-folder-service"
      className="rounded-md border border-border bg-card/60 px-3 py-2 text-sm"
    >
      <p className="font-medium">{service.name}</p>
      {service.commands.map((command, index) => (
        <code key={index} className="block font-mono text-xs break-all">
          {command}
        </code>
      ))}
      {details.map(([label, text]) => (
        <p key={label} className="text-xs text-muted-foreground">
          {label}: <span className="font-mono break-all">{text}</span>
        </p>
      ))}
    </li>
  );
}
