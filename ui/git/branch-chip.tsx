import { memo } from "react";
import { GitBranchIcon } from "lucide-react";
import { cn } from "@/primitives/cn";

export interface BranchChipProps {
  branch: string | null | undefined;
  isDirty?: boolean;
  className?: string;
}

/** A read-only pill with a branch name and, for a tree with changes, an amber dot. */
export const BranchChip = memo(function BranchChip({
  branch,
  isDirty,
  className,
}: BranchChipProps) {
  if (!branch) return null;
  return (
    <span
      data-slot="branch-chip"
      data-dirty={isDirty || undefined}
      title={branch}
      className={cn(
        "service-node-chip inline-flex items-center gap-1 rounded-full px-2 py-0.5",
        className,
      )}
    >
      <GitBranchIcon className="size-2.5 shrink-0" aria-hidden />
      <span className="max-w-[60px] truncate font-mono text-[10px]">{branch}</span>
      {isDirty && (
        <span data-slot="branch-dirty-dot" className="flex shrink-0 items-center">
          <span aria-hidden className="size-1.5 rounded-full bg-amber-400" />
          <span className="sr-only">{" Uncommitted changes"}</span>
        </span>
      )}
    </span>
  );
});
