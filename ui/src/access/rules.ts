// The rules of the access configuration page and its platform provider
// editor as pure functions: the client table, the stored view, which saved
// provider a client really uses, the status texts, the actions a card
// offers, address normalisation, model filters and the editor's checks.
import { CLIENT_CATALOG } from "../app/brand";
import type { Rec } from "../app/routes";

export type ClientClass = "mode" | "switch" | "pick";
export interface Client { id: string; label: string; kind: ClientClass; ownRestore?: boolean }

export const CLIENTS: Client[] = [
  { id: "codex", label: "Codex", kind: "mode" },
  { id: "claude", label: "Claude Code CLI", kind: "mode" },
  { id: "claude_desktop", label: "Claude Code 桌面版", kind: "switch", ownRestore: true },
  { id: "gemini", label: "Gemini CLI", kind: "switch" },
  { id: "opencode", label: "OpenCode", kind: "switch" },
  { id: "workbuddy", label: "WorkBuddy", kind: "switch", ownRestore: true },
  { id: "antigravity", label: "Antigravity Desktop", kind: "switch", ownRestore: true },
  ...CLIENT_CATALOG.map((c): Client => ({ id: c.id, label: c.label, kind: c.selection === "client" ? "pick" : "switch" })),
];

export const STORAGE_KEY = "kovra.connection.view.v1";
export const PROXY_PREFIX = "Kovra 本地代理 /";

export function clientById(id: string): Client {
  return CLIENTS.find((c) => c.id === id) ?? CLIENTS[0];
}
export function isClient(id: unknown): id is string {
  return typeof id === "string" && CLIENTS.some((c) => c.id === id);
}

// The client a route shows: the query's `client` when it names one (any
// other value falls back to Codex), else the stored one, else Codex.
export function chosenClient(query: string | null, stored: string | null): string {
  if (query !== null) return isClient(query) ? query : "codex";
  let saved: unknown = null;
  try {
    saved = stored ? (JSON.parse(stored) as Rec)?.client : null;
  } catch {
    saved = null;
  }
  return isClient(saved) ? saved : "codex";
}

// The settings.agents key of a client.
export function agentKey(client: string): string {
  return client === "claude" ? "claude_code" : client;
}

export function visibleProviders(items: Rec[], client: string): Rec[] {
  return items.filter((i) => i?.profile?.agent === client && !String(i.profile.name ?? "").startsWith(PROXY_PREFIX));
}

function sameBase(a: unknown, b: unknown): boolean {
  const norm = (v: unknown) => String(v ?? "").trim().replace(/\/+$/, "").toLowerCase();
  return norm(a) === norm(b);
}

// The provider the client really uses, when one of the visible ones is.
export function currentProvider(client: string, visible: Rec[], view: Rec | null, binding: Rec | null): Rec | null {
  const c = clientById(client);
  if (c.kind !== "mode") return visible.find((i) => i.status === "active" || i.status === "registered") ?? null;
  if (!view || view.status !== "active" || view.mode !== "direct") return null;
  const ref = (binding?.credential_ref ?? null) as Rec | null;
  return visible.find((i) => {
    const p = i.profile as Rec;
    if (view.default_provider === p.id) return true;
    if (!binding || !ref) return false;
    if (ref.local_handle === p.id) return true;
    const link = p.platform as Rec | undefined;
    return !!link && ref.source === "user" && link.key_id === ref.id && link.issuer === ref.issuer &&
      link.subject === ref.subject && binding.model === p.model && sameBase(binding.relay_base_url, p.base_url);
  }) ?? null;
}

// The provider a directly connected client still runs on while an edit of
// it waits to be applied: the client keeps the settings written before.
export function pendingProvider(client: string, visible: Rec[], view: Rec | null): Rec | null {
  if (clientById(client).kind !== "mode" || view?.status !== "pending" || view.mode !== "direct") return null;
  return visible.find((i) => i.profile?.id === view.default_provider) ?? null;
}

export function usedWord(client: string): string {
  return clientById(client).kind === "pick" ? "已添加" : "使用中";
}
export function switchWord(client: string): string {
  return clientById(client).kind === "pick" ? "添加" : "启用";
}

// Connected to the platform without a saved provider (from the tools page
// or the setup wizard): the client's entry holds a binding of the
// platform's key. Claude Desktop keeps its own texts for a saved binding;
// a routed client is told by its mode.
export function platformConnected(client: string, agent: Rec | null | undefined, view: Rec | null): boolean {
  if (client === "claude_desktop" || (clientById(client).kind === "mode" && view?.mode === "route")) return false;
  const binding = agent?.applied_binding as Rec | undefined;
  return agent?.connected === true && !!binding && binding.credential_ref?.source !== "local_provider";
}

export const PLATFORM_CONNECTED = "已接入";
// A client routed through the local proxy is connected, to the mode's members.
export const ROUTED = "已接入 · 路由模式";
export const ROUTE_MEMBER = "路由中";

// The provider a routed client starts with, when it is one of the visible.
export function routedProvider(client: string, visible: Rec[], view: Rec | null): Rec | null {
  if (clientById(client).kind !== "mode" || view?.mode !== "route" || view.status !== "active") return null;
  return visible.find((i) => i.profile?.id === view.default_provider) ?? null;
}

// cut: Codex's file still carries a connection a crash cut short, its record
// lost (the agents view's cut_short); told as the overview tells it.
export function overallStatus(client: string, visible: Rec[], view: Rec | null, current: Rec | null, platform = false, cut = false): string {
  if (cut) return "接入中断";
  if (view?.status === "changed" || visible.some((i) => i.status === "changed")) return "外部配置有变更";
  if (view?.status === "pending" || visible.some((i) => i.status === "pending")) return "修改待应用";
  if (view?.status === "stopped") return "本地服务未运行";
  if (current) return usedWord(client);
  if (clientById(client).kind === "mode" && view?.mode === "route" && view.status === "active") return ROUTED;
  if (platform) return PLATFORM_CONNECTED;
  return "尚未接入";
}

export type CardTone = "warn" | "ok" | "muted";
export function cardStatus(client: string, item: Rec, current: Rec | null, view: Rec | null = null): { text: string; tone: CardTone } {
  if (item.status === "changed") return { text: "外部配置有变更", tone: "warn" };
  if (item.status === "pending") return { text: "修改待应用", tone: "warn" };
  if (current && current.profile?.id === item.profile?.id) return { text: usedWord(client), tone: "ok" };
  if (clientById(client).kind === "mode" && view?.mode === "route" && view.status === "active" &&
    Array.isArray(view.members) && view.members.includes(item.profile?.id)) return { text: ROUTE_MEMBER, tone: "ok" };
  if (item.profile?.platform) return { text: "已保存", tone: "muted" };
  return { text: "历史配置", tone: "muted" };
}

// A switch that must be confirmed first.
export function needsConfirmation(view: Rec | null, item: Rec): boolean {
  return view?.status === "changed" || item.status === "changed" || (Array.isArray(item.env_conflicts) && item.env_conflicts.length > 0);
}

export function deleteDisabled(item: Rec, current: Rec | null, view: Rec | null, busy: boolean): boolean {
  const id = item.profile?.id;
  return busy || (current?.profile?.id === id) || item.status !== "saved" ||
    (!!view && view.mode !== "direct" && Array.isArray(view.members) && view.members.includes(id));
}

// Whether a card's menu offers "恢复接入前配置".
export function offersRestore(client: string, item: Rec, view: Rec | null): boolean {
  const c = clientById(client);
  if (c.kind === "mode") return !!view && view.default_provider === item.profile?.id;
  if (client === "claude_desktop" || client === "antigravity" || client === "workbuddy") return false;
  return item.status !== "saved";
}

export function stopText(result: Rec): string {
  const stopped = Number(result?.stopped ?? 0);
  const failed = Number(result?.failed ?? 0);
  if (failed > 0) return `已请求关闭 ${stopped} 个进程，${failed} 个进程未能关闭。`;
  if (stopped > 0) return `已请求关闭 ${stopped} 个客户端进程。`;
  return "未找到可识别的客户端进程。";
}

export function distinctWarnings(visible: Rec[]): string[] {
  const out: string[] = [];
  for (const i of visible) {
    for (const w of Array.isArray(i.warnings) ? i.warnings : []) {
      if (typeof w === "string" && !out.includes(w)) out.push(w);
    }
  }
  return out;
}

// ---- the platform provider editor -------------------------------------------

export const FORMAT_LABELS: Record<string, string> = {
  openai_responses: "OpenAI Responses（Codex）",
  openai_chat: "OpenAI Chat Completions",
  anthropic: "Anthropic Messages",
  gemini_native: "Gemini 原生 API",
};

const ALL_FORMATS = ["openai_chat", "openai_responses", "anthropic", "gemini_native"];
const FIXED_FORMATS: Record<string, string[]> = {
  codex: ["openai_responses"], claude: ["anthropic"], claude_desktop: ["anthropic"], gemini: ["gemini_native"],
  antigravity: ["gemini_native"], opencode: ALL_FORMATS, workbuddy: ["openai_chat"],
};

export function formatsFor(client: string): string[] {
  return FIXED_FORMATS[client] ?? CLIENT_CATALOG.find((c) => c.id === client)?.formats ?? ["openai_chat"];
}

// Trailing "/" removed; one trailing "/v1" removed unless Gemini; "/v1"
// appended for the OpenAI formats.
export function normalizeAddress(address: string, format: string): string {
  let out = address.replace(/\/+$/, "");
  if (format !== "gemini_native" && out.endsWith("/v1")) out = out.slice(0, -3);
  if (format.startsWith("openai")) out += "/v1";
  return out;
}

const CLAUDE_DESKTOP = /^(anthropic\/)?claude-(sonnet|opus|haiku|fable)-[a-z0-9.-]+$/i;
const MEDIA = ["image", "banana", "embedding", "tts", "audio", "video"];

export function filterModels(client: string, models: string[]): string[] {
  if (client === "claude_desktop") return models.filter((m) => CLAUDE_DESKTOP.test(m));
  if (client === "antigravity") {
    return models.filter((m) => {
      const last = (m.split("/").pop() ?? "").toLowerCase();
      const low = m.toLowerCase();
      return last.startsWith("gemini-") && !/\s/.test(m) && !MEDIA.some((w) => low.includes(w));
    });
  }
  if (client === "workbuddy") {
    const drop = [...MEDIA, "whisper", "dall-e", "moderation"];
    return models.filter((m) => !drop.some((w) => m.toLowerCase().includes(w)));
  }
  return models;
}

// The default model after a fetch.
// The models a protocol's own family names: a client that takes any model
// (OpenCode) or speaks one protocol (Gemini CLI) starts on one of these.
const FORMAT_FAMILY: Record<string, RegExp> = {
  gemini_native: /(^|\/)gemini-/i, anthropic: /(^|\/)claude-/i,
  openai_chat: /(^|\/)(gpt-|o\d)/i, openai_responses: /(^|\/)(gpt-|o\d)/i,
};
const FAMILY_CLIENTS = ["gemini", "opencode"];

export function pickDefault(client: string, models: string[], previous: string, codexDefault: string | null | undefined,
  format = ""): string {
  if (previous && models.includes(previous)) return previous;
  if (client === "codex" && codexDefault && models.includes(codexDefault)) return codexDefault;
  const family = FAMILY_CLIENTS.includes(client) ? FORMAT_FAMILY[format] : undefined;
  return (family && models.find((m) => family.test(m))) || (models[0] ?? "");
}

export const EXTRA_MODEL_FIELDS = ["review_model", "claude_opus_model", "claude_sonnet_model", "claude_haiku_model"] as const;

function setInt(v: unknown): boolean {
  return v !== null && v !== undefined && v !== "";
}
function positiveSafe(v: unknown): boolean {
  return typeof v === "number" && Number.isSafeInteger(v) && v > 0;
}

export function advancedValid(client: string, advanced: Rec): boolean {
  const win = advanced.model_context_window;
  const limit = advanced.model_auto_compact_token_limit;
  if ((client === "grokbuild" || client === "kimi") && !setInt(win)) return false;
  if (setInt(win) && !positiveSafe(win)) return false;
  if (setInt(limit) && !positiveSafe(limit)) return false;
  if (setInt(win) && setInt(limit) && (limit as number) > (win as number)) return false;
  return true;
}

// `models` of the save request: the default model and the set extra models,
// without duplicates.
export function savedModels(defaultModel: string, advanced: Rec): string[] {
  const out = [defaultModel];
  for (const f of EXTRA_MODEL_FIELDS) {
    const v = advanced[f];
    if (typeof v === "string" && v !== "" && !out.includes(v)) out.push(v);
  }
  return out;
}

export interface EditorState {
  inFlight: boolean; signedIn: boolean; name: string; key: Rec | null; models: string[]; defaultModel: string;
  address: string; advanced: Rec; client: string;
}
export function canSave(s: EditorState): boolean {
  return !s.inFlight && s.signedIn && s.name.trim() !== "" && !!s.key && s.models.includes(s.defaultModel) &&
    s.defaultModel !== "" && s.address.trim() !== "" && advancedValid(s.client, s.advanced) &&
    EXTRA_MODEL_FIELDS.every((f) => {
      const v = s.advanced[f];
      return typeof v !== "string" || v === "" || s.models.includes(v);
    });
}

// The models shown in the default-model select: those containing the
// search text, the selected one always kept.
export function shownModels(models: string[], search: string, selected: string): string[] {
  const q = search.trim().toLowerCase();
  if (!q) return models;
  return models.filter((m) => m.toLowerCase().includes(q) || m === selected);
}

// The community clients keep the record of how to undo a switch in the
// system's credential store, and the back end refuses every change without
// one. Where the store is a local file that refusal is known before the user
// fills a form, so it is said first and alone.
export const KEYRING_REQUIRED = "系统凭据库不可用，无法安全保存客户端恢复记录。";
export function keyringMissing(client: string, vaultBackend: unknown): boolean {
  return CLIENT_CATALOG.some((c) => c.id === client) && vaultBackend !== "keychain";
}

// The cards of such a client as saved providers: the refusal is no change of
// the client's files, and no other state of them can be known.
export function withoutKeyringRefusal(items: Rec[]): Rec[] {
  return items.map((i) => {
    const warnings: unknown[] = Array.isArray(i.warnings) ? i.warnings : [];
    if (!warnings.includes(KEYRING_REQUIRED)) return i;
    return { ...i, status: i.status === "changed" ? "saved" : i.status, warnings: warnings.filter((w) => w !== KEYRING_REQUIRED) };
  });
}

// What a client that picks its provider itself (Copilot CLI, Pi, …) is told
// after the provider was added. Copilot CLI answers only when asked for the
// model under the added provider's id, so that id is named.
export function addedText(client: string, model: unknown): string {
  if (client === "copilot" && typeof model === "string" && model) {
    return `供应商已添加，请在 Copilot CLI 中使用 --model kovra_desktop/${model}。`;
  }
  return "供应商已添加，请在客户端中选择对应模型。";
}

// The refusals of a connection-mode restore the page answers itself: a view
// older than the files (read again and retried), and files edited since the
// mode wrote them (asked on its own before they are replaced).
export const RESTORE_STALE = "配置已变化，请刷新后重新恢复。";
export const RESTORE_OUTSIDE_EDIT = "配置已在外部修改，请确认后恢复。";
export function refusedWith(error: unknown, message: string): boolean {
  const e = error as Rec | null;
  return e?.code === "CONFIG_AMBIGUOUS" && e?.message === message;
}

// What a restore that worked says; a restore that replaced files edited
// outside says where it kept them (its reply's `kept_copy`).
export const RESTORED = "已恢复接入前配置，请重新打开客户端。";
export function restoredText(reply: unknown): string {
  const kept = (reply as Rec | null)?.kept_copy;
  return typeof kept === "string" && kept ? `${RESTORED}被替换的文件已另存在 ${kept}。` : RESTORED;
}
