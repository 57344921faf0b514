// The lines page's rules: reply acceptance, the fastest line, card and
// target texts, and the scope of connected tools a switch covers.
import type { Snapshot } from "../commands";
import { trimSlashes } from "../app/format";
import { lineByUrl, siteLines, type Rec, type SiteLine } from "../app/routes";
import { CLIENT_CATALOG } from "../app/brand";
import { codexDesktopExists } from "../app/platform";

export const MISMATCH = "测速结果与当前线路不一致，请重新测速。";

export function failedResult(line: SiteLine, message: string): Rec {
  return { line_id: line.id, base_url: line.base_url, status: "failed", ok: false, tcp_ms: null, http_ms: null, http_status: null, samples: [], error: message, at: new Date().toISOString() };
}

// A measurement reply counts only for the line it names, with the same base URL.
export function acceptReply(line: SiteLine, reply: Rec): Rec {
  if (reply?.line_id !== line.id || trimSlashes(reply?.base_url) !== trimSlashes(line.base_url)) return failedResult(line, MISMATCH);
  return reply;
}

export function fastestLine(results: Record<string, Rec>, measuring: Set<string>): string | null {
  let best: string | null = null;
  let bestMs = Infinity;
  for (const [id, r] of Object.entries(results)) {
    if (measuring.has(id) || !r.ok || r.status !== "healthy" || typeof r.http_ms !== "number") continue;
    if (r.http_ms < bestMs) { bestMs = r.http_ms; best = id; }
  }
  return best;
}

export function resultStatus(r: Rec | undefined, measuring: boolean): { text: string; tone: "ok" | "err" | "warn" | "muted" } {
  if (measuring) return { text: "正在测量 3 次请求", tone: "muted" };
  if (!r) return { text: "未测速", tone: "muted" };
  if (r.status === "healthy" && r.ok) return { text: "连接正常", tone: "ok" };
  if (r.status === "failed" || !r.ok) return { text: "连接失败", tone: "err" };
  return { text: "部分请求失败", tone: "warn" };
}

export const TOOL_NAMES: Record<string, string> = {
  codex: "Codex App / CLI", claude: "Claude Code", claude_code: "Claude Code", workbuddy: "WorkBuddy", gemini: "Gemini CLI", claude_desktop: "Claude Desktop",
  opencode: "OpenCode", antigravity: "Antigravity Desktop",
  // The community clients a line switch names when it leaves them alone.
  ...Object.fromEntries(CLIENT_CATALOG.map((c) => [c.id, c.label])),
};
// Without the Codex desktop app, Codex is its command-line tool alone.
export const toolLabel = (id: string) => (id === "codex" && !codexDesktopExists() ? "Codex CLI" : TOOL_NAMES[id] ?? id);
export const setupRoute = (id: string) => (id === "codex" ? "/tools/codex/setup" : id === "claude" || id === "claude_code" ? "/tools/claude/setup" : "/tools");

export function credentialText(ref: Rec | null | undefined): string {
  if (!ref) return "缺少已应用凭据记录";
  const idPart = ref.id !== undefined && ref.id !== null ? `#${ref.id}` : "本机凭据";
  if (ref.source === "user") return `个人密钥 ${idPart}`;
  if (ref.source === "cli") return `应用托管密钥 ${idPart}`;
  if (ref.source === "external") return "导入的本机凭据";
  // Connected on the access page: the saved provider's own key and address.
  if (ref.source === "local_provider") return "已保存的服务商";
  return "未知凭据类型";
}

export function regionBadge(id: string): string {
  return ({ main: "CN", cdn: "GLOBAL", us: "US", hk: "HK" } as Record<string, string>)[id] ?? "API";
}

export function measureTime(at: unknown): string {
  if (at === null || at === undefined || at === "") return "尚未检测";
  const d = new Date(String(at));
  if (Number.isNaN(d.getTime())) return "检测时间不可用";
  return d.toLocaleString("zh-CN", { month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
}

export function switchTargetOk(t: Rec): boolean {
  return t.status === "success" && t.configuration_written === true && t.verified === true && t.rollback !== "failed" && !t.error;
}

export function targetStatusText(t: Rec): string {
  if (t.rollback === "failed") return "恢复失败，需要处理";
  if (switchTargetOk(t)) return "配置已更新并通过验证";
  if (t.rollback === "restored") return "更新失败，已恢复操作前配置";
  if (t.configuration_written) return "配置已写入，验证未完成";
  return "未完成更新，配置未写入";
}

export interface ConnectedTool { agent: string; binding: Rec | null }

export function connectedTools(snap: Snapshot | null): ConnectedTool[] {
  const agents = (snap?.settings?.agents ?? {}) as Rec;
  return Object.entries(agents).filter(([, a]) => (a as Rec)?.connected === true).map(([id, a]) => ({
    agent: id === "claude_code" ? "claude" : id, binding: (a as Rec).applied_binding ?? null,
  }));
}

export function scopeSnapshot(snap: Snapshot | null): string {
  return JSON.stringify(connectedTools(snap).map(({ agent, binding }) => ({
    agent, binding: binding ? { credential_ref: binding.credential_ref ?? null, model: binding.model ?? null, relay: binding.relay_base_url ?? null, fingerprint: binding.configuration_fingerprint ?? null } : null,
  })));
}

export function targetComplete(t: Rec): boolean {
  return !!t.credential_ref && !!t.model && !!t.relay_base_url;
}

// A connected tool a switch left where it was: the line it stays on (by the
// saved provider's platform line, else by its relay address; null when the
// page cannot tell) and why. `own` is a tool on a saved provider of its own,
// named by `provider` where the page knows it; any other tool is one the
// switch has no way to rewrite.
export interface KeptTool { agent: string; line: SiteLine | null; relay: string | null; provider: string | null; own: boolean }

export function keptTools(snap: Snapshot | null, names: unknown): KeptTool[] {
  if (!Array.isArray(names)) return [];
  const settings = (snap?.settings ?? {}) as Rec;
  const agents = (settings.agents ?? {}) as Rec;
  const providers = Object.values((settings.local_providers ?? {}) as Rec) as Rec[];
  const lineOf = (mine: Rec[], relay: string | null): SiteLine | null => {
    const ids = new Set(mine.map((p) => String(p.platform?.line_id ?? "")));
    const byId = ids.size === 1 && !ids.has("") ? siteLines(snap).find((l) => ids.has(l.id)) : undefined;
    return byId ?? lineByUrl(snap, relay) ?? null;
  };
  return names.filter((n): n is string => typeof n === "string").map((agent) => {
    const state = agents[agent === "claude" ? "claude_code" : agent] as Rec | undefined;
    const binding = state?.connected === true ? (state.applied_binding as Rec | null) : null;
    if (binding) {
      const ref = (binding.credential_ref ?? {}) as Rec;
      const own = ref.source === "local_provider";
      const provider = own ? providers.find((p) => p.id === ref.local_handle) : undefined;
      const relay = binding.relay_base_url ? String(binding.relay_base_url) : null;
      return { agent, line: lineOf(provider ? [provider] : [], relay), relay, provider: provider?.name ? String(provider.name) : null, own };
    }
    if (state?.connected === true) return { agent, line: null, relay: null, provider: null, own: false };
    // Bound in the client's own files: its saved providers tell the line
    // when they all use one, and the provider when there is only one.
    const mine = providers.filter((p) => p.agent === agent);
    const relays = new Set(mine.map((p) => trimSlashes(p.base_url)).filter(Boolean));
    const relay = relays.size === 1 ? [...relays][0] : null;
    return { agent, line: lineOf(mine, relay), relay, provider: mine.length === 1 && mine[0].name ? String(mine[0].name) : null, own: true };
  });
}

export function keptText(k: KeptTool): string {
  const where = k.line ? `仍在线路“${k.line.display_name}”` : k.relay ? `仍在 ${k.relay}` : "保持原线路";
  const why = !k.own ? "此工具暂不支持切换线路。"
    : k.provider ? `使用已保存的服务商「${k.provider}」，不随平台线路切换。` : "使用已保存的服务商，不随平台线路切换。";
  return `${toolLabel(k.agent)} ${where}：${why}`;
}
