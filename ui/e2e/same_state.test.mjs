// Tools connected on the access page, against the real back end and the
// loopback platform, with the real Codex CLI and Gemini CLI: every other page
// tells the state the access page made.
// - Diagnostics see the connection: its files under management, its key and
//   line, and the model check runs for it.
// - The access page's panel says which provider still runs while an edit of
//   it waits to be applied, and its success note stays with its client.
// - A line switch says that Codex, on a saved provider, kept its line, and
//   which line that is, also when the switch is asked for again.
// - A proxy port held by another program while Codex is routed: the overview
//   warns as the tool centre and the access page do.
// - Gemini CLI connected: the result and its row say what a new folder needs,
//   and doing that makes the real CLI answer through the line.
// - Codex restored from the access page after the user edited its
//   config.toml: the edit is asked about on its own, and kept as a copy
//   where the note says, past the next 启用 and past undo-everything.
import { appendFileSync, existsSync, mkdtempSync, readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { axe, openPage, out, shots } from "./support.mjs";
import {
  answer, answered, answersThrough, codexCli, pickKey, recoverAll, root, runTool, shown, startRoad, stopAll, switchIn, toolRunners, visit,
} from "./loopback.mjs";

const geminiCli = join(root, "tests/peers-gemini/node_modules/.bin/gemini");
const keyName = "同一状态";

let work, platform, site, env, homes, codexBefore;

before(async () => {
  ({ work, platform, site, env, homes } = await startRoad("kovra-e2e-same-", keyName, { codex: codexCli, gemini: geminiCli }));
});

after(() => stopAll(env, platform, work));

const { codex } = toolRunners(() => homes, () => work);

const call = (page, cmd, args) => page.evaluate(async ([c, a]) => {
  try { return { ok: true, value: await window.__kovra.invoke(c, a) }; } catch (error) { return { ok: false, error }; }
}, [cmd, args]);
const panel = (page) => page.getByRole("region", { name: "当前实际接入" });
// Codex's two files, null for one that is not there.
const codexFiles = () => ["config.toml", "auth.json"].map((n) => {
  const file = join(homes.codex, n);
  return existsSync(file) ? readFileSync(file, "utf8") : null;
});

// A provider for `client` saved in the access page's editor on `line` with
// `model`, and switched in; returns its card.
async function connect(page, client, line, model) {
  await visit(page, `/keys?client=${client}`);
  await page.waitForFunction((c) => document.querySelector("select[aria-label=接入客户端]")?.value === c, client);
  await page.locator(".provider-list, .empty-state").first().waitFor();
  await page.getByRole("button", { name: "＋ 添加服务商" }).click();
  const editor = page.getByRole("dialog", { name: "添加平台服务商" });
  await editor.getByRole("combobox", { name: "API 线路" }).selectOption(line);
  await pickKey(page, editor.getByRole("button", { name: /选择或新建个人密钥/ }), keyName);
  await shown(page, editor.getByText(/已获取 \d+ 个可用模型。/));
  await editor.getByRole("combobox", { name: "默认模型" }).selectOption(model);
  await editor.getByRole("button", { name: "保存服务商" }).click();
  await editor.waitFor({ state: "detached" });
  const card = page.locator(".provider-card").first();
  await card.getByRole("button", { name: "启用" }).click();
  const confirm = page.getByRole("dialog", { name: "确认覆盖接入配置" });
  const done = page.locator(".note-ok").getByText("已应用直连配置，请重新打开客户端。", { exact: false });
  await shown(page, done.or(confirm).first());
  if (await confirm.isVisible()) await confirm.getByRole("button", { name: "确认" }).click();
  await shown(page, done);
  await card.getByRole("button", { name: "使用中" }).waitFor();
  return card;
}

test("Codex connected on the access page: diagnostics, the access page after an edit and the lines page tell that state", async () => {
  codexBefore = codexFiles();
  const { page, context, errors } = await openPage(env, "/overview");
  const shot = (name) => page.screenshot({ path: join(out, `same-state-${name}.png`), fullPage: true });
  const card = await connect(page, "codex", "main", "gpt-5");
  const name = await card.locator(".provider-title strong").innerText();
  await answersThrough(site, "codex", codex, "main", "/v1/responses");

  // The success note belongs to the client it was given for.
  await page.getByRole("combobox", { name: "接入客户端" }).selectOption("claude");
  await page.waitForFunction(() => location.hash.startsWith("#/keys?client=claude"));
  await page.locator(".provider-list, .empty-state").first().waitFor();
  assert.equal(await page.getByText("已应用直连配置，请重新打开客户端。").count(), 0);

  // Diagnostics: the connection's files are under management and unchanged,
  // the key is the provider's, and the model check runs and passes.
  await visit(page, "/diagnostics");
  const check = page.locator("section.card").filter({ has: page.getByRole("heading", { name: "连接配置检查", exact: true }) });
  await shown(page, check.getByText("连接设置与上次应用一致"));
  assert.equal(await page.getByText("尚无受管文件记录").count(), 0);
  assert.equal(await page.getByText("尚未确认 Codex 的已应用密钥").count(), 0);
  await page.getByText(`服务商「${name}」· 个人密钥 #`, { exact: false }).waitFor();
  const verify = page.getByRole("button", { name: "开始检测模型请求" });
  assert.ok(await verify.isEnabled());
  await verify.click();
  await shown(page, page.getByText("当前 Codex 配置与模型请求通过"));
  assert.equal(await page.getByText("本次检测的模型或线路与已应用配置不一致", { exact: false }).count(), 0);
  assert.equal(await page.getByText("建议：切换到", { exact: false }).count(), 0);
  assert.deepEqual(await axe(page), []);
  await shot("diagnostics");

  // An edit of the connected provider waits to be applied: the panel names
  // the provider that still runs, with its applied model, until it is.
  // The account's other key, chosen in the provider's editor.
  await visit(page, "/keys?client=codex");
  const files = () => ["config.toml", "auth.json"].map((n) => readFileSync(join(homes.codex, n), "utf8"));
  const live = files();
  await card.getByRole("button", { name: "编辑" }).click();
  const editor = page.getByRole("dialog", { name: /服务商/ });
  await pickKey(page, editor.locator(".key-choice"), "日常开发");
  await shown(page, editor.getByText(/已获取 \d+ 个可用模型。/));
  await editor.getByRole("combobox", { name: "默认模型" }).selectOption("gpt-5");
  await editor.getByRole("button", { name: "保存服务商" }).click();
  await editor.waitFor({ state: "detached" });
  await shown(page, panel(page).getByText("修改待应用"));
  assert.equal(await panel(page).locator("strong").innerText(), name);
  assert.equal(await panel(page).locator(".mono").innerText(), "gpt-5");
  await page.getByText(`「${name}」的修改尚未应用，客户端仍在使用修改前的配置和密钥。点击“启用”应用修改。`).waitFor();
  assert.deepEqual(files(), live, "an edit alone leaves the client's files");
  await shot("access-pending");
  // Applied, the panel is back to the provider in use.
  await card.getByRole("button", { name: "启用" }).click();
  const confirm = page.getByRole("dialog", { name: "确认覆盖接入配置" });
  const done = page.locator(".note-ok").getByText("已应用直连配置，请重新打开客户端。");
  await shown(page, done.or(confirm).first());
  if (await confirm.isVisible()) await confirm.getByRole("button", { name: "确认" }).click();
  await shown(page, done);
  await panel(page).getByText("使用中").waitFor();
  assert.equal(await page.getByText("的修改尚未应用", { exact: false }).count(), 0);
  assert.notDeepEqual(files(), live);

  // The lines page: Codex runs on a saved provider, which a line switch
  // leaves on its own line, and the page and the toast say so.
  await visit(page, "/lines");
  await page.getByText("已连接工具的线路").click();
  await page.locator(".connected-tools").getByText("已保存的服务商", { exact: false }).waitFor();
  assert.equal(await page.getByText("未知凭据类型").count(), 0);
  const config = readFileSync(join(homes.codex, "config.toml"), "utf8");
  await page.getByTestId("line-backup").getByRole("button", { name: "设为默认线路" }).click();
  const result = page.locator(".switch-result");
  const kept = new RegExp(`^Codex( CLI| App / CLI) 仍在线路“main”：使用已保存的服务商「${name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}」，不随平台线路切换。$`);
  await shown(page, result.getByText(kept));
  await page.locator(".toast").getByText(/^默认线路已更新，没有工具随之切换。Codex( CLI| App \/ CLI) 使用已保存的服务商，线路未变。$/).waitFor();
  assert.equal(await page.getByText("线路配置已更新，请在工具中启动新会话。").count(), 0);
  await shot("lines");
  // The new default line is still offered to every tool, as Codex is on
  // another; doing so again moves nothing, and the page answers this click
  // with its own result, which says again where Codex stays and why.
  const again = page.getByTestId("line-backup").getByRole("button", { name: "应用到全部工具" });
  const first = await result.elementHandle();
  await again.click();
  await first.waitForElementState("hidden");
  await shown(page, result.getByText(kept));
  await result.getByText("已切换到“backup”。下次配置工具时将使用此线路。").waitFor();
  // Still offered once the page has settled after the click.
  await (await again.elementHandle()).waitForElementState("enabled");
  assert.equal(readFileSync(join(homes.codex, "config.toml"), "utf8"), config);
  await answersThrough(site, "codex", codex, "main", "/v1/responses");
  assert.deepEqual(errors, []);
  await context.close();
});

test("Codex routed while another program holds the proxy's port: the overview warns as the other pages do", async () => {
  const listen = (port) => new Promise((res) => { const s = createServer().listen(port, "127.0.0.1", () => res(s)); });
  const probe = await listen(0);
  const held = probe.address().port;
  await new Promise((res) => probe.close(res));
  const { page, context, errors } = await openPage(env, "/overview");
  let other = null;
  try {
    // Routed as the proxy's own controls do it, the proxy stopped; then
    // another program takes its port.
    const saved = await call(page, "save_local_proxy", { config: { port: held, routes: {} } });
    assert.ok(saved.ok, JSON.stringify(saved));
    const id = (await call(page, "list_local_providers", { agent: "codex" })).value.find((p) => p.status === "active").profile.id;
    const current = (await call(page, "connection_mode_view", { client: "codex" })).value;
    const routed = await call(page, "apply_connection_mode", { req: { client: "codex", mode: "route", default_provider: id, members: [id],
      expected_config: current.config_fingerprint, expected_state: current.state_fingerprint, accept_conflicts: true } });
    assert.ok(routed.ok, JSON.stringify(routed));
    assert.ok((await call(page, "stop_local_proxy", {})).ok);
    other = await listen(held);
    const warning = page.locator(".note-warn").filter({ hasText: "本地代理无法启动" });
    const told = `本地代理无法启动：端口 ${held} 已被其他程序占用。`;
    for (const route of ["/overview", "/tools?tool=codex_cli", "/keys?client=codex"]) {
      await visit(page, route);
      await shown(page, warning.getByText(told), 30_000);
      await warning.getByText(`http://127.0.0.1:${held}`, { exact: false }).waitFor();
    }
    await visit(page, "/overview");
    await shown(page, warning.getByText(told));
    assert.deepEqual(await axe(page), []);
    await page.screenshot({ path: join(out, "same-state-overview-port.png"), fullPage: true });
    // The overview's way out leads to the access page, which switches Codex
    // back to its provider directly; the warning goes.
    await warning.getByRole("button", { name: "恢复为直连" }).click();
    await page.waitForFunction(() => location.hash === "#/keys?client=codex");
    await page.locator(".note-warn").filter({ hasText: "本地代理无法启动" }).getByRole("button", { name: "恢复为直连" }).click();
    const confirm = page.getByRole("dialog", { name: "确认覆盖接入配置" });
    const done = page.getByText("已应用直连配置，请重新打开客户端。");
    await shown(page, done.or(confirm).first());
    if (await confirm.isVisible()) await confirm.getByRole("button", { name: "确认" }).click();
    await shown(page, done);
    await visit(page, "/overview");
    await page.getByTestId("row-codex").getByText("已配置").waitFor();
    assert.equal(await warning.count(), 0);
    await answersThrough(site, "codex", codex, "main", "/v1/responses");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    if (other) await new Promise((res) => other.close(res));
  }
});

test("Gemini CLI connected on the access page: the result and its row say what a new folder needs, and that works", async () => {
  const { page, context, errors } = await openPage(env, "/overview");
  await connect(page, "gemini", "main", "gemini-2.5-pro");
  const trust = "Gemini CLI 只在受信任的文件夹中读取 ~/.gemini/.env 里的密钥与线路：在新文件夹中请先运行 gemini 并选择信任该文件夹，或在单次运行时加 --skip-trust（例如 gemini --skip-trust -p \"你好\"）。";
  await page.locator(".note-ok").getByText(trust, { exact: false }).waitFor();
  await page.screenshot({ path: join(out, "same-state-gemini-access.png"), fullPage: true });
  // The overview's row and the tool centre say it too.
  await visit(page, "/overview");
  const row = page.getByRole("row").filter({ has: page.locator("strong").getByText("Gemini CLI", { exact: true }) });
  await shown(page, row.getByText("新文件夹需先信任，或加 --skip-trust"));
  await visit(page, "/tools?tool=gemini");
  await shown(page, page.getByText(trust));

  // As said: in a new folder Gemini does not read its .env, and with
  // --skip-trust it answers through the line with the account's key.
  const folder = mkdtempSync(join(work, "new-folder-"));
  const gemini = (args) => runIn(folder, args);
  const refused = await gemini(["-p", "Say hello."]);
  assert.ok(!refused.ok && /GEMINI_API_KEY/.test(refused.out), refused.out.slice(-2000));
  const before = (await answered(site)).all.gemini.length;
  const reply = await gemini(["--skip-trust", "-p", "Say hello."]);
  assert.ok(reply.ok && reply.out.includes(answer), reply.out.slice(-3000));
  const heard = (await answered(site)).all.gemini;
  assert.ok(heard.length > before, "Gemini did not reach the line");
  const secrets = await (await fetch(`${site.origin}/__test/secrets`)).json();
  assert.ok(secrets.includes(heard.at(-1).key), JSON.stringify(heard.at(-1)));
  assert.deepEqual(errors, []);
  await context.close();
});

// The real Gemini CLI in `cwd`, as the test's user, without the trust the
// other tests give it through the environment.
function runIn(cwd, args) {
  return runTool(geminiCli, args, { home: homes.home, cwd, env: { NODE_EXTRA_CA_CERTS: homes.ca, GEMINI_CLI_TRUST_WORKSPACE: "" } });
}

test("screenshots of the pages this state reaches, light and dark, with axe", async () => {
  const problems = [];
  const ready = {
    overview: (p) => p.getByTestId("row-codex").getByText("已配置").waitFor(),
    diagnostics: (p) => p.getByText("连接设置与上次应用一致").waitFor(),
    // After a switch that moved no tool: where each connected tool stays.
    lines: async (p) => {
      await p.getByTestId("line-backup").getByRole("button", { name: "应用到全部工具" }).click();
      await p.locator(".switch-result").getByText("如需改用此线路，请在接入配置中编辑对应的服务商。").waitFor();
    },
    "tools-gemini": (p) => p.getByText("新文件夹中请先运行 gemini", { exact: false }).waitFor(),
  };
  for (const [name, route] of [["overview", "/overview"], ["diagnostics", "/diagnostics"], ["lines", "/lines"], ["tools-gemini", "/tools?tool=gemini"]]) {
    problems.push(...await shots(env, `same-state-${name}`, route, {}, ready[name]));
  }
  assert.deepEqual(problems, []);
});

// Every file under `dir`, at any depth.
function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true, recursive: true }).filter((e) => e.isFile()).map((e) => join(e.parentPath ?? e.path, e.name));
}

test("Codex restored from the access page after the user edited config.toml: the edit is confirmed on its own and its copy kept", async () => {
  const { page, context, errors } = await openPage(env, "/keys?client=codex");
  await page.getByRole("button", { name: /^更多操作 / }).first().waitFor();
  // The user adds lines of their own while the page is open.
  const mine = "\n# 我自己加的\n[profiles.mine]\nmodel = \"o3\"\n";
  appendFileSync(join(homes.codex, "config.toml"), mine);
  const edited = codexFiles();
  const backups = join(work, "data", "backups");
  const copies = () => filesUnder(backups).filter((f) => readFileSync(f, "utf8").includes("# 我自己加的"));
  assert.deepEqual(copies(), []);

  const restore = async () => {
    await page.getByRole("button", { name: /^更多操作 / }).first().click();
    await page.getByRole("button", { name: "恢复接入前配置" }).click();
    const dialog = page.getByRole("dialog", { name: "恢复接入前配置" });
    await dialog.getByText(/^确认恢复「.+」？$/).waitFor();
    await dialog.getByRole("button", { name: "确认" }).click();
    await dialog.waitFor({ state: "detached" });
    const ask = page.getByRole("dialog", { name: "确认覆盖外部修改" });
    await shown(page, ask.getByText("配置已在外部修改，请确认后恢复。"));
    return ask;
  };
  // Asked about the edit, with no refusal to act on by hand; cancelled,
  // nothing is replaced.
  let ask = await restore();
  assert.equal(await page.getByRole("alert").count(), 0);
  assert.equal(await page.getByText("配置已变化，请刷新后重新恢复。").count(), 0);
  assert.deepEqual(codexFiles(), edited);
  await ask.getByRole("button", { name: "取消" }).click();
  await ask.waitFor({ state: "detached" });
  assert.deepEqual(codexFiles(), edited);

  // The question in light and dark; asking replaces nothing.
  const problems = await shots(env, "same-state-access-outside-edit", "/keys?client=codex", {}, async (p) => {
    await p.getByRole("button", { name: /^更多操作 / }).first().click();
    await p.getByRole("button", { name: "恢复接入前配置" }).click();
    await p.getByRole("dialog", { name: "恢复接入前配置" }).getByRole("button", { name: "确认" }).click();
    await p.getByRole("dialog", { name: "确认覆盖外部修改" }).getByText("配置已在外部修改，请确认后恢复。").waitFor();
  });
  assert.deepEqual(problems, []);
  assert.deepEqual(codexFiles(), edited);

  // Confirmed: the files from before the first connection, and the edited
  // file kept as a copy where the note says, without the key this system
  // wrote there.
  ask = await restore();
  await ask.getByRole("button", { name: "确认恢复" }).click();
  await ask.waitFor({ state: "detached" });
  const note = page.locator(".note-ok").getByText(/^已恢复接入前配置，请重新打开客户端。被替换的文件已另存在 .+。$/);
  await note.waitFor();
  const kept = /被替换的文件已另存在 (.+)。$/.exec(await note.innerText())[1];
  await page.screenshot({ path: join(out, "same-state-access-restored.png"), fullPage: true });
  await panel(page).getByText("尚未接入").waitFor();
  assert.deepEqual(codexFiles(), codexBefore);
  const copy = join(kept, "0.backup");
  const key = /experimental_bearer_token = "([^"]+)"/.exec(edited[0])[1];
  assert.equal(readFileSync(copy, "utf8"), edited[0].replaceAll(key, ""));

  // The next 启用 cleans up after itself; the copy stays.
  await switchIn(page, page.locator(".provider-card").first());
  assert.notDeepEqual(codexFiles(), codexBefore);
  assert.equal(readFileSync(copy, "utf8"), edited[0].replaceAll(key, ""), "kept past the next 启用");

  // Undo-everything (Gemini CLI, which only its own restore undoes, given
  // back first) keeps it too, with the user's edit but without the key this
  // system wrote there, and its report says where.
  await visit(page, "/keys?client=gemini");
  await page.getByRole("button", { name: /^更多操作 / }).first().click();
  await page.getByRole("button", { name: "恢复接入前配置" }).click();
  const back = page.getByRole("dialog", { name: "恢复接入前配置" });
  await back.getByRole("button", { name: "确认" }).click();
  await back.waitFor({ state: "detached" });
  const { heading, lines } = await recoverAll(page);
  assert.equal(heading, "本次恢复与清理已完成。", JSON.stringify(lines));
  assert.ok(lines.includes(`恢复时被替换的文件已保留在：${kept}`), JSON.stringify(lines));
  assert.ok(lines.includes("已将 Codex 的接入配置恢复到接入前的版本。"), JSON.stringify(lines));
  assert.deepEqual(codexFiles(), codexBefore);
  assert.equal(readFileSync(copy, "utf8"), edited[0].replaceAll(key, ""), "kept past undo-everything");
  assert.deepEqual(errors, []);
  await context.close();
});
