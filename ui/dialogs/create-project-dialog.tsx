import * as React from "react";
import { createProject, type ProjectOption } from "../client";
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
import { Input } from "../primitives/input";
import { Label } from "../primitives/label";
import { Textarea } from "../primitives/textarea";
import { toast } from "../primitives/toaster";
import { plainTextInput } from "./plain-text-input";

export const PROJECT_NAME_MAX_LENGTH = 64;
export const PROJECT_DESCRIPTION_MAX_LENGTH = 256;

export interface CreateProjectDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onCreated: (option: ProjectOption) => void;
}

export function CreateProjectDialog({ open, onOpenChange, onCreated }: CreateProjectDialogProps) {
  const [name, setName] = React.useState("");
  const [description, setDescription] = React.useState("");
  const [error, setError] = React.useState<string | null>(null);
  const [submitting, setSubmitting] = React.useState(false);

  // Closing by any means (Cancel, Escape, the close button, the parent) starts the next opening
  // from a clean form.
  React.useEffect(() => {
    if (open) return;
    setName("");
    setDescription("");
    setError(null);
    setSubmitting(false);
  }, [open]);

  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    if (submitting) return;
    const trimmedName = name.trim();
    if (trimmedName === "") {
      setError("Project name is required.");
      return;
    }
    setSubmitting(true);
    setError(null);
    let option: ProjectOption | undefined;
    let failure: unknown;
    try {
      option = await createProject(trimmedName, description.trim() || undefined);
    } catch (error) {
      failure = error;
    }
    setSubmitting(false);
    if (!option) {
      const text = failureText(failure, "The project could not be created.");
      setError(text);
      toast.error("Create project failed", { description: text });
      return;
    }
    toast.success(`${option.project.name} created`, { description: "Launching canvas…" });
    onCreated(option);
    onOpenChange(false);
  };

  // While the project is being created the dialog stays: Escape, the overlay and the close
  // button would otherwise drop a form whose project then opens anyway.
  const requestOpenChange = (next: boolean) => {
    if (!next && submitting) return;
    onOpenChange(next);
  };

  return (
    <Dialog open={open} onOpenChange={requestOpenChange}>
      <DialogContent data-slot="create-project-dialog">
        <DialogHeader>
          <DialogTitle>Create a new project</DialogTitle>
          <DialogDescription>
            Name your project and optionally describe the stack you plan to orchestrate.
          </DialogDescription>
        </DialogHeader>
        <form className="flex flex-col gap-5" onSubmit={submit} noValidate>
          <div className="flex flex-col gap-2">
            <Label
              htmlFor="create-project-name"
              className="text-xs tracking-[0.16em] text-muted-foreground uppercase"
            >
              Project name
            </Label>
            <Input
              id="create-project-name"
              name="name"
              placeholder="Tindrake 2.0"
              autoFocus
              maxLength={PROJECT_NAME_MAX_LENGTH}
              value={name}
              onChange={(event) => setName(event.target.value)}
              aria-invalid={error === "Project name is required." || undefined}
              {...plainTextInput}
            />
          </div>
          <div className="flex flex-col gap-2">
            <Label
              htmlFor="create-project-description"
              className="text-xs tracking-[0.16em] text-muted-foreground uppercase"
            >
              Description <span className="tracking-normal normal-case">(optional)</span>
            </Label>
            <Textarea
              id="create-project-description"
              name="description"
              placeholder="Briefly describe the services that make up this environment."
              maxLength={PROJECT_DESCRIPTION_MAX_LENGTH}
              className="h-24 resize-none"
              value={description}
              onChange={(event) => setDescription(event.target.value)}
              {...plainTextInput}
            />
          </div>
          {error && (
            <p role="alert" className="text-sm text-rose-500 dark:text-rose-400">
              {error}
            </p>
          )}
          <DialogFooter>
            <Button
              type="button"
              variant="ghost"
              disabled={submitting}
              onClick={() => onOpenChange(false)}
            >
              Cancel
            </Button>
            <Button type="submit" variant="gradient" disabled={submitting}>
              {submitting ? "Creating…" : "Create project"}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
