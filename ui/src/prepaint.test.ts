import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { t } from "./i18n";

// The inline script of the entry document, run as the browser runs it.
const html = readFileSync(resolve(__dirname, "../index.html"), "utf8");
const inline = /<script>([\s\S]*?)<\/script>/.exec(html)![1];

describe("pre-paint theme step", () => {
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.removeAttribute("data-theme");
  });

  it.each([
    ["light", "light"], ["dark", "dark"], ["system", "system"],
    ["Dark", null], ["", null], ["blue", null], [null, null],
  ])("stored %s gives data-theme %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem("kovra.appearance", stored);
    new Function(inline)();
    expect(document.documentElement.getAttribute("data-theme")).toBe(expected);
  });

  it("ignores storage that cannot be read", () => {
    const original = Storage.prototype.getItem;
    Storage.prototype.getItem = () => { throw new Error("denied"); };
    try {
      expect(() => new Function(inline)()).not.toThrow();
    } finally {
      Storage.prototype.getItem = original;
    }
    expect(document.documentElement.getAttribute("data-theme")).toBeNull();
  });

  it("is the document's only inline script", () => {
    expect(html.match(/<script>/g)).toHaveLength(1);
  });
});

describe("text resources", () => {
  it("looks up error and rate-limit texts", () => {
    expect(t("errors.INTERNAL")).toBe("内部错误。");
    expect(t("rateLimit.retry", { seconds: 12 })).toBe("请在 12 秒后重试。");
    expect(t("errors.NOT_A_CODE")).toBe("");
  });
});
