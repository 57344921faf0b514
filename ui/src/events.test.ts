import { afterEach, describe, expect, it } from "vitest";
import type { Bridge } from "./bridge";
import {
  appEventEffect, ERROR_TOAST, EventBus, LIBRARY_CHANGED, LINE_SWITCHED_TOAST, LOGIN_FAILED_TOAST,
  RESOURCE_LINK_TOAST, ResourceLinkIntake, withoutSignIn,
} from "./events";
import type { Snapshot } from "./commands";

describe("app-event handling", () => {
  it.each([
    [{ kind: "auth_changed" }, { clearSignIn: true, reload: true, toast: null }],
    [{ kind: "line_switched" }, { clearSignIn: false, reload: true, toast: LINE_SWITCHED_TOAST }],
    [{ kind: "line_switched", moved: ["claude"], kept: [] }, { clearSignIn: false, reload: true, toast: LINE_SWITCHED_TOAST }],
    [{ kind: "line_switched", moved: ["claude"], kept: ["opencode"] }, { clearSignIn: false, reload: true,
      toast: `${LINE_SWITCHED_TOAST}OpenCode 使用已保存的服务商，线路未变。` }],
    [{ kind: "line_switched", moved: [], kept: ["gemini", "opencode"] }, { clearSignIn: false, reload: true,
      toast: "默认线路已更新，没有工具随之切换。Gemini CLI、OpenCode 使用已保存的服务商，线路未变。" }],
    [{ kind: "line_switched", moved: [], kept: [] }, { clearSignIn: false, reload: true,
      toast: "默认线路已更新，没有工具随之切换。下次配置工具时将使用此线路。" }],
    [{ kind: "error", code: "CODEX_RUNNING" }, { clearSignIn: false, reload: false, toast: "请先退出 Codex。" }],
    [{ kind: "error", code: "NO_SUCH_CODE" }, { clearSignIn: false, reload: false, toast: ERROR_TOAST }],
    [{ kind: "error" }, { clearSignIn: false, reload: false, toast: ERROR_TOAST }],
    [{ kind: "login_failed", code: "STATE_MISMATCH" }, { clearSignIn: false, reload: false, toast: "登录回调校验失败，请重试。" }],
    [{ kind: "login_failed" }, { clearSignIn: false, reload: false, toast: LOGIN_FAILED_TOAST }],
    [{ kind: "notify", title: "t", body: "b" }, { clearSignIn: false, reload: false, toast: null }],
    [{ kind: "quota_updated" }, { clearSignIn: false, reload: false, toast: null }],
  ])("%o", (event, effect) => {
    expect(appEventEffect(event)).toEqual(effect);
  });

  it("clears the sign-in fields of the held snapshot", () => {
    const s = { version: "1", signed_in: true, username: "u", account_subject: "s", display_name: "d",
      user_key_read_available: true, user_key_write_available: true, vault_backend: "file" } as Snapshot;
    expect(withoutSignIn(s)).toMatchObject({ signed_in: false, username: "", account_subject: "",
      display_name: "", user_key_read_available: false, user_key_write_available: false, version: "1" });
  });

  it("the bus calls subscribers in order and forgets removed ones", () => {
    const bus = new EventBus<number>();
    const seen: string[] = [];
    const offA = bus.subscribe((n) => seen.push(`a${n}`));
    bus.subscribe((n) => seen.push(`b${n}`));
    bus.publish(1);
    offA();
    bus.publish(2);
    expect(seen).toEqual(["a1", "b1", "b2"]);
  });
});

// A back end with a queue of waiting links and event listeners.
function fakeBackEnd(links: { id: number; url: string }[]) {
  const calls: string[] = [];
  const listeners = new Map<string, (payload: unknown) => void>();
  const bridge: Bridge = {
    invoke: async (command, args) => {
      calls.push(command === "dismiss_resource_link" ? `${command} ${String(args.id)}` : command);
      if (command === "pending_resource_link") return links[0] ?? null;
      if (command === "dismiss_resource_link") {
        if (links[0]?.id === args.id) links.shift();
        return null;
      }
      throw "unexpected";
    },
    listen: async (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
  };
  Object.defineProperty(window, "__kovra", { value: bridge, configurable: true });
  return { calls, listeners };
}

afterEach(() => {
  delete (window as { __kovra?: Bridge }).__kovra;
});

describe("resource-link intake", () => {
  it("dismisses every waiting link with one toast each, in order", async () => {
    const { calls } = fakeBackEnd([{ id: 1, url: "kovradesktop://v1/import?a" }, { id: 2, url: "kovradesktop://v1/import?b" }]);
    const toasts: string[] = [];
    const intake = new ResourceLinkIntake((t) => toasts.push(t));
    await intake.start();
    expect(calls).toEqual(["pending_resource_link", "dismiss_resource_link 1", "pending_resource_link",
      "dismiss_resource_link 2", "pending_resource_link"]);
    expect(toasts).toEqual([RESOURCE_LINK_TOAST, RESOURCE_LINK_TOAST]);
    intake.stop();
  });

  it("never drains twice at once, and handles the other two events", async () => {
    const links = [{ id: 7, url: "kovradesktop://v1/import" }];
    const { calls, listeners } = fakeBackEnd(links);
    const toasts: string[] = [];
    const intake = new ResourceLinkIntake((t) => toasts.push(t));
    await intake.start();
    calls.length = 0;
    links.push({ id: 8, url: "kovradesktop://v1/import?x" });
    listeners.get("resource-import-available")!(null);
    listeners.get("resource-import-available")!(null);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls.filter((c) => c.startsWith("dismiss"))).toEqual(["dismiss_resource_link 8"]);

    listeners.get("provider-tray-result")!(42);
    listeners.get("provider-tray-result")!("已切换到 A");
    expect(toasts.at(-1)).toBe("已切换到 A");
    expect(toasts.filter((t) => t !== RESOURCE_LINK_TOAST)).toEqual(["已切换到 A"]);

    let raised = 0;
    const onLibrary = () => raised++;
    window.addEventListener(LIBRARY_CHANGED, onLibrary);
    listeners.get("local-providers-changed")!(null);
    window.removeEventListener(LIBRARY_CHANGED, onLibrary);
    expect(raised).toBe(1);

    intake.stop();
    expect(listeners.size).toBe(0);
  });
});
