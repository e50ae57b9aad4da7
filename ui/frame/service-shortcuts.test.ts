import { describe, expect, it } from "vitest";
import { isEditableTarget, serviceShortcutFor } from "./service-shortcuts";

function element(html: string, selector: string): HTMLElement {
  document.body.innerHTML = html;
  return document.querySelector<HTMLElement>(selector)!;
}

const press = (
  key: string,
  target: EventTarget | null,
  mods: { metaKey?: boolean; ctrlKey?: boolean } = {},
) =>
  serviceShortcutFor({
    key,
    target,
    metaKey: mods.metaKey ?? false,
    ctrlKey: mods.ctrlKey ?? false,
  });

describe("serviceShortcutFor", () => {
  it.each([
    ["f", "frontend"],
    ["b", "backend"],
    ["s", "storage"],
    ["d", "db"],
    ["D", "db"],
    ["x", undefined],
    ["Enter", undefined],
    ["constructor", undefined],
  ])("key %s outside fields gives %s", (key, expected) => {
    expect(press(key, document.body)).toBe(expected);
  });

  it("ignores presses with Cmd or Ctrl", () => {
    expect(press("d", document.body, { metaKey: true })).toBeUndefined();
    expect(press("d", document.body, { ctrlKey: true })).toBeUndefined();
  });

  it.each([
    ["an input", "<input id=t>", "#t"],
    ["a text area", "<textarea id=t></textarea>", "#t"],
    ["an editable element", "<div contenteditable='true' id=t></div>", "#t"],
    ["a child of an editable element", "<div contenteditable><span id=t>x</span></div>", "#t"],
    ["a text box", "<div role='textbox'><b id=t>x</b></div>", "#t"],
  ])("does nothing while typing in %s", (_name, html, selector) => {
    const target = element(html, selector);
    expect(isEditableTarget(target)).toBe(true);
    expect(press("d", target)).toBeUndefined();
  });

  it.each([
    ["a button in the service sheet", "<div role='dialog'><button id=t>Save</button></div>"],
    ["a checkbox in a confirmation", "<div role='alertdialog'><input type=checkbox id=t></div>"],
    ["a menu item", "<div role='menu'><div role='menuitem' id=t>main</div></div>"],
    ["the page while a dialog is open", "<p id=t></p><div role='dialog'></div>"],
  ])("does nothing on %s", (_name, html) => {
    expect(press("b", element(html, "#t"))).toBeUndefined();
  });

  it("ignores presses with Alt held or already handled", () => {
    const target = element("<p id=t></p>", "#t");
    const base = { key: "d", target, metaKey: false, ctrlKey: false };
    expect(serviceShortcutFor({ ...base, altKey: true })).toBeUndefined();
    expect(serviceShortcutFor({ ...base, defaultPrevented: true })).toBeUndefined();
  });

  it("works on plain elements and buttons", () => {
    expect(press("d", element("<button id=t>go</button>", "#t"))).toBe("db");
    expect(press("s", element("<div contenteditable='false'><p id=t></p></div>", "#t"))).toBe(
      "storage",
    );
  });
});
