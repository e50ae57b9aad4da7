// Apart from the other slots: the page's first chunk mounts it, and must not carry the
// workspace's parts with it.
import * as React from "react";
import { client } from "../client";

const UpdateNotice = React.lazy(() =>
  import("../updates/update-notice").then((module) => ({ default: module.UpdateNotice })),
);

/** How long after the page starts the update check runs. */
const UPDATE_CHECK_DELAY_MS = 3000;

/**
 * The update notice, loaded when its check is due and only in the app (a plain browser has no
 * installed version to compare).
 */
export function UpdateNoticeSlot() {
  const [due, setDue] = React.useState(false);
  React.useEffect(() => {
    if (!client.isDesktopRuntime) return;
    const timer = setTimeout(() => setDue(true), UPDATE_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);
  if (!due) return null;
  return (
    <React.Suspense fallback={null}>
      <UpdateNotice checkDelay={0} />
    </React.Suspense>
  );
}
