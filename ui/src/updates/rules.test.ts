import { describe, expect, it, vi } from "vitest";
import { AnnouncementState, COOL_DOWN_MS, REFRESH_MS } from "./announcements";
import { downloadProgress, triggerLabel, updateSize, UpdateView, type UpdateStatus } from "./rules";

const status = (over: Partial<UpdateStatus> = {}): UpdateStatus => ({ phase: "idle", current_version: "1.2.7", downloaded: 0, ...over });

// A promise the test settles by hand.
function later<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("update sizes and progress", () => {
  it.each([
    [0, "0 KB"], [512, "1 KB"], [1_048_575, "1024 KB"], [1_048_576, "1.0 MB"], [5_400_000, "5.1 MB"], [-5, "0 KB"],
  ])("%s bytes read %s", (bytes, text) => {
    expect(updateSize(bytes)).toBe(text);
  });
  it.each([
    [{ downloaded: 524_288, total: 2_097_152 }, "25% · 512 KB / 2.0 MB", 25],
    [{ downloaded: 3_000_000, total: 2_097_152 }, "100% · 2.9 MB / 2.0 MB", 100],
    [{ downloaded: 700_000, total: 0 }, "684 KB", null],
    [{ downloaded: 700_000, total: null }, "684 KB", null],
  ])("%j", (over, text, percent) => {
    expect(downloadProgress(status({ phase: "downloading", ...over }))).toEqual({ text, percent });
  });
});

describe("status bar buttons", () => {
  it.each([
    [{ phase: "available", available_version: "1.3.0" }, "发现新版本"],
    [{ phase: "downloading", available_version: "1.3.0" }, "正在下载更新"],
    [{ phase: "ready", available_version: "1.3.0" }, "更新已就绪"],
    [{ phase: "installing", available_version: "1.3.0" }, "正在安装更新"],
    [{ phase: "available" }, null],
    [{ phase: "error", available_version: "1.3.0" }, "更新未完成"],
    [{ phase: "error" }, "更新检查失败"],
    [{ phase: "current" }, null],
  ] as [Partial<UpdateStatus>, string | null][])("%j", (over, label) => {
    expect(triggerLabel(status(over))).toBe(label);
  });
});

function machine() {
  const reads: ReturnType<typeof later<unknown>>[] = [];
  const checks: ReturnType<typeof later<unknown>>[] = [];
  const commands = {
    status: vi.fn(() => { const l = later<unknown>(); reads.push(l); return l.promise; }),
    check: vi.fn((_force: boolean) => { const l = later<unknown>(); checks.push(l); return l.promise; }),
    download: vi.fn(() => Promise.resolve(status({ phase: "downloading", available_version: "1.3.0" }))),
    install: vi.fn(() => Promise.resolve(status({ phase: "ready", available_version: "1.3.0", error: "安装未完成。" }))),
  };
  const view = new UpdateView(commands, () => {}, "1.2.7");
  return { view, commands, reads, checks };
}

describe("the update view's answers", () => {
  it("drops the start's read when an event came first, and polls only while working", async () => {
    const { view, commands, reads } = machine();
    view.start("1.2.7");
    view.event(status({ phase: "downloading", available_version: "1.3.0", downloaded: 10, total: 100 }));
    reads[0].resolve(status({ phase: "available", available_version: "1.3.0" }));
    await settle();
    expect(view.status.phase).toBe("downloading");
    // A poll runs now; a second one waits for it.
    void view.poll();
    void view.poll();
    expect(commands.status).toHaveBeenCalledTimes(2);
    reads[1].resolve(status({ phase: "ready", available_version: "1.3.0" }));
    await settle();
    expect(view.status.phase).toBe("ready");
    void view.poll();
    expect(commands.status).toHaveBeenCalledTimes(2);
    expect(commands.check).not.toHaveBeenCalled();
  });

  it("checks by itself after reading an idle, current or failed status", async () => {
    const { view, commands, reads } = machine();
    view.start("1.2.7");
    reads[0].resolve(status({ phase: "current" }));
    await settle();
    expect(commands.check).toHaveBeenCalledWith(false);
  });

  it("a failed read shows the failure's message, or the fallback", async () => {
    for (const [failure, text] of [[{ code: "IO", message: "磁盘错误" }, "磁盘错误"], ["boom", "更新服务暂时无法连接，请重试。"]] as const) {
      const { view, reads } = machine();
      view.start("1.2.7");
      reads[0].reject(failure);
      await settle();
      expect([view.status.phase, view.status.error]).toEqual(["error", text]);
    }
  });

  it("a check failing while ready keeps ready with the error; a remount drops old answers", async () => {
    const { view, checks } = machine();
    view.start("1.2.7");
    view.event(status({ phase: "ready", available_version: "1.3.0" }));
    const checking = view.action("check");
    // Pending: a second action (a double click) does nothing.
    void view.action("check");
    expect(checks).toHaveLength(1);
    checks[0].reject({ code: "API_ERROR", message: "更新源返回了错误。" });
    await checking;
    expect([view.status.phase, view.status.error]).toEqual(["ready", "更新源返回了错误。"]);

    const stale = view.action("check");
    view.start("1.2.8");
    checks[1].resolve(status({ phase: "available", available_version: "9.9.9" }));
    await stale;
    expect(view.status).toEqual(status({ current_version: "1.2.8" }));
  });

  it("install's answer is the status shown", async () => {
    const { view } = machine();
    view.start("1.2.7");
    view.event(status({ phase: "ready", available_version: "1.3.0" }));
    await view.action("install");
    expect([view.status.phase, view.status.error]).toEqual(["ready", "安装未完成。"]);
  });
});

describe("announcements", () => {
  const item = (id: string) => ({ id, title: `T${id}`, content: "c" });
  const viewOf = (scope: string, ids: string[], unread = ids) => ({ scope, items: ids.map(item), unread_ids: unread });

  function store() {
    let now = 1_000_000;
    const gets: ReturnType<typeof later<unknown>>[] = [];
    const acks: [string, string[]][] = [];
    const ackReplies: ReturnType<typeof later<unknown>>[] = [];
    const commands = {
      get: vi.fn(() => { const l = later<unknown>(); gets.push(l); return l.promise; }),
      acknowledge: vi.fn((scope: string, ids: string[]) => { acks.push([scope, ids]); const l = later<unknown>(); ackReplies.push(l); return l.promise; }),
    };
    const state = new AnnouncementState(commands, () => {}, () => now);
    return { state, commands, gets, acks, ackReplies, advance: (ms: number) => { now += ms; } };
  }

  it("shares a running fetch and spaces refreshes five minutes apart", async () => {
    const { state, commands, gets, advance } = store();
    void state.reset();
    expect(state.refresh()).toBeNull();
    gets[0].resolve(viewOf("acct:1", ["a"]));
    await settle();
    advance(REFRESH_MS - 1);
    expect(state.refresh()).toBeNull();
    advance(1);
    expect(state.refresh()).not.toBeNull();
    expect(commands.get).toHaveBeenCalledTimes(2);
  });

  it("a new account starts afresh at once and ignores the old account's answer", async () => {
    const { state, gets } = store();
    void state.reset();
    void state.reset();
    expect(gets).toHaveLength(2);
    gets[1].resolve(viewOf("acct:2", ["b"]));
    gets[0].resolve(viewOf("acct:1", ["a"]));
    await settle();
    expect(state.view?.scope).toBe("acct:2");
  });

  it("a fetch overtaken by an acknowledgement is dropped; ids are acknowledged once", async () => {
    const { state, gets, acks, ackReplies, advance } = store();
    void state.reset();
    gets[0].resolve(viewOf("acct:1", ["a", "b"]));
    await settle();
    advance(REFRESH_MS);
    void state.refresh();
    void state.acknowledge("acct:1", ["a", "a", "b"]);
    expect(state.acknowledge("acct:1", ["b"])).toBeNull();
    expect(acks).toEqual([["acct:1", ["a", "b"]]]);
    gets[1].resolve(viewOf("acct:1", ["a", "b"]));
    ackReplies[0].resolve(viewOf("acct:1", ["a", "b"], []));
    await settle();
    expect(state.view?.unread_ids).toEqual([]);
  });

  it("an answer for another scope is not taken; a failed acknowledgement leaves the ids unread", async () => {
    const { state, gets, ackReplies } = store();
    void state.reset();
    gets[0].resolve(viewOf("acct:1", ["a"]));
    await settle();
    void state.acknowledge("acct:1", ["a"]);
    ackReplies[0].resolve(viewOf("acct:other", ["a"], []));
    await settle();
    expect(state.view?.unread_ids).toEqual(["a"]);
    void state.acknowledge("acct:1", ["a"]);
    ackReplies[1].reject({ code: "API_ERROR", message: "x" });
    await settle();
    expect(state.view?.unread_ids).toEqual(["a"]);
  });

  it("items shown once stay out of automatic openings; closing starts the cool-down", async () => {
    const { state, gets, advance } = store();
    void state.reset();
    gets[0].resolve(viewOf("acct:1", ["a", "b", "c"], ["a", "b"]));
    await settle();
    expect(state.candidates().map((i) => i.id)).toEqual(["a", "b"]);
    expect(state.autoDelay()).toBe(200);
    state.closed(["a"]);
    expect(state.candidates().map((i) => i.id)).toEqual(["b"]);
    expect(state.autoDelay()).toBe(COOL_DOWN_MS);
    advance(COOL_DOWN_MS - 150);
    expect(state.autoDelay()).toBe(200);
  });
});
