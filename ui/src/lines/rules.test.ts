import { describe, expect, it } from "vitest";
import type { Snapshot } from "../commands";
import {
  acceptReply, credentialText, fastestLine, keptText, keptTools, MISMATCH, regionBadge, resultStatus, scopeSnapshot, targetStatusText, toolLabel,
} from "./rules";

const line = { id: "main", display_name: "主", base_url: "https://a.example/" };

describe("measurement replies", () => {
  it.each([
    [{ line_id: "main", base_url: "https://a.example", ok: true }, true],
    [{ line_id: "main", base_url: "https://a.example///", ok: true }, true],
    [{ line_id: "hk", base_url: "https://a.example", ok: true }, false],
    [{ line_id: "main", base_url: "https://b.example", ok: true }, false],
  ])("%j accepted: %s", (reply, accepted) => {
    const r = acceptReply(line, reply);
    expect(r === reply).toBe(accepted);
    if (!accepted) expect(r).toMatchObject({ status: "failed", ok: false, error: MISMATCH });
  });

  it("the fastest line is the quickest healthy one with a time, not one being measured again", () => {
    const results = {
      a: { ok: true, status: "healthy", http_ms: 120 }, b: { ok: true, status: "healthy", http_ms: 80 },
      c: { ok: true, status: "partial", http_ms: 10 }, d: { ok: true, status: "healthy", http_ms: null }, e: { ok: false, status: "failed", http_ms: 5 },
    };
    expect(fastestLine(results, new Set())).toBe("b");
    expect(fastestLine(results, new Set(["b"]))).toBe("a");
  });

  it.each([
    [undefined, false, "未测速"], [undefined, true, "正在测量 3 次请求"], [{ status: "healthy", ok: true }, false, "连接正常"],
    [{ status: "failed", ok: false }, false, "连接失败"], [{ status: "healthy", ok: false }, false, "连接失败"], [{ status: "degraded", ok: true }, false, "部分请求失败"],
  ])("%j measuring %s → %s", (r, measuring, text) => expect(resultStatus(r, measuring).text).toBe(text));
});

describe("texts", () => {
  it.each([
    [{ rollback: "failed", status: "success", configuration_written: true, verified: true }, "恢复失败，需要处理"],
    [{ rollback: "not_needed", status: "success", configuration_written: true, verified: true }, "配置已更新并通过验证"],
    [{ rollback: "restored", status: "failed" }, "更新失败，已恢复操作前配置"],
    [{ status: "failed", configuration_written: true }, "配置已写入，验证未完成"],
    [{ status: "failed" }, "未完成更新，配置未写入"],
  ])("target %j → %s", (t, text) => expect(targetStatusText(t)).toBe(text));

  it.each([
    [null, "缺少已应用凭据记录"], [{ source: "user", id: 3 }, "个人密钥 #3"], [{ source: "cli" }, "应用托管密钥 本机凭据"],
    [{ source: "external", id: 1 }, "导入的本机凭据"], [{ source: "local_provider", issuer: "https://relay.test/v1" }, "已保存的服务商"],
    [{ source: "odd" }, "未知凭据类型"],
  ])("credential %j → %s", (ref, text) => expect(credentialText(ref)).toBe(text));

  it("region badges and the scope of connected tools", () => {
    expect(["main", "cdn", "us", "hk", "x"].map(regionBadge)).toEqual(["CN", "GLOBAL", "US", "HK", "API"]);
    const snap = { settings: { agents: { codex: { connected: true, applied_binding: { model: "m", relay_base_url: "r", configuration_fingerprint: "f" } }, claude_code: { connected: true }, gemini: { connected: false } } } } as unknown as Snapshot;
    expect(JSON.parse(scopeSnapshot(snap))).toEqual([
      { agent: "codex", binding: { credential_ref: null, model: "m", relay: "r", fingerprint: "f" } }, { agent: "claude", binding: null },
    ]);
  });
});

describe("the tools a switch leaves on their own provider", () => {
  it.each([["opencode", "OpenCode"], ["copilot", "Copilot CLI"], ["qoder_cn", "Qoder CLI 国内版"], ["gemini", "Gemini CLI"], ["cursor", "cursor"]])(
    "%s is named %s", (id, name) => expect(toolLabel(id)).toBe(name));
});

describe("where a switch leaves each tool it did not move", () => {
  const provider = (id: string, agent: string, lineId: string | null, base: string) =>
    ({ id, agent, name: `服务商 ${id}`, base_url: base, ...(lineId ? { platform: { line_id: lineId } } : {}) });
  const snap = {
    site: { lines: [{ id: "main", display_name: "主线路", base_url: "https://main.test" }, { id: "hk", display_name: "香港", base_url: "https://hk.test/" }] },
    settings: {
      local_providers: {
        a: provider("a", "codex", "main", "https://main.test/v1"),
        b: provider("b", "opencode", "hk", "https://hk.test/v1"),
        c: provider("c", "copilot", "main", "https://main.test/v1"), d: provider("d", "copilot", "hk", "https://hk.test/v1"),
        e: provider("e", "kimi", null, "https://own.test"),
      },
      agents: {
        codex: { connected: true, applied_binding: { relay_base_url: "https://main.test/v1", credential_ref: { source: "local_provider", local_handle: "a" } } },
        claude_code: { connected: true, applied_binding: { relay_base_url: "https://hk.test", credential_ref: { source: "local_provider", local_handle: "gone" } } },
        mystery: { connected: true, applied_binding: { relay_base_url: "https://x.test", credential_ref: { source: "user", id: 1 } } },
        later: { connected: true },
      },
    },
  } as unknown as Snapshot;
  it.each([
    ["codex", "Codex CLI 仍在线路“主线路”：使用已保存的服务商「服务商 a」，不随平台线路切换。"],
    // A provider the page no longer holds: the relay address names the line.
    ["claude", "Claude Code 仍在线路“香港”：使用已保存的服务商，不随平台线路切换。"],
    ["mystery", "mystery 仍在 https://x.test：此工具暂不支持切换线路。"],
    ["later", "later 保持原线路：此工具暂不支持切换线路。"],
    // Bound in its own files: its one provider, or the line all its providers share.
    ["opencode", "OpenCode 仍在线路“香港”：使用已保存的服务商「服务商 b」，不随平台线路切换。"],
    ["copilot", "Copilot CLI 保持原线路：使用已保存的服务商，不随平台线路切换。"],
    ["kimi", "Kimi Code 仍在 https://own.test：使用已保存的服务商「服务商 e」，不随平台线路切换。"],
  ])("%s: %s", (agent, text) => {
    const [k] = keptTools(snap, [agent]);
    expect(keptText(k)).toBe(text);
  });
  it("reads only names", () => expect(keptTools(snap, undefined)).toEqual([]));
});
