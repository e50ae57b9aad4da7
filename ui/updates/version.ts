// Version texts as published in the manifest ("1.4.0", "v1.4.0-beta", "2.0") and their order.

export interface ParsedVersion {
  major: number;
  minor: number;
  patch: number;
  /** Empty when the version has none. */
  prerelease: string;
}

function leadingInteger(piece: string | undefined): number {
  const digits = /^\d+/.exec(piece ?? "");
  return digits ? Number.parseInt(digits[0], 10) : 0;
}

/** Lenient on purpose: a piece without leading digits, or a missing one, counts as 0. */
export function parseVersion(text: string): ParsedVersion {
  const cleaned = text.replace(/^v/, "").trim();
  const [core = "", prerelease = ""] = cleaned.split("-");
  const [major, minor, patch] = core.split(".");
  return {
    major: leadingInteger(major),
    minor: leadingInteger(minor),
    patch: leadingInteger(patch),
    prerelease,
  };
}

/** Negative when a is older than b, zero when equal, positive when a is newer. */
export function compareVersions(a: string, b: string): number {
  const left = parseVersion(a);
  const right = parseVersion(b);
  if (left.major !== right.major) return left.major - right.major;
  if (left.minor !== right.minor) return left.minor - right.minor;
  if (left.patch !== right.patch) return left.patch - right.patch;
  if (!left.prerelease && right.prerelease) return 1;
  if (left.prerelease && !right.prerelease) return -1;
  if (left.prerelease && right.prerelease) return left.prerelease.localeCompare(right.prerelease);
  return 0;
}

export function isNewerVersion(current: string, latest: string): boolean {
  return compareVersions(latest, current) > 0;
}

/** A version as shown: one "v" in front, whether or not the text had it. */
export function displayVersion(text: string): string {
  return `v${text.trim().replace(/^v/i, "")}`;
}
