// Rules shared by every key view: status, usability, the group-priority
// text, quota and group display, and model compatibility for the picker.
import type { Snapshot } from "../commands";
import type { Rec } from "../app/routes";

export type KeyStatus = "available" | "disabled" | "expired" | "exhausted" | "protected";

export const STATUS_LABEL: Record<KeyStatus, string> = {
  available: "可用", disabled: "已停用", expired: "已过期", exhausted: "额度已用完", protected: "应用受保护",
};

export function keyStatus(key: Rec, now: number = Math.floor(Date.now() / 1000)): KeyStatus {
  if ((key.application_binding_id ?? 0) !== 0 || (key.application_id ?? 0) !== 0 || key.kind === "platform_application") return "protected";
  if (key.status === 3 || (key.expired_time > 0 && key.expired_time <= now)) return "expired";
  if (key.status === 4 || (!key.unlimited_quota && (key.remain_quota ?? 0) <= 0)) return "exhausted";
  if (key.status !== 1) return "disabled";
  return "available";
}

export const READ_ONLY_REASON = "当前仅可查看，使用或复制密钥需要重新授权密钥写入权限。";

// Null when the key can configure a tool, else the reason.
export function usability(snap: Snapshot | null, key: Rec, now?: number): string | null {
  if (!snap?.user_key_write_available) return READ_ONLY_REASON;
  const status = keyStatus(key, now);
  return status === "available" ? null : `${STATUS_LABEL[status]}，暂不能用于配置。`;
}

export type Groups = { ok: true; groups: string[] } | { ok: false; reason: string };

export const UNREADABLE_GROUP = "无法解析现有分组设置；已保留原值，请在平台控制台确认后再修改。";

export function parseGroups(text: string | null | undefined): Groups {
  const value = (text ?? "").trim();
  if (value === "") return { ok: true, groups: [] };
  if (!value.startsWith("[")) return { ok: true, groups: [value] };
  try {
    const parsed: unknown = JSON.parse(value);
    if (Array.isArray(parsed) && parsed.every((g) => typeof g === "string" && g.trim() !== "")
        && new Set(parsed).size === parsed.length) {
      return { ok: true, groups: parsed as string[] };
    }
  } catch {
    // Falls through to unreadable.
  }
  return { ok: false, reason: UNREADABLE_GROUP };
}

export function writeGroups(groups: string[]): string {
  if (groups.some((g) => g.trim() === "") || new Set(groups).size !== groups.length) {
    throw { code: "INVALID_ARGUMENT", message: "分组不能为空或重复。" };
  }
  if (groups.length === 0) return "";
  return groups.length === 1 ? groups[0] : JSON.stringify(groups);
}

export function quotaText(raw: number, quotaPerUnit: number): string {
  if (quotaPerUnit > 0) return `$${(raw / quotaPerUnit).toLocaleString("zh-CN", { maximumFractionDigits: 6 })}`;
  return `${raw.toLocaleString("zh-CN")} 原始额度单位`;
}

export function keyTime(value: number | null | undefined, fallback = "暂无记录"): string {
  if (!value || value <= 0) return fallback;
  return new Date(value * 1000).toLocaleString("zh-CN", {
    year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hour12: false,
  });
}

export type Compatibility = { kind: "incompatible" | "unknown" | "candidate"; text: string };

// What the picker says about a key and the model a tool asks for.
export function compatibility(key: Rec, model: string | null | undefined, options: Rec | null): Compatibility {
  const limits = String(key.model_limits ?? "").split(",").map((m) => m.trim()).filter(Boolean);
  if (model && key.model_limits_enabled && !limits.includes(model)) {
    return { kind: "incompatible", text: "此密钥的模型限制不包含该模型。" };
  }
  const parsed = parseGroups(key.group);
  if (!model || !options?.available || !parsed.ok || parsed.groups.length === 0) {
    return { kind: "unknown", text: "兼容性尚未确认，将由原生配置预检验证。" };
  }
  const known: Rec[] = Array.isArray(options.groups) ? options.groups : [];
  for (const g of parsed.groups) {
    const entry = known.find((o) => o.id === g);
    if (entry && Array.isArray(entry.models) && entry.models.includes(model)) {
      return { kind: "candidate", text: `首个候选分组：${g}。仍需验证工具协议和平台接入。` };
    }
  }
  if (parsed.groups.some((g) => { const e = known.find((o) => o.id === g); return !e || !Array.isArray(e.models); })) {
    return { kind: "unknown", text: "部分分组缺少模型信息，兼容性尚未确认。" };
  }
  return { kind: "incompatible", text: "当前分组的模型目录未包含该模型。" };
}

export function nameError(name: string): string | null {
  const trimmed = name.trim();
  if (!trimmed) return "请输入密钥名称。";
  if (new TextEncoder().encode(trimmed).length > 50) return "名称过长，请控制在 50 个英文字符或约 16 个汉字以内。";
  return null;
}
