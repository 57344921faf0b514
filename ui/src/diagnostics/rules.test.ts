import { beforeEach, describe, expect, it } from "vitest";
import type { Snapshot } from "../commands";
import { notePlatform } from "../app/platform";
import {
  appliedBinding, appliedKeyText, bindingConfirmed, bindingIdentity, codexAppVerifiable, configurationRows, drift, environmentRows, normaliseBaseUrl,
  recommendationOffered, resultMatches, resultPassed, sameBaseUrl, summary, verdict, verifyBlocker,
} from "./rules";

// The page as it starts on a system with the Codex desktop app.
beforeEach(() => notePlatform({ codex_desktop_applicable: true }));

const ISSUER = "https://id.kovra.test";
const binding = (ref: Record<string, unknown>, over: Record<string, unknown> = {}) => ({
  credential_ref: { issuer: ISSUER, source: "user", subject: "sub-1", id: 11, ...ref },
  model: "gpt-5", relay_base_url: "https://relay-a.kovra.test/v1", configuration_fingerprint: "fp-1", verified_at: null, ...over,
});
function snap(over: { binding?: unknown; connected?: boolean; signed_in?: boolean; subject?: string | null; issuer?: string } = {}): Snapshot {
  return {
    version: "1", signed_in: over.signed_in ?? true, username: null, account_subject: over.subject === undefined ? "sub-1" : over.subject,
    display_name: null, vault_backend: "file", has_cli_key: false, key_minting_available: false, user_key_read_available: false,
    user_key_write_available: false, desktop_config: null, site: { site_id: "kovrani", codex_provider_id: "kovra" },
    settings: { issuer: over.issuer ?? ISSUER, agents: { codex: { connected: over.connected ?? true,
      applied_binding: over.binding === undefined ? binding({}) : over.binding } } },
  };
}
const config = { exists: true, parse_error: null, model_provider: "kovra", credential_missing: false, provider_has_bearer: true,
  chatgpt_leak_risk: false, provider_base_url: "https://relay-a.kovra.test" };
const auth = { exists: true, parse_error: null, has_api_key: false };
const view = (over: Record<string, unknown> = {}) => ({
  codex_desktop_applicable: true, codex_desktop: { installed: true, version: "1.2.0" }, codex: { installed: true, version: "0.170.0" },
  claude: { installed: true, version: "2.1.0" }, codex_home_usable: true, env_conflicts: [], managed: ["/h/.codex/config.toml"],
  drifted: false, configuration_drift: { codex: false, claude: false }, codex_config: config, codex_auth: auth, ...over,
});
const result = (over: Record<string, unknown> = {}) => ({
  ok: false, model: "gpt-5", current_base_url: "https://relay-a.kovra.test/v1/", lines: [], config, auth,
  recommendation: { line_id: "b", display_name: "线路 B", base_url: "https://relay-b.kovra.test" }, recommended_retry_applied: false,
  ...over,
});

describe("base URL normalisation", () => {
  it.each([
    ["https://relay.test/v1/", "https://relay.test"],
    ["  https://relay.test/v1  ", "https://relay.test"],
    ["https://relay.test//v1//", "https://relay.test"],
    ["https://relay.test/v1/v1", "https://relay.test/v1"],
    ["https://relay.test/api/", "https://relay.test/api"],
    ["https://relay.test/v10", "https://relay.test/v10"],
    [null, ""], [undefined, ""], ["   ", ""],
  ])("%j → %j", (input, want) => {
    expect(normaliseBaseUrl(input)).toBe(want);
  });

  it("treats '/v1/' and the bare URL as one line, and two empty URLs as different", () => {
    expect(sameBaseUrl("https://relay.test/v1/", "https://relay.test")).toBe(true);
    expect(sameBaseUrl("", "")).toBe(false);
    expect(sameBaseUrl(null, undefined)).toBe(false);
  });
});

describe("binding confirmed", () => {
  it.each([
    ["user key of the signed-in account", {}, true],
    ["cli key of the signed-in account", { binding: binding({ source: "cli" }) }, true],
    ["user key of another account", { binding: binding({ subject: "sub-2" }) }, false],
    ["user key while signed out", { signed_in: false }, false],
    ["user key with an empty account subject", { subject: "", binding: binding({ subject: "" }) }, false],
    ["external key without a subject, signed out", { signed_in: false, subject: null, binding: binding({ source: "external", subject: undefined }) }, true],
    ["external key without a subject, another account", { subject: "sub-9", binding: binding({ source: "external", subject: null }) }, true],
    ["external key of another subject", { binding: binding({ source: "external", subject: "sub-2" }) }, false],
    ["another issuer", { issuer: "https://other.test" }, false],
    ["an unknown source", { binding: binding({ source: "team" }) }, false],
    ["Codex not connected", { connected: false }, false],
    ["no applied binding", { binding: null }, false],
  ] as const)("%s → %s", (_name, over, want) => {
    expect(bindingConfirmed(snap(over as never))).toBe(want);
  });

  // Connected on the access page: the binding names the saved provider,
  // whose platform link says whose key it is.
  const onProvider = (link: Record<string, unknown> | null, over: Parameters<typeof snap>[0] = {}) => {
    const s = snap({ ...over, binding: binding({ source: "local_provider", issuer: "https://relay-a.kovra.test/v1", subject: "rev-1",
      id: undefined, local_handle: "p-1" }, { codex_provider_id: "kovra_local" }) });
    s.settings.local_providers = { "p-1": { id: "p-1", name: "Kovra · Codex", ...(link ? { platform: link } : {}) } };
    return s;
  };
  const link = { issuer: ISSUER, subject: "sub-1", key_id: 7 };
  it.each([
    ["a platform provider of the signed-in account", onProvider(link), true],
    ["a platform provider of another account", onProvider({ ...link, subject: "sub-2" }), false],
    ["a platform provider of another issuer", onProvider({ ...link, issuer: "https://other.test" }), false],
    ["a platform provider while signed out", onProvider(link, { signed_in: false }), false],
    ["a provider of the user's own, without a platform link", onProvider(null), false],
  ] as const)("%s → %s", (_name, s, want) => {
    expect(bindingConfirmed(s)).toBe(want);
  });

  it("tells an access page connection by its provider and judges its own provider section", () => {
    const s = onProvider(link);
    expect(appliedKeyText(appliedBinding(s)?.credential_ref, s)).toBe("服务商「Kovra · Codex」· 个人密钥 #7");
    const rows = configurationRows(s, view({ codex_config: { ...config, model_provider: "kovra_local" } }), null);
    expect(rows.find((r) => r.label === "模型提供方")?.value).toBe("与应用配置一致");
    // Its line is its own: no line is recommended in its place.
    expect(recommendationOffered(s, view(), result())).toBe(false);
    expect(recommendationOffered(snap(), view(), result())).toBe(true);
  });

  it("changes identity with the binding's line, not with unrelated settings", () => {
    const a = snap();
    const b = snap({ binding: binding({}, { relay_base_url: "https://relay-b.kovra.test" }) });
    const c = { ...a, settings: { ...a.settings, theme: "dark" } };
    expect(bindingIdentity(a)).not.toBe(bindingIdentity(b));
    expect(bindingIdentity(a)).toBe(bindingIdentity(c));
  });
});

describe("drift", () => {
  it.each([
    [{ configuration_drift: { codex: true, claude: false }, drifted: false }, true, false],
    [{ configuration_drift: { claude: true }, drifted: true }, true, true],
    [{ configuration_drift: {}, drifted: false }, false, false],
    [{ configuration_drift: undefined, drifted: true }, true, false],
    [{ configuration_drift: { codex: false }, drifted: true }, false, false],
  ])("%j → codex %s, claude %s", (over, codex, claude) => {
    expect(drift(view(over), "codex")).toBe(codex);
    expect(drift(view(over), "claude")).toBe(claude);
  });
});

describe("results and the recommendation", () => {
  it.each([
    ["a failing matching result with a key", result(), {}, false, true],
    ["a passing result", result({ ok: true }), {}, true, false],
    ["a passing result of another model", result({ ok: true, model: "o3" }), {}, false, false],
    ["a result on another line", result({ current_base_url: "https://relay-b.kovra.test" }), {}, false, false],
    ["after the retry was applied", result({ recommended_retry_applied: true }), {}, false, false],
    ["without a recommendation", result({ recommendation: null }), {}, false, false],
    ["without any key source", result({ config: { ...config, provider_has_bearer: false } }), {}, false, false],
    ["with a global API key only", result({ config: { ...config, provider_has_bearer: false }, auth: { ...auth, has_api_key: true } }), {}, false, true],
    ["with Codex App not installed", result(), { codex_desktop: { installed: false } }, false, false],
  ] as const)("%s", (_name, r, viewOver, passed, offered) => {
    expect(resultPassed(snap(), r)).toBe(passed);
    expect(recommendationOffered(snap(), view(viewOver), r)).toBe(offered);
  });

  it("never matches without a confirmed binding", () => {
    expect(resultMatches(snap({ binding: binding({ subject: "sub-2" }) }), result({ ok: true }))).toBe(false);
  });

  it.each([
    [snap({ binding: binding({ subject: "sub-2" }) }), view(), "请先确认 Codex App 的已应用密钥与模型。"],
    [snap(), null, "请先完成运行环境检测。"],
    [snap(), view({ codex_desktop: { installed: false } }), "尚未检测到 Codex App，请先安装并完成配置。"],
    [snap(), view(), null],
    // Without a desktop app on this system the Codex CLI stands in for it.
    [snap(), view({ codex_desktop_applicable: false, codex_desktop: { installed: false }, codex: { installed: true } }), null],
    [snap(), view({ codex_desktop_applicable: false, codex_desktop: { installed: true }, codex: { installed: false } }), "尚未检测到 Codex App，请先安装并完成配置。"],
  ] as const)("verify blocker %#", (s, v, want) => {
    expect(verifyBlocker(s, v as never)).toBe(want);
    expect(codexAppVerifiable(s, v as never)).toBe(want === null);
  });
});

describe("check rows and the summary", () => {
  const tones = (rows: { label: string; tone: string }[]) => Object.fromEntries(rows.map((r) => [r.label, r.tone]));

  it("counts a healthy machine as all fine", () => {
    const v = view();
    const rows = [...environmentRows(v), ...configurationRows(snap(), v, null)];
    expect(summary(rows, v)).toEqual({ problems: 0, fine: 11, text: "全部 11 项正常。" });
  });

  it("adds Claude Code drift as an item even without a warn row", () => {
    const v = view({ configuration_drift: { codex: false, claude: true } });
    const rows = [...environmentRows(v), ...configurationRows(snap(), v, null)];
    expect(rows.every((r) => r.tone !== "warn" && r.tone !== "danger")).toBe(true);
    expect(summary(rows, v).text).toBe("发现 1 项需要处理，11 项正常。");
  });

  it("counts the configuration rows without a confirmed binding, minus the line row", () => {
    const v = view();
    const rows = [...environmentRows(v), ...configurationRows(snap({ connected: false }), v, null)];
    expect(rows.map((r) => r.label)).not.toContain("已应用线路与本地配置");
    expect(summary(rows, v).fine).toBe(10);
  });

  it("shows the missing desktop app muted, without action, and leaves it out of the counts", () => {
    const v = view({ codex_desktop_applicable: false, codex_desktop: { installed: false } });
    const [row] = environmentRows(v);
    expect(row).toEqual({ label: "Codex App", value: "不适用", tone: "muted", detail: "Linux 暂无桌面版，Codex 以 Codex CLI 接入" });
    expect(summary([row], v)).toEqual({ problems: 0, fine: 0, text: "全部 0 项正常。" });
  });

  it("grades the environment", () => {
    const v = view({ codex_desktop: { installed: true }, claude: { installed: false }, codex_home_usable: false,
      env_conflicts: [{ name: "OPENAI_API_KEY", masked_value: "sk-…9f", source: "shell" }, { name: "OPENAI_BASE_URL", masked_value: "http…", source: "launchd" }] });
    const rows = environmentRows(v);
    expect(rows.map((r) => [r.value, r.tone, r.route ?? null])).toEqual([
      ["已安装", "ok", null], ["未检测到", "muted", "/tools/claude/setup"], ["不可用", "danger", "/tools/codex/setup"],
      ["OPENAI_API_KEY、OPENAI_BASE_URL", "warn", "/tools"],
    ]);
    expect(rows[3].lines).toEqual(["OPENAI_API_KEY=sk-…9f（来源：shell）", "OPENAI_BASE_URL=http…（来源：launchd）"]);
    expect(summary(rows, v).text).toBe("发现 2 项需要处理，1 项正常。");
  });

  it("tells of files an interrupted write left as the user had changed them, and counts them", () => {
    const message = "上次中断的配置写入之后，这些文件又被修改过，已按现状保留，未回滚：/h/.codex/config.toml。";
    const v = view({ kept_after_interrupted_writes: [{ tool: "codex", folder: "/d/p", files: ["/h/.codex/config.toml"], copies: ["/d/p/0.kept"], message }] });
    const row = environmentRows(v).find((r) => r.label === "中断后保留的文件")!;
    expect([row.value, row.tone, row.lines]).toEqual(["/h/.codex/config.toml", "warn", [message]]);
    expect(environmentRows(view()).some((r) => r.label === "中断后保留的文件")).toBe(false);
  });

  it("names an override of the running process in words, a file by its path", () => {
    const v = view({ env_conflicts: [{ name: "OPENAI_BASE_URL", masked_value: "http…", source: "process environment" },
      { name: "HTTPS_PROXY", masked_value: "http…", source: "/home/dev/.profile" }] });
    expect(environmentRows(v).find((r) => r.lines)?.lines).toEqual([
      "OPENAI_BASE_URL=http…（来源：当前进程的环境变量）", "HTTPS_PROXY=http…（来源：/home/dev/.profile）"]);
  });

  it.each([
    ["unparsable config", { codex_config: { ...config, parse_error: "line 3" } },
      { "Codex 配置文件": "warn", 模型提供方: "muted", 配置中的凭据引用: "muted", 认证隔离: "muted", 已应用线路与本地配置: "muted" }],
    ["another provider, missing credential, leak risk", { codex_config: { ...config, model_provider: "openai", credential_missing: true, chatgpt_leak_risk: true } },
      { 模型提供方: "warn", 配置中的凭据引用: "danger", 认证隔离: "danger" }],
    ["no key anywhere", { codex_config: { ...config, provider_has_bearer: false } }, { 认证文件: "warn" }],
    ["no auth file but a provider key", { codex_auth: { exists: false } }, { 认证文件: "warn" }],
    ["no managed files", { managed: [] }, { 受管配置变更: "muted" }],
    ["codex drift", { configuration_drift: { codex: true } }, { 受管配置变更: "warn" }],
    ["another local line", { codex_config: { ...config, provider_base_url: "https://relay-b.kovra.test/v1" } }, { 已应用线路与本地配置: "warn" }],
    ["no local line", { codex_config: { ...config, provider_base_url: "" } }, { 已应用线路与本地配置: "muted" }],
  ] as const)("configuration: %s", (_name, over, want) => {
    const got = tones(configurationRows(snap(), view(over), null));
    expect(got).toMatchObject(want);
  });

  it("reads the configuration of the result over the agents view's", () => {
    const r = result({ config: { ...config, chatgpt_leak_risk: true } });
    const row = configurationRows(snap(), view(), r).find((x) => x.label === "认证隔离")!;
    expect([row.value, row.tone, row.action]).toEqual(["存在 ChatGPT 认证混用风险", "danger", "修复配置"]);
  });
});

describe("line verdicts", () => {
  it.each([
    ["OK", "模型目录与请求均通过", "/lines", "ok"],
    ["API_KEY_INVALID", "密钥认证失败", "/keys", "danger"],
    ["API_KEY_QUOTA_INSUFFICIENT", "密钥额度不足", "/keys", "warn"],
    ["API_KEY_GROUP_OR_MODEL_UNAVAILABLE", "令牌分组或模型不可用", "/keys", "warn"],
    ["NETWORK_UNREACHABLE", "网络不可达", "/lines", "danger"],
    ["API_UPSTREAM_SATURATED", "上游繁忙或请求限流", "/lines", "warn"],
    ["API_MODELS_EMPTY", "模型目录为空", "/keys", "warn"],
    ["API_ERROR", "接口请求未通过", "/lines", "danger"],
    ["SOMETHING_NEW", "检测结果需要确认", "/lines", "warn"],
    [undefined, "检测结果需要确认", "/lines", "warn"],
    ["toString", "检测结果需要确认", "/lines", "warn"],
  ])("%s", (category, label, route, tone) => {
    expect(verdict(category)).toMatchObject({ label, route, tone });
  });
});
