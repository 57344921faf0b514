import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Snapshot } from "../commands";
import { notePlatform } from "../app/platform";
import { AgentsCache, MAX_ENTRIES } from "./agents";
import { SetupStore } from "./store";

type Handler = (args: Record<string, unknown>) => unknown;

function fakeBridge(handlers: Record<string, Handler>) {
  const calls: [string, Record<string, unknown>][] = [];
  window.__kovra = {
    async invoke(cmd, args) {
      calls.push([cmd, args]);
      const h = handlers[cmd];
      if (!h) throw { code: "INTERNAL", message: `no ${cmd}` };
      return h(args);
    },
    async listen() {
      return () => {};
    },
  };
  return calls;
}

const snap = { signed_in: true, account_subject: "s", settings: { issuer: "i", agents: {} } } as unknown as Snapshot;
const installedView = { codex_desktop_applicable: true, codex_desktop: { installed: true, version: "1" }, claude: { installed: true, version: "2" } };
const okResult = { preview: { credential_ref: { source: "user", id: 5 }, model: "m" }, result: { targets: [{ agent: "claude", status: "success", rollback: "not_needed", verified: true }] }, key: { name: "k", key: "sk-abcdefghijklmnop" } };
const flush = () => new Promise((r) => setTimeout(r, 0));

// A system with the Codex desktop app, unless a test says otherwise.
beforeEach(() => { vi.useRealTimers(); notePlatform({ codex_desktop_applicable: true }); });
afterEach(() => { delete window.__kovra; });

describe("the setup store", () => {
  it("a connect that needs a sign-in waits for it and resumes on the sign-in event", async () => {
    let attempts = 0;
    const calls = fakeBridge({
      agents_view: () => installedView,
      configure_agent: () => { attempts++; if (attempts === 1) throw { code: "SESSION_EXPIRED", message: "expired" }; return okResult; },
      login: () => null,
    });
    const store = new SetupStore();
    store.begin("claude", snap, installedView);
    store.setLoginRoute("cdn");
    const reload = vi.fn(async () => {});
    await store.run(reload);
    expect(store.state.phase).toBe("login");
    expect(store.title()).toBe("等待账户登录");
    expect(calls.find(([c]) => c === "login")?.[1]).toEqual({ route: "cdn" });
    store.handleEvent({ kind: "auth_changed", signed_in: true });
    await flush(); await flush(); await flush();
    await vi.waitFor(() => expect(store.state.phase).toBe("complete"));
    expect(store.state.draft?.keyMask).toBe("sk-••••••••mnop");
    expect(reload).toHaveBeenCalled();
  });

  it("a failed login event ends the interlude with its code and message", async () => {
    fakeBridge({ configure_agent: () => { throw { code: "AUTH_FAILED", message: "no" }; }, login: () => null });
    const store = new SetupStore();
    store.begin("claude", snap, installedView);
    await store.run(async () => {});
    store.handleEvent({ kind: "login_failed", code: "STATE_MISMATCH", message: "bad state" });
    expect(store.state).toMatchObject({ phase: "failed", step: "result", error: { code: "STATE_MISMATCH", message: "bad state" } });
  });

  it("Node.js missing hands over to a manual install; the desktop app missing fails on the install screen", async () => {
    fakeBridge({ install_codex: () => { throw { code: "NODE_INSTALL_REQUIRED", message: "node" }; } });
    const store = new SetupStore();
    store.begin("codex", snap, {});
    await store.run(async () => {});
    expect(store.state).toMatchObject({ phase: "manual", stage: "manual-handoff", step: "environment" });
    store.reset();

    fakeBridge({ install_codex: () => { throw { code: "CODEX_NOT_INSTALLED", message: "app missing" }; } });
    store.begin("codex", snap, {});
    await store.run(async () => {});
    expect(store.state).toMatchObject({ phase: "failed", step: "environment", error: { code: "CODEX_NOT_INSTALLED" } });
    expect(store.title()).toBe("安装没有完成");
  });

  it("an install result that does not show the tool installed is refused", async () => {
    // A desktop app that is not there, or no desktop app and no program.
    for (const reply of [{ path: "/x", desktop: { installed: false } }, { path: "/x", cli: {} }]) {
      fakeBridge({ install_codex: () => reply });
      const store = new SetupStore();
      store.begin("codex", snap, {});
      store.updateDraft({ mode: "install-only" });
      await store.install(async () => {});
      expect(store.state.error).toEqual({ code: "INSTALL_FAILED", message: "尚未确认 Codex App 已安装，请完成安装后重新检测。" });
    }
  });

  it("where there is no Codex desktop app, the installed command-line tool counts", async () => {
    fakeBridge({ install_codex: () => ({ path: "/h/.kovra/bin/codex", version: "0.169.0", source: "https://mirror",
      cli: { path: "/h/.kovra/bin/codex", version: "0.169.0", update: { status: "check_skipped" } } }),
    agents_view: () => ({ codex_desktop_applicable: false, codex: { installed: true, version: "0.169.0" } }) });
    const store = new SetupStore();
    store.begin("codex", snap, {});
    store.updateDraft({ mode: "install-only" });
    await store.install(async () => {});
    expect(store.state.error).toBeNull();
    expect(store.state.installed?.cli?.path).toBe("/h/.kovra/bin/codex");
  });

  it("an apply whose refresh fails keeps the result and adds the error", async () => {
    fakeBridge({
      preview_agent_config: () => ({ preview_id: "p1" }), apply_agent_config: () => okResult.result,
      agents_view: () => { throw { code: "IO", message: "disk" }; },
    });
    const store = new SetupStore();
    store.begin("claude", snap, installedView);
    store.updateDraft({ credential: { source: "user", id: 1 }, model: "claude-x", modelAutomatic: false });
    await store.preview();
    expect(store.state).toMatchObject({ phase: "preview", step: "preview" });
    await store.apply(async () => {});
    expect(store.state.phase).toBe("complete");
    expect(store.state.result).toEqual(okResult.result);
    expect(store.state.error?.message).toBe("操作已完成，但本机状态刷新失败：disk");
  });

  it("a multi-agent count of 0 blocks the run before any command", async () => {
    const calls = fakeBridge({});
    const store = new SetupStore();
    store.begin("codex", snap, installedView);
    store.updateDraft({ codexMultiAgentEnabled: true, codexMaxThreads: "0" });
    await store.run(async () => {});
    expect(store.state).toMatchObject({ phase: "failed", step: "selection", error: { code: "INVALID_ARGUMENT", message: "请填写大于 0 的整数。" } });
    expect(calls).toEqual([]);
  });
});

describe("the agents view cache", () => {
  it("a forced fetch during an unforced one waits and fetches again; a change in between fails it", async () => {
    let n = 0;
    let release: () => void = () => {};
    const cache = new AgentsCache(() => new Promise((resolve) => { n++; const k = n; release = () => resolve({ k }); }));
    const first = cache.fetch("a");
    const forced = cache.fetch("a", true);
    release();
    expect(await first).toEqual({ k: 1 });
    await flush();
    release();
    expect(await forced).toEqual({ k: 2 });

    const again = cache.fetch("a", false);
    expect(await again).toEqual({ k: 2 });
    cache.invalidate("a");
    const unforced = cache.fetch("a");
    const forced2 = cache.fetch("a", true);
    cache.invalidate("a");
    release();
    await expect(unforced).rejects.toMatchObject({ code: "CONFIG_AMBIGUOUS" });
    await expect(forced2).rejects.toMatchObject({ message: "环境状态已变化，请重新检测。" });
  });

  it("a seventh identity evicts an idle entry, never one with subscribers or a request in flight", () => {
    const cache = new AgentsCache(() => new Promise(() => {}));
    cache.subscribe("k0", () => {});
    void cache.fetch("k1");
    for (let i = 2; i < MAX_ENTRIES; i++) cache.entry(`k${i}`);
    cache.entry("k6");
    expect(cache.entries.size).toBe(MAX_ENTRIES);
    expect(cache.entries.has("k0")).toBe(true);
    expect(cache.entries.has("k1")).toBe(true);
    expect(cache.entries.has("k2")).toBe(false);
  });
});
