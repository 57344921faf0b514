// The sessions page in Debian's Chromium against the page harness and the
// real session commands, on stores that the real Codex, Claude Code, Gemini
// CLI and OpenCode wrote through a loopback relay: list, filters, the stored
// grouping, reading each tool's session, paging with the session changing
// in its tool meanwhile, the resume command, export, archive and delete.
// The page is checked with axe and shot in light and dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, statSync, utimesSync, writeFileSync, appendFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { axe, openPage, out, shots, startHarness } from "./support.mjs";
import { ask, clis, startRelay } from "./session_stores.mjs";
import { shown } from "./loopback.mjs";

const ANSWER = "Hello from the loopback relay";
const missing = Object.entries(clis).filter(([, p]) => !existsSync(p)).map(([t]) => t);
const skip = missing.length ? `the real tools are not installed (${missing.join(", ")}): run scripts/setup.sh` : false;

let env, work, relay;
const projects = {};
const walk = (dir) => readdirSync(dir).flatMap((n) => {
  const p = join(dir, n);
  return statSync(p).isDirectory() ? walk(p) : [p];
});
const codexFiles = () => walk(join(work, "home/.codex")).filter((p) => /rollout-.*\.jsonl$/.test(p));

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "kovra-sessions-"));
  relay = await startRelay(ANSWER);
  for (const tool of ["codex", "claude", "gemini", "opencode"]) projects[tool] = join(work, "projects", `${tool}-app`);
  projects.long = join(work, "projects", "long-read");
  await ask("codex", { work, relay, project: projects.codex, prompt: "Codex question about apples <b>bold</b>?" });
  await ask("claude", { work, relay, project: projects.claude, prompt: "Claude question about pears." });
  await ask("gemini", { work, relay, project: projects.gemini, prompt: "Gemini question about plums." });
  await ask("opencode", { work, relay, project: projects.opencode, prompt: "OpenCode question about figs." });
  await ask("codex", { work, relay, project: projects.long, prompt: "A long conversation about cherries." });
  // The long conversation goes on for 130 more turns, in Codex's own records.
  const file = codexFiles().find((p) => readFileSync(p, "utf8").includes("cherries"));
  const lines = readFileSync(file, "utf8").trim().split("\n").map((l) => JSON.parse(l));
  const turn = (role) => lines.find((r) => r.type === "response_item" && r.payload?.type === "message" && r.payload.role === role);
  const [user, assistant] = [turn("user"), turn("assistant")];
  let more = "";
  for (let i = 1; i <= 130; i++) {
    for (const [record, text] of [[user, `Follow-up ${i} about cherries`], [assistant, `Answer ${i} about cherries`]]) {
      const copy = structuredClone(record);
      copy.payload.content = copy.payload.content.map((c) => ({ ...c, text }));
      more += `${JSON.stringify(copy)}\n`;
    }
  }
  appendFileSync(file, more);
  env = await startHarness({ work, env: {
    CODEX_HOME: join(work, "home/.codex"), CLAUDE_CONFIG_DIR: join(work, "home/.claude"), GEMINI_CLI_HOME: join(work, "home"),
    OPENCODE_DB: join(work, "xdg/opencode/opencode.db") } });
});
after(async () => {
  await env?.stop();
  await relay?.close();
});

// Claude Code may leave warm-up side sessions ("Warmup") beside the
// conversation, depending on how fast the line answers; they are listed too.
const row = (page, text) => page.locator(".session-row", { hasText: text }).filter({ hasNotText: "Warmup" });
const listed = (page) => page.evaluate(async () => (await window.__kovra.invoke("list_local_sessions", {})).sessions);
const shownCount = (page, n) => page.locator(".session-count", { hasText: new RegExp(`^${n} 个会话$`) }).waitFor();
// The snapshot carries the theme to show, whatever the settings hold.
async function openSessions(theme = "light", options = {}) {
  const stubs = { get_snapshot: (_a, real) => ({ ...real, settings: { ...real.settings, theme } }), ...options.stubs };
  const opened = await openPage(env, "/sessions", { theme, ...options, stubs });
  await opened.page.locator(".session-row").first().waitFor();
  return opened;
}
const clipboard = async () => (await env.post("/__bridge/test/clipboard")).json();

test("the four tools' sessions are listed, filtered and grouped; the grouping survives a reload", { skip }, async () => {
  const { page, context, errors } = await openSessions();
  const all = await listed(page);
  assert.ok(all.length >= 5, JSON.stringify(all));
  await shownCount(page, all.length);
  for (const [text, label] of [["codex-app", "Codex"], ["claude-app", "Claude Code"], ["gemini-app", "Gemini CLI"], ["opencode-app", "OpenCode"]]) {
    assert.match(await row(page, text).locator(".session-row-meta").innerText(), new RegExp(`^${label} · \\d{4}/\\d{1,2}/\\d{1,2} \\d{2}:\\d{2}:\\d{2} · \\d+ 条记录$`));
  }
  // The accessible label of a Codex row names the tool as the list shows it
  // (the CLI and the app share the session folder).
  await page.getByRole("button", { name: /^Codex Codex question about apples/ }).waitFor();
  // Untrusted text stays text. (OpenCode names its session with the model's
  // answer, so rows are found by their project folders.)
  await row(page, "codex-app").getByText("Codex question about apples <b>bold</b>?").waitFor();
  // Grouped by project: each project folder is a group of one or two.
  assert.equal(await page.locator(".session-group", { hasText: projects.codex }).count(), 1);
  // Client filter and search.
  await page.getByRole("combobox", { name: "客户端" }).selectOption("claude");
  await shownCount(page, all.filter((s) => s.agent === "claude").length);
  await page.getByRole("combobox", { name: "客户端" }).selectOption("all");
  await page.getByRole("searchbox", { name: "搜索会话" }).fill("OPENCODE-APP");
  await shownCount(page, 1);
  assert.equal(await row(page, "opencode-app").count(), 1);
  await page.getByRole("searchbox", { name: "搜索会话" }).fill("nothing like this");
  await page.getByText("没有匹配的会话").waitFor();
  await page.getByRole("searchbox", { name: "搜索会话" }).fill("");
  // By time, with the date group collapsed; both survive a reload.
  await page.getByRole("combobox", { name: "会话分组方式" }).selectOption("time");
  const group = page.locator(".session-group").first();
  const label = await group.locator(".session-group-label").innerText();
  assert.match(label, /^\d{4}\/\d{1,2}\/\d{1,2}$/);
  await group.click();
  assert.equal(await group.getAttribute("aria-expanded"), "false");
  assert.equal(await page.locator(".session-row").count(), 0);
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem("kovra-session-group"), localStorage.getItem("kovra-session-collapsed")]),
    ["time", JSON.stringify([`time:${label}`])]);
  await page.reload();
  await page.locator(".session-group").first().waitFor();
  assert.equal(await page.getByRole("combobox", { name: "会话分组方式" }).inputValue(), "time");
  assert.equal(await page.locator(".session-group").first().getAttribute("aria-expanded"), "false");
  // Back to projects: the time group's key does not collapse a project group.
  await page.getByRole("combobox", { name: "会话分组方式" }).selectOption("project");
  await page.locator(".session-row").first().waitFor();
  assert.equal(await page.locator(".session-row").count(), all.length);
  await page.locator(".session-group").first().click();
  await page.getByRole("combobox", { name: "会话分组方式" }).selectOption("time");
  assert.equal(await page.locator(".session-group").first().getAttribute("aria-expanded"), "false");
  await page.locator(".session-group").first().click();
  await page.getByRole("combobox", { name: "会话分组方式" }).selectOption("project");
  await page.locator(".session-group").first().click();
  assert.deepEqual(errors, []);
  await context.close();
});

test("with more Codex sessions than the list holds, the page says only the newest are listed, also when a search finds none", { skip }, async () => {
  // 5,020 copies of the conversation the real Codex recorded (its header,
  // question and answer), in a home of their own: each with its own id and
  // question, one second apart; the oldest twenty ask about quinces.
  const many = mkdtempSync(join(tmpdir(), "kovra-sessions-many-"));
  const recorded = codexFiles().find((p) => readFileSync(p, "utf8").includes("apples"));
  const records = readFileSync(recorded, "utf8").trim().split("\n").map((l) => JSON.parse(l));
  const kept = records.filter((r) => r.type === "session_meta" || (r.type === "response_item" && r.payload?.type === "message" &&
    (r.payload.role === "assistant" || JSON.stringify(r.payload).includes("apples"))));
  const text = `${kept.map((r) => JSON.stringify(r)).join("\n")}\n`;
  const id = kept[0].payload.id;
  const day = join(many, "home/.codex/sessions/2025/03/01");
  mkdirSync(day, { recursive: true });
  const start = Date.UTC(2025, 2, 1) / 1000;
  for (let i = 0; i < 5020; i++) {
    const own = `${id.slice(0, -12)}${String(i).padStart(12, "0")}`;
    const fruit = i < 20 ? `quinces ${i}` : `apples ${i}`;
    const file = join(day, `rollout-2025-03-01T08-00-00-${own}.jsonl`);
    writeFileSync(file, text.replaceAll(id, own).replaceAll("Codex question about apples <b>bold</b>?", `Codex question about ${fruit}`));
    utimesSync(file, start + i, start + i);
  }
  const crowded = await startHarness({ work: many, env: { CODEX_HOME: join(many, "home/.codex") } });
  try {
    const { page, context, errors } = await openPage(crowded, "/sessions");
    await shown(page, page.locator(".session-row").first());
    await shownCount(page, 5000);
    const cut = "仅列出最近修改的 5000 个会话，更早的会话不在列表和搜索范围内。";
    await page.locator(".session-cut").getByText(cut).waitFor();
    // A search for one of the oldest says why it finds none.
    await page.getByRole("searchbox", { name: "搜索会话" }).fill("quinces 12");
    const empty = page.locator(".empty-state");
    await empty.getByText("没有匹配的会话").waitFor();
    await empty.getByText(cut).waitFor();
    await page.screenshot({ path: join(out, "sessions-cut.png"), fullPage: true });
    // One of the newest is found.
    await page.getByRole("searchbox", { name: "搜索会话" }).fill("apples 5019");
    await shownCount(page, 1);
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    await crowded.stop();
  }
});

test("each tool's session reads with its question and answer; resume command and export", { skip }, async () => {
  const { page, context, calls, errors } = await openSessions();
  const resume = { "codex-app": /^codex resume \S+$/, "claude-app": /^claude --resume \S+$/, "gemini-app": /^gemini --resume \S+$/,
    "opencode-app": /^opencode -s \S+$/ };
  for (const [text, question] of [["codex-app", "Codex question about apples <b>bold</b>?"], ["claude-app", "Claude question about pears."],
    ["gemini-app", "Gemini question about plums."], ["opencode-app", "OpenCode question about figs."]]) {
    await row(page, text).click();
    const reader = page.locator(".session-reader");
    await reader.locator(".session-message", { hasText: question }).first().waitFor();
    await reader.locator(".session-message", { hasText: ANSWER }).first().waitFor();
    assert.ok((await reader.locator(".session-message-head strong").allInnerTexts()).includes("助手"));
    const loaded = await reader.locator(".session-footer").innerText();
    assert.match(loaded, /^已加载 (\d+) \/ \1 条记录$/);
    await reader.getByText("会话信息与读取提示").click();
    assert.match(await reader.locator(".session-info-body").innerText(), /用户 \d+ · 助手 \d+ · 工具 \d+ · /);
    await reader.getByRole("button", { name: "复制恢复命令" }).click();
    await page.getByText("恢复命令已复制。在对应项目的终端中粘贴即可继续对话。").waitFor();
    assert.match(await clipboard(), resume[text]);
    // Export: the save window's answer is a path, then a cancel.
    const target = join(work, `${text}.md`);
    await env.post("/__bridge/test/save", JSON.stringify({ path: target }));
    await reader.getByRole("button", { name: "导出 Markdown" }).click();
    await page.getByText(`已导出到 ${target}`).waitFor();
    assert.ok(readFileSync(target, "utf8").includes(ANSWER));
    await reader.getByRole("button", { name: "导出 Markdown" }).click();
    await page.waitForFunction(() => !document.querySelector(".note-ok"));
    await reader.getByRole("button", { name: "‹ 返回会话列表" }).click();
    await row(page, text).waitFor();
  }
  assert.equal(calls.filter(([c]) => c === "export_local_session").length, 8);
  assert.ok(calls.filter(([c]) => c === "read_local_session").every(([, a]) => a.offset === 0 && a.limit === 100));
  assert.deepEqual(errors, []);
  await context.close();
});

test("paging: a further page appends; a change in the tool meanwhile is reported and the first page kept", { skip }, async () => {
  const { page, context, calls, errors } = await openSessions();
  await row(page, "long-read").click();
  const reader = page.locator(".session-reader");
  const footer = reader.locator(".session-footer");
  await footer.getByText(/^已加载 100 \/ \d+ 条记录$/).waitFor();
  const total = Number((await footer.innerText()).match(/\/ (\d+)/)[1]);
  assert.ok(total > 200, `total ${total}`);
  // Only the messages in view are in the document.
  const rendered = await reader.locator(".session-message").count();
  assert.ok(rendered > 0 && rendered < 20, `${rendered} messages rendered`);
  // Codex itself adds a turn to the session while the reader shows page one.
  const id = calls.find(([c]) => c === "read_local_session")[1].id;
  const sessionId = await page.evaluate(async (sid) =>
    (await window.__kovra.invoke("read_local_session", { id: sid, offset: 0, limit: 1 })).session.session_id, id);
  await ask("codex", { work, relay, project: projects.long, prompt: "One more question about cherries.", resume: sessionId });
  await reader.getByRole("button", { name: "加载更多消息" }).click();
  await page.getByText("会话已在客户端中变化，请重新选择会话后阅读。").waitFor();
  assert.match(await footer.innerText(), /^已加载 100 \/ \d+ 条记录/);
  // Read afresh, the pages append up to the whole session.
  await reader.getByRole("button", { name: "‹ 返回会话列表" }).click();
  await row(page, "long-read").click();
  await footer.getByText(/^已加载 100 \//).waitFor();
  assert.equal(await page.getByText("会话已在客户端中变化，请重新选择会话后阅读。").count(), 0);
  const grown = Number((await footer.innerText()).match(/\/ (\d+)/)[1]);
  assert.ok(grown > total);
  await reader.getByRole("button", { name: "加载更多消息" }).click();
  await footer.getByText(`已加载 200 / ${grown} 条记录`).waitFor();
  await reader.getByRole("button", { name: "加载更多消息" }).click();
  await footer.getByText(`已加载 ${grown} / ${grown} 条记录`).waitFor();
  assert.equal(await reader.getByRole("button", { name: "加载更多消息" }).count(), 0);
  assert.deepEqual(calls.filter(([c]) => c === "read_local_session").slice(-3).map(([, a]) => a.offset), [0, 100, 200]);
  // The search looks through the loaded messages only.
  await reader.getByRole("searchbox", { name: "查找已加载的消息" }).fill("One more question");
  await reader.locator(".session-message", { hasText: "One more question about cherries." }).waitFor();
  await reader.getByRole("searchbox", { name: "查找已加载的消息" }).fill("no such words anywhere");
  await reader.getByText("已加载的消息中没有匹配内容。").waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("archive and unarchive a Codex session; delete a Claude Code file and an OpenCode database session", { skip }, async () => {
  const { page, context, calls, errors } = await openSessions();
  const before = (await listed(page)).length;
  const reader = page.locator(".session-reader");
  // Only Codex offers the archive entry.
  await row(page, "claude-app").click();
  await reader.getByText("管理会话").click();
  assert.equal(await reader.getByRole("button", { name: "归档会话" }).count(), 0);
  await reader.getByRole("button", { name: "‹ 返回会话列表" }).click();

  await row(page, "codex-app").click();
  await reader.getByText("管理会话").click();
  await reader.getByRole("button", { name: "归档会话" }).click();
  const ask1 = page.getByRole("dialog", { name: "归档会话" });
  await ask1.getByText("会话文件将从 Codex 活跃会话目录移动到归档目录，原内容保持不变。").waitFor();
  await ask1.getByText("Claude Code 会话暂不提供此操作；本次只处理 Codex 文件移动。").waitFor();
  assert.deepEqual(await axe(page), []);
  await ask1.getByRole("button", { name: "确认归档" }).click();
  await page.getByText("会话已归档。").waitFor();
  await row(page, "codex-app").getByText(/· 已归档 ·/).waitFor();
  assert.ok(walk(join(work, "home/.codex/archived_sessions")).some((p) => readFileSync(p, "utf8").includes("apples")));
  await row(page, "codex-app").click();
  await reader.getByText("管理会话").click();
  await reader.getByRole("button", { name: "取消归档" }).click();
  const ask2 = page.getByRole("dialog", { name: "取消归档" });
  await ask2.getByText("会话文件将从 Codex 归档目录移回活跃会话目录，之后可继续使用恢复命令。").waitFor();
  await ask2.getByRole("button", { name: "确认取消归档" }).click();
  await page.getByText("会话已取消归档。").waitFor();
  assert.equal(await row(page, "codex-app").getByText(/已归档/).count(), 0);

  // Deleting the Claude Code file sends no revision.
  const claudeFiles = () => walk(join(work, "home/.claude/projects")).filter((p) => readFileSync(p, "utf8").includes("pears"));
  assert.equal(claudeFiles().length, 1);
  await row(page, "claude-app").click();
  await reader.getByText("管理会话").click();
  await reader.getByRole("button", { name: "删除会话" }).click();
  const del = page.getByRole("dialog", { name: "删除会话" });
  await del.getByText("这会永久删除所选会话文件；同名关联目录及其他文件会保留。删除后无法从 KovraDesktop 恢复，请确认已不再需要这段记录。").waitFor();
  await del.getByRole("button", { name: "确认删除" }).click();
  await page.getByText("所选会话已删除，其他会话、关联目录及文件均保留。").waitFor();
  assert.equal(await row(page, "claude-app").count(), 0);
  assert.equal(claudeFiles().length, 0);
  const claudeDelete = calls.filter(([c]) => c === "delete_local_session").at(-1)[1];
  assert.deepEqual(Object.keys(claudeDelete), ["id"]);

  // The OpenCode database session goes with the revision the reader holds.
  await row(page, "opencode-app").click();
  await reader.getByText("管理会话").click();
  await reader.getByRole("button", { name: "删除会话" }).click();
  await del.getByText(/^这会从 OpenCode 数据库删除所选会话及其消息记录；其他会话会保留。/).waitFor();
  await del.getByRole("button", { name: "确认删除" }).click();
  await page.getByText("所选会话已删除，其他会话、关联目录及文件均保留。").waitFor();
  assert.equal(await row(page, "opencode-app").count(), 0);
  const openDelete = calls.filter(([c]) => c === "delete_local_session").at(-1)[1];
  assert.match(openDelete.revision, /\S/);
  const read = calls.filter(([c, a]) => c === "read_local_session" && a.id === openDelete.id);
  assert.ok(read.length > 0);
  await shownCount(page, before - 2);
  assert.deepEqual(errors, []);
  await context.close();
});

test("a failed delete keeps its dialog open and shows the error", { skip }, async () => {
  const { page, context } = await openSessions("light", { stubs: {
    delete_local_session: () => { throw { code: "CONFIG_AMBIGUOUS", message: "会话已变化，请刷新后重试。" }; },
  } });
  await row(page, "gemini-app").click();
  const reader = page.locator(".session-reader");
  await reader.getByText("管理会话").click();
  await reader.getByRole("button", { name: "删除会话" }).click();
  const del = page.getByRole("dialog", { name: "删除会话" });
  await del.getByRole("button", { name: "确认删除" }).click();
  await page.getByText("CONFIG_AMBIGUOUS · 会话已变化，请刷新后重试。").waitFor();
  assert.ok(await del.isVisible());
  await del.getByRole("button", { name: "取消" }).click();
  await context.close();
});

// A transcript with what the real stores here do not hold: thinking and tool
// folds, images (a data URL and an outside address), a long text, markup.
const rich = (args) => ({
  session: { id: args.id, session_id: "sid-rich", title: "构建失败排查 <script>alert(1)</script>", project: "/home/dev/rich", agent: "codex",
    updated_at: "2025-03-02T08:09:10Z", archived: false, message_count: 4 },
  messages: [
    { role: "user", timestamp: "2025-03-02T08:00:00Z", blocks: [{ kind: "text", text: "为什么 <img src=x onerror=alert(1)> 构建失败？" },
      { kind: "image", text: "截图", data_url: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==" },
      { kind: "image", text: "外部图片", data_url: "https://example.com/tracker.png" }] },
    { role: "assistant", timestamp: "", blocks: [{ kind: "thinking", name: "", text: "先看日志" },
      { kind: "tool_call", name: "bash", text: "npm run build" }, { kind: "tool_result", name: "bash", text: "error TS2322\n".repeat(60) }] },
    { role: "assistant", timestamp: "2025-03-02T08:01:00Z", blocks: [{ kind: "text", text: "长".repeat(1801) }] },
    { role: "critic", timestamp: "nonsense", blocks: [{ kind: "text", text: "短".repeat(1800) }] },
  ],
  total: 4, revision: "r-rich", statistics: { user_messages: 1, assistant_messages: 2, tool_calls: 1, input_tokens: null, output_tokens: 7 },
  warnings: ["第 3 行无法解析，已跳过。"],
});

test("blocks: folds open while searching, images only from data URLs, long prose clamped, text stays text", { skip }, async () => {
  const { page, context, errors } = await openSessions("light", { stubs: { read_local_session: rich } });
  await row(page, "codex-app").click();
  const reader = page.locator(".session-reader");
  await reader.getByText("构建失败排查 <script>alert(1)</script>").waitFor();
  await reader.getByText("为什么 <img src=x onerror=alert(1)> 构建失败？").waitFor();
  // One image: the data URL; the outside address is shown as its text.
  assert.equal(await reader.locator("img[alt='截图']").count(), 1);
  assert.equal(await reader.locator("img[alt='外部图片']").count(), 0);
  await reader.getByText("外部图片").waitFor();
  // Folds are closed, headed by kind and name.
  const folds = reader.locator("details.session-fold");
  assert.deepEqual(await folds.locator("summary").allInnerTexts(), ["思考", "工具调用 bash", "工具结果 bash"]);
  assert.deepEqual(await folds.evaluateAll((ds) => ds.map((d) => d.open)), [false, false, false]);
  // 1801 characters are clamped, 1800 are not.
  assert.equal(await reader.locator(".session-prose.is-clamped").count(), 1);
  assert.equal(await reader.getByRole("button", { name: "展开全文" }).count(), 1);
  await reader.getByRole("button", { name: "展开全文" }).click();
  await reader.getByRole("button", { name: "收起正文" }).waitFor();
  assert.equal(await reader.locator(".session-prose.is-clamped").count(), 0);
  // No resume command; statistics without tokens; the warning.
  assert.ok(await reader.getByRole("button", { name: "复制恢复命令" }).isDisabled());
  await reader.getByText("会话信息与读取提示").click();
  await reader.getByText("此会话暂不支持生成恢复命令。").waitFor();
  await reader.getByText("用户 1 · 助手 2 · 工具 1 · 无 Token 记录").waitFor();
  await reader.getByText("第 3 行无法解析，已跳过。").waitFor();
  await reader.getByText("critic").waitFor();
  await reader.getByText("时间未知").waitFor();
  // Searching opens the folds of the matching messages; clearing closes them.
  await reader.getByRole("searchbox", { name: "查找已加载的消息" }).fill("npm RUN");
  await page.waitForFunction(() => document.querySelectorAll(".session-message").length === 1);
  assert.deepEqual(await folds.evaluateAll((ds) => ds.map((d) => d.open)), [true, true, true]);
  await reader.getByRole("searchbox", { name: "查找已加载的消息" }).fill("");
  await page.waitForFunction(() => document.querySelectorAll(".session-message").length === 4);
  assert.deepEqual(await folds.evaluateAll((ds) => ds.map((d) => d.open)), [false, false, false]);
  assert.deepEqual(errors, []);
  await context.close();
});

test("previous and next walk the listed order; axe and screenshots of list, reader and dialogs in both themes", { skip }, async () => {
  const { page, context } = await openSessions();
  const titles = await page.locator(".session-row-title").allInnerTexts();
  await page.locator(".session-row").first().click();
  const reader = page.locator(".session-reader");
  await reader.locator(".session-message").first().waitFor();
  assert.ok(await reader.getByRole("button", { name: "上一会话" }).isDisabled());
  await reader.getByRole("button", { name: "下一会话" }).click();
  await reader.locator(".session-head-title", { hasText: titles[1] }).waitFor();
  await reader.getByRole("button", { name: "上一会话" }).click();
  await reader.locator(".session-head-title", { hasText: titles[0] }).waitFor();
  await context.close();

  const problems = [];
  problems.push(...await shots(env, "sessions", "/sessions", {}, async (p) => { await p.locator(".session-row").first().waitFor(); }));
  problems.push(...await shots(env, "sessions-reader", "/sessions", {}, async (p) => {
    await p.locator(".session-row", { hasText: "long-read" }).click();
    await p.locator(".session-message").first().waitFor();
  }));
  problems.push(...await shots(env, "sessions-rich", "/sessions", { stubs: { read_local_session: rich } }, async (p) => {
    await p.locator(".session-row").first().click();
    await p.locator(".session-fold").first().waitFor();
  }));
  for (const theme of ["light", "dark"]) {
    const { page: p, context: c } = await openSessions(theme);
    await p.locator(".session-row", { hasText: "long-read" }).click();
    await p.getByText("管理会话").click();
    await p.getByRole("button", { name: "删除会话" }).click();
    await p.getByRole("dialog", { name: "删除会话" }).waitFor();
    await p.screenshot({ path: join(out, `page-sessions-delete-${theme}-1280.png`) });
    problems.push(...(await axe(p)).map((v) => `delete dialog ${theme}: ${v}`));
    await p.getByRole("dialog", { name: "删除会话" }).getByRole("button", { name: "取消" }).click();
    await p.getByText("管理会话").click();
    await p.getByRole("button", { name: "归档会话" }).click();
    await p.getByRole("dialog", { name: "归档会话" }).waitFor();
    problems.push(...(await axe(p)).map((v) => `archive dialog ${theme}: ${v}`));
    await c.close();
  }
  assert.deepEqual(problems, []);
});
