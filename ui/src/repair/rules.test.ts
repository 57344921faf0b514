import { describe, expect, it } from "vitest";
import {
  afterLaunch, chooseLegacyBackup, chooseRecoveryBackup, displayStatus, legacyBackupOption, legacyResultNotice,
  recoveryBackupOption, sortedLegacyBackups,
} from "./rules";

describe("recovery backup choice", () => {
  const view = { backups: [
    { id: "hist:1", created_at: "2026-12-01T08:00:00Z", restorable: false, path: "/b/1" },
    { id: "tls:2", created_at: "2026-12-02T08:00:00Z", restorable: true, path: "/b/2" },
    { id: "hist:3", created_at: "2026-12-03T08:00:00Z", restorable: true, path: "/b/3" },
  ] };
  it.each([
    [null, "tls:2"],
    ["hist:3", "hist:3"],
    ["hist:1", "tls:2"],
    ["gone", "tls:2"],
  ])("selected %s → %s", (selected, want) => {
    expect(chooseRecoveryBackup(view, selected)).toBe(want);
  });
  it("selects none when nothing is restorable or listed", () => {
    expect(chooseRecoveryBackup({ backups: [view.backups[0]] }, "hist:1")).toBe(null);
    expect(chooseRecoveryBackup(null, "tls:2")).toBe(null);
  });
  it("labels certificate backups by their id and marks unrestorable ones", () => {
    expect(recoveryBackupOption(view.backups[1]).text).toMatch(/ · 证书配置$/);
    expect(recoveryBackupOption(view.backups[2]).text).toMatch(/ · 聊天历史$/);
    expect(recoveryBackupOption(view.backups[0])).toMatchObject({ disabled: true });
    expect(recoveryBackupOption(view.backups[0]).text).toMatch(/ · 聊天历史 · 已还原或不可恢复$/);
    expect(recoveryBackupOption({ id: "x", created_at: null, restorable: true }).text).toBe("尚未检测 · 聊天历史");
  });
});

describe("recovery status", () => {
  it.each([
    [{ status: "verified", restart_required: false, verification: [{ status: "passed" }] }, "verified"],
    [{ status: "verified", restart_required: true, verification: [] }, "waiting_restart"],
    [{ status: "verified", restart_required: false, verification: [{ status: "passed" }, { status: "failed" }] }, "needs_attention"],
    [{ status: "configuration_saved", restart_required: true, verification: [{ status: "skipped" }] }, "configuration_saved"],
    [{ status: "restored" }, "restored"],
  ])("%j → %s", (view, want) => {
    expect(displayStatus(view)).toBe(want);
  });

  it.each([
    ["waiting_restart", "diagnosed"], ["configuration_saved", "diagnosed"], ["verified", "verified"], ["needs_attention", "needs_attention"],
  ])("a launched reopen turns %s into %s and lists Codex as running", (status, want) => {
    const v = afterLaunch({ status, restart_required: true, running_processes: [], report: "r", scan_token: "t" });
    expect(v).toEqual({ status: want, restart_required: false, running_processes: ["Codex"], report: null, scan_token: "t" });
  });
});

describe("legacy backups", () => {
  const view = { backups: [
    { id: "a", created_at: "2026-12-01 08:00:00", status: "completed" },
    { id: "b", created_at: "2026-12-03 08:00:00", status: "restored" },
    { id: "c", created_at: "2026-12-02 08:00:00", status: "rollback_failed" },
    { id: "d", created_at: "2026-11-30 08:00:00", status: "prepared" },
  ] };
  it("lists newest first", () => {
    expect(sortedLegacyBackups(view).map((b) => b.id)).toEqual(["b", "c", "a", "d"]);
  });
  it.each([
    [null, "c"], ["a", "a"], ["b", "c"], ["d", "d"], ["zz", "c"],
  ])("selected %s → %s", (selected, want) => {
    expect(chooseLegacyBackup(view, selected)).toBe(want);
  });
  it("lets rollback_failed be chosen and not restored", () => {
    expect(legacyBackupOption(view.backups[2])).toMatchObject({ id: "c", disabled: false });
    expect(legacyBackupOption(view.backups[2]).text).toMatch(/ · 待恢复$/);
    expect(legacyBackupOption(view.backups[1])).toMatchObject({ disabled: true });
    expect(chooseLegacyBackup({ backups: [view.backups[1]] }, null)).toBe(null);
  });
  it.each([
    [{ status: "restored", session_files: 2, catalog_rows: 3 }, "备份已恢复", "已恢复所选备份记录的配置与会话索引。"],
    [{ status: "already_repaired", session_files: 0, catalog_rows: 0 }, "当前无需修复", "已处理 0 个会话文件、0 行索引。请重新打开 Codex，进入旧对话发送一条消息验证。"],
    [{ status: "completed", session_files: 4, catalog_rows: 5 }, "旧对话路由已修复", "已处理 4 个会话文件、5 行索引。请重新打开 Codex，进入旧对话发送一条消息验证。"],
  ])("result %j", (result, heading, text) => {
    expect(legacyResultNotice(result)).toEqual({ heading, text });
  });
});
