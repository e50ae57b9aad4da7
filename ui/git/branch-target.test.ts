import { describe, expect, it } from "vitest";
import type { GitInfo, ProjectGitInfo } from "@/client";
import {
  branchTarget,
  emptyListText,
  filterBranches,
  footerLine,
  recordBranches,
} from "./branch-target";

const git = (gitRoot: string, currentBranch: string, isDirty = false, branches = ["main"]) =>
  ({ gitRoot, currentBranch, branches, isDirty }) satisfies GitInfo;

const monorepo: ProjectGitInfo = {
  isMonorepo: true,
  sharedGitRoot: "/r",
  sharedBranch: "main",
  sharedBranches: ["main", "dev"],
  services: [
    { serviceId: "api", git: git("/r", "main") },
    { serviceId: "web", git: git("/r", "main", true) },
  ],
  gitRootToServices: { "/r": ["api", "web"] },
};

const twoRepos: ProjectGitInfo = {
  isMonorepo: false,
  sharedGitRoot: null,
  sharedBranch: null,
  sharedBranches: [],
  services: [
    { serviceId: "api", git: git("/a", "feature/x", true, ["main", "feature/x"]) },
    { serviceId: "web", git: git("/b", "main") },
    { serviceId: "docs", git: null },
  ],
  gitRootToServices: { "/a": ["api"], "/b": ["web"] },
};

describe("branchTarget", () => {
  it.each([
    // record, service, expected target
    ["a one-repository project, any service", monorepo, "api", ["main", "/r", true]],
    ["a one-repository project, no service", monorepo, undefined, ["main", "/r", true]],
    ["two repositories, the service's own", twoRepos, "api", ["feature/x", "/a", true]],
    ["two repositories, no service", twoRepos, undefined, [null, null, false]],
    ["a service outside any repository", twoRepos, "docs", [null, null, false]],
    ["no record", null, "api", [null, null, false]],
  ] as const)("%s", (_, record, serviceId, [currentBranch, gitRoot, isDirty]) => {
    expect(branchTarget(record, serviceId)).toEqual({ currentBranch, gitRoot, isDirty });
  });
});

const emptyShared: ProjectGitInfo = { ...monorepo, sharedBranches: [] };

describe("recordBranches", () => {
  it.each([
    ["the shared list of one repository", monorepo, undefined, ["main", "dev"]],
    ["the service's own list", twoRepos, "api", ["main", "feature/x"]],
    ["nothing without a service", twoRepos, undefined, null],
    ["nothing for a service without git", twoRepos, "docs", null],
    ["the service's list when the shared one is empty", emptyShared, "web", ["main"]],
  ] as const)("%s", (_, record, serviceId, expected) => {
    expect(recordBranches(record, serviceId)).toEqual(expected);
  });
});

describe("the menu's texts", () => {
  const names = ["main", "feature/login", "Feature-X", "fix/featured-typo-no", "develop"];
  it.each([
    ["", names],
    ["   ", names],
    ["FEAT", ["feature/login", "Feature-X", "fix/featured-typo-no"]],
    ["  login ", ["feature/login"]],
    ["nothing", []],
  ])("filter %j", (filter, expected) => {
    expect(filterBranches(names, filter)).toEqual(expected);
  });

  it("says what is missing and counts what is there", () => {
    expect(emptyListText("")).toBe("No branches found");
    expect(emptyListText("zz")).toBe('No branches matching "zz"');
    expect(footerLine(3, false, false)).toBe("3 branches");
    expect(footerLine(3, false, true)).toBe("3 branches • Monorepo: affects all services");
    expect(footerLine(3, true, true)).toBe("Fetching...");
  });
});
