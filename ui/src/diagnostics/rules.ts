// The diagnostics page's rules: URL normalisation, whether the applied Codex
// binding belongs to the current account, drift, the check rows, the summary
// and the verdict of each verified line. Pure functions of the snapshot, the
// agents view and the final-diagnostics result.
import type { Snapshot } from "../commands";
import type { Rec } from "../app/routes";
import type { Tone } from "../app/ui";
import { codexName, desktopInView, NOT_APPLICABLE } from "../app/platform";
import { conflictSource } from "../app/format";

export interface CheckRow {
  label: string;
  value: string;
  tone: Tone;
  detail?: string;
  lines?: string[];
  action?: string;
  route?: string;
}

// Trim blanks, drop trailing slashes, one trailing "/v1", then trailing
// slashes again; a missing value is the empty text.
export function normaliseBaseUrl(url: unknown): string {
  if (typeof url !== "string") return "";
  let s = url.trim().replace(/\/+$/, "");
  if (s.endsWith("/v1")) s = s.slice(0, -3);
  return s.replace(/\/+$/, "");
}

export function sameBaseUrl(a: unknown, b: unknown): boolean {
  const x = normaliseBaseUrl(a);
  return x !== "" && x === normaliseBaseUrl(b);
}

function codexAgent(snap: Snapshot | null): Rec | null {
  const agent = snap?.settings?.agents?.codex;
  return agent && typeof agent === "object" ? agent : null;
}

export function appliedBinding(snap: Snapshot | null): Rec | null {
  const b = codexAgent(snap)?.applied_binding;
  return b && typeof b === "object" ? b : null;
}

// The saved provider a Codex connection of the access page runs on, when it
// is one of the platform's (a key of an account of the current issuer).
export function platformProvider(snap: Snapshot | null): Rec | null {
  const ref = appliedBinding(snap)?.credential_ref;
  if (!ref || ref.source !== "local_provider" || typeof ref.local_handle !== "string") return null;
  const provider = (snap?.settings?.local_providers as Rec | undefined)?.[ref.local_handle];
  const link = provider?.platform;
  if (!link || typeof link !== "object" || link.issuer !== snap?.settings?.issuer) return null;
  return provider;
}

// The applied Codex binding belongs to the signed-in (or, for an external
// key without a subject, any) user of the current issuer; a connection of
// the access page does through its platform provider's key.
export function bindingConfirmed(snap: Snapshot | null): boolean {
  if (!snap || codexAgent(snap)?.connected !== true) return false;
  const binding = appliedBinding(snap);
  const ref = binding?.credential_ref;
  if (!ref || typeof ref !== "object") return false;
  const subject = snap.account_subject ?? "";
  if (ref.source === "local_provider") {
    const link = platformProvider(snap)?.platform;
    return !!link && snap.signed_in === true && subject !== "" && link.subject === subject;
  }
  const issuer = snap.settings?.issuer;
  if (typeof issuer !== "string" || ref.issuer !== issuer) return false;
  if (ref.source === "external") return ref.subject === undefined || ref.subject === null || ref.subject === subject;
  if (ref.source === "user" || ref.source === "cli") return snap.signed_in === true && subject !== "" && ref.subject === subject;
  return false;
}

// What identifies the applied binding: when it changes the page starts afresh.
export function bindingIdentity(snap: Snapshot | null): string {
  const b = appliedBinding(snap);
  return JSON.stringify([snap?.settings?.issuer ?? null, snap?.signed_in ?? false, snap?.account_subject ?? null,
    codexAgent(snap)?.connected ?? null, b?.credential_ref ?? null, b?.model ?? null, b?.relay_base_url ?? null,
    b?.configuration_fingerprint ?? null]);
}

export function drift(view: Rec | null, tool: "codex" | "claude"): boolean {
  const entry = view?.configuration_drift?.[tool];
  if (typeof entry === "boolean") return entry;
  return tool === "codex" ? view?.drifted === true : false;
}

// A result answers for the applied configuration: the same model on the
// same relay line.
export function resultMatches(snap: Snapshot | null, result: Rec | null): boolean {
  if (!result || !bindingConfirmed(snap)) return false;
  const binding = appliedBinding(snap)!;
  return result.model === binding.model && sameBaseUrl(result.current_base_url, binding.relay_base_url);
}

export function resultPassed(snap: Snapshot | null, result: Rec | null): boolean {
  return resultMatches(snap, result) && result!.ok === true;
}

// Linux has no Codex desktop app: the back end says so in the view, and the
// Codex CLI stands in for it.
export function desktopApplicable(view: Rec | null): boolean {
  return desktopInView(view);
}

export function codexAppInstalled(view: Rec | null): boolean {
  const detection = desktopApplicable(view) ? view?.codex_desktop : view?.codex;
  return detection?.installed === true;
}

export function codexAppVerifiable(snap: Snapshot | null, view: Rec | null): boolean {
  return bindingConfirmed(snap) && codexAppInstalled(view);
}

export function recommendationOffered(snap: Snapshot | null, view: Rec | null, result: Rec | null): boolean {
  if (!codexAppVerifiable(snap, view) || !resultMatches(snap, result)) return false;
  // A saved provider keeps its own address: it moves by an edit on the
  // access page, not by a rewrite from here.
  if (platformProvider(snap)) return false;
  const r = result!;
  const hasKey = r.auth?.has_api_key === true || r.config?.provider_has_bearer === true;
  return r.ok === false && hasKey && !!r.recommendation && r.recommended_retry_applied !== true;
}

function detectionValue(d: Rec | null | undefined): string {
  if (d?.version) return String(d.version);
  return d?.installed ? "已安装" : "未检测到";
}

export function environmentRows(view: Rec): CheckRow[] {
  const rows: CheckRow[] = [];
  const desktop = view.codex_desktop;
  if (!desktopApplicable(view)) {
    rows.push({ label: "Codex App", value: NOT_APPLICABLE, tone: "muted", detail: "Linux 暂无桌面版，Codex 以 Codex CLI 接入" });
  } else if (desktop?.installed) {
    rows.push({ label: "Codex App", value: detectionValue(desktop), tone: "ok" });
  } else {
    rows.push({ label: "Codex App", value: "未检测到", tone: "warn", action: "安装 Codex App", route: "/tools/codex/setup" });
  }
  const claude = view.claude;
  rows.push(claude?.installed
    ? { label: "Claude Code", value: detectionValue(claude), tone: "ok" }
    : { label: "Claude Code", value: "未检测到", tone: "muted", action: "查看安装说明", route: "/tools/claude/setup" });
  rows.push(view.codex_home_usable
    ? { label: "Codex 配置目录", value: "可用", tone: "ok" }
    : { label: "Codex 配置目录", value: "不可用", tone: "danger", action: "检查目录权限", route: "/tools/codex/setup" });
  const conflicts: Rec[] = Array.isArray(view.env_conflicts) ? view.env_conflicts : [];
  rows.push(conflicts.length > 0
    ? { label: "环境变量冲突", value: conflicts.map((c) => String(c.name)).join("、"), tone: "warn", action: "查看修复建议", route: "/tools",
      lines: conflicts.map((c) => `${c.name}=${c.masked_value}（来源：${conflictSource(c.source)}）`) }
    : { label: "环境变量冲突", value: "未发现", tone: "ok" });
  // Files that start-up kept as they were after an interrupted write: shown
  // only when there are some.
  const kept: Rec[] = Array.isArray(view.kept_after_interrupted_writes) ? view.kept_after_interrupted_writes : [];
  if (kept.length > 0) {
    rows.push({ label: "中断后保留的文件", value: kept.flatMap((k) => (Array.isArray(k.files) ? k.files : [])).join("、"),
      tone: "warn", lines: kept.map((k) => String(k.message)) });
  }
  return rows;
}

export function configurationRows(snap: Snapshot | null, view: Rec, result: Rec | null): CheckRow[] {
  const config: Rec = (result ? result.config : view.codex_config) ?? {};
  const auth: Rec = (result ? result.auth : view.codex_auth) ?? {};
  const readable = config.exists === true && !config.parse_error;
  // Connected on the access page, Codex runs on the provider section that
  // connection wrote.
  const binding = appliedBinding(snap);
  const expected = binding?.credential_ref?.source === "local_provider" && typeof binding.codex_provider_id === "string"
    ? binding.codex_provider_id : snap?.site?.codex_provider_id;
  const rows: CheckRow[] = [];

  rows.push({ label: "Codex 配置文件", value: config.exists !== true ? "未找到" : config.parse_error ? "无法解析" : "可读取",
    tone: readable ? "ok" : "warn", detail: "config.toml", ...(readable ? {} : { action: "查看配置", route: "/tools/codex/setup" }) });

  const provider = typeof config.model_provider === "string" && config.model_provider !== "" ? config.model_provider : null;
  const sameProvider = provider !== null && provider === expected;
  rows.push({ label: "模型提供方", value: !readable ? "待检查配置" : sameProvider ? "与应用配置一致" : "与应用配置不一致",
    tone: !readable ? "muted" : sameProvider ? "ok" : "warn", detail: provider ?? "尚未设置",
    ...(readable && !sameProvider ? { action: "查看配置", route: "/tools/codex/setup" } : {}) });

  rows.push({ label: "配置中的凭据引用", value: !readable ? "待检查配置" : config.credential_missing ? "缺少所需凭据" : "已找到凭据配置",
    tone: !readable ? "muted" : config.credential_missing ? "danger" : "ok",
    ...(readable && config.credential_missing ? { action: "更换密钥", route: "/tools/codex/setup" } : {}) });

  const authParses = auth.exists === true && !auth.parse_error;
  const keySource = auth.has_api_key === true || config.provider_has_bearer === true;
  rows.push({ label: "认证文件",
    value: auth.exists !== true ? "未找到" : auth.parse_error ? "无法解析" : auth.has_api_key ? "存在全局 API 密钥"
      : config.provider_has_bearer ? "使用 provider 专属密钥" : "未找到密钥",
    tone: authParses && keySource ? "ok" : "warn", detail: "Kovra 密钥保存在当前 provider 配置中，避免旧会话发往 OpenAI",
    ...(!keySource || (auth.exists === true && auth.parse_error) ? { action: "查看配置", route: "/tools/codex/setup" } : {}) });

  rows.push({ label: "认证隔离", value: !readable ? "待检查配置" : config.chatgpt_leak_risk ? "存在 ChatGPT 认证混用风险" : "未发现已知认证混用风险",
    tone: !readable ? "muted" : config.chatgpt_leak_risk ? "danger" : "ok",
    ...(readable && config.chatgpt_leak_risk ? { action: "修复配置", route: "/tools/codex/setup" } : {}) });

  const managed: unknown[] = Array.isArray(view.managed) ? view.managed : [];
  const codexDrift = drift(view, "codex");
  rows.push({ label: "受管配置变更",
    value: managed.length === 0 ? "尚无受管文件记录" : codexDrift ? "Codex 连接设置被修改" : "Codex 连接设置一致",
    tone: managed.length === 0 ? "muted" : codexDrift ? "warn" : "ok", detail: "只检查连接所需的线路与认证设置",
    ...(managed.length > 0 && codexDrift ? { action: "查看配置与备份", route: "/tools" } : {}) });

  if (bindingConfirmed(snap)) {
    const base = typeof config.provider_base_url === "string" && config.provider_base_url !== "" ? config.provider_base_url : null;
    const same = readable && base !== null && normaliseBaseUrl(binding!.relay_base_url) === normaliseBaseUrl(base);
    rows.push({ label: "已应用线路与本地配置", value: !readable || base === null ? "待检查配置" : same ? "线路一致" : "线路不一致",
      tone: !readable || base === null ? "muted" : same ? "ok" : "warn", detail: base ?? "尚未设置",
      ...(!same ? { action: "重新配置", route: "/tools/codex/setup" } : {}) });
  }
  return rows;
}

// Counted over every row, shown or not, plus one for Claude Code drift.
export function summary(rows: CheckRow[], view: Rec): { problems: number; fine: number; text: string } {
  const problems = rows.filter((r) => r.tone === "warn" || r.tone === "danger").length + (drift(view, "claude") ? 1 : 0);
  const fine = rows.filter((r) => r.tone === "ok").length;
  return { problems, fine, text: problems > 0 ? `发现 ${problems} 项需要处理，${fine} 项正常。` : `全部 ${fine} 项正常。` };
}

export interface Verdict { label: string; action: string; route: string; tone: Tone }

const VERDICTS: Record<string, Verdict> = {
  OK: { label: "模型目录与请求均通过", action: "查看线路", route: "/lines", tone: "ok" },
  API_KEY_INVALID: { label: "密钥认证失败", action: "更换密钥", route: "/keys", tone: "danger" },
  API_KEY_QUOTA_INSUFFICIENT: { label: "密钥额度不足", action: "查看密钥额度", route: "/keys", tone: "warn" },
  API_KEY_GROUP_OR_MODEL_UNAVAILABLE: { label: "令牌分组或模型不可用", action: "编辑分组与模型限制", route: "/keys", tone: "warn" },
  NETWORK_UNREACHABLE: { label: "网络不可达", action: "更换线路", route: "/lines", tone: "danger" },
  API_UPSTREAM_SATURATED: { label: "上游繁忙或请求限流", action: "检查其他线路", route: "/lines", tone: "warn" },
  API_MODELS_EMPTY: { label: "模型目录为空", action: "检查密钥与模型限制", route: "/keys", tone: "warn" },
  API_ERROR: { label: "接口请求未通过", action: "检查线路", route: "/lines", tone: "danger" },
};
const UNKNOWN_VERDICT: Verdict = { label: "检测结果需要确认", action: "查看线路", route: "/lines", tone: "warn" };

export function verdict(category: unknown): Verdict {
  return typeof category === "string" && Object.hasOwn(VERDICTS, category) ? VERDICTS[category] : UNKNOWN_VERDICT;
}

// The warning shown instead of the verify button's use, or null when Codex
// App can be verified.
export function verifyBlocker(snap: Snapshot | null, view: Rec | null): string | null {
  if (!bindingConfirmed(snap)) return `请先确认 ${codexName()} 的已应用密钥与模型。`;
  if (!view) return "请先完成运行环境检测。";
  if (!codexAppInstalled(view)) return `尚未检测到 ${codexName()}，请先安装并完成配置。`;
  return null;
}

export function appliedKeyText(ref: Rec | null | undefined, snap: Snapshot | null = null): string {
  if (ref?.source === "user") return `个人密钥 #${ref.id}`;
  const provider = ref?.source === "local_provider" ? platformProvider(snap) : null;
  if (provider) return `服务商「${String(provider.name ?? "")}」· 个人密钥 #${provider.platform.key_id}`;
  if (ref?.source === "cli") return "应用托管密钥";
  return "外部密钥";
}

export function vaultText(backend: unknown): string {
  return backend === "keychain" ? "系统密钥库" : backend === "file" ? "受限权限文件" : "存储类型待确认";
}

// Month, day, hour, minute and second in zh-CN on a 24-hour clock.
export function shortTime(value: Date | string | number | null | undefined): string {
  if (value === null || value === undefined || value === "") return "尚未检测";
  const d = value instanceof Date ? value : new Date(typeof value === "number" && value < 1e12 ? value * 1000 : value);
  if (Number.isNaN(d.getTime())) return "尚未检测";
  return d.toLocaleString("zh-CN", { month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
}
