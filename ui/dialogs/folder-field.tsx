import * as React from "react";
import { FolderOpenIcon } from "lucide-react";
import { isDesktopRuntime } from "@/client";
import { Button } from "@/primitives/button";
import { Input } from "@/primitives/input";
import { Label } from "@/primitives/label";
import { toast } from "@/primitives/toaster";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/primitives/tooltip";
import { plainTextInput } from "./plain-text-input";

/**
 * Where the native folder picker exists: in the Keldora window only. Web mode has the core but
 * runs in a browser tab, where the shell has no dialog to show.
 */
export type FolderPicker = "native" | "web-mode" | "none";

export function folderPickerKind(
  desktop = isDesktopRuntime,
  protocol = typeof location === "undefined" ? "" : location.protocol,
): FolderPicker {
  if (!desktop) return "none";
  return protocol === "keldora:" ? "native" : "web-mode";
}

const UNAVAILABLE: Record<Exclude<FolderPicker, "native">, string> = {
  none: "Directory picker is available in the desktop app",
  "web-mode": "Directory picker is available in the Keldora window, not in a browser tab",
};

export interface FolderFieldProps {
  id: string;
  value: string;
  onChange: (value: string) => void;
  disabled: boolean;
  picker?: FolderPicker;
  /** The field's label; a service's working directory, which may be left empty, by default. */
  label?: string;
  optional?: boolean;
  /** What the folder is for, under the field. */
  hint?: string;
}

/** A folder: typed, or chosen with the native picker in the window. */
export function FolderField({
  id,
  value,
  onChange,
  disabled,
  picker,
  label = "Directory",
  optional = true,
  hint = "Commands run from this folder.",
}: FolderFieldProps) {
  const kind = picker ?? folderPickerKind();
  const [picking, setPicking] = React.useState(false);
  // The latest text, for a picker answer that comes back after further typing was impossible
  // anyway (the dialog is modal) but after a re-render.
  const current = React.useRef(value);
  current.current = value;

  const browse = async () => {
    if (kind !== "native" || disabled || picking) return;
    setPicking(true);
    try {
      const shell = await import("@/client/shell");
      const chosen = await shell.pickFolder(current.current.trim() || undefined);
      if (chosen) onChange(chosen);
    } catch (error) {
      console.error("[Keldora][CreateServiceSheet] Failed to open directory picker", error);
      toast.error("Unable to open directory picker", {
        description: "Paste the folder path manually instead.",
      });
    } finally {
      setPicking(false);
    }
  };

  const button = (
    <Button
      type="button"
      variant="outline"
      data-slot="browse-folder"
      disabled={disabled || kind !== "native" || picking}
      onClick={() => void browse()}
    >
      <FolderOpenIcon />
      Browse
    </Button>
  );

  return (
    <div className="flex flex-col gap-2">
      <Label htmlFor={id} className="text-xs tracking-[0.16em] text-muted-foreground uppercase">
        {label}
        {optional && <span className="tracking-normal normal-case"> (optional)</span>}
      </Label>
      <div className="flex gap-2">
        <Input
          id={id}
          name="directory"
          placeholder="/home/you/projects/shop/services/api"
          value={value}
          disabled={disabled}
          onChange={(event) => onChange(event.target.value)}
          className="font-mono text-xs"
          {...plainTextInput}
        />
        {kind === "native" ? (
          button
        ) : (
          <Tooltip>
            {/* A disabled button takes no pointer events; the wrapper shows the reason. */}
            <TooltipTrigger asChild>
              <span data-slot="browse-folder-unavailable" tabIndex={0}>
                {button}
              </span>
            </TooltipTrigger>
            <TooltipContent>{UNAVAILABLE[kind]}</TooltipContent>
          </Tooltip>
        )}
      </div>
      <p className="text-xs text-muted-foreground">
        {hint}
        {kind !== "native" && " Paste an absolute path."}
      </p>
    </div>
  );
}
