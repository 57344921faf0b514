import { describe, expect, it } from "vitest";
import type { Snapshot } from "../commands";
import { catalogueOptions, quotaFromText, retryEligible, validate } from "./KeyEditor";
import { visibleRows } from "./list";
import { compatibility, keyStatus, nameError, parseGroups, quotaText, usability, writeGroups } from "./rules";

const NOW = 1_700_000_000;
const key = (over: Record<string, unknown> = {}) => ({ id: 1, status: 1, unlimited_quota: true, remain_quota: 0, expired_time: -1, application_id: 0, application_binding_id: 0, ...over });

describe("key status", () => {
  it.each([
    [{ application_id: 7 }, "protected"], [{ application_binding_id: 2 }, "protected"], [{ kind: "platform_application" }, "protected"],
    [{ expired_time: NOW - 1 }, "expired"], [{ status: 3 }, "expired"], [{ status: 4 }, "exhausted"],
    [{ unlimited_quota: false, remain_quota: 0 }, "exhausted"], [{ status: 2 }, "disabled"], [{}, "available"],
    [{ expired_time: NOW + 100, unlimited_quota: false, remain_quota: 5 }, "available"],
  ])("%j → %s", (over, status) => expect(keyStatus(key(over), NOW)).toBe(status));

  it("usability needs write permission and an available key", () => {
    const snap = (write: boolean) => ({ user_key_write_available: write }) as Snapshot;
    expect(usability(snap(false), key(), NOW)).toBe("当前仅可查看，使用或复制密钥需要重新授权密钥写入权限。");
    expect(usability(snap(true), key({ status: 2 }), NOW)).toBe("已停用，暂不能用于配置。");
    expect(usability(snap(true), key(), NOW)).toBeNull();
  });
});

describe("group-priority text", () => {
  it.each([
    ["", { ok: true, groups: [] }], ["  ", { ok: true, groups: [] }], ["default", { ok: true, groups: ["default"] }],
    ['["a","b"]', { ok: true, groups: ["a", "b"] }], ['["a","a"]', { ok: false }], ["[not json", { ok: false }],
    ['["a",""]', { ok: false }], ["[1,2]", { ok: false }],
  ])("%j", (text, expected) => expect(parseGroups(text)).toMatchObject(expected));

  it("writes lists back and refuses blank or repeated entries", () => {
    expect(writeGroups([])).toBe("");
    expect(writeGroups(["a"])).toBe("a");
    expect(writeGroups(["a", "b"])).toBe('["a","b"]');
    expect(() => writeGroups(["a", "a"])).toThrow();
    expect(() => writeGroups([" "])).toThrow();
  });
});

describe("quota and names", () => {
  it("shows dollars with a ratio and raw units without", () => {
    expect(quotaText(1_250_000, 500_000)).toBe("$2.5");
    expect(quotaText(1234, 0)).toBe("1,234 原始额度单位");
    expect(quotaFromText("2.5", 500_000)).toBe(1_250_000);
  });
  it.each([
    ["", "请输入密钥名称。"], ["一".repeat(16), null], ["一".repeat(17), "名称过长，请控制在 50 个英文字符或约 16 个汉字以内。"],
    ["a".repeat(50), null], ["a".repeat(51), "名称过长，请控制在 50 个英文字符或约 16 个汉字以内。"],
  ])("name %j → %s", (name, message) => expect(nameError(name)).toBe(message));

  it("validates a limited quota, the expiry, groups of a new key and model limits", () => {
    const form = { name: "k", unlimited_quota: false, remain_quota: 0, expired_time: 0, group: "", model_limits_enabled: true, model_limits: "" };
    const errors = validate(form, "", { unconfirmed: false, isNew: true, options: { available: true, policy: { allow_empty_group: false } } });
    expect(Object.keys(errors).sort()).toEqual(["expiry", "group", "models", "quota"]);
    expect(validate({ ...form, unlimited_quota: true, expired_time: -1, group: "auto", model_limits_enabled: false }, "", { unconfirmed: false, isNew: true, options: null })).toEqual({});
    expect(validate({ ...form, unlimited_quota: true, expired_time: -1, model_limits_enabled: false }, "", { unconfirmed: true, isNew: true, options: null }).group)
      .toBe("暂时无法确认密钥权限，请重新授权或稍后重试。");
  });

  it("builds catalogue options with the automatic group first", () => {
    const o = catalogueOptions({ pro: { models: ["m1"], image_generation_models: ["m1", "i1"] }, " ": { models: [] } }, "auto");
    expect(o.groups.map((g: { id: string }) => g.id)).toEqual(["auto", "pro"]);
    expect(o.groups[1].models).toEqual(["m1", "i1"]);
    expect(o).toMatchObject({ available: true, source: "model_catalog_fallback", capabilities: { groups_write: false } });
    expect(catalogueOptions({}, null)).toMatchObject({ available: false, unavailable_reason: "model_catalog_empty" });
  });
});

describe("picker compatibility", () => {
  const options = { available: true, groups: [{ id: "a", models: ["x"] }, { id: "b", models: ["y"] }, { id: "c" }] };
  it.each([
    [{ model_limits_enabled: true, model_limits: "x", group: "b" }, "y", "incompatible"],
    [{ group: '["a","b"]' }, "y", "candidate"],
    [{ group: "" }, "y", "unknown"], [{ group: '["a","a"]' }, "y", "unknown"], [{ group: "a" }, "", "unknown"],
    [{ group: '["a","c"]' }, "z", "unknown"], [{ group: '["a","b"]' }, "z", "incompatible"],
  ])("%j asking %s → %s", (k, model, kind) => expect(compatibility(k, model, options).kind).toBe(kind));

  it("names the first candidate group in priority order", () => {
    expect(compatibility({ group: '["a","b"]' }, "y", options).text).toBe("首个候选分组：b。仍需验证工具协议和平台接入。");
  });
});

describe("rows of a filtered list", () => {
  const keys = Array.from({ length: 45 }, (_, i) => key({ id: i + 1, name: `k${i + 1}` }));
  it("shows matches within the window the page selects and hides protected keys", () => {
    expect(visibleRows(keys, 1, { search: "k2", status: "all", group: "" }, NOW).map((k) => k.id)).toEqual([2, 20]);
    expect(visibleRows(keys, 2, { search: "k2", status: "all", group: "" }, NOW).map((k) => k.id)).toEqual([21, 22, 23, 24, 25, 26, 27, 28, 29]);
    const withProtected = [...keys.slice(0, 3), key({ id: 99, application_id: 7 })];
    expect(visibleRows(withProtected, 1, { search: "", status: "all", group: "" }, NOW).map((k) => k.id)).toEqual([1, 2, 3]);
  });
});

describe("cross-group retry", () => {
  const policy = { auto_group: "auto", retry_with_multiple_groups: true, retry_with_auto_group: true };
  it.each([
    [["a", "b"], policy, true], [["a", "b"], { ...policy, retry_with_multiple_groups: false }, false],
    [["auto"], policy, true], [["auto"], { ...policy, retry_with_auto_group: false }, false], [["a"], policy, false], [[], policy, false],
  ])("%j eligible: %s", (groups, p, ok) => expect(retryEligible(groups, p)).toBe(ok));
});
