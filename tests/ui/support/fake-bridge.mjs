// A stand-in for the desktop shell's bridge, injected before the page's scripts as the shell
// does: the page then counts as running in the desktop application. It knows no project and
// records every URL handed to the system opener in window.__opened.

/** Installs the bridge in every document `page` loads; the shell reports `version`. */
export async function installFakeBridge(page, { version = "1.2.0" } = {}) {
  await page.addInitScript((appVersion) => {
    window.__opened = [];
    window.__KELDORA_BRIDGE__ = {
      connectionState: "connected",
      async invoke(cmd, args = {}) {
        switch (cmd) {
          case "shell:version":
            return appVersion;
          case "shell:open_url":
            window.__opened.push(args.url);
            return null;
          case "shell:startup_report":
            return { stoppedProcesses: 0 };
          case "get_project_options":
            return [];
          default:
            throw `Unknown command: ${cmd}`;
        }
      },
      listen() {
        return () => {};
      },
    };
  }, version);
}
