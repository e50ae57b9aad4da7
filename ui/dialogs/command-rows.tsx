import { MinusCircleIcon, PlusIcon, Trash2Icon } from "lucide-react";
import { Button } from "@/primitives/button";
import { Input } from "@/primitives/input";
import { Label } from "@/primitives/label";
import { plainTextInput } from "./plain-text-input";
import { addCommandRow, removeCommandRow, setCommandRow } from "./service-form";

export interface CommandRowsProps {
  rows: string[];
  disabled: boolean;
  onChange: (rows: string[]) => void;
}

/** The ordered chain: numbered rows, one command each, the last being the long-lived one. */
export function CommandRows({ rows, disabled, onChange }: CommandRowsProps) {
  const single = rows.length === 1;
  return (
    <div data-slot="command-rows" className="flex flex-col gap-2">
      <div className="flex items-center justify-between gap-2">
        <Label className="text-xs tracking-[0.16em] text-muted-foreground uppercase">
          Commands
        </Label>
        <Button
          type="button"
          variant="outline"
          size="sm"
          disabled={disabled}
          onClick={() => onChange(addCommandRow(rows))}
        >
          <PlusIcon />
          Add command
        </Button>
      </div>
      <p className="text-xs text-muted-foreground">
        Commands run sequentially. Include installs, setup scripts, and the final run step.
      </p>
      <ol className="flex flex-col gap-2">
        {rows.map((row, index) => (
          // Rows have no identity beyond their place: removing one renumbers those after it.
          <li key={index} data-slot="command-row" className="flex items-center gap-2">
            <span
              data-slot="command-row-number"
              aria-hidden
              className="flex size-6 shrink-0 items-center justify-center rounded-full bg-primary/15 text-[11px] font-semibold text-primary-strong"
            >
              {index + 1}
            </span>
            <Input
              aria-label={`Command ${index + 1}`}
              placeholder={index === 0 ? "bun install" : "bun run dev"}
              value={row}
              disabled={disabled}
              onChange={(event) => onChange(setCommandRow(rows, index, event.target.value))}
              className="font-mono text-xs"
              {...plainTextInput}
            />
            <Button
              type="button"
              variant="ghost"
              size="icon"
              className="size-9 text-muted-foreground"
              aria-label={`Remove command ${index + 1}`}
              disabled={disabled || single}
              onClick={() => onChange(removeCommandRow(rows, index))}
            >
              {single ? <MinusCircleIcon /> : <Trash2Icon />}
            </Button>
          </li>
        ))}
      </ol>
    </div>
  );
}
