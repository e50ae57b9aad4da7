// What a branch control points at, and what its menu lists, derived from the project git
// record. Plain functions, so the rules are tested without rendering.

import type { GitInfo, ProjectGitInfo } from "@/client";

export interface BranchTarget {
  currentBranch: string | null;
  gitRoot: string | null;
  isDirty: boolean;
}

/** The service's own git state, when the record has one for it. */
export function serviceGit(gitInfo: ProjectGitInfo | null, serviceId?: string): GitInfo | null {
  if (!gitInfo || !serviceId) return null;
  return gitInfo.services.find((entry) => entry.serviceId === serviceId)?.git ?? null;
}

/**
 * One repository for the whole project: its shared branch and root, dirty when any service's
 * tree is. Otherwise the given service's repository, or nothing.
 */
export function branchTarget(gitInfo: ProjectGitInfo | null, serviceId?: string): BranchTarget {
  if (gitInfo?.isMonorepo) {
    return {
      currentBranch: gitInfo.sharedBranch,
      gitRoot: gitInfo.sharedGitRoot,
      isDirty: gitInfo.services.some((entry) => entry.git?.isDirty === true),
    };
  }
  const git = serviceGit(gitInfo, serviceId);
  return {
    currentBranch: git?.currentBranch ?? null,
    gitRoot: git?.gitRoot ?? null,
    isDirty: git?.isDirty ?? false,
  };
}

/**
 * The branch list the record offers before any fetch: the shared list of a one-repository
 * project, else the service's own. Null when the record has none (the list then keeps what it
 * holds).
 */
export function recordBranches(
  gitInfo: ProjectGitInfo | null,
  serviceId?: string,
): string[] | null {
  if (gitInfo?.isMonorepo && gitInfo.sharedBranches.length > 0) return gitInfo.sharedBranches;
  const branches = serviceGit(gitInfo, serviceId)?.branches;
  return branches && branches.length > 0 ? branches : null;
}

/** The names containing the filter, ignoring case and surrounding blanks; all for a blank one. */
export function filterBranches(branches: readonly string[], filter: string): string[] {
  const wanted = filter.trim().toLowerCase();
  if (wanted === "") return [...branches];
  return branches.filter((name) => name.toLowerCase().includes(wanted));
}

/** The number of distinct repositories the project's services live in. */
export function repositoryCount(gitInfo: ProjectGitInfo | null): number {
  return gitInfo ? Object.keys(gitInfo.gitRootToServices).length : 0;
}

/** The menu's last line. */
export function footerLine(count: number, fetching: boolean, isMonorepo: boolean): string {
  if (fetching) return "Fetching...";
  const line = `${count} branches`;
  return isMonorepo ? `${line} • Monorepo: affects all services` : line;
}

/** The text shown when no name passes the filter. */
export function emptyListText(filter: string): string {
  return filter.trim() === "" ? "No branches found" : `No branches matching "${filter}"`;
}
