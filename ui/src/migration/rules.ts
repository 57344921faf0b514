// The migration dialog's rules: target names, issue labels and the report's
// summary.
import type { Snapshot } from "../commands";
import { brandName, type Rec } from "../app/routes";

export type Target = "site" | "official";

export const ISSUE_LABELS: Record<string, string> = {
  MALFORMED_SESSION: "记录格式不完整",
  UNSUPPORTED_HISTORY_SCHEMA: "历史索引格式暂不支持",
  UNSUPPORTED_MODEL_SCHEMA: "模型偏好格式暂不支持，请更新 Codex",
  HISTORY_SOURCE_CONFLICT: "历史文件关联需确认",
  INCOMPLETE_ROLLOUT: "历史文件内容不完整",
  HISTORY_LINEAGE_DEPENDENCY: "分页或关联历史需处理",
  CONCURRENT_CHANGE: "记录在处理时发生变化",
  THREAD_WRITE_FAILED: "部分写入失败，已还原",
  THREAD_ROLLBACK_INCOMPLETE: "记录发生变化，需进一步检查",
  UNREADABLE_INDEX: "历史索引无法读取",
  UNSUPPORTED_FILE: "记录格式暂不支持",
  OPERATION_PAUSED: "Codex 启动，已暂停",
  CONFIG_CHANGED: "配置变化，已暂停",
  MISSING_ROLLOUT: "会话文件不存在",
  UNREADABLE_SESSION: "目录无法读取",
};

export function issueLabel(code: string): string {
  return Object.hasOwn(ISSUE_LABELS, code) ? ISSUE_LABELS[code] : code;
}

export function targetName(target: Target, snap: Snapshot | null): string {
  return target === "official" ? "官方会员" : brandName(snap);
}

const PAUSING = ["OPERATION_PAUSED", "CONFIG_CHANGED", "THREAD_ROLLBACK_INCOMPLETE"];

function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

export interface ReportSummary {
  paused: boolean;
  tone: "warn" | "ok";
  heading: string;
  counts: string;
  reasons: string[];
  tallies: { code: string; text: string }[];
  partial: boolean;
}

// What the report note shows: heading and tone, the counts line, the
// distinct reasons in first-seen order, the tallies, and whether the listed
// reasons are only part of the total.
export function reportSummary(report: Rec): ReportSummary {
  const counts: Rec = report.issue_counts && typeof report.issue_counts === "object" ? report.issue_counts : {};
  const issueCount = count(report.issue_count);
  const paused = PAUSING.some((code) => count(counts[code]) > 0);
  const issues: Rec[] = Array.isArray(report.issues) ? report.issues : [];
  const reasons: string[] = [];
  for (const issue of issues) {
    const message = typeof issue?.message === "string" ? issue.message : "";
    if (message && !reasons.includes(message)) reasons.push(message);
  }
  return {
    paused,
    tone: paused || issueCount > 0 ? "warn" : "ok",
    heading: paused ? "迁移已暂停" : issueCount > 0 ? "迁移完成，部分记录未处理" : "Codex 对话迁移完成",
    counts: `已迁移 ${count(report.threads_recovered)} 段对话 · 已在目标服务商 ${count(report.unchanged_threads)} 段 · 未处理 ${count(report.files_skipped)} 个文件`,
    reasons: issueCount > 0 ? reasons : [],
    tallies: issueCount > 0 ? Object.entries(counts).map(([code, n]) => ({ code, text: `${issueLabel(code)}：${count(n)}` })) : [],
    partial: issueCount > issues.length,
  };
}

// Whether "开始迁移" may run for this status and target.
export function canStart(status: Rec | null, target: Target): boolean {
  const running: unknown[] = Array.isArray(status?.running_processes) ? status!.running_processes : [];
  return !!status && status.can_migrate === true && status.target === target && running.length === 0;
}
