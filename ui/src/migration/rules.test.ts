import { describe, expect, it } from "vitest";
import { canStart, issueLabel, reportSummary } from "./rules";

const report = (over: Record<string, unknown> = {}) => ({
  scanned_files: 12, threads_recovered: 9, unchanged_threads: 2, files_skipped: 1, issue_count: 0, issue_counts: {}, issues: [], ...over,
});

describe("migration report summary", () => {
  it("pauses with three issues of which two are listed", () => {
    const s = reportSummary(report({
      issue_count: 3, issue_counts: { CONFIG_CHANGED: 1, MISSING_ROLLOUT: 2 },
      issues: [{ code: "CONFIG_CHANGED", message: "配置在迁移中被修改" }, { code: "MISSING_ROLLOUT", message: "rollout-2.jsonl 不存在" }],
    }));
    expect(s).toEqual({
      paused: true, tone: "warn", heading: "迁移已暂停",
      counts: "已迁移 9 段对话 · 已在目标服务商 2 段 · 未处理 1 个文件",
      reasons: ["配置在迁移中被修改", "rollout-2.jsonl 不存在"],
      tallies: [{ code: "CONFIG_CHANGED", text: "配置变化，已暂停：1" }, { code: "MISSING_ROLLOUT", text: "会话文件不存在：2" }],
      partial: true,
    });
  });

  it.each([
    ["a clean run", report(), false, "ok", "Codex 对话迁移完成"],
    ["issues without a pause", report({ issue_count: 2, issue_counts: { MALFORMED_SESSION: 2 } }), false, "warn", "迁移完成，部分记录未处理"],
    ["Codex started", report({ issue_count: 1, issue_counts: { OPERATION_PAUSED: 1 } }), true, "warn", "迁移已暂停"],
    ["an incomplete rollback", report({ issue_count: 1, issue_counts: { THREAD_ROLLBACK_INCOMPLETE: 1 } }), true, "warn", "迁移已暂停"],
    ["a pausing code counted zero", report({ issue_count: 1, issue_counts: { CONFIG_CHANGED: 0, UNREADABLE_INDEX: 1 } }), false, "warn", "迁移完成，部分记录未处理"],
  ] as const)("%s", (_name, r, paused, tone, heading) => {
    expect(reportSummary(r)).toMatchObject({ paused, tone, heading });
  });

  it("lists each reason once in first-seen order and only when issues are counted", () => {
    const issues = [{ message: "b" }, { message: "a" }, { message: "b" }, { message: "" }, {}];
    expect(reportSummary(report({ issue_count: 5, issues })).reasons).toEqual(["b", "a"]);
    expect(reportSummary(report({ issue_count: 5, issues })).partial).toBe(false);
    expect(reportSummary(report({ issue_count: 0, issues })).reasons).toEqual([]);
  });

  it.each([
    ["CONFIG_CHANGED", "配置变化，已暂停"], ["UNREADABLE_SESSION", "目录无法读取"], ["NEW_CODE", "NEW_CODE"], ["constructor", "constructor"],
  ])("labels %s as %s", (code, text) => {
    expect(issueLabel(code)).toBe(text);
  });
});

describe("starting a migration", () => {
  const status = { target: "site", can_migrate: true, running_processes: [] };
  it.each([
    [status, "site", true],
    [status, "official", false],
    [{ ...status, can_migrate: false }, "site", false],
    [{ ...status, can_migrate: false, running_processes: [{ pid: 7 }] }, "site", false],
    [{ ...status, running_processes: ["Codex"] }, "site", false],
    [null, "site", false],
  ] as const)("%j for %s → %s", (s, target, want) => {
    expect(canStart(s as never, target)).toBe(want);
  });
});
