import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { UpdateNotice } from "./update-notice";
import type { Updater } from "./updater";

afterEach(() => {
  vi.useRealTimers();
});

function fakeUpdater() {
  return {
    findUpdateToOffer: vi.fn(async () => null),
  } as unknown as Updater & { findUpdateToOffer: ReturnType<typeof vi.fn> };
}

describe("UpdateNotice", () => {
  it.each([
    // the app: one check, after the delay
    ["with the desktop runtime, mounted past the delay", true, 1500, 1],
    // gone before the delay: the timer goes with it
    ["with the desktop runtime, gone before the delay", true, 500, 0],
    // a plain browser has no installed version to compare
    ["without the desktop runtime", false, 5000, 0],
  ])("%s", async (_case, desktopRuntime, mountedFor, checks) => {
    vi.useFakeTimers();
    const updater = fakeUpdater();
    const view = render(
      <UpdateNotice checkDelay={1000} desktopRuntime={desktopRuntime} updater={updater} />,
    );
    await act(() => vi.advanceTimersByTimeAsync(mountedFor));
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(updater.findUpdateToOffer).toHaveBeenCalledTimes(checks);
  });
});
