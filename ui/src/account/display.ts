// Display rules of the account: usage labels, balance bands, amounts.
import type { Rec } from "../app/routes";
import { formatUsd } from "../app/format";

export function usageLabels(usage: Rec | null | undefined): { amount: string; note: string } {
  if (!usage) return { amount: "累计消耗", note: "仅统计归属于此应用的已报告用量" };
  if (usage.scope === "api_keys") {
    return { amount: "密钥累计消耗", note: `当前 ${usage.key_count ?? "全部"} 个可见密钥累计，不含已删除的密钥` };
  }
  if (usage.scope === "account") return { amount: "账户累计消耗", note: "平台报告的账户累计消耗" };
  return { amount: "本应用用量", note: "仅统计归属于此应用的已报告用量" };
}

export const BANDS: Record<string, { label: string; tone: "ok" | "warn" | "err" }> = {
  healthy: { label: "余额充足", tone: "ok" }, warn: { label: "余额偏低", tone: "warn" },
  critical: { label: "余额严重不足", tone: "err" }, zero: { label: "余额已用完", tone: "err" },
};

export function usageAmount(account: Rec | null): string {
  const used = account?.usage?.total_quota_used;
  const q = account?.quota_per_unit;
  if (typeof used !== "number" || typeof q !== "number" || !(q > 0)) return "—";
  return formatUsd(used / q);
}

export function balanceText(account: Rec | null, busy: boolean): string {
  if (account && typeof account.usd === "number") return formatUsd(account.usd);
  return busy ? "同步中" : "—";
}
