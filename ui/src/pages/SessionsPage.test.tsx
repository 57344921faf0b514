// The sessions page against a bridge whose answers the test releases: late
// answers of superseded reads are dropped, a changed revision while paging
// keeps what was loaded.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { SessionsPage } from "./SessionsPage";

type Pending = { cmd: string; args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void };
let pending: Pending[] = [];
let root: HTMLElement;

const session = (id: string, over = {}) => ({
  id, session_id: `sid-${id}`, title: `会话 ${id}`, project: "/home/dev/app", agent: "codex", updated_at: "2025-01-05T10:00:00",
  archived: false, message_count: 150, ...over,
});
const page = (id: string, from: number, count: number, revision = "r1") => ({
  session: session(id), total: 150, revision, resume_command: `codex resume sid-${id}`, warnings: [],
  statistics: { user_messages: 75, assistant_messages: 75, tool_calls: 0, input_tokens: null, output_tokens: null },
  messages: Array.from({ length: count }, (_, i) => ({ role: "user", timestamp: "", blocks: [{ kind: "text", text: `${id} 消息 ${from + i}` }] })),
});

beforeEach(() => {
  pending = [];
  (window as unknown as { __kovra: unknown }).__kovra = {
    invoke: (cmd: string, args: Record<string, unknown>) => new Promise((resolve, reject) => pending.push({ cmd, args, resolve, reject })),
    listen: async () => () => {},
  };
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
  delete (window as unknown as { __kovra?: unknown }).__kovra;
  localStorage.clear();
});

const flush = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });
async function answer(cmd: string, value: unknown) {
  const i = pending.findIndex((p) => p.cmd === cmd);
  expect(i, `a pending ${cmd}`).toBeGreaterThanOrEqual(0);
  const [p] = pending.splice(i, 1);
  await act(async () => { p.resolve(value); });
  await flush();
  return p;
}
const button = (text: string) => Array.from(root.querySelectorAll("button")).find((b) => b.textContent?.trim() === text)!;
const click = (el: Element) => act(() => { (el as HTMLElement).click(); });
const text = () => root.textContent ?? "";

async function openList() {
  await act(() => { render(<SessionsPage />, root); });
  await answer("list_local_sessions", { sessions: [session("a"), session("b")], warnings: [] });
}

describe("sessions page reads", () => {
  it("drops the first session's answer once another session was opened", async () => {
    await openList();
    await click(root.querySelectorAll(".session-row")[0]);
    // "下一会话" waits while reading; the list opens the second one.
    expect(button("下一会话").disabled).toBe(true);
    await click(button("‹ 返回会话列表"));
    await click(root.querySelectorAll(".session-row")[1]);
    const reads = pending.filter((p) => p.cmd === "read_local_session");
    expect(reads.map((p) => p.args.id)).toEqual(["a", "b"]);
    await answer("read_local_session", page("a", 0, 100));
    expect(text()).not.toContain("a 消息 0");
    await answer("read_local_session", page("b", 0, 100));
    expect(text()).toContain("会话 b");
    expect(text()).toContain("已加载 100 / 150 条记录");
  });

  it("keeps the first page and reports a change of revision while paging", async () => {
    await openList();
    await click(root.querySelectorAll(".session-row")[0]);
    await answer("read_local_session", page("a", 0, 100));
    await click(button("加载更多消息"));
    expect(button("正在加载…").disabled).toBe(true);
    const more = await answer("read_local_session", page("a", 100, 50, "r2"));
    expect(more.args).toEqual({ id: "a", offset: 100, limit: 100 });
    expect(text()).toContain("CONFIG_AMBIGUOUS · 会话已在客户端中变化，请重新选择会话后阅读。");
    expect(text()).toContain("已加载 100 / 150 条记录");
    // The same revision appends.
    await click(button("加载更多消息"));
    await answer("read_local_session", page("a", 100, 50));
    expect(text()).toContain("已加载 150 / 150 条记录");
    expect(button("加载更多消息")).toBeUndefined();
  });

  it("drops a further page that arrives after the return to the list", async () => {
    await openList();
    await click(root.querySelectorAll(".session-row")[0]);
    await answer("read_local_session", page("a", 0, 100));
    await click(button("加载更多消息"));
    await click(button("‹ 返回会话列表"));
    await answer("read_local_session", page("a", 100, 50, "r2"));
    expect(root.querySelector(".session-reader")).toBeNull();
    expect(root.querySelector(".banner-err")).toBeNull();
    expect(root.querySelectorAll(".session-row").length).toBe(2);
  });
});

describe("sessions list", () => {
  it("folds the list warnings under their count, and says when nothing is listed", async () => {
    await act(() => { render(<SessionsPage />, root); });
    expect(root.querySelectorAll(".skeleton").length).toBe(5);
    await answer("list_local_sessions", { sessions: [], warnings: ["无法读取 claude 会话目录：权限不足", "第 2 行无法解析"] });
    expect(root.querySelector(".session-warnings summary")?.textContent).toBe("部分会话未完整读取（2 条提示）");
    expect(Array.from(root.querySelectorAll(".session-warnings li")).map((li) => li.textContent))
      .toEqual(["无法读取 claude 会话目录：权限不足", "第 2 行无法解析"]);
    expect(text()).toContain("没有匹配的会话");
    expect(text()).toContain("0 个会话");
  });

  it("names each row's tool for screen readers as the list shows it", async () => {
    await act(() => { render(<SessionsPage />, root); });
    await answer("list_local_sessions", { sessions: [session("a"), session("b", { agent: "claude" })], warnings: [] });
    expect(Array.from(root.querySelectorAll(".session-row .sr-only:first-child")).map((e) => e.textContent)).toEqual(["Codex", "Claude Code"]);
  });

  it("shows a failed list in the banner and refreshes on request", async () => {
    await act(() => { render(<SessionsPage />, root); });
    const first = pending.find((p) => p.cmd === "list_local_sessions")!;
    pending = pending.filter((p) => p !== first);
    await act(async () => { first.reject({ code: "IO", message: "无法读取会话目录" }); });
    await flush();
    expect(text()).toContain("IO · 无法读取会话目录");
    await click(button("刷新会话"));
    expect(root.querySelector(".banner-err")).toBeNull();
    await answer("list_local_sessions", { sessions: [session("a")], warnings: [] });
    expect(root.querySelectorAll(".session-row").length).toBe(1);
  });
});

describe("delete confirmation", () => {
  it.each([
    ["database", "这会从 OpenCode 数据库删除所选会话及其消息记录；其他会话会保留。", { id: "a", revision: "r1" }],
    ["legacy", "这会删除所选 OpenCode 历史会话的索引、消息与消息部件文件；关联目录、附件及其他文件会保留。", { id: "a", revision: "r1" }],
    [undefined, "这会永久删除所选会话文件；同名关联目录及其他文件会保留。", { id: "a" }],
  ])("a %s session: the text and what is sent", async (storage, said, sent) => {
    await act(() => { render(<SessionsPage />, root); });
    const row = session("a", { agent: storage ? "opencode" : "codex", storage });
    await answer("list_local_sessions", { sessions: [row], warnings: [] });
    await click(root.querySelector(".session-row")!);
    await answer("read_local_session", { ...page("a", 0, 3), session: row, total: 3 });
    expect(button("归档会话") === undefined).toBe(storage !== undefined);
    await click(button("删除会话"));
    const dialog = root.querySelector("dialog[aria-label=删除会话]")!;
    expect(dialog.textContent).toContain(`${said}删除后无法从 KovraDesktop 恢复，请确认已不再需要这段记录。`);
    await click(button("确认删除"));
    const del = await answer("delete_local_session", null);
    expect(del.args).toEqual(sent);
    expect(root.querySelector("dialog")).toBeNull();
    await answer("list_local_sessions", { sessions: [], warnings: [] });
    expect(text()).toContain("所选会话已删除，其他会话、关联目录及文件均保留。");
  });
});
