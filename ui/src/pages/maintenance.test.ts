import { beforeEach, describe, expect, it } from "vitest";
import { notePlatform } from "../app/platform";
import { accessButtons, accessCall, accessState, accessText, confirmText, cutShortText, detectionOf, offersDesktopRestore, selectedTool, TOOLS } from "./Maintenance";

// A system with the Codex desktop app.
beforeEach(() => notePlatform({ codex_desktop_applicable: true }));

describe("maintenance access operations", () => {
  const route = { members: [{ provider: "p1" }], default_provider: "p1", config_fingerprint: "cf", state_fingerprint: "sf", status: "applied" };
  const leave = (client: string, provider: string) => ({ command: "restore_connection_mode", req: {
    client, mode: "direct", default_provider: provider, members: [], expected_config: "cf", expected_state: "sf", accept_conflicts: true } });
  it.each([
    ["disconnect", "codex", null, { command: "disconnect_agent", agent: "codex" }],
    ["disconnect", "claude", { members: [] }, { command: "disconnect_agent", agent: "claude" }],
    ["restore", "codex", undefined, { command: "restore_agent_original", agent: "codex" }],
    ["restore", "codex", route, leave("codex", "p1")],
    ["disconnect", "claude", route, leave("claude", "p1")],
    ["disconnect", "codex", { ...route, default_provider: null }, leave("codex", "")],
  ] as const)("%s %s with mode %j", (pending, client, mode, want) => {
    expect(accessCall(pending, client, mode as never)).toEqual(want);
  });

  // Only leaving route mode brings the whole client configuration back; a
  // plain disconnect says it puts back the values the connection replaced.
  it.each([
    ["disconnect", "claude", null, /^将把接入时修改的配置项恢复为接入前的值/],
    ["disconnect", "codex", { members: [] }, /^将把接入时修改的配置项恢复为接入前的值/],
    ["disconnect", "claude", route, /^将恢复进入接入模式前的完整客户端配置/],
    ["restore", "codex", null, /^将从原始备份恢复/],
  ] as const)("the %s dialog of %s with mode %j", (pending, client, mode, want) => {
    expect(confirmText(pending, client, mode as never)).toMatch(want);
  });

  it.each([
    ["/maintenance", "codex"], ["/maintenance?tool=claude", "claude"], ["/maintenance?tool=workbuddy", "workbuddy"], ["/maintenance?tool=nope", "codex"], ["/maintenance?tool=", "codex"],
  ])("route %s selects %s", (route, id) => {
    expect(selectedTool(route).id).toBe(id);
  });
});

describe("maintenance detection and access state", () => {
  const tool = (id: string) => TOOLS.find((t) => t.id === id)!;
  const view = { codex_desktop_applicable: true, codex_desktop: { installed: true, version: "0.153.4" }, claude: { installed: false } };
  const rows = [{ tool: "gemini", detection: { installed: true }, configured: true }, { tool: "codex_cli", detection: { installed: false }, configured: false }];
  it.each([
    ["codex", { view, viewFailed: false, rows: null, rowsFailed: true }, "0.153.4"],
    ["claude", { view, viewFailed: false, rows: null, rowsFailed: true }, "未检测到"],
    ["gemini", { view, viewFailed: false, rows, rowsFailed: false }, "已安装"],
    ["codex_cli", { view, viewFailed: false, rows, rowsFailed: false }, "未检测到"],
    // Failed client rows leave the agents view's tools as detected.
    ["workbuddy", { view, viewFailed: false, rows: null, rowsFailed: true }, "检测失败"],
    ["codex_cli", { view, viewFailed: false, rows: null, rowsFailed: true }, "检测失败"],
    ["claude", { view: null, viewFailed: true, rows, rowsFailed: false }, "检测失败"],
    ["claude", { view: null, viewFailed: false, rows: null, rowsFailed: false }, "检测中"],
  ] as const)("%s with %j shows %s", (id, detected, text) => {
    expect(detectionOf(tool(id), detected as never).text).toBe(text);
  });

  it.each([
    ["codex", { agents: { codex: { connected: true } } }, null, true, ["disconnect", "restore"]],
    ["codex", {}, null, false, ["restore"]],
    ["claude", { agents: { claude_code: { connected: true } } }, null, true, ["disconnect"]],
    ["codex_cli", { agents: { codex: { connected: true } } }, [{ tool: "codex_cli", configured: false }], false, ["restore"]],
    ["codex_cli", {}, [{ tool: "codex_cli", configured: true }], true, ["disconnect", "restore"]],
    ["gemini", {}, [{ tool: "gemini", configured: true }], true, []],
    ["antigravity", {}, null, false, []],
  ] as const)("%s: access state and buttons", (id, settings, clientRows, connected, buttons) => {
    const state = accessState(tool(id), settings as never, clientRows as never);
    expect(state).toBe(connected);
    expect(accessButtons(tool(id), state)).toEqual(buttons);
  });

  // A connection cut short, its record lost, that the file still holds.
  const cut = (recorded: boolean, base_url: string | null = "https://relay.example/v1") =>
    ({ tool: "codex", path: "/h/.codex/config.toml", point: "/d/p", base_url, recorded });
  it.each([
    ["no record left to undo", cut(false), "上次接入中断", ["restore"],
      "上次接入 Codex 时中断，接入记录已丢失，但 /h/.codex/config.toml 仍指向 https://relay.example/v1 并带有密钥。可用“恢复原始配置”放回首次接入前的文件。"],
    ["the manifest's record left", cut(true, null), "上次接入中断", ["disconnect", "restore"],
      "上次接入 Codex 时中断，接入记录已丢失，但 /h/.codex/config.toml 仍指向 中转线路 并带有密钥。可用“恢复原始配置”放回首次接入前的文件，或用“断开接入”撤销这次接入。"],
  ] as const)("codex_cli cut short, %s", (_name, c, text, buttons, note) => {
    expect(accessText(false, c)).toBe(text);
    expect(accessButtons(tool("codex_cli"), false, c)).toEqual(buttons);
    expect(cutShortText(c)).toBe(note);
  });
  it("without a connection cut short the texts are as before", () => {
    expect([accessText(true, null), accessText(false, null)]).toEqual(["已配置", "尚未配置"]);
  });

  it.each([
    ["claude_desktop", { tool: "claude_desktop", configured: true, model: "claude-sonnet-5-5" }, true],
    // A binding that is not (or no longer) verified can still be restored.
    ["workbuddy", { tool: "workbuddy", configured: false, model: "deepseek-v4-pro" }, true],
    ["antigravity", { tool: "antigravity", configured: false, model: null }, false],
    ["antigravity", null, false],
    ["gemini", { tool: "gemini", configured: true, model: "gemini-2.5-pro" }, false],
  ] as const)("%s offers the desktop restore: %j", (id, row, offered) => {
    expect(offersDesktopRestore(tool(id), row as never)).toBe(offered);
  });

  it("keeps the tools page's order and lets Codex CLI act on Codex", () => {
    expect(TOOLS.map((t) => t.id)).toEqual(["codex", "claude", "codex_cli", "gemini", "claude_desktop", "workbuddy", "antigravity"]);
    expect(tool("codex_cli").client).toBe("codex");
  });
});
