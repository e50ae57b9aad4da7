import * as React from "react";
import { GitBranchIcon, Trash2Icon } from "lucide-react";
import type { ActionResult } from "@/actions/action-table";
import { createService, updateService } from "@/client";
import { failureText } from "@/client/bridge";
import type { ProjectGitInfo, Service } from "@/client";
import { BranchSwitcher } from "@/git/branch-switcher";
import { serviceGit } from "@/git/branch-target";
import { Button } from "@/primitives/button";
import { Input } from "@/primitives/input";
import { Label } from "@/primitives/label";
import {
  Sheet,
  SheetContent,
  SheetDescription,
  SheetFooter,
  SheetHeader,
  SheetTitle,
} from "@/primitives/sheet";
import { Textarea } from "@/primitives/textarea";
import { toast } from "@/primitives/toaster";
import { CommandRows } from "./command-rows";
import { DeleteServiceDialog } from "./delete-service-dialog";
import { DependencyPicker } from "./dependency-picker";
import { FolderField, type FolderPicker } from "./folder-field";
import { plainTextInput } from "./plain-text-input";
import {
  checkServiceForm,
  emptyServiceForm,
  formFromService,
  SERVICE_DESCRIPTION_MAX_LENGTH,
  SERVICE_NAME_MAX_LENGTH,
  type ServiceForm,
} from "./service-form";

export interface CreateServiceSheetProps {
  open: boolean;
  mode?: "create" | "edit";
  /** The service edited (edit mode only). */
  service?: Service | null;
  projectId: string;
  projectName: string;
  gitInfo: ProjectGitInfo | null;
  onOpenChange: (open: boolean) => void;
  onCreated: (projectId: string, service: Service) => void;
  onUpdated: (projectId: string, service: Service) => void;
  /**
   * Deletes the service once confirmed (the page's "delete" action, which shows a failure and
   * on success removes the service and closes the sheet).
   */
  onDelete: (serviceId: string) => Promise<ActionResult>;
  /** Whether the deletion's confirmation is up, when the page decides (an action can ask). */
  deleteAsked?: boolean;
  onDeleteAskedChange?: (asked: boolean) => void;
  onBranchSwitch?: (gitRoot: string, branch: string) => void;
  onRefreshGitInfo?: () => void;
  /** The open project's services, offered as dependencies of the edited one. */
  services?: readonly Service[];
  /** Stores the edited service's whole dependency list; false when refused or failed. */
  onChangeDependencies?: (serviceId: string, dependsOn: string[]) => Promise<boolean>;
  /** Which folder picker the page has (found from the page's runtime when absent). */
  folderPicker?: FolderPicker;
}

const labelClass = "text-xs tracking-[0.16em] text-muted-foreground uppercase";

function Optional() {
  return <span className="tracking-normal normal-case">(optional)</span>;
}

/** Creates a service, or edits and deletes one, in a panel that slides in from the right. */
export function CreateServiceSheet(props: CreateServiceSheetProps) {
  const { open, projectId, projectName, gitInfo } = props;
  const mode = props.mode ?? "create";
  const service = mode === "edit" ? (props.service ?? null) : null;
  const editing = service !== null;

  const [form, setForm] = React.useState<ServiceForm>(emptyServiceForm);
  const [error, setError] = React.useState<string | null>(null);
  const [submitting, setSubmitting] = React.useState(false);
  const [ownDeleteAsked, setOwnDeleteAsked] = React.useState(false);
  const deleteConfirmOpen = props.deleteAsked ?? ownDeleteAsked;
  const onDeleteAskedChange = props.onDeleteAskedChange;
  const setDeleteConfirmOpen = React.useCallback(
    (asked: boolean) => (onDeleteAskedChange ?? setOwnDeleteAsked)(asked),
    [onDeleteAskedChange],
  );
  const [deleting, setDeleting] = React.useState(false);

  // The form is filled when the sheet opens and when another service is put in it, never when
  // the same service's record is replaced: a status event replaces it, and unsaved edits must
  // survive a service starting or stopping meanwhile.
  const latestService = React.useRef(service);
  latestService.current = service;
  const serviceKey = service ? `${projectId}\u0000${service.id}` : null;
  React.useEffect(() => {
    const current = latestService.current;
    setForm(open && current ? formFromService(current) : emptyServiceForm());
    setError(null);
    setSubmitting(false);
    if (!open) {
      setDeleteConfirmOpen(false);
      setDeleting(false);
    }
  }, [open, serviceKey]);

  const hasProject = projectId.trim() !== "";
  const change = (patch: Partial<ServiceForm>) =>
    setForm((previous) => ({ ...previous, ...patch }));

  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    if (submitting) return;
    const checked = checkServiceForm(form, projectId);
    if ("error" in checked) {
      setError(checked.error);
      return;
    }
    const { values } = checked;
    setSubmitting(true);
    setError(null);
    // A failure keeps the sheet and the form as typed, with the core's reason; nothing else
    // changes, so the card and the next start still use the stored record.
    const fail = (title: string, error: unknown, fallback: string) => {
      setSubmitting(false);
      const text = failureText(error, fallback);
      setError(text);
      toast.error(title, { description: text });
    };
    if (service) {
      let updated: Service | undefined;
      try {
        updated = await updateService(
          projectId,
          service,
          values.name,
          values.description,
          values.directory,
          values.commands,
          values.port,
        );
      } catch (error) {
        fail("Update service failed", error, "The service could not be saved.");
        return;
      }
      setSubmitting(false);
      if (!updated) {
        fail("Update service failed", undefined, "The service is no longer in this project.");
        return;
      }
      toast.success(`${updated.displayName} updated`, {
        description: "Service configuration saved.",
      });
      props.onUpdated(projectId, updated);
    } else {
      let created: Service | undefined;
      try {
        created = await createService(
          projectId,
          values.name,
          values.description || undefined,
          values.commands,
          values.directory || undefined,
          values.port || undefined,
        );
      } catch (error) {
        fail("Create service failed", error, "The service could not be created.");
        return;
      }
      setSubmitting(false);
      if (!created) {
        fail("Create service failed", undefined, "The project is no longer there.");
        return;
      }
      toast.success(`${created.displayName} saved`, {
        description: "Service scaffold added to the canvas.",
      });
      props.onCreated(projectId, created);
    }
    props.onOpenChange(false);
  };

  const confirmDelete = async () => {
    if (!service || deleting) return;
    setDeleting(true);
    const result = await props.onDelete(service.id);
    setDeleting(false);
    // A failure keeps the confirmation up, its reason shown by the action.
    if (result.ok) setDeleteConfirmOpen(false);
  };

  // While a save or a deletion runs the sheet stays: closing it would drop a form whose result
  // still lands.
  const requestOpenChange = (next: boolean) => {
    if (!next && (submitting || deleting)) return;
    props.onOpenChange(next);
  };

  const fieldsDisabled = submitting || !hasProject;
  const git = editing ? serviceGit(gitInfo, service.id) : null;

  return (
    <Sheet open={open} onOpenChange={requestOpenChange}>
      <SheetContent data-slot="service-sheet" data-mode={editing ? "edit" : "create"}>
        <SheetHeader>
          <SheetTitle>{editing ? "Edit service" : "New service"}</SheetTitle>
          <SheetDescription>
            {editing ? (
              <>
                Update{" "}
                <strong className="text-foreground">{service.displayName || "this service"}</strong>{" "}
                for <strong className="text-foreground">{projectName}</strong>. Changes save
                immediately on confirmation.
              </>
            ) : (
              <>
                Configure a service for <strong className="text-foreground">{projectName}</strong>.
                Commands are executed in order when the stack launches.
              </>
            )}
          </SheetDescription>
        </SheetHeader>
        <form className="flex min-h-0 flex-1 flex-col" onSubmit={submit} noValidate>
          <div className="flex min-h-0 flex-1 flex-col gap-5 overflow-y-auto px-6 py-2">
            <div className="flex flex-col gap-2">
              <Label htmlFor="service-name" className={labelClass}>
                Service name
              </Label>
              <Input
                id="service-name"
                name="name"
                placeholder="Payments API"
                autoFocus
                maxLength={SERVICE_NAME_MAX_LENGTH}
                value={form.name}
                disabled={fieldsDisabled}
                onChange={(event) => change({ name: event.target.value })}
                aria-invalid={error === "Service name is required." || undefined}
                {...plainTextInput}
              />
            </div>
            <div className="flex flex-col gap-2">
              <Label htmlFor="service-description" className={labelClass}>
                Description <Optional />
              </Label>
              <Textarea
                id="service-description"
                name="description"
                placeholder="Brief summary of the service responsibilities."
                maxLength={SERVICE_DESCRIPTION_MAX_LENGTH}
                className="h-28 resize-none"
                value={form.description}
                disabled={fieldsDisabled}
                onChange={(event) => change({ description: event.target.value })}
                {...plainTextInput}
              />
            </div>
            <FolderField
              id="service-directory"
              value={form.directory}
              disabled={fieldsDisabled}
              picker={props.folderPicker}
              onChange={(directory) => change({ directory })}
            />
            <CommandRows
              rows={form.commands}
              disabled={submitting}
              onChange={(commands) => change({ commands })}
            />
            <div className="flex flex-col gap-2">
              <Label htmlFor="service-port" className={labelClass}>
                Port / endpoint <Optional />
              </Label>
              <Input
                id="service-port"
                name="port"
                placeholder="3001"
                value={form.port}
                disabled={fieldsDisabled}
                onChange={(event) => change({ port: event.target.value })}
                {...plainTextInput}
              />
            </div>
            {editing && props.onChangeDependencies && (
              <DependencyPicker
                service={service}
                services={props.services ?? []}
                onChange={props.onChangeDependencies}
              />
            )}
            {editing && git && (
              <div
                data-slot="service-git"
                className="flex flex-col gap-3 rounded-xl border border-border/70 bg-background/40 p-4"
              >
                <div className="flex items-center gap-2 text-sm font-medium">
                  <GitBranchIcon className="size-4 text-primary" aria-hidden />
                  Git Branch
                  {git.isDirty && (
                    <span className="ml-auto flex items-center gap-1.5 text-xs font-normal text-warning">
                      <span className="size-2 rounded-full bg-amber-400" aria-hidden />
                      Uncommitted changes
                    </span>
                  )}
                </div>
                <BranchSwitcher
                  gitInfo={gitInfo}
                  variant="compact"
                  serviceId={service.id}
                  disabled={submitting}
                  onBranchSwitch={props.onBranchSwitch}
                  onRefresh={props.onRefreshGitInfo}
                  className="self-start"
                />
                <p className="truncate font-mono text-xs text-muted-foreground" title={git.gitRoot}>
                  Git root: {git.gitRoot}
                </p>
              </div>
            )}
            {error && (
              <p role="alert" className="text-sm text-rose-500 dark:text-rose-400">
                {error}
              </p>
            )}
          </div>
          <SheetFooter>
            {editing && (
              <Button
                type="button"
                variant="ghost"
                disabled={submitting || deleting}
                onClick={() => setDeleteConfirmOpen(true)}
                className="text-rose-500 hover:bg-rose-500/10 dark:text-rose-400"
              >
                <Trash2Icon />
                Delete
              </Button>
            )}
            <div className="ml-auto flex gap-2">
              <Button
                type="button"
                variant="ghost"
                disabled={submitting}
                onClick={() => requestOpenChange(false)}
              >
                Cancel
              </Button>
              <Button type="submit" variant="gradient" disabled={submitting || !hasProject}>
                {editing
                  ? submitting
                    ? "Saving…"
                    : "Save changes"
                  : submitting
                    ? "Adding…"
                    : "Add service"}
              </Button>
            </div>
          </SheetFooter>
        </form>
        {editing && (
          <DeleteServiceDialog
            open={deleteConfirmOpen}
            onOpenChange={setDeleteConfirmOpen}
            serviceName={service.displayName}
            projectName={projectName}
            deleting={deleting}
            onConfirm={() => void confirmDelete()}
          />
        )}
      </SheetContent>
    </Sheet>
  );
}
