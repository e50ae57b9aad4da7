import { describe, expect, it, vi } from "vitest";
import { TerminalManager } from "./terminal-manager";

const widget = () => ({ dispose: vi.fn() });

describe("TerminalManager", () => {
  it.each([
    // [registered under, looked up with]
    ["proj-a", " proj-a\t"],
    ["", "~"],
    ["  ", ""],
    ["~", "   "],
  ])("a record registered under %j is found with %j", (registered, lookedUp) => {
    const manager = new TerminalManager();
    manager.registerSession(registered, "s1");
    expect(manager.getSession(lookedUp)?.sessionId).toBe("s1");
    expect(manager.getSession(lookedUp)?.directory).toBe(registered);
  });

  it("registering again keeps the first time, the page's copy and the widget", () => {
    let now = 1_000;
    const manager = new TerminalManager(() => now);
    const first = widget();
    manager.registerSession("p", "s1", first);
    manager.appendToBuffer("s1", "earlier output");
    now = 5_000;
    const again = manager.registerSession("p", "s2");
    expect(again).toEqual({
      sessionId: "s2",
      directory: "p",
      buffer: "earlier output",
      terminal: first,
      createdAt: 1_000,
    });
    manager.setTerminal("p", null);
    expect(manager.getSession("p")?.terminal).toBeNull();
    manager.setTerminal("nobody", first);
    expect(manager.getSession("nobody")).toBeUndefined();
  });

  it("keeps the newest 100,000 characters of a session's output", () => {
    const manager = new TerminalManager();
    manager.registerSession("p", "s1");
    manager.appendToBuffer("s1", "a".repeat(99_999));
    manager.appendToBuffer("s1", "bc");
    expect(manager.getBuffer("p")).toBe(`${"a".repeat(99_998)}bc`);
    // One append longer than the bound on its own.
    manager.appendToBuffer("s1", `${"x".repeat(150_000)}end`);
    expect(manager.getBuffer("p")).toBe(`${"x".repeat(99_997)}end`);
    // Output of a session without a record goes nowhere.
    manager.appendToBuffer("s9", "lost");
    expect(manager.getBuffer("p").endsWith("end")).toBe(true);
    expect(manager.getBuffer("other")).toBe("");
  });

  it("removing a record disposes its widget, even when that fails", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const manager = new TerminalManager();
    const kept = widget();
    const broken = {
      dispose: vi.fn(() => {
        throw new Error("gone");
      }),
    };
    manager.registerSession("a", "s1", kept);
    manager.registerSession("b", "s2", broken);
    manager.removeSessionById("s2");
    expect(manager.getSession("b")).toBeUndefined();
    expect(error).toHaveBeenCalledWith(
      "[TerminalManager] Failed to dispose terminal:",
      expect.any(Error),
    );
    manager.removeSession(" a ");
    expect(kept.dispose).toHaveBeenCalledOnce();
    expect(manager.getSession("a")).toBeUndefined();
  });

  it("is one instance for the page", () => {
    expect(TerminalManager.getInstance()).toBe(TerminalManager.getInstance());
  });
});
