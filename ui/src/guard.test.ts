import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installInputGuard, isBlockedKey } from "./guard";

const key = (k: string, mods: Partial<Record<"ctrlKey" | "metaKey" | "altKey" | "shiftKey", boolean>> = {}) => ({
  key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods,
});

describe("input guard", () => {
  it.each([
    [key("F5"), true],
    [key("F12"), true],
    [key("r", { metaKey: true }), true],
    [key("R", { ctrlKey: true, shiftKey: true }), true],
    [key("s", { ctrlKey: true }), true],
    [key("p", { metaKey: true }), true],
    [key("u", { ctrlKey: true }), true],
    [key("I", { metaKey: true, shiftKey: true }), true],
    [key("i", { metaKey: true, altKey: true }), true],
    [key("j", { ctrlKey: true, shiftKey: true }), true],
    [key("c", { metaKey: true }), false],
    [key("v", { ctrlKey: true }), false],
    [key("a", { metaKey: true }), false],
    [key("z", { ctrlKey: true }), false],
    [key("r", { ctrlKey: true, altKey: true }), false],
    [key("i", { ctrlKey: true, altKey: true }), false],
    [key("F4"), false],
  ])("key %o blocked: %s", (event, blocked) => {
    expect(isBlockedKey(event)).toBe(blocked);
  });

  let remove: () => void;
  beforeAll(() => {
    remove = installInputGuard();
    document.body.innerHTML = `
      <input id="text"><input id="readonly" readonly><input id="disabled" disabled>
      <input id="checkbox" type="checkbox"><textarea id="area"></textarea>
      <div id="editable" contenteditable="true"><b id="inside">x</b></div><p id="plain">p</p>`;
  });
  afterAll(() => remove());

  it.each([
    ["text", true], ["readonly", true], ["disabled", false], ["checkbox", false],
    ["area", true], ["inside", true], ["plain", false],
  ])("context menu on #%s shown: %s", (id, shown) => {
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.getElementById(id)!.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(!shown);
  });

  it("stops a reload key before the page's own handlers see it", () => {
    let seen = false;
    const listener = () => { seen = true; };
    document.addEventListener("keydown", listener);
    const event = new KeyboardEvent("keydown", { key: "F5", bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    document.removeEventListener("keydown", listener);
    expect(event.defaultPrevented).toBe(true);
    expect(seen).toBe(false);
  });
});
