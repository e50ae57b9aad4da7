import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBridge } from "@/test/fake-bridge";
import { openExternalLink } from "./shell";

afterEach(() => {
  delete window.__KELDORA_BRIDGE__;
});

function pageAt(protocol: string) {
  return { location: { protocol } as Location, open: vi.fn() };
}

describe("openExternalLink", () => {
  it.each([["http://localhost:3000/"], ["https://example.com/a?b=c"], ["mailto:dev@example.com"]])(
    "in the window, %s goes to the shell's opener",
    async (url) => {
      const fake = fakeBridge({ "shell:open_url": () => null });
      window.__KELDORA_BRIDGE__ = fake.bridge;
      const page = pageAt("keldora:");
      openExternalLink(url, page);
      await Promise.resolve();
      expect(fake.calls).toEqual([{ cmd: "shell:open_url", args: { url } }]);
      expect(page.open).not.toHaveBeenCalled();
    },
  );

  it("in a browser tab the browser opens it, detached from the page", () => {
    const page = pageAt("http:");
    openExternalLink("https://example.com/", page);
    expect(page.open).toHaveBeenCalledWith("https://example.com/", "_blank", "noopener,noreferrer");
  });

  it.each([["javascript:alert(1)"], ["file:///etc/passwd"], ["not a url"]])(
    "refuses %s anywhere",
    async (url) => {
      const fake = fakeBridge({ "shell:open_url": () => null });
      window.__KELDORA_BRIDGE__ = fake.bridge;
      const inWindow = pageAt("keldora:");
      const inTab = pageAt("http:");
      openExternalLink(url, inWindow);
      openExternalLink(url, inTab);
      await Promise.resolve();
      expect(fake.calls).toEqual([]);
      expect(inTab.open).not.toHaveBeenCalled();
    },
  );
});
