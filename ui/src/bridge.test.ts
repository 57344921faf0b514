import { afterEach, describe, expect, it } from "vitest";
import { call, toErrorRecord, type Bridge } from "./bridge";

function install(bridge: Partial<Bridge>) {
  Object.defineProperty(window, "__kovra", { value: bridge, configurable: true, writable: true });
}

afterEach(() => {
  delete (window as { __kovra?: Bridge }).__kovra;
});

describe("command client", () => {
  it.each([
    ["a plain text", "command x not found", { code: "INTERNAL", message: "command x not found" }],
    ["nothing", undefined, { code: "INTERNAL", message: "undefined" }],
    ["null", null, { code: "INTERNAL", message: "null" }],
    ["an Error", new Error("boom"), { code: "INTERNAL", message: "boom" }],
    ["a record without params", { code: "CODEX_RUNNING", message: "请先退出" }, { code: "CODEX_RUNNING", message: "请先退出" }],
    ["a record with params", { code: "RATE_LIMITED", message: "m", params: { retry_after_seconds: 3 } },
      { code: "RATE_LIMITED", message: "m", params: { retry_after_seconds: 3 } }],
    ["a record without message", { code: "IO" }, { code: "IO", message: "" }],
  ])("turns a rejection with %s into a record", (_name, rejection, expected) => {
    expect(toErrorRecord(rejection)).toEqual(expected);
  });

  it("passes a record through unchanged and sends {} when no arguments are given", async () => {
    const record = { code: "CONFIG_AMBIGUOUS", message: "m", params: { source: "x" } };
    const seen: unknown[] = [];
    install({
      invoke: (command, args) => {
        seen.push([command, args]);
        return command === "fail" ? Promise.reject(record) : Promise.resolve({ ok: 1 });
      },
    });
    await expect(call("get_snapshot")).resolves.toEqual({ ok: 1 });
    await expect(call("fail", { a: 1 })).rejects.toBe(record);
    expect(seen).toEqual([["get_snapshot", {}], ["fail", { a: 1 }]]);
  });

  it("rejects with a record when there is no bridge", async () => {
    await expect(call("get_snapshot")).rejects.toEqual({ code: "INTERNAL", message: "command bridge unavailable" });
  });
});
