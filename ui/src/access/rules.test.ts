import { describe, expect, it } from "vitest";
import {
  addedText, advancedValid, canSave, cardStatus, chosenClient, currentProvider, deleteDisabled, filterModels, needsConfirmation, pendingProvider, routedProvider,
  normalizeAddress, offersRestore, overallStatus, pickDefault, restoredText, savedModels, stopText, visibleProviders,
} from "./rules";

const item = (id: string, status = "saved", extra: Record<string, unknown> = {}) => ({
  status, env_conflicts: [], warnings: [], key_present: true, config_fingerprint: `cfg-${id}`,
  profile: { id, revision: `r-${id}`, agent: "codex", name: `P ${id}`, base_url: "https://relay.example/v1", model: "gpt-5", ...extra },
});

describe("the client of a route", () => {
  it.each([
    [null, JSON.stringify({ client: "claude", section: "direct" }), "claude"],
    ["nope", JSON.stringify({ client: "claude" }), "codex"],
    ["gemini", JSON.stringify({ client: "claude" }), "gemini"],
    [null, "{not json", "codex"],
    [null, JSON.stringify({ client: "elsewhere" }), "codex"],
    [null, null, "codex"],
  ])("query %s, stored %s → %s", (q, stored, want) => expect(chosenClient(q, stored)).toBe(want));
});

describe("which provider a client uses", () => {
  const link = { key_id: 7, issuer: "https://id.example", subject: "sub-1", models: ["gpt-5"] };
  const a = item("a", "saved", { platform: link });
  const b = item("b");
  const binding = {
    credential_ref: { source: "user", id: 7, issuer: "https://id.example", subject: "sub-1", local_handle: null },
    model: "gpt-5", relay_base_url: " HTTPS://relay.example/v1/ ",
  };
  const direct = { mode: "direct", status: "active", default_provider: null, members: [] };

  it("a direct, active view names its default; a binding names a platform provider by its key", () => {
    expect(currentProvider("codex", [a, b], { ...direct, default_provider: "b" }, null)?.profile.id).toBe("b");
    expect(currentProvider("codex", [a, b], direct, binding)?.profile.id).toBe("a");
    expect(currentProvider("codex", [a, b], direct, { ...binding, model: "o3" })).toBeNull();
    expect(currentProvider("codex", [a, b], direct, { ...binding, credential_ref: { ...binding.credential_ref, source: "cli" } })).toBeNull();
    expect(currentProvider("codex", [a, b], direct, { credential_ref: { local_handle: "b" } })?.profile.id).toBe("b");
  });

  it("route mode or a view that is not active has no current provider", () => {
    expect(currentProvider("codex", [a, b], { ...direct, mode: "route", default_provider: "a" }, binding)).toBeNull();
    expect(currentProvider("codex", [a, b], { ...direct, status: "stopped", default_provider: "a" }, null)).toBeNull();
    expect(currentProvider("codex", [a, b], null, binding)).toBeNull();
  });

  it("switch clients go by the item's status", () => {
    expect(currentProvider("gemini", [item("x"), item("y", "registered")], null, null)?.profile.id).toBe("y");
  });

  it("the proxy's own providers are never shown nor counted", () => {
    const own = item("p", "changed", { name: "Kovra 本地代理 / codex" });
    const visible = visibleProviders([own, b, { ...item("c"), profile: { ...item("c").profile, agent: "claude" } }], "codex");
    expect(visible.map((i) => i.profile.id)).toEqual(["b"]);
    expect(overallStatus("codex", visible, direct, null)).toBe("尚未接入");
  });
});

describe("status texts and card actions", () => {
  it.each([
    [{ status: "changed" }, [], null, "外部配置有变更"],
    [{ status: "active" }, [item("a", "pending")], null, "修改待应用"],
    [{ status: "stopped" }, [], null, "本地服务未运行"],
    [{ status: "active" }, [item("a")], item("a"), "使用中"],
    // Routed through the local proxy, the client is connected.
    [{ mode: "route", status: "active" }, [item("a")], null, "已接入 · 路由模式"],
    [{ mode: "route", status: "stopped" }, [item("a")], null, "本地服务未运行"],
    [{ mode: "direct", status: "active" }, [item("a")], null, "尚未接入"],
  ])("view %j → %s", (view, visible, current, want) => expect(overallStatus("codex", visible, view, current)).toBe(want));

  it("a routed client's members read 路由中 and its default provider is the one it starts with", () => {
    const route = { mode: "route", status: "active", default_provider: "b", members: ["a", "b"] };
    expect(cardStatus("codex", item("a"), null, route)).toEqual({ text: "路由中", tone: "ok" });
    expect(cardStatus("codex", item("c"), null, route)).toEqual({ text: "历史配置", tone: "muted" });
    expect(cardStatus("codex", item("a"), null, { ...route, status: "stopped" })).toEqual({ text: "历史配置", tone: "muted" });
    expect(routedProvider("codex", [item("a"), item("b")], route)?.profile.id).toBe("b");
    expect(routedProvider("codex", [item("a"), item("b")], { ...route, mode: "direct" })).toBeNull();
  });

  it("an edit waiting to be applied leaves the client on the provider it was connected to", () => {
    const waiting = { mode: "direct", status: "pending", default_provider: "b", members: ["b"] };
    const list = [item("a"), item("b", "pending")];
    expect(pendingProvider("codex", list, waiting)?.profile.id).toBe("b");
    expect(overallStatus("codex", list, waiting, null)).toBe("修改待应用");
    expect(pendingProvider("codex", list, { ...waiting, status: "active" })).toBeNull();
    expect(pendingProvider("codex", list, { ...waiting, mode: "route" })).toBeNull();
    expect(pendingProvider("gemini", list, waiting)).toBeNull();
  });

  it("pick-in-client clients read 已添加", () => {
    expect(overallStatus("copilot", [item("a", "active")], null, item("a"))).toBe("已添加");
    expect(cardStatus("copilot", item("a", "active"), item("a"))).toEqual({ text: "已添加", tone: "ok" });
  });

  it.each([
    [item("a", "changed"), null, "外部配置有变更", "warn"],
    [item("a", "pending"), null, "修改待应用", "warn"],
    [item("a"), item("a"), "使用中", "ok"],
    [item("a", "saved", { platform: {} }), null, "已保存", "muted"],
    [item("a"), null, "历史配置", "muted"],
  ])("card %#", (i, current, text, tone) => expect(cardStatus("codex", i, current)).toEqual({ text, tone }));

  it("confirmation before a switch over changed files or environment overrides", () => {
    expect(needsConfirmation({ status: "changed" }, item("a"))).toBe(true);
    expect(needsConfirmation(null, { ...item("a"), env_conflicts: [{ name: "OPENAI_BASE_URL" }] })).toBe(true);
    expect(needsConfirmation({ status: "active" }, item("a"))).toBe(false);
  });

  it("delete is refused for the current provider, an applied one, and a routed member", () => {
    const route = { mode: "route", members: ["a"] };
    expect(deleteDisabled(item("a"), null, route, false)).toBe(true);
    expect(deleteDisabled(item("b"), null, route, false)).toBe(false);
    expect(deleteDisabled(item("b"), item("b"), null, false)).toBe(true);
    expect(deleteDisabled(item("b", "active"), null, null, false)).toBe(true);
    expect(deleteDisabled(item("b"), null, null, true)).toBe(true);
  });

  it("restore is offered on the mode default, and on applied providers of plain switch clients", () => {
    expect(offersRestore("codex", item("a"), { default_provider: "a" })).toBe(true);
    expect(offersRestore("codex", item("b"), { default_provider: "a" })).toBe(false);
    expect(offersRestore("gemini", item("b", "active"), null)).toBe(true);
    expect(offersRestore("gemini", item("b"), null)).toBe(false);
    expect(offersRestore("workbuddy", item("b", "active"), null)).toBe(false);
  });

  it.each([
    [{ stopped: 2, failed: 1 }, "已请求关闭 2 个进程，1 个进程未能关闭。"],
    [{ stopped: 3, failed: 0 }, "已请求关闭 3 个客户端进程。"],
    [{ stopped: 0, failed: 0 }, "未找到可识别的客户端进程。"],
  ])("stop %j", (r, want) => expect(stopText(r)).toBe(want));
});

describe("the provider editor", () => {
  it.each([
    ["https://r.example/v1/", "anthropic", "https://r.example"],
    ["https://r.example/v1/", "openai_chat", "https://r.example/v1"],
    ["https://r.example/v1/", "openai_responses", "https://r.example/v1"],
    ["https://r.example/v1/", "gemini_native", "https://r.example/v1"],
    ["https://r.example///", "openai_chat", "https://r.example/v1"],
  ])("%s as %s → %s", (a, f, want) => expect(normalizeAddress(a, f)).toBe(want));

  it("client model filters", () => {
    expect(filterModels("claude_desktop", ["anthropic/claude-sonnet-4-5", "claude-3-5-sonnet", "CLAUDE-OPUS-4", "gpt-5"]))
      .toEqual(["anthropic/claude-sonnet-4-5", "CLAUDE-OPUS-4"]);
    expect(filterModels("antigravity", ["google/gemini-2.5-pro", "gemini-2.5-flash-image", "gemini-embedding-001", "palm"]))
      .toEqual(["google/gemini-2.5-pro"]);
    expect(filterModels("workbuddy", ["gpt-5", "text-embedding-3", "whisper-1", "DALL-E-3"])).toEqual(["gpt-5"]);
    expect(filterModels("codex", ["a", "b"])).toEqual(["a", "b"]);
  });

  it("the default model after a fetch", () => {
    expect(pickDefault("codex", ["a", "gpt-5"], "a", "gpt-5")).toBe("a");
    expect(pickDefault("codex", ["a", "gpt-5"], "", "gpt-5")).toBe("gpt-5");
    expect(pickDefault("claude", ["a", "gpt-5"], "", "gpt-5")).toBe("a");
    expect(pickDefault("codex", [], "x", "gpt-5")).toBe("");
    // Gemini CLI and OpenCode start on a model of the protocol they speak.
    const listed = ["claude-sonnet-4-5", "gemini-2.5-pro", "gpt-5"];
    expect(pickDefault("gemini", listed, "", "gpt-5", "gemini_native")).toBe("gemini-2.5-pro");
    expect(pickDefault("opencode", listed, "", "gpt-5", "openai_chat")).toBe("gpt-5");
    expect(pickDefault("opencode", listed, "", "gpt-5", "anthropic")).toBe("claude-sonnet-4-5");
    expect(pickDefault("opencode", ["claude-sonnet-4-5"], "", null, "gemini_native")).toBe("claude-sonnet-4-5");
    expect(pickDefault("gemini", listed, "gpt-5", null, "gemini_native")).toBe("gpt-5");
    expect(pickDefault("claude", ["a", "claude-x"], "", null, "anthropic")).toBe("a");
  });

  it.each([
    ["kimi", {}, false],
    ["kimi", { model_context_window: 128000 }, true],
    ["codex", { model_context_window: 200000, model_auto_compact_token_limit: 300000 }, false],
    ["codex", { model_context_window: 200000, model_auto_compact_token_limit: 150000 }, true],
    ["codex", { model_context_window: 1.5 }, false],
    ["codex", { model_auto_compact_token_limit: 0 }, false],
    ["codex", { model_context_window: null }, true],
  ])("%s %j valid: %s", (client, adv, ok) => expect(advancedValid(client, adv)).toBe(ok));

  it("saving sends the default and the set extra models only", () => {
    expect(savedModels("gpt-5", { review_model: "o3", claude_opus_model: "", claude_haiku_model: "gpt-5" })).toEqual(["gpt-5", "o3"]);
    const base = { inFlight: false, signedIn: true, name: "n", key: {}, models: ["gpt-5", "o3"], defaultModel: "gpt-5",
      address: "https://r/v1", advanced: {}, client: "codex" };
    expect(canSave(base)).toBe(true);
    expect(canSave({ ...base, advanced: { review_model: "gone" } })).toBe(false);
    expect(canSave({ ...base, defaultModel: "missing" })).toBe(false);
    expect(canSave({ ...base, name: "  " })).toBe(false);
    expect(canSave({ ...base, key: null })).toBe(false);
    expect(canSave({ ...base, inFlight: true })).toBe(false);
  });
});

describe("after a provider was added to a client that picks it", () => {
  it.each([
    ["copilot", "gpt-5", "供应商已添加，请在 Copilot CLI 中使用 --model kovra_desktop/gpt-5。"],
    ["copilot", "", "供应商已添加，请在客户端中选择对应模型。"],
    ["pi", "gpt-5", "供应商已添加，请在客户端中选择对应模型。"],
  ])("%s %s", (client, model, text) => expect(addedText(client, model)).toBe(text));
});

describe("after a restore", () => {
  it.each([
    ["files edited outside replaced", { status: "saved", kept_copy: "/d/backups/connection-modes/1-2-3" },
      "已恢复接入前配置，请重新打开客户端。被替换的文件已另存在 /d/backups/connection-modes/1-2-3。"],
    ["nothing replaced but what the mode wrote", { status: "saved" }, "已恢复接入前配置，请重新打开客户端。"],
    ["a disconnect's null", null, "已恢复接入前配置，请重新打开客户端。"],
    ["an empty path", { kept_copy: "" }, "已恢复接入前配置，请重新打开客户端。"],
  ])("%s", (_name, reply, text) => expect(restoredText(reply)).toBe(text));
});
