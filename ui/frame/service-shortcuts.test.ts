import { describe, expect, it } from "vitest";
import { isEditableTarget, serviceKeys, serviceShortcutFor } from "./service-shortcuts";

function element(html: string, selector: string): HTMLElement {
  document.body.innerHTML = `<div data-slot="workspace">${html}</div>`;
  return document.querySelector<HTMLElement>(selector)!;
}

const KEYS = serviceKeys([
  { id: "web", displayName: "Frontend (Next.js)" },
  { id: "api", displayName: "backend" },
  { id: "s3", displayName: "Storage" },
  { id: "pg", displayName: "Database" },
]);

const press = (
  key: string,
  target: EventTarget | null,
  mods: { metaKey?: boolean; ctrlKey?: boolean } = {},
) =>
  serviceShortcutFor(
    {
      key,
      target,
      metaKey: mods.metaKey ?? false,
      ctrlKey: mods.ctrlKey ?? false,
    },
    KEYS,
  );

describe("serviceKeys", () => {
  it("gives each service the first letter of its name when no other shares it", () => {
    const keys = serviceKeys([
      { id: "a", displayName: "api" },
      { id: "b", displayName: "Admin" },
      { id: "c", displayName: " worker" },
      { id: "d", displayName: "2fa" },
      { id: "e", displayName: "(legacy)" },
      { id: "f", displayName: "" },
    ]);
    expect([...keys]).toEqual([
      ["w", "c"],
      ["2", "d"],
    ]);
  });
});

describe("serviceShortcutFor", () => {
  it.each([
    ["f", "web"],
    ["b", "api"],
    ["s", "s3"],
    ["d", "pg"],
    ["D", "pg"],
    ["x", undefined],
    ["Enter", undefined],
    ["constructor", undefined],
  ])("key %s in the workspace gives %s", (key, expected) => {
    expect(press(key, element("<p id=t></p>", "#t"))).toBe(expected);
  });

  it("ignores presses with Cmd or Ctrl", () => {
    const target = element("<p id=t></p>", "#t");
    expect(press("d", target, { metaKey: true })).toBeUndefined();
    expect(press("d", target, { ctrlKey: true })).toBeUndefined();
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

  it("does nothing outside the project's screen", () => {
    document.body.innerHTML = "<div data-slot='workspace'></div><p id=t></p>";
    expect(press("b", document.querySelector("#t"))).toBeUndefined();
    expect(press("b", document.body)).toBeUndefined();
  });

  it("ignores presses with Alt held or already handled", () => {
    const target = element("<p id=t></p>", "#t");
    const base = { key: "d", target, metaKey: false, ctrlKey: false };
    expect(serviceShortcutFor({ ...base, altKey: true }, KEYS)).toBeUndefined();
    expect(serviceShortcutFor({ ...base, defaultPrevented: true }, KEYS)).toBeUndefined();
  });

  it("works on plain elements and buttons", () => {
    expect(press("d", element("<button id=t>go</button>", "#t"))).toBe("pg");
    expect(press("s", element("<div contenteditable='false'><p id=t></p></div>", "#t"))).toBe("s3");
  });
});
