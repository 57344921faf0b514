// The install-and-connect task as pure data: the draft, the flow state and
// its reducer, the install stage table, the install timeline, the
// multi-agent count rule and the result summary.
import type { ErrorRecord } from "../bridge";
import type { Snapshot } from "../commands";
import type { Rec } from "../app/routes";
import { codexName, desktopInView } from "../app/platform";

export type Tool = "codex" | "claude";
export type Mode = "switch" | "install-and-configure" | "install-only";
export type Phase = "idle" | "installing" | "manual" | "installed" | "validating" | "preview" | "applying" | "complete" | "failed" | "login";
export type Step = "environment" | "selection" | "preview" | "result";

export function toolName(tool: string | null | undefined): string {
  return tool === "claude" || tool === "claude_code" ? "Claude Code" : codexName();
}

export interface Draft {
  tool: Tool;
  mode: Mode;
  targets: string[];
  credential: Rec | null;
  key: Rec | null;
  keyLabel: string;
  keyMask: string;
  model: string;
  modelAutomatic: boolean;
  claudeModels: { default: string; opus: string; sonnet: string; haiku: string };
  lineId: string | null;
  fullAccess: boolean;
  codexMultiAgentEnabled: boolean;
  codexMaxThreads: string;
  makeDefault: boolean;
}

export interface FlowState {
  draft: Draft | null;
  phase: Phase;
  step: Step;
  busy: boolean;
  view: Rec | null;
  stage: string;
  progress: number | null;
  bytes: { downloaded: number; total: number } | null;
  activity: { stage: string; at: string }[];
  startedAt: string | null;
  finishedAt: string | null;
  installed: Rec | null;
  preview: Rec | null;
  result: Rec | null;
  error: ErrorRecord | null;
}

export const initialFlow: FlowState = {
  draft: null, phase: "idle", step: "environment", busy: false, view: null, stage: "checking", progress: null,
  bytes: null, activity: [], startedAt: null, finishedAt: null, installed: null, preview: null, result: null, error: null,
};

function credentialLabel(ref: Rec | null): string {
  if (!ref) return "";
  const kind = ref.source === "user" ? "个人" : ref.source === "cli" ? "应用专用" : "导入";
  return `已保存的${kind}密钥${ref.id !== undefined && ref.id !== null ? ` #${ref.id}` : ""}`;
}

// The key reference a fresh draft starts with (or null).
export function draftCredential(snap: Snapshot, tool: Tool): Rec | null {
  const settings = (snap.settings ?? {}) as Rec;
  const agentKey = tool === "claude" ? "claude_code" : "codex";
  const agent = (settings.agents ?? {})[agentKey] ?? {};
  const candidates = [(settings.configuration_keys ?? {})[agentKey], agent.applied_binding?.credential_ref];
  for (const ref of candidates) {
    if (!ref || typeof ref !== "object") continue;
    if (!snap.signed_in || ref.issuer !== settings.issuer) continue;
    const subjectOk = ref.subject === snap.account_subject || (ref.source === "external" && !ref.subject);
    if (!subjectOk) continue;
    if (ref.source === "user" || ref.source === "cli" || ref.source === "external") return ref as Rec;
  }
  return null;
}

export function draftModel(snap: Snapshot, tool: Tool): string {
  const settings = (snap.settings ?? {}) as Rec;
  const agent = (settings.agents ?? {})[tool === "claude" ? "claude_code" : "codex"] ?? {};
  const published = ((snap.desktop_config as Rec | null)?.current?.config ?? {})[tool]?.default_model;
  return agent.applied_binding?.model || agent.model || (tool === "codex" ? settings.selection_model : "") || published || "";
}

export function buildDraft(snap: Snapshot, tool: Tool, installed: boolean): Draft {
  const settings = (snap.settings ?? {}) as Rec;
  const agent = (settings.agents ?? {})[tool === "claude" ? "claude_code" : "codex"] ?? {};
  const model = draftModel(snap, tool);
  const credential = draftCredential(snap, tool);
  const multi = tool === "codex" ? (settings.agents?.codex?.codex_multi_agent ?? {}) : {};
  const enabled = multi.enabled === true;
  return {
    tool, mode: installed ? "switch" : "install-and-configure", targets: [tool], credential, key: null,
    keyLabel: credentialLabel(credential), keyMask: "", model, modelAutomatic: true,
    claudeModels: agent.applied_binding?.claude_models ?? { default: model, opus: model, sonnet: model, haiku: model },
    lineId: settings.pinned_line || null, fullAccess: settings.agents?.codex?.full_access ?? false,
    codexMultiAgentEnabled: enabled, codexMaxThreads: enabled ? String(multi.max_threads ?? 8) : "8", makeDefault: false,
  };
}

// The multi-agent count rule: null when fine, else the message.
export function multiAgentError(enabled: boolean, count: string): string | null {
  if (!enabled) return null;
  if (!/^[0-9]+$/.test(count) || Number(count) < 1) return "请填写大于 0 的整数。";
  if (Number(count) > 4294967295) return "数量超出 Codex 支持范围，请填写较小的正整数。";
  return null;
}

export function multiAgentRequest(enabled: boolean, count: string): { enabled: boolean; max_threads: number } {
  const error = multiAgentError(enabled, count);
  if (error) throw { code: "INVALID_ARGUMENT", message: error } satisfies ErrorRecord;
  return { enabled, max_threads: enabled ? Number(count) : 8 };
}

// Codex is set up for its command-line tool alone where the back end reports
// that this platform has no Codex desktop app: the connection is then checked
// live against the line and counts as verified, as every later re-apply does.
export function codexCliOnly(d: Draft, view: Rec | null): boolean {
  return d.targets.includes("codex") && view?.codex_desktop_applicable === false;
}

export function runRequest(d: Draft, view: Rec | null = null): Rec {
  const model = d.model.trim();
  const req: Rec = {
    target_tools: d.targets, credential_ref: d.credential, model: d.modelAutomatic ? null : model,
    preferred_model: d.modelAutomatic ? null : model || null, relay_line_id: d.lineId,
    make_default: d.makeDefault, full_access: d.fullAccess,
  };
  if (d.targets.includes("codex")) req.codex_multi_agent = multiAgentRequest(d.codexMultiAgentEnabled, d.codexMaxThreads);
  if (codexCliOnly(d, view)) req.codex_cli_only = true;
  if (!d.modelAutomatic && d.targets.includes("claude")) req.claude_models = d.claudeModels;
  return req;
}

export function previewRequest(d: Draft, view: Rec | null = null): Rec {
  const req: Rec = {
    target_tools: d.targets, credential_ref: d.credential, model: d.model.trim(), relay_line_id: d.lineId,
    make_default: d.makeDefault, full_access: d.fullAccess,
  };
  if (d.targets.includes("codex")) req.codex_multi_agent = multiAgentRequest(d.codexMultiAgentEnabled, d.codexMaxThreads);
  if (codexCliOnly(d, view)) req.codex_cli_only = true;
  if (d.targets.includes("claude")) req.claude_models = d.claudeModels;
  return req;
}

// --- install stages -------------------------------------------------------

export type StageStep = "prepare" | "node" | "codex" | "desktop";
export interface StageEntry { step: StageStep | "context"; message: string; hint?: string; download?: boolean; attention?: boolean }

const WAIT = "这一步通常需要 1–3 分钟，取决于网速，不需要你操作。";

const BASE: Record<string, StageEntry> = {
  checking: { step: "prepare", message: "正在检查电脑上已有的组件", hint: "先看看 Codex 是否已经装好。" },
  "checking-node": { step: "context", message: "正在检查 Node.js", hint: "Codex 需要 Node.js 才能运行。" },
  "checking-npm": { step: "context", message: "正在检查 npm", hint: "npm 随 Node.js 一起提供，用来下载 Codex。" },
  "node-install": { step: "node", message: "电脑上还没有 Node.js，准备自动安装", hint: "接下来会下载并安装 Node.js，不需要你操作。" },
  "node-lts": { step: "node", message: "正在获取 Node.js 的下载地址", hint: "会自动选择可用的下载源。" },
  download: { step: "node", message: "正在下载 Node.js 安装包", download: true },
  "cache-verified": { step: "node", message: "已找到之前下载的安装包，校验通过", hint: "不需要重新下载。", download: true },
  "manual-handoff": { step: "node", message: "请在打开的安装程序中完成 Node.js 安装", hint: "安装完成后回到这里，助手 会自动继续。", attention: true },
  recheck: { step: "node", message: "正在重新检查 Node.js 与 npm" },
  "npm-install-npmmirror": { step: "codex", message: "正在下载并安装 Codex", hint: "正在使用国内镜像。" + WAIT },
  "npm-install-npmjs": { step: "codex", message: "正在下载并安装 Codex", hint: "正在使用官方源。" + WAIT },
  "npm-install-custom": { step: "codex", message: "正在下载并安装 Codex", hint: "正在使用指定的下载源。" + WAIT },
  "npm-fallback": { step: "codex", message: "这个下载源暂时不可用，正在换一个", hint: "会自动重试，不需要操作。" },
};

const CODEX_EXTRA: Record<string, StageEntry> = {
  checking: { step: "prepare", message: "正在检测 Codex CLI", hint: "检查已有版本，并准备所需组件。" },
  "cli-checking-update": { step: "codex", message: "正在检查 Codex CLI 最新版本", hint: "查询官方 npm registry，不会降级已安装版本。" },
  "cli-updating": { step: "codex", message: "正在后台更新 Codex CLI", hint: WAIT },
  "cli-verifying": { step: "codex", message: "正在验证更新后的 Codex CLI" },
  "cli-updated": { step: "codex", message: "Codex CLI 更新与版本验证完成" },
  "cli-up-to-date": { step: "codex", message: "Codex CLI 当前版本无需更新" },
  "cli-update-skipped": { step: "codex", message: "CLI 已可用，最新版本检查未完成", hint: "保留当前版本，稍后可以重试版本检查。" },
  "desktop-checking": { step: "desktop", message: "正在检测 Codex App" },
};

export const DOWNLOAD_STAGES = new Set(["download", "cache-verified"]);

export interface Resolved { step: StageStep; message: string; hint?: string; download?: boolean; attention?: boolean }

export function resolveStage(tool: Tool, stage: string, context: StageStep): Resolved {
  if (stage === "verified") {
    if (context === "node") {
      return tool === "codex"
        ? { step: "node", message: "安装包校验通过，正在后台安装 Node.js", hint: WAIT }
        : { step: "node", message: "安装包校验通过，正在安装 Node.js", hint: "安装程序在后台运行，通常需要 1–3 分钟。" };
    }
    return { step: "codex", message: tool === "codex" ? "Codex CLI 安装完成，版本验证通过" : "Claude Code 安装完成，版本验证通过" };
  }
  let entry: StageEntry | undefined;
  if (tool === "codex") entry = CODEX_EXTRA[stage] ?? BASE[stage];
  else {
    const base = BASE[stage];
    entry = base && {
      ...base, message: base.message.replaceAll("Codex", "Claude Code"), hint: base.hint?.replaceAll("Codex", "Claude Code"),
    };
  }
  if (!entry) return { step: context, message: "正在处理" };
  return { ...entry, step: entry.step === "context" ? context : entry.step };
}

// --- reducer ----------------------------------------------------------------

export type Action =
  | { type: "reset" }
  | { type: "start"; draft: Draft; view: Rec | null }
  | { type: "draft"; patch: Partial<Draft> }
  | { type: "patch"; patch: Partial<FlowState> }
  | { type: "progress"; stage: string; downloaded?: number; total?: number; at: string };

export function reduce(state: FlowState, action: Action): FlowState {
  switch (action.type) {
    case "reset":
      return initialFlow;
    case "start":
      return { ...initialFlow, draft: action.draft, view: action.view, step: action.draft.mode === "switch" ? "selection" : "environment" };
    case "draft":
      if (!state.draft || state.busy || state.phase === "login") return state;
      return { ...state, draft: { ...state.draft, ...action.patch }, preview: null, result: null, error: null, phase: "idle" };
    case "patch":
      return { ...state, ...action.patch };
    case "progress": {
      if (state.phase !== "installing" && state.phase !== "manual") return state;
      const total = action.total ?? 0;
      const percent = total > 0 ? Math.min(100, Math.max(0, Math.round(((action.downloaded ?? 0) / total) * 100))) : null;
      const bytes = percent !== null && DOWNLOAD_STAGES.has(action.stage) ? { downloaded: action.downloaded ?? 0, total } : null;
      const last = state.activity[state.activity.length - 1];
      const activity = last && last.stage === action.stage ? state.activity : [...state.activity, { stage: action.stage, at: action.at }];
      return {
        ...state, progress: percent, bytes, activity, stage: action.stage,
        phase: action.stage === "manual-handoff" ? "manual" : "installing",
      };
    }
  }
}

// --- install results and the timeline -------------------------------------

// An install reply shows the tool installed. Codex's reply has no "desktop"
// where the platform has no Codex desktop app: there the command-line tool
// it installed is Codex.
export function countsAsInstalled(tool: Tool, result: Rec | null): boolean {
  if (!result) return false;
  if (tool !== "codex") return true;
  if (result.desktop == null) return typeof result.cli?.path === "string" && result.cli.path !== "";
  return result.desktop.installed === true;
}

// Where the platform has no Codex desktop app, the command-line tool is
// what counts as Codex.
export function codexDetection(view: Rec | null): Rec | undefined {
  return desktopInView(view) ? view?.codex_desktop : view?.codex;
}

export function viewShowsInstalled(tool: Tool, view: Rec | null): boolean {
  return tool === "codex" ? codexDetection(view)?.installed === true : view?.claude?.installed === true;
}

export function synthesizeInstall(tool: Tool, view: Rec, previous: Rec | null): Rec {
  const entry = (tool === "codex" ? codexDetection(view) : view.claude) ?? {};
  const result: Rec = { path: entry.path, version: entry.version, source: "existing" };
  if (tool === "codex") {
    result.desktop = { installed: codexDetection(view)?.installed === true, source: "existing" };
    const cli = previous?.cli;
    if (cli && view.codex?.installed === true && view.codex?.version === cli.version) {
      result.cli = { ...cli, path: view.codex?.path ?? cli.path };
    }
  }
  return result;
}

export interface Headline { message: string; hint: string; tone: "acc" | "warn" | "ok" | "err"; attention: boolean }
export interface Timeline {
  headline: Headline | null;
  elapsedMs: number | null;
  download: { downloaded: number; total: number; percent: number } | null;
  indeterminate: boolean;
}

export function timeline(state: FlowState, now: number): Timeline {
  const tool = state.draft?.tool ?? "codex";
  let context: StageStep = "prepare";
  let last: Resolved | null = null;
  let sawPrepare = false;
  for (const entry of state.activity) {
    last = resolveStage(tool, entry.stage, context);
    context = last.step;
    if (last.step === "prepare") sawPrepare = true;
  }
  const installedFully = tool === "claude" ? !!state.installed
    : !!(state.installed?.desktop?.installed && state.installed?.cli?.path && state.installed?.cli?.version);
  let status: "running" | "installed" | "failed" | "manual" | "idle";
  if (state.phase === "installing") status = "running";
  else if (installedFully) status = "installed";
  else if (state.phase === "failed") status = "failed";
  else if (state.phase === "manual") status = "manual";
  else if (state.installed && !viewShowsInstalled(tool, state.view)) status = "failed";
  else status = "idle";
  const elapsedMs = state.startedAt
    ? Math.max(0, (state.finishedAt ? Date.parse(state.finishedAt) : now) - Date.parse(state.startedAt)) : null;
  const none = { headline: null, elapsedMs, download: null, indeterminate: false };
  switch (status) {
    case "idle":
      return none;
    case "installed": {
      const parts: string[] = [];
      if (state.installed?.version) parts.push(`版本 ${state.installed.version}`);
      if (elapsedMs !== null && sawPrepare) parts.push(`共用时 ${formatDurationMs(elapsedMs)}`);
      return { ...none, headline: { message: `${toolName(tool)} 安装完成`, hint: parts.length ? parts.join(" · ") + "。" : "", tone: "ok", attention: false } };
    }
    case "manual":
      return { ...none, headline: { message: "请在打开的安装程序中完成 Node.js 安装", hint: "安装完成后回到这里，助手 会自动继续。也可以点击「重新检测并继续」。", tone: "warn", attention: true } };
    case "failed":
      return { ...none, headline: { message: "安装没有完成", hint: "请查看上方的错误说明。检查网络或权限后，可以重新检测并继续。", tone: "err", attention: false } };
    case "running": {
      const current = last ?? resolveStage(tool, state.stage, context);
      const message = last ? last.message : state.stage === "recheck" ? "正在重新检查电脑上的组件" : "正在启动安装程序";
      const hint = last ? last.hint ?? "" : "几秒钟内开始，请稍候。";
      const attention = !!current.attention;
      const download = state.bytes && current.download && state.progress !== null
        ? { ...state.bytes, percent: state.progress } : null;
      return { headline: { message, hint, tone: attention ? "warn" : "acc", attention }, elapsedMs, download, indeterminate: !download && !attention };
    }
  }
}

import { formatDuration as formatDurationMs } from "../app/format";

// --- results ----------------------------------------------------------------

export function targetSucceeded(t: Rec): boolean {
  return t.status === "success" && t.rollback === "not_needed" && (t.agent === "codex" ? t.configuration_written === true : t.verified === true);
}

export function resultSummary(result: Rec | null): { label: string; tone: "ok" | "warn" | "danger" } {
  const targets: Rec[] = Array.isArray(result?.targets) ? result!.targets : [];
  if (targets.some((t) => t.rollback === "failed")) return { label: "回滚失败，需要处理", tone: "danger" };
  const ok = targets.filter(targetSucceeded);
  if (targets.length > 0 && ok.length === targets.length) {
    return { label: targets.every((t) => t.agent === "codex") ? "配置已保存" : "配置与验证完成", tone: "ok" };
  }
  if (ok.length > 0) return { label: "部分工具配置完成", tone: "warn" };
  if (targets.some((t) => t.rollback === "restored")) return { label: "验证未通过，已回滚", tone: "warn" };
  return { label: "配置未完成", tone: "danger" };
}

export function flowTitle(state: FlowState, now: number): string {
  const tool = state.draft?.tool ?? "codex";
  switch (state.phase) {
    case "applying": return tool === "codex" ? `正在保存 ${codexName()} 配置` : "正在应用配置并验证";
    case "validating": return "正在校验配置预览";
    case "complete": return "配置任务已结束";
    case "installed": return `${toolName(tool)} 安装完成`;
    case "failed": return state.step === "environment" ? "安装没有完成" : "任务需要处理";
    case "login": return "等待账户登录";
    default: return `${toolName(tool)} · ${timeline(state, now).headline?.message ?? "正在执行安装步骤"}`;
  }
}

export const LOGIN_CODES = new Set(["AUTH_FAILED", "SESSION_EXPIRED", "SESSION_REVOKED", "SCOPE_RECONSENT_REQUIRED"]);

// Delay before the n-th automatic re-detection poll (n counts polls done).
export function pollDelay(n: number): number {
  return Math.min(30000, 3000 * 2 ** Math.max(0, n - 2));
}
