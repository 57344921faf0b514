import { describe, expect, it } from "vitest";
import {
  agentLabel, appendPage, COLLAPSED_KEY, deleteRevision, filterSessions, foldHeading, GROUP_KEY,
  groupRows, imageSource, isLongText, listCut, messageMatches, neighbours, readStoredView, roleLabel, sessionTime, statisticsLine,  toggleCollapsed, visibleWindow, writeStoredView, type SessionRow, type Transcript,
} from "./rules";

const row = (id: string, over: Partial<SessionRow> = {}): SessionRow => ({
  id, session_id: `sid-${id}`, title: `Title ${id}`, project: "/home/dev/app", agent: "codex",
  updated_at: "2025-01-05T18:00:00", archived: false, message_count: 4, ...over,
});

// Local times (no zone), so the date groups do not depend on the machine's zone.
const list = [
  row("a", { title: "Fix the Parser", project: "/home/dev/alpha", updated_at: "2025-01-05T09:00:00" }),
  row("b", { agent: "claude", project: "", updated_at: "2025-01-05T23:30:00" }),
  row("c", { agent: "gemini", project: "/home/dev/alpha", updated_at: "2025-01-04T12:00:00" }),
  row("d", { agent: "opencode", project: "/home/dev/beta", updated_at: "not a time", session_id: "ses_XYZ" }),
  row("e", { agent: "codex", project: "", updated_at: "" }),
];

describe("filter", () => {
  it.each([
    ["all", "", ["a", "b", "c", "d", "e"]],
    ["codex", "", ["a", "e"]],
    ["claude", "", ["b"]],
    ["all", "PARSER", ["a"]],          // case-insensitive title
    ["all", "/home/dev/alpha", ["a", "c"]], // project
    ["all", "ses_xyz", ["d"]],          // the tool's own id
    ["gemini", "beta", []],             // both conditions hold
    ["all", "Title b /work", []],       // title, blank, project: "" project leaves two blanks
    ["all", "title b  sid-b", ["b"]],
  ])("client %s, search %j", (client, search, ids) => {
    expect(filterSessions(list, client, search).map((s) => s.id)).toEqual(ids);
  });
});

describe("grouping", () => {
  const labels = (rows: ReturnType<typeof groupRows>) =>
    rows.map((r) => (r.kind === "group" ? `[${r.label}|${r.count}${r.collapsed ? "|closed" : ""}]` : r.session.id));

  it("groups by project in order of first appearance, empty projects under one label", () => {
    expect(labels(groupRows(list, "project", []))).toEqual([
      "[/home/dev/alpha|2]", "a", "c", "[项目目录未知|2]", "b", "e", "[/home/dev/beta|1]", "d",
    ]);
  });

  it("groups by the date of the formatted time; unreadable times share one group", () => {
    expect(labels(groupRows(list, "time", []))).toEqual([
      "[2025/1/5|2]", "a", "b", "[2025/1/4|1]", "c", "[时间未知|2]", "d", "e",
    ]);
  });

  it("collapsed keys hide a group's sessions only under their own grouping", () => {
    const collapsed = ["project:/home/dev/alpha", "time:时间未知"];
    expect(labels(groupRows(list, "project", collapsed))).toEqual([
      "[/home/dev/alpha|2|closed]", "[项目目录未知|2]", "b", "e", "[/home/dev/beta|1]", "d",
    ]);
    expect(labels(groupRows(list, "time", collapsed))).toEqual([
      "[2025/1/5|2]", "a", "b", "[2025/1/4|1]", "c", "[时间未知|2|closed]",
    ]);
  });

  it("toggling adds and removes one key", () => {
    expect(toggleCollapsed(["x"], "y")).toEqual(["x", "y"]);
    expect(toggleCollapsed(["x", "y"], "x")).toEqual(["y"]);
  });
});

describe("stored view", () => {
  const store = (values: Record<string, string | null>) => ({
    getItem: (k: string) => values[k] ?? null,
    setItem: (k: string, v: string) => { values[k] = v; },
  });
  it.each([
    [{}, "project", []],
    [{ [GROUP_KEY]: "time" }, "time", []],
    [{ [GROUP_KEY]: "TIME" }, "project", []],
    [{ [GROUP_KEY]: "date" }, "project", []],
    [{ [COLLAPSED_KEY]: JSON.stringify(["time:2025/1/5", 3, null, "project:/a", { k: 1 }]) }, "project", ["time:2025/1/5", "project:/a"]],
    [{ [COLLAPSED_KEY]: "{\"a\":1}" }, "project", []],
    [{ [COLLAPSED_KEY]: "not json" }, "project", []],
    [{ [COLLAPSED_KEY]: "\"project:/a\"" }, "project", []],
  ] as [Record<string, string>, string, string[]][])("%j reads as %s %j", (values, grouping, collapsed) => {
    expect(readStoredView(store(values))).toEqual({ grouping, collapsed });
  });

  it("writes both keys together and survives a storage that throws", () => {
    const values: Record<string, string | null> = {};
    writeStoredView(store(values), "time", ["time:2025/1/5"]);
    expect(values).toEqual({ [GROUP_KEY]: "time", [COLLAPSED_KEY]: "[\"time:2025/1/5\"]" });
    expect(readStoredView(store(values))).toEqual({ grouping: "time", collapsed: ["time:2025/1/5"] });
    const broken = { getItem: () => { throw new Error("denied"); }, setItem: () => { throw new Error("full"); } };
    expect(readStoredView(broken)).toEqual({ grouping: "project", collapsed: [] });
    expect(() => writeStoredView(broken, "time", [])).not.toThrow();
    expect(readStoredView(null)).toEqual({ grouping: "project", collapsed: [] });
  });
});

describe("reader rules", () => {
  it.each([[1800, false], [1801, true], [0, false]])("prose of %i characters clamped: %s", (n, clamped) => {
    expect(isLongText("字".repeat(n))).toBe(clamped);
  });

  it.each([
    [{ user_messages: 3, assistant_messages: 2, tool_calls: 1, input_tokens: 120, output_tokens: 40 }, "用户 3 · 助手 2 · 工具 1 · 输入 120 / 输出 40 Token"],
    [{ user_messages: 1, assistant_messages: 0, tool_calls: 0, input_tokens: 5, output_tokens: null }, "用户 1 · 助手 0 · 工具 0 · 输入 5 / 输出 0 Token"],
    [{ user_messages: 1, assistant_messages: 1, tool_calls: 0, input_tokens: null, output_tokens: 9 }, "用户 1 · 助手 1 · 工具 0 · 无 Token 记录"],
  ])("statistics %j", (stats, text) => {
    expect(statisticsLine(stats)).toBe(text);
  });

  it.each([
    ["", true], ["grep", true], ["GREP", true], ["needle", true], ["bash grep", true], ["plain bash", false], ["absent", false],
  ])("message search %j shows the message: %s", (search, shown) => {
    const m = { role: "assistant", blocks: [{ kind: "text", text: "plain" }, { kind: "tool_call", name: "bash", text: "grep NEEDLE src" }] };
    expect(messageMatches(m, search)).toBe(shown);
  });

  it.each([
    [{ kind: "image", data_url: "data:image/png;base64,iVBOR", text: "c" }, "data:image/png;base64,iVBOR"],
    [{ kind: "image", data_url: "DATA:IMAGE/jpeg;base64,/9j/" }, "DATA:IMAGE/jpeg;base64,/9j/"],
    [{ kind: "image", data_url: "https://example.com/x.png" }, null],
    [{ kind: "image", data_url: "javascript:alert(1)" }, null],
    [{ kind: "image", data_url: "data:text/html,<b>x</b>" }, null],
    [{ kind: "image", data_url: " data:image/png;base64,x" }, null],
    [{ kind: "image" }, null],
    [{ kind: "text", data_url: "data:image/png;base64,x" }, null],
  ])("image source of %j", (block, src) => {
    expect(imageSource(block)).toBe(src);
  });

  it("labels, with unknown values shown as they are", () => {
    expect([agentLabel("codex"), agentLabel("gemini"), agentLabel("opencode"), agentLabel("aider"), agentLabel("toString")])
      .toEqual(["Codex", "Gemini CLI", "OpenCode", "aider", "toString"]);
    expect(["user", "assistant", "tool", "developer", "system", "critic"].map(roleLabel))
      .toEqual(["你", "助手", "工具", "指令", "系统", "critic"]);
    expect([foldHeading({ kind: "thinking", name: "" }), foldHeading({ kind: "tool_call", name: "bash" }),
      foldHeading({ kind: "tool_result", name: "bash" }), foldHeading({ kind: "text" }), foldHeading({ kind: "constructor" })])
      .toEqual(["思考 ", "工具调用 bash", "工具结果 bash", null, null]);
  });

  it("times in the zh-CN form on a 24-hour clock, unreadable ones as unknown", () => {
    expect(sessionTime("2025-01-05T23:04:05")).toBe("2025/1/5 23:04:05");
    expect(sessionTime("2025-12-25T00:00:09")).toBe("2025/12/25 00:00:09");
    expect(sessionTime("garbage")).toBe("时间未知");
    expect(sessionTime("")).toBe("时间未知");
    expect(sessionTime(null)).toBe("时间未知");
  });
});

describe("paging and actions", () => {
  const page = (revision: string, texts: string[], total = 250): Transcript => ({
    session: row("a", { title: `rev ${revision}` }), messages: texts.map((t) => ({ role: "user", blocks: [{ kind: "text", text: t }] })),
    total, statistics: { user_messages: 1, assistant_messages: 1, tool_calls: 0, input_tokens: null, output_tokens: null },
    revision, resume_command: revision === "r1" ? "codex resume sid-a" : null, warnings: [revision],
  });

  it("a further page is appended and every other field is the new page's", () => {
    const next = appendPage(page("r1", ["1", "2"]), page("r1", ["3"], 260));
    expect(next).not.toBe("stale");
    const t = next as Transcript;
    expect(t.messages.map((m) => m.blocks[0].text)).toEqual(["1", "2", "3"]);
    expect(t.total).toBe(260);
  });

  it("a page of another revision is refused", () => {
    expect(appendPage(page("r1", ["1"]), page("r2", ["2"]))).toBe("stale");
  });

  it.each([
    ["database", "rev-9"], ["legacy", "rev-9"], [undefined, undefined], ["file", undefined],
  ])("delete of a %s session sends revision %s", (storage, sent) => {
    expect(deleteRevision(row("x", { storage }), "rev-9")).toBe(sent);
  });

  it("previous and next follow the listed order and stop at the ends", () => {
    const ids = (n: ReturnType<typeof neighbours>) => [n.prev?.id ?? null, n.next?.id ?? null];
    expect(ids(neighbours(list, "a"))).toEqual([null, "b"]);
    expect(ids(neighbours(list, "c"))).toEqual(["b", "d"]);
    expect(ids(neighbours(list, "e"))).toEqual(["d", null]);
    expect(ids(neighbours(list, "gone"))).toEqual([null, null]);
    expect(ids(neighbours(list, null))).toEqual([null, null]);
  });
});

describe("virtual window", () => {
  it.each([
    // heights, scrollTop, viewport, overscan -> start, end, offset
    [[100, 100, 100, 100, 100], 0, 150, 0, 0, 2, 0],
    [[100, 100, 100, 100, 100], 250, 100, 0, 2, 4, 200],
    [[100, 100, 100, 100, 100], 250, 100, 1, 1, 5, 100],
    [[46, 96, 96, 46, 96], 0, 550, 5, 0, 5, 0],
    [[10, 10, 10], 1000, 100, 1, 2, 3, 20],
    [[], 0, 550, 3, 0, 0, 0],
  ])("%j at %i in %i with margin %i", (heights, top, viewport, overscan, start, end, offset) => {
    const w = visibleWindow(heights, top, viewport, overscan);
    expect([w.start, w.end, w.offset]).toEqual([start, end, offset]);
    expect(w.total).toBe(heights.reduce((a, b) => a + b, 0));
  });

  it("10,000 rows in a 550 px viewport render a few dozen", () => {
    const heights = Array.from({ length: 10000 }, (_, i) => (i % 11 === 0 ? 46 : 96));
    const w = visibleWindow(heights, 480000, 550, 5);
    expect(w.end - w.start).toBeLessThan(20);
    expect(w.offset).toBeLessThanOrEqual(480000);
  });
});

describe("the list's cut", () => {
  it.each([
    [["会话超过 5000 个文件，本次仅显示最近修改的 5000 个。"], 5000],
    [["部分目录无法读取", "OpenCode 会话超过 5000 条，本次仅显示最近 5000 条。"], 5000],
    [["部分目录无法读取"], null],
    [[], null],
  ])("%o → %s", (warnings, want) => expect(listCut(warnings)).toBe(want));
});
