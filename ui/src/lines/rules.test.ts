import { describe, expect, it } from "vitest";
import type { Snapshot } from "../commands";
import { acceptReply, credentialText, fastestLine, MISMATCH, regionBadge, resultStatus, scopeSnapshot, targetStatusText, toolLabel } from "./rules";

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
