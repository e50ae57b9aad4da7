import { render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { TerminalSlot } from "../frame/slots";
import { toast } from "../primitives/toaster";

describe("the terminal without the core", () => {
  it("says there is no shell and closes again, instead of doing nothing", () => {
    const info = vi.spyOn(toast, "info");
    const onOpenChange = vi.fn();
    const { container, rerender } = render(
      <TerminalSlot open={false} projectId="p" onOpenChange={onOpenChange} />,
    );
    expect(info).not.toHaveBeenCalled();
    rerender(<TerminalSlot open projectId="p" onOpenChange={onOpenChange} />);
    expect(info).toHaveBeenCalledWith("The terminal needs the Keldora app", expect.anything());
    expect(onOpenChange).toHaveBeenCalledExactlyOnceWith(false);
    expect(container.innerHTML).toBe("");
  });
});
