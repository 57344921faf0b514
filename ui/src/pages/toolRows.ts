// The overview's row rules for Codex App and Claude Code, as pure data.
import type { Snapshot } from "../commands";
import { currentLine, lineByUrl, type Rec } from "../app/routes";
import type { Tone } from "../app/ui";
import { codexDetection, toolName } from "../setup/flow";
import { codexDesktopExists } from "../app/platform";

export interface ToolRow {
  official: boolean;
  ready: boolean;
  changed: boolean;
  pill: { text: string; tone: Tone };
  version: string;
  model: string;
  line: string;
  main: { label: string; aria: string; action: "wizard" | "launch" };
  secondary: "configure" | "check" | "recover" | null;
}

// A connection a crash cut short whose record is lost, as the agents view
// finds it in the tool's file (path, base_url, and whether a disconnect can
// undo it); null when there is none.
export function cutShort(view: Rec | null | undefined, tool: "codex" | "claude"): Rec | null {
  const list: unknown[] = Array.isArray(view?.cut_short) ? view!.cut_short : [];
  return (list.find((c) => (c as Rec | null)?.tool === tool) as Rec | undefined) ?? null;
}

// What the tool centre and the access page say of a connection cut short,
// and where they send the user: the maintenance page holds its way back.
export const CUT_SHORT = "接入中断";
export const TO_MAINTENANCE = "前往诊断与维护";
export function cutShortHint(cut: Rec): string {
  const where = typeof cut.base_url === "string" && cut.base_url ? cut.base_url : "中转线路";
  return `上次接入 Codex 时中断，接入记录已丢失，但 ${String(cut.path ?? "config.toml")} 仍指向 ${where} 并带有密钥。请在「诊断与维护」中恢复原始配置${cut.recorded === true ? "或断开接入" : ""}。`;
}

// The tool centre's "当前接入" line. A connection cut short is told first,
// as the overview tells it, whatever the saved state says.
export function connectionText(s: { known: boolean; cut: boolean; changed: boolean; configured: boolean; mode: Rec | null }): string {
  if (!s.known) return "检测中";
  if (s.cut) return CUT_SHORT;
  if (s.changed) return "外部配置有变更";
  if (!s.configured) return "尚未配置 API";
  if (s.mode?.status === "pending") return "修改待应用";
  if (s.mode?.status === "stopped") return "本地代理未运行";
  return s.mode?.mode === "route" ? "已配置 API · 路由模式" : "已配置 API";
}

export function drift(view: Rec | null, tool: "codex" | "claude"): boolean {
  const map = view?.configuration_drift ?? {};
  if (tool in map) return map[tool] === true;
  return tool === "codex" ? view?.drifted === true : false;
}

export function toolRow(tool: "codex" | "claude", snap: Snapshot, view: Rec | null): ToolRow {
  const settings = (snap.settings ?? {}) as Rec;
  const agent: Rec = (settings.agents ?? {})[tool === "codex" ? "codex" : "claude_code"] ?? {};
  const official = tool === "codex" && agent.unmanaged_after_migration === true && agent.connected !== true;
  const binding: Rec | null = official ? null : agent.applied_binding ?? null;
  const changed = !official && drift(view, tool);
  // The file runs on the relay although no record says so: told as it is.
  const cut = official ? null : cutShort(view, tool);
  const configuredOnly = (tool === "codex" || binding?.credential_ref?.source === "local_provider") && binding?.verification === "configured";
  const detected: Rec | null = view ? (tool === "codex" ? codexDetection(view) : view.claude) ?? null : null;
  const installed = detected?.installed === true;
  const ready = installed && agent.connected === true
    && (configuredOnly || (binding?.verification === "passed" && !!binding?.verified_at)) && !changed;
  let pill: ToolRow["pill"];
  if (!view) pill = { text: "检测中", tone: "muted" };
  else if (official) pill = { text: "官方会员", tone: "muted" };
  else if (cut) pill = { text: CUT_SHORT, tone: "warn" };
  else if (installed && changed) pill = { text: "连接设置有变更", tone: "warn" };
  else if (ready) pill = { text: configuredOnly ? "已配置" : "已连接", tone: "ok" };
  else if (agent.connected === true && !binding) pill = { text: "已配置 · 待确认", tone: "muted" };
  else if (installed) pill = { text: "待连接", tone: "muted" };
  else pill = { text: "未安装", tone: "muted" };
  const version = detected?.version || (view ? "尚未安装" : "正在检测安装状态…");
  const model = official ? "官方默认模型" : cut ? "接入未完成" : binding?.model || (agent.connected && !binding ? "待确认" : "自动选择模型");
  // Routed, the tool is sent to the local proxy on this machine.
  const routed = typeof binding?.relay_base_url === "string" && binding.relay_base_url.startsWith("http://127.0.0.1:");
  const cutBase = typeof cut?.base_url === "string" ? cut.base_url : "";
  const line = official ? "ChatGPT 会员登录"
    // Codex's file names the line with its API path.
    : cutBase ? (lineByUrl(snap, cutBase) ?? lineByUrl(snap, cutBase.replace(/\/v1\/*$/, "")))?.display_name ?? cutBase
    : routed ? "本地代理路由"
    : binding?.relay_base_url ? lineByUrl(snap, binding.relay_base_url)?.display_name ?? binding.relay_base_url
    : currentLine(snap)?.display_name ?? "默认线路";
  const name = toolName(tool);
  let main: ToolRow["main"];
  if (official) main = { label: "连接本站", aria: "连接本站", action: "wizard" };
  else if (ready) {
    main = tool === "codex" && codexDesktopExists() ? { label: "打开", aria: "打开 Codex App", action: "launch" }
      : { label: "启动", aria: `启动 ${name}`, action: "launch" };
  }
  else if (installed) main = { label: "连接", aria: `连接 ${name}`, action: "wizard" };
  else if (view) main = { label: "安装并连接", aria: "安装并连接", action: "wizard" };
  else main = { label: "设置", aria: `设置 ${name}`, action: "wizard" };
  const secondary = cut ? "recover" : ready ? "configure" : changed ? "check" : null;
  return { official, ready, changed, pill, version, model, line, main, secondary };
}

// Gemini CLI connected on the access page keeps its provider in the binding
// library, not in the settings the client view reads: its row is told from
// the saved provider it runs on.
export function withAccessConnections(rows: Rec[], providers: Rec[]): Rec[] {
  return rows.map((row) => {
    if (row.tool !== "gemini" || row.configured === true) return row;
    const used = providers.find((p) => p.profile?.agent === "gemini" && (p.status === "active" || p.status === "changed"));
    if (!used) return row;
    return { ...row, configured: true, changed: used.status === "changed", model: used.profile.model ?? null,
      relay_base_url: used.profile.base_url ?? null };
  });
}
