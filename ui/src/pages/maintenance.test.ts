import { describe, expect, it } from "vitest";
import { accessCall, selectedTool } from "./Maintenance";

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

  it.each([
    ["/maintenance", "codex"], ["/maintenance?tool=claude", "claude"], ["/maintenance?tool=workbuddy", "codex"], ["/maintenance?tool=", "codex"],
  ])("route %s selects %s", (route, id) => {
    expect(selectedTool(route).id).toBe(id);
  });
});
