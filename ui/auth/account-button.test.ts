import { describe, expect, it } from "vitest";
import { profileInitial, profileLabel } from "./account-button";

describe("the signed-in button", () => {
  it.each([
    // name first
    [{ name: "ada Lovelace", email: "ada@example.com" }, "A", "ada Lovelace"],
    // no name: the e-mail's initial, and the e-mail as label and tooltip
    [{ name: "", email: "grace@example.com" }, "G", "grace@example.com"],
    [{ name: "   ", email: "grace@example.com" }, "G", "grace@example.com"],
    // neither
    [{ name: "", email: "" }, "K", "Signed in"],
  ])("%j shows %j labelled %j", (profile, initial, label) => {
    expect(profileInitial(profile)).toBe(initial);
    expect(profileLabel(profile)).toBe(label);
  });
});
