// The repair dialog's rules: labels, which backup stays selected after a
// scan, the status the recovery view shows, and the backup options.
import type { Rec } from "../app/routes";

export const RECOVERY_STATUS: Record<string, string> = {
  diagnosed: "检测完成",
  configuration_saved: "配置已保存",
  waiting_restart: "等待重启",
  verified: "验证成功",
  needs_attention: "仍有问题待处理",
  restored: "备份已恢复",
};

export const FINDING_CATEGORY: Record<string, string> = {
  tls: "连接证书", history: "聊天历史", configuration: "配置", runtime: "运行状态",
};

export const VERIFICATION: Record<string, { label: string; tone: "ok" | "danger" | "muted" }> = {
  passed: { label: "通过", tone: "ok" },
  failed: { label: "未通过", tone: "danger" },
  skipped: { label: "未验证", tone: "muted" },
};

export const LEGACY_STATUS: Record<string, { label: string; restorable: boolean }> = {
  prepared: { label: "未完成", restorable: true },
  completed: { label: "修复完成", restorable: true },
  restored: { label: "已恢复", restorable: false },
  rollback_failed: { label: "待恢复", restorable: true },
};

function own<T>(table: Record<string, T>, key: unknown): T | undefined {
  return typeof key === "string" && Object.hasOwn(table, key) ? table[key] : undefined;
}

export function label(table: Record<string, string>, key: unknown): string {
  return own(table, key) ?? String(key ?? "");
}

function list(value: unknown): Rec[] {
  return Array.isArray(value) ? value.filter((v) => v && typeof v === "object") : [];
}

// The selected recovery backup stays while it is listed and restorable,
// else the first restorable one, else none.
export function chooseRecoveryBackup(view: Rec | null, selected: string | null): string | null {
  const backups = list(view?.backups);
  if (selected !== null && backups.some((b) => b.id === selected && b.restorable === true)) return selected;
  return backups.find((b) => b.restorable === true)?.id ?? null;
}

// `needs_attention` when a verification failed; `waiting_restart` for a
// verified view that still needs a restart; else the view's own status.
export function displayStatus(view: Rec): string {
  if (list(view.verification).some((v) => v.status === "failed")) return "needs_attention";
  if (view.status === "verified" && view.restart_required === true) return "waiting_restart";
  return String(view.status ?? "");
}

export function recoveryBackupKind(id: unknown): string {
  return typeof id === "string" && id.startsWith("tls:") ? "证书配置" : "聊天历史";
}

// zh-CN month, day, hour, minute and second on a 24-hour clock.
export function repairTime(value: unknown): string {
  if (value === null || value === undefined || value === "") return "尚未检测";
  const d = new Date(typeof value === "number" ? (value < 1e12 ? value * 1000 : value) : String(value));
  if (Number.isNaN(d.getTime())) return "尚未检测";
  return d.toLocaleString("zh-CN", { month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
}

export function recoveryBackupOption(b: Rec): { id: string; text: string; disabled: boolean } {
  const restorable = b.restorable === true;
  return { id: String(b.id), text: `${repairTime(b.created_at)} · ${recoveryBackupKind(b.id)}${restorable ? "" : " · 已还原或不可恢复"}`,
    disabled: !restorable };
}

// Legacy backups newest first (text comparison of `created_at`).
export function sortedLegacyBackups(view: Rec | null): Rec[] {
  return [...list(view?.backups)].sort((a, b) => {
    const x = String(a.created_at ?? "");
    const y = String(b.created_at ?? "");
    return x < y ? 1 : x > y ? -1 : 0;
  });
}

export function legacyRestorable(b: Rec): boolean {
  return own(LEGACY_STATUS, b.status)?.restorable === true;
}

export function chooseLegacyBackup(view: Rec | null, selected: string | null): string | null {
  const backups = sortedLegacyBackups(view);
  if (selected !== null && backups.some((b) => b.id === selected && legacyRestorable(b))) return selected;
  return backups.find(legacyRestorable)?.id ?? null;
}

export function legacyBackupOption(b: Rec): { id: string; text: string; disabled: boolean } {
  return { id: String(b.id), text: `${repairTime(b.created_at)} · ${own(LEGACY_STATUS, b.status)?.label ?? String(b.status ?? "")}`,
    disabled: !legacyRestorable(b) };
}

// The view after reopen launched Codex: it runs now, nothing waits for a
// restart, the old report no longer holds.
export function afterLaunch(view: Rec): Rec {
  const status = view.status === "waiting_restart" || view.status === "configuration_saved" ? "diagnosed" : view.status;
  return { ...view, restart_required: false, running_processes: ["Codex"], report: null, status };
}

export function legacyResultNotice(result: Rec): { heading: string; text: string } {
  const counts = `已处理 ${Number(result.session_files ?? 0)} 个会话文件、${Number(result.catalog_rows ?? 0)} 行索引。请重新打开 Codex，进入旧对话发送一条消息验证。`;
  if (result.status === "restored") return { heading: "备份已恢复", text: "已恢复所选备份记录的配置与会话索引。" };
  if (result.status === "already_repaired") return { heading: "当前无需修复", text: counts };
  return { heading: "旧对话路由已修复", text: counts };
}
