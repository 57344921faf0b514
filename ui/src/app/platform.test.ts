import { afterEach, describe, expect, it, vi } from "vitest";
import type { Snapshot } from "../commands";
import { platformConnected, overallStatus } from "../access/rules";
import { toolRow } from "../pages/toolRows";
import { detectionOf, selectedTool, TOOLS } from "../pages/Maintenance";
import { toolName } from "../setup/flow";
import { verifyBlocker } from "../diagnostics/rules";
import { launchCommand, notApplicable, notePlatform } from "./platform";

// Where the agents view reports no Codex desktop app (Linux).
const linux = { codex_desktop_applicable: false, codex_desktop: { installed: false }, codex: { installed: true, version: "0.1", path: "/u/bin/codex" },
  claude: { installed: true, version: "2.0" }, configuration_drift: {} };
const mac = { ...linux, codex_desktop_applicable: true, codex_desktop: { installed: true, version: "1.0" } };
// A view that does not say whether the app exists, with a version under its
// detection: not taken for a system that has it.
const unsaid = { codex_desktop: { installed: true, version: "0.153.4" }, codex: { installed: true, version: "0.170.0" },
  claude: { installed: false }, configuration_drift: {} };
const lines = [{ id: "main", display_name: "大陆线路", base_url: "https://relay.example" }];
const snap = (agents: Record<string, unknown>) =>
  ({ site: { lines }, signed_in: true, settings: { agents, relay_base_url: "https://relay.example" } }) as unknown as Snapshot;
const connectedCodex = { codex: { connected: true, applied_binding: { verification: "passed", verified_at: "t", model: "gpt-5", credential_ref: { source: "user", id: 1 } } } };

afterEach(() => notePlatform({ codex_desktop_applicable: true }));

describe("a system without the Codex desktop app", () => {
  it.each([
    // view, the Codex row's name and version, its launch button and command
    [linux, "Codex CLI", "0.1", "启动", "启动 Codex CLI", { command: "additional_client_launch", args: { tool: "codex_cli" } }],
    [unsaid, "Codex CLI", "0.170.0", "启动", "启动 Codex CLI", { command: "additional_client_launch", args: { tool: "codex_cli" } }],
    [mac, "Codex App", "1.0", "打开", "打开 Codex App", { command: "launch_agent", args: { agent: "codex" } }],
  ])("a connected Codex row (%#) names and starts the Codex that exists", (view, name, version, label, aria, launch) => {
    notePlatform(view);
    const row = toolRow("codex", snap(connectedCodex), view);
    expect([toolName("codex"), row.version, row.main.label, row.main.aria, row.main.action]).toEqual([name, version, label, aria, "launch"]);
    expect(launchCommand("codex")).toEqual(launch);
    expect(launchCommand("claude")).toEqual({ command: "launch_agent", args: { agent: "claude" } });
  });

  it("before the first view the page offers no Codex App", async () => {
    vi.resetModules();
    const platform = await import("./platform");
    const flow = await import("../setup/flow");
    expect([platform.codexDesktopExists(), flow.toolName("codex"), platform.launchCommand("codex").command])
      .toEqual([false, "Codex CLI", "additional_client_launch"]);
    expect(platform.notApplicable("codex_app", null)).toBe(true);
  });

  it.each([
    ["codex", { installed: true }, true],
    ["codex_app", null, true],
    ["claude_desktop", { installed: false }, true],
    // Files of a desktop client found here are still worked on.
    ["claude_desktop", { installed: true }, false],
    ["workbuddy", null, true],
    ["antigravity", { installed: false }, true],
    ["gemini", { installed: false }, false],
    ["codex_cli", { installed: false }, false],
  ])("%s detected as %j is not applicable: %s", (tool, detection, want) => {
    notePlatform(linux);
    expect(notApplicable(tool, detection)).toBe(want);
    notePlatform(mac);
    expect(notApplicable(tool, detection)).toBe(false);
  });

  it("the maintenance page starts on Codex CLI and shows the app as not applicable", () => {
    notePlatform(linux);
    expect(selectedTool("/maintenance").id).toBe("codex_cli");
    expect(selectedTool("/maintenance?tool=claude").id).toBe("claude");
    const app = TOOLS.find((t) => t.id === "codex")!;
    expect(detectionOf(app, { view: linux, viewFailed: false, rows: [], rowsFailed: false }).text).toBe("不适用");
    notePlatform(mac);
    expect(selectedTool("/maintenance").id).toBe("codex");
  });

  it("the diagnostics names Codex CLI in its verify warnings", () => {
    notePlatform(linux);
    expect(verifyBlocker(snap({}), linux)).toBe("请先确认 Codex CLI 的已应用密钥与模型。");
  });
});

describe("the access page and a connection made from the tools page", () => {
  const binding = { model: "gpt-5", relay_base_url: "https://relay.example", credential_ref: { source: "user", id: 3 } };
  it.each([
    ["codex", { connected: true, applied_binding: binding }, { mode: "direct", status: "active" }, "已接入"],
    ["gemini", { connected: true, applied_binding: binding }, null, "已接入"],
    ["claude", { connected: false, applied_binding: binding }, { mode: "direct", status: "active" }, "尚未接入"],
    ["codex", { connected: true }, { mode: "direct", status: "active" }, "尚未接入"],
    // A saved provider's binding is told by its card; a routed client by its mode.
    ["codex", { connected: true, applied_binding: { ...binding, credential_ref: { source: "local_provider", local_handle: "p" } } }, { mode: "direct", status: "active" }, "尚未接入"],
    ["codex", { connected: true, applied_binding: binding }, { mode: "route", status: "active" }, "已接入 · 路由模式"],
    ["codex", { connected: true, applied_binding: binding }, { mode: "direct", status: "changed" }, "外部配置有变更"],
    // Claude Desktop keeps its own texts for a saved binding.
    ["claude_desktop", { connected: true, applied_binding: binding }, null, "尚未接入"],
  ])("%s %j with view %j reads %s", (client, agent, view, want) => {
    const platform = platformConnected(client, agent, view);
    expect(overallStatus(client, [], view, null, platform)).toBe(want);
  });
});
