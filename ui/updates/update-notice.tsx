import * as React from "react";
import { DownloadIcon, SparklesIcon, XIcon } from "lucide-react";
import { isDesktopRuntime } from "@/client";
import { Button } from "@/primitives/button";
import { createUpdater, type UpdateInfo, type Updater } from "./updater";
import { displayVersion } from "./version";

const HIDE_AFTER_OPEN_MS = 500;

export interface UpdateNoticeProps {
  /** How long after mounting the check runs, in ms. */
  checkDelay?: number;
  /** Without the desktop runtime there is no installed version to compare, so no check. */
  desktopRuntime?: boolean;
  updater?: Updater;
}

const defaultUpdater = createUpdater();

/** Offers a newer published version, once per page load, in the desktop application only. */
export function UpdateNotice({
  checkDelay = 3000,
  desktopRuntime = isDesktopRuntime,
  updater = defaultUpdater,
}: UpdateNoticeProps) {
  const [updateInfo, setUpdateInfo] = React.useState<UpdateInfo | null>(null);
  const [currentVersion, setCurrentVersion] = React.useState("");
  const [visible, setVisible] = React.useState(false);
  const [opening, setOpening] = React.useState(false);

  React.useEffect(() => {
    if (!desktopRuntime) return;
    let live = true;
    const timer = setTimeout(() => {
      void updater.findUpdateToOffer().then((offer) => {
        if (!live || !offer) return;
        setCurrentVersion(offer.currentVersion);
        setUpdateInfo(offer.info);
        setVisible(true);
      });
    }, checkDelay);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [desktopRuntime, checkDelay, updater]);

  // The 500 ms pause after "Install Update" lets the user see the button settle before the
  // notice goes; it must not outlive the notice.
  const hideTimer = React.useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  React.useEffect(() => () => clearTimeout(hideTimer.current), []);

  if (!visible || !updateInfo) return null;

  const install = async () => {
    setOpening(true);
    await updater.openDownloadUrl(updateInfo.downloadUrl);
    setOpening(false);
    hideTimer.current = setTimeout(() => setVisible(false), HIDE_AFTER_OPEN_MS);
  };

  const later = () => {
    updater.dismissVersion(updateInfo.version);
    setVisible(false);
  };

  return (
    <section
      data-slot="update-notice"
      aria-label="Update Available"
      className="fixed bottom-4 left-4 z-[100] w-80 animate-[rise-in_300ms_ease-out_both] overflow-hidden rounded-2xl border border-border/70 bg-card/95 shadow-2xl shadow-black/40"
    >
      <div aria-hidden className="h-1 bg-linear-to-r from-emerald-500 via-teal-500 to-cyan-500" />
      <button
        type="button"
        aria-label="Close"
        onClick={() => setVisible(false)}
        className="absolute top-3 right-3 cursor-pointer rounded-md p-1 text-muted-foreground hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/60 focus-visible:outline-none"
      >
        <XIcon className="size-4" />
      </button>
      <div className="flex gap-3 p-4">
        <span className="flex size-10 shrink-0 items-center justify-center rounded-xl bg-linear-to-br from-emerald-500/20 to-teal-500/20">
          <SparklesIcon aria-hidden className="size-5 text-emerald-400" />
        </span>
        <div className="flex min-w-0 flex-1 flex-col gap-1 pr-5">
          <h2 className="text-sm font-semibold">Update Available</h2>
          <p data-slot="update-versions" className="text-xs text-muted-foreground">
            {displayVersion(currentVersion)} → {displayVersion(updateInfo.version)}
          </p>
          {updateInfo.releaseNotes && (
            <p className="line-clamp-2 text-xs text-muted-foreground">{updateInfo.releaseNotes}</p>
          )}
          <div className="mt-2 flex gap-2">
            <Button size="sm" disabled={opening} onClick={() => void install()} variant="gradient">
              <DownloadIcon />
              {opening ? "Opening..." : "Install Update"}
            </Button>
            <Button size="sm" variant="ghost" onClick={later}>
              Later
            </Button>
          </div>
        </div>
      </div>
    </section>
  );
}
