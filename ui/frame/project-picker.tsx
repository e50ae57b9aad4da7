import * as React from "react";
import {
  CirclePlusIcon,
  FolderIcon,
  FolderOpenIcon,
  PlusIcon,
  RotateCwIcon,
  SparklesIcon,
  Trash2Icon,
} from "lucide-react";
import { deleteProject, isDesktopRuntime, type Project, type ProjectOption } from "../client";
import { failureText } from "../client/bridge";
import { CreateProjectDialog } from "../dialogs/create-project-dialog";
import { Badge } from "../primitives/badge";
import { Button } from "../primitives/button";
import { cn } from "../primitives/cn";
import {
  Card,
  CardContent,
  CardDescription,
  CardFooter,
  CardHeader,
  CardTitle,
} from "../primitives/card";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "../primitives/dialog";
import { toast } from "../primitives/toaster";
import { splitTags } from "./project-tags";

// Only with the core, and only once asked for: not in the first chunk.
const OpenFolderDialog = React.lazy(() =>
  import("../dialogs/open-folder-dialog").then((module) => ({ default: module.OpenFolderDialog })),
);

export interface ProjectPickerProps {
  options: ProjectOption[];
  isLoading: boolean;
  /** Why the list could not be read; the picker then offers a retry instead of the cards. */
  error?: string | null;
  onRetry?: () => void;
  onSelect: (project: Project) => void;
  onProjectCreated: (option: ProjectOption) => void;
  onProjectDeleted: (projectId: string) => void;
}

export function ProjectPicker(props: ProjectPickerProps) {
  const { options, isLoading } = props;
  const error = props.error ?? null;
  const [createOpen, setCreateOpen] = React.useState(false);
  const [openFolder, setOpenFolder] = React.useState(false);
  const [pendingDelete, setPendingDelete] = React.useState<Project | null>(null);

  return (
    <div data-slot="project-picker" className="fixed inset-0 z-40 overflow-y-auto bg-background">
      <div aria-hidden className="picker-mesh pointer-events-none fixed inset-0" />
      <div className="relative mx-auto flex w-full max-w-[72rem] animate-rise-in flex-col gap-10 px-6 py-16">
        <header className="flex flex-col items-start gap-4">
          <div className="flex size-12 items-center justify-center rounded-xl bg-primary/15 text-primary-strong ring-1 ring-primary/25">
            <FolderIcon className="size-6" />
          </div>
          <h1 className="text-3xl font-semibold tracking-tight md:text-4xl">
            Choose a project to orchestrate
          </h1>
          <p className="max-w-2xl text-base text-muted-foreground">
            Keldora spins up your local environments. Select a project to dive into the canvas or
            spin up a fresh stack.
          </p>
          {isLoading && (
            <p
              role="status"
              className="text-xs font-medium tracking-[0.2em] text-muted-foreground uppercase"
            >
              Loading projects...
            </p>
          )}
          {error !== null && !isLoading && (
            <div
              role="alert"
              data-slot="projects-error"
              className="flex flex-wrap items-center gap-3 rounded-lg border border-destructive/40 bg-destructive/10 px-4 py-3 text-sm"
            >
              <span>
                <strong className="font-semibold">Your projects could not be loaded.</strong>{" "}
                {error}
              </span>
              <Button variant="outline" size="sm" onClick={props.onRetry}>
                <RotateCwIcon /> Retry
              </Button>
            </div>
          )}
        </header>

        <div className="grid auto-rows-fr gap-6 md:grid-cols-3">
          <Card className="min-h-[340px] justify-between border-2 border-dashed border-border bg-card/40">
            <CardHeader className="gap-3">
              <div className="mb-2 flex size-11 items-center justify-center rounded-xl border border-dashed border-primary/40 bg-primary/10 text-primary-strong">
                <PlusIcon className="size-5" />
              </div>
              <CardTitle className="text-xl">New project</CardTitle>
              <CardDescription className="text-[15px] leading-relaxed">
                Provision another stack, define services, and import project metadata.
              </CardDescription>
            </CardHeader>
            <CardFooter className="flex-col gap-2">
              <Button variant="outline" className="w-full" onClick={() => setCreateOpen(true)}>
                <CirclePlusIcon /> Create project
              </Button>
              {isDesktopRuntime && (
                <Button variant="ghost" className="w-full" onClick={() => setOpenFolder(true)}>
                  <FolderOpenIcon /> Open a folder…
                </Button>
              )}
            </CardFooter>
          </Card>

          {options.map((option) => (
            <ProjectCard
              key={option.project.id}
              option={option}
              onSelect={props.onSelect}
              onDelete={setPendingDelete}
            />
          ))}
        </div>
      </div>

      <CreateProjectDialog
        open={createOpen}
        onOpenChange={setCreateOpen}
        onCreated={props.onProjectCreated}
      />
      {openFolder && (
        <React.Suspense fallback={null}>
          <OpenFolderDialog
            open={openFolder}
            onOpenChange={setOpenFolder}
            onCreated={props.onProjectCreated}
          />
        </React.Suspense>
      )}
      <DeleteProjectDialog
        project={pendingDelete}
        onClose={() => setPendingDelete(null)}
        onDeleted={props.onProjectDeleted}
      />
    </div>
  );
}

function ProjectCard(props: {
  option: ProjectOption;
  onSelect: (project: Project) => void;
  onDelete: (project: Project) => void;
}) {
  const { project, description, tags } = props.option;
  const { shown, hiddenCount } = splitTags(tags);
  return (
    <Card
      data-slot="project-card"
      data-project-id={project.id}
      onClick={() => props.onSelect(project)}
      className={cn(
        "group relative min-h-[340px] cursor-pointer justify-between transition-transform hover:-translate-y-0.5",
        // The hover border and glow live on a layer that fades in: the lift and the fade are
        // composited, where a transition of the card's own border and shadow would repaint the
        // whole card on every frame.
        "after:pointer-events-none after:absolute after:-inset-px after:rounded-[inherit] after:border after:border-primary/40",
        "after:opacity-0 after:shadow-xl after:shadow-primary/10 after:transition-opacity hover:after:opacity-100",
      )}
    >
      <CardHeader className="gap-3">
        <div className="flex items-start gap-3">
          <CardTitle className="min-w-0 flex-1 truncate text-xl">{project.name}</CardTitle>
          <Button
            variant="ghost"
            size="icon"
            aria-label={`Delete ${project.name}`}
            className="-mt-1.5 -mr-2 size-8 text-muted-foreground opacity-0 group-hover:opacity-100 hover:text-danger focus-visible:opacity-100"
            onClick={(event) => {
              event.stopPropagation();
              props.onDelete(project);
            }}
          >
            <Trash2Icon />
          </Button>
        </div>
        <Badge variant="glow">{project.services.length} services</Badge>
      </CardHeader>
      <CardContent className="flex flex-1 flex-col gap-4">
        <p className="line-clamp-3 text-sm leading-relaxed text-muted-foreground">{description}</p>
        {tags.length > 0 && (
          <div className="flex flex-wrap gap-1.5">
            {shown.map((tag) => (
              <Badge key={tag} variant="outline" className="font-mono text-[11px] font-normal">
                #{tag}
              </Badge>
            ))}
            {hiddenCount > 0 && (
              <Badge variant="muted" className="font-mono text-[11px]">
                +{hiddenCount}
              </Badge>
            )}
          </div>
        )}
      </CardContent>
      <CardFooter>
        <Button
          variant="gradient"
          className="w-full"
          onClick={(event) => {
            event.stopPropagation();
            props.onSelect(project);
          }}
        >
          <SparklesIcon /> <span className="truncate">Enter {project.name}</span>
        </Button>
      </CardFooter>
    </Card>
  );
}

function DeleteProjectDialog(props: {
  project: Project | null;
  onClose: () => void;
  onDeleted: (projectId: string) => void;
}) {
  const { project } = props;
  const [deleting, setDeleting] = React.useState(false);
  // Keeps the title while the dialog animates out after the project was forgotten.
  const [shown, setShown] = React.useState<Project | null>(project);
  if (project && project !== shown) setShown(project);

  const confirm = async () => {
    if (!project || deleting) return;
    setDeleting(true);
    let deleted = false;
    let failure: unknown;
    try {
      deleted = await deleteProject(project.id);
    } catch (error) {
      failure = error;
    }
    setDeleting(false);
    if (deleted) {
      toast.success(`${project.name} deleted`, { description: "Project removed from Keldora." });
      props.onDeleted(project.id);
    } else {
      toast.error("Failed to delete project", {
        description: failureText(failure, "The project is no longer there."),
      });
    }
    props.onClose();
  };

  return (
    <Dialog
      open={project !== null}
      onOpenChange={(open) => {
        if (!open && !deleting) props.onClose();
      }}
    >
      <DialogContent data-slot="delete-project-dialog">
        <DialogHeader>
          <DialogTitle>Delete {shown?.name}?</DialogTitle>
          <DialogDescription>
            This will permanently remove the project and all its services from Keldora. This action
            cannot be undone.
          </DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="ghost" disabled={deleting} onClick={props.onClose}>
            Cancel
          </Button>
          <Button
            variant="outline"
            disabled={deleting}
            onClick={confirm}
            className="border-destructive/50 text-danger hover:border-destructive hover:bg-destructive/10"
          >
            {deleting ? "Deleting..." : "Delete project"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
