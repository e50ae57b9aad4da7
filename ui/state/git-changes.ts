// Console lines for branch changes made outside the page (in a terminal or another tool),
// found by comparing two successive git records of the open project.

import type { ProjectGitInfo } from "@/client";

export const GIT_POLL_INTERVAL_MS = 5000;

export function describeBranchChanges(
  previous: ProjectGitInfo | null | undefined,
  next: ProjectGitInfo,
): string[] {
  if (!previous) return [];
  if (previous.isMonorepo && next.isMonorepo) {
    const before = previous.sharedBranch;
    const after = next.sharedBranch;
    return before && after && before !== after
      ? [`[Keldora][Git] External branch change detected: ${before} → ${after}`]
      : [];
  }
  if (previous.isMonorepo || next.isMonorepo) return [];
  const before = new Map(
    previous.services.map((entry) => [entry.serviceId, entry.git?.currentBranch]),
  );
  const lines: string[] = [];
  for (const entry of next.services) {
    const old = before.get(entry.serviceId);
    const now = entry.git?.currentBranch;
    if (old && now && old !== now) {
      lines.push(`[Keldora][Git] External branch change for ${entry.serviceId}: ${old} → ${now}`);
    }
  }
  return lines;
}
