import { beforeEach, describe, expect, it } from "vitest";
import type { Snapshot } from "../commands";
import { topupUrl, validCached } from "../account/sync";
import { analyticsMismatch, statisticsHint, thresholdError } from "./Account";
import { keyBindings } from "./Keys";
import { isClaudeDesktopModel } from "./Tools";
import { connectionText, cutShort, cutShortHint, toolRow, withAccessConnections } from "./toolRows";
import { overallStatus, platformConnected } from "../access/rules";
import { accessText } from "./Maintenance";
import { notePlatform } from "../app/platform";
import { groupPriorityText, keyWarning } from "./Wizard";

const lines = [{ id: "main", display_name: "大陆线路", base_url: "https://relay.example" }];
const snap = (agents: Record<string, unknown>, extra: Record<string, unknown> = {}) =>
  ({ site: { lines }, settings: { agents, relay_base_url: "https://relay.example", ...extra } }) as unknown as Snapshot;
// A system with the Codex desktop app.
const view = { codex_desktop_applicable: true, codex_desktop: { installed: true, version: "1.0" }, claude: { installed: true, version: "2.0" }, configuration_drift: {} };

describe("overview rows", () => {
  beforeEach(() => notePlatform(view));
  it("an unmanaged Codex after migration shows the official membership", () => {
    const row = toolRow("codex", snap({ codex: { unmanaged_after_migration: true, connected: false } }), view);
    expect(row).toMatchObject({ official: true, model: "官方默认模型", line: "ChatGPT 会员登录", pill: { text: "官方会员" }, main: { label: "连接本站" } });
  });
  it("Claude verified passed without a time is not ready", () => {
    const row = toolRow("claude", snap({ claude_code: { connected: true, applied_binding: { verification: "passed", model: "m" } } }), view);
    expect(row.ready).toBe(false);
    expect(row.main.label).toBe("连接");
  });
  it.each([
    [{ connected: true, applied_binding: { verification: "configured", relay_base_url: "https://relay.example/", model: "gpt" } }, view, "已配置", "打开", "大陆线路"],
    [{ connected: true, applied_binding: { verification: "configured" } }, { ...view, drifted: true }, "连接设置有变更", "连接", "大陆线路"],
    [{ connected: true }, view, "已配置 · 待确认", "连接", "大陆线路"],
    [{}, { ...view, codex_desktop: { installed: false } }, "未安装", "安装并连接", "大陆线路"],
    [{}, null, "检测中", "设置", "大陆线路"],
    // Routed through the local proxy: connected, on the proxy.
    [{ connected: true, applied_binding: { verification: "configured", relay_base_url: "http://127.0.0.1:41234/codex/v1", model: "gpt",
      credential_ref: { source: "local_provider", local_handle: "p" } } }, view, "已配置", "打开", "本地代理路由"],
  ])("codex %j", (agent, v, pill, main, lineName) => {
    const row = toolRow("codex", snap({ codex: agent }), v);
    expect([row.pill.text, row.main.label, row.line]).toEqual([pill, main, lineName]);
  });
  // Cut short with its record lost, the file on the relay: the row tells
  // that, on the line the file names, with the way to the restore.
  const cut = (base_url: string | null) => ({ ...view, cut_short: [{ tool: "codex", path: "/h/.codex/config.toml", point: "/d/p", base_url, recorded: false }] });
  it.each([
    ["on a line of the site", {}, cut("https://relay.example/v1"), ["接入中断", "warn", "接入未完成", "大陆线路", "recover"]],
    ["on an address of its own", {}, cut("https://other.example/v1"), ["接入中断", "warn", "接入未完成", "https://other.example/v1", "recover"]],
    ["for the other tool", { claude_code: {} }, { ...cut(null), cut_short: [{ tool: "claude" }] }, ["待连接", "muted", "自动选择模型", "大陆线路", null]],
  ])("a connection cut short %s", (_name, agents, v, want) => {
    const row = toolRow("codex", snap(agents), v);
    expect([row.pill.text, row.pill.tone, row.model, row.line, row.secondary]).toEqual(want);
  });
});

// The overview, the tool centre, the access page and the maintenance page
// tell Codex's connection alike, a connection cut short included.
describe("one connection, every page", () => {
  beforeEach(() => notePlatform(view));
  const cutView = { ...view, cut_short: [{ tool: "codex", path: "/h/.codex/config.toml", point: "/d/p", base_url: "https://relay.example/v1", recorded: false }] };
  const connected = { connected: true, applied_binding: { verification: "configured", relay_base_url: "https://relay.example/", model: "gpt", credential_ref: { source: "cli" } } };
  it.each([
    ["cut short, its record lost", {}, cutView, ["接入中断", "接入中断", "接入中断", "上次接入中断"]],
    ["not connected", {}, view, ["待连接", "尚未配置 API", "尚未接入", "尚未配置"]],
    ["connected", connected, view, ["已配置", "已配置 API", "已接入", "已配置"]],
  ])("%s", (_name, agent: Record<string, unknown>, v, want) => {
    const configured = agent.connected === true;
    const platform = platformConnected("codex", agent, null);
    const cut = cutShort(v, "codex");
    expect([
      toolRow("codex", snap({ codex: agent }), v).pill.text,
      connectionText({ known: true, cut: !!cut, changed: false, configured, mode: null }),
      overallStatus("codex", [], null, null, platform, !!cut && !platform),
      accessText(configured, configured ? null : cut),
    ]).toEqual(want);
  });
  it("the hint names the file, where it points and the way back", () => {
    const cut = cutShort(cutView, "codex")!;
    expect(cutShortHint(cut)).toBe("上次接入 Codex 时中断，接入记录已丢失，但 /h/.codex/config.toml 仍指向 https://relay.example/v1 并带有密钥。请在「诊断与维护」中恢复原始配置。");
    expect(cutShortHint({ ...cut, recorded: true, base_url: null })).toContain("仍指向 中转线路 并带有密钥。请在「诊断与维护」中恢复原始配置或断开接入。");
  });
});

describe("clients connected on the access page", () => {
  const rows = [{ tool: "gemini", configured: false, changed: false, model: null }, { tool: "workbuddy", configured: false }];
  const provider = (agent: string, status: string) => ({ status, profile: { agent, model: "gemini-2.5-pro", base_url: "https://relay.test" } });
  it.each([
    ["an active Gemini provider", [provider("gemini", "active")], { configured: true, changed: false, model: "gemini-2.5-pro" }],
    ["a Gemini provider changed outside", [provider("gemini", "changed")], { configured: true, changed: true }],
    ["a Gemini provider only saved", [provider("gemini", "saved")], { configured: false }],
    ["an active provider of another client", [provider("opencode", "active")], { configured: false }],
  ])("%s", (_name, providers, want) => {
    const [gemini, other] = withAccessConnections(rows, providers);
    expect(gemini).toMatchObject(want);
    expect(other).toEqual(rows[1]);
  });
});

describe("account", () => {
  it.each([
    ["https://pay.example/", "https://pay.example/console/topup"], ["https://u:p@pay.example/base///?q=1#x", "https://pay.example/base/console/topup"],
    ["ftp://pay.example", null], ["", null],
  ])("top-up address of %j", (web, expected) => {
    const r = topupUrl(web);
    if (expected === null) expect(r).toMatchObject({ message: "充值地址无效，请检查站点设置。" });
    else expect(r).toBe(expected);
  });
  it.each([
    [{ usd: 1, quota: { quota: 1, unlimited: false }, quota_per_unit: 500000, band: "healthy", fetched_at: "2026-01-01T00:00:00Z" }, true],
    [{ usd: 1, quota: { quota: 1, unlimited: false }, quota_per_unit: 0, band: "healthy", fetched_at: "2026-01-01T00:00:00Z" }, false],
    [{ usd: 1, quota: { quota: 1, unlimited: false }, quota_per_unit: 1, band: "odd", fetched_at: "2026-01-01T00:00:00Z" }, false],
    [{ usd: 1, quota: { quota: 1, unlimited: false }, quota_per_unit: 1, band: "zero", fetched_at: "never" }, false],
  ])("cached account %j usable: %s", (value, ok) => expect(validCached(value) !== null).toBe(ok));
  it.each([["0", null], ["12.5", null], ["-1", "请输入大于或等于 0 的有效金额。"], ["abc", "请输入大于或等于 0 的有效金额。"], ["", "请输入大于或等于 0 的有效金额。"]])(
    "threshold %j → %s", (text, message) => expect(thresholdError(text)).toBe(message));
  it("statistics replies must match the period and offset asked for", () => {
    expect(analyticsMismatch({ scope: "account", period: "7d", timezone_offset_minutes: 480 }, "7d", 480)).toBeNull();
    expect(analyticsMismatch({ scope: "account", period: "today", timezone_offset_minutes: 480 }, "7d", 480)?.code).toBe("ANALYTICS_SCOPE_MISMATCH");
    expect(statisticsHint("HTTP_404")).toBe("平台暂未开放账户用量统计，请稍后再试。");
    expect(statisticsHint("INSUFFICIENT_SCOPE")).toBe("当前账户暂无权限读取此统计，请重新登录或联系平台管理员。");
    expect(statisticsHint("NETWORK")).toBeNull();
  });
});

describe("wizard", () => {
  it("key warnings and the group-priority text", () => {
    const s = (write: boolean) => ({ user_key_write_available: write }) as Snapshot;
    expect(keyWarning(s(false), { status: 1, unlimited_quota: true })).toBe("当前仅可查看，使用或复制密钥需要重新授权密钥写入权限。");
    expect(keyWarning(s(true), { status: 2, unlimited_quota: true })).toBe("已停用，暂不能用于配置。");
    expect(keyWarning(s(true), null)).toBeNull();
    expect(groupPriorityText({ group: '["a","b"]' })).toBe("1. a → 2. b");
    expect(groupPriorityText({ group: "" })).toBe("由服务器策略决定");
    expect(groupPriorityText({ group: "[x" })).toBe("现有分组格式无法解析，已保留服务器原值");
    expect(groupPriorityText(null)).toBe("由原生服务验证，未提供可编辑元数据");
  });
});

describe("Claude Desktop models", () => {
  it.each([
    ["claude-sonnet-4.5", true], ["anthropic/claude-opus-4-1", true], ["Claude-Haiku-3", true], ["claude-fable-2", true],
    ["claude-3-sonnet", false], ["openai/claude-sonnet-4", false], ["claude-sonnet", false], ["gpt-6-astra", false],
  ])("%s kept: %s", (id, kept) => expect(isClaudeDesktopModel(id)).toBe(kept));
});

describe("bindings shown before a key change", () => {
  it("lists the saved provider and the tools that use the key, for this account only", () => {
    const snap = { account_subject: "s", settings: { issuer: "i", agents: {
      codex: { applied_binding: { credential_ref: { source: "user", id: 5, issuer: "i", subject: "s" } } },
      claude_code: { applied_binding: { credential_ref: { source: "user", id: 5, issuer: "i", subject: "other" } } },
      gemini: { applied_binding: { credential_ref: { source: "cli", id: 5, issuer: "i", subject: "s" } } },
    } } } as unknown as Snapshot;
    const providers = [{ profile: { name: "中转 A", platform: { key_id: 5, issuer: "i", subject: "s" } } }, { profile: { name: "B", platform: { key_id: 6, issuer: "i", subject: "s" } } }];
    expect(keyBindings(snap, { id: 5 }, providers, false)).toEqual(["服务商「中转 A」", "Codex"]);
    expect(keyBindings(snap, { key_id: 5 }, providers, true)).toEqual(["gemini"]);
  });
});
