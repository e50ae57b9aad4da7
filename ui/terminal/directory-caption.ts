/**
 * How the window names a directory: home and anything under it from "~". Both the user's real
 * home (a Linux "/home/<name>", or wherever HOME points) and a macOS "/Users/<name>" count.
 */
export function directoryCaption(directory: string, home = ""): string {
  if (directory === "") return "~";
  const base = home.length > 1 ? home.replace(/\/+$/, "") : "";
  if (base !== "") {
    if (directory === base) return "~";
    if (directory.startsWith(`${base}/`)) return `~${directory.slice(base.length)}`;
  }
  const users = /^\/Users\/[^/]+/.exec(directory);
  if (users) return `~${directory.slice(users[0].length)}`;
  return directory;
}
