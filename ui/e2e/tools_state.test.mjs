// One state on every page, and no door to a program that cannot exist on
// this system. Signed in to the loopback platform with the real Codex CLI,
// Claude Code and Gemini CLI from the npm test peers on PATH: every primary
// button of the overview, the tool centre and the guide is clicked before
// and after each tool is connected from the overview, none answers that a
// program is missing, and after each connection the overview, the tool
// centre, the access page and the maintenance page tell the same state.
// Codex and Gemini CLI are started through a recording terminal.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, out, shots, startHarness } from "./support.mjs";
import { createKey, pickKey, roadEnv, root, shown, signIn, startPlatform, stopAll } from "./loopback.mjs";

const node22 = join(root, "tests/peers-node22/node_modules/.bin");
// What a page says when a door leads to a program that is not there.
const MISSING = /CODEX_NOT_INSTALLED|未安装 Codex|没有 Linux 版本|请先安装 Codex App|未找到客户端，请先安装|安装 Claude 桌面端/;

let work, platform, env, homes;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "kovra-e2e-state-"));
  const ca = join(work, "ca.pem");
  platform = await startPlatform(ca);
  homes = { home: join(work, "home"), codex: join(work, "codex"), claude: join(work, "claude"), bin: join(work, "bin") };
  mkdirSync(join(homes.home, ".local/bin"), { recursive: true });
  symlinkSync(join(root, "tests/peers-codex/node_modules/.bin/codex"), join(homes.home, ".local/bin/codex"));
  symlinkSync(join(root, "tests/peers-claude/node_modules/.bin/claude"), join(homes.home, ".local/bin/claude"));
  mkdirSync(homes.codex, { recursive: true });
  mkdirSync(homes.claude, { recursive: true });
  writeFileSync(join(homes.codex, "config.toml"), "# mine\nmodel = \"o3\"\n");
  // Gemini CLI on PATH, and a terminal that notes what it was given.
  mkdirSync(homes.bin);
  symlinkSync(join(root, "tests/peers-gemini/node_modules/.bin/gemini"), join(homes.bin, "gemini"));
  homes.terminal = join(work, "terminal.txt");
  writeFileSync(join(homes.bin, "x-terminal-emulator"), `#!/bin/sh
{ printf 'argv=%s\\n' "$*"; env; } > '${homes.terminal}.part'
mv '${homes.terminal}.part' '${homes.terminal}'
`);
  chmodSync(join(homes.bin, "x-terminal-emulator"), 0o755);
  env = await startHarness({ work, env: roadEnv({ work, site: platform.site, ca, homes },
    { PATH: `${homes.bin}:${node22}:${process.env.PATH}`, TERMINAL: "" }) });
});

after(() => stopAll(env, platform, work));

// The program the recording terminal was asked to run, after `start` clicked.
async function launched(page, start) {
  rmSync(homes.terminal, { force: true });
  await start();
  for (let i = 0; !existsSync(homes.terminal); i++) {
    assert.ok(i < 600, `no terminal opened: ${await page.locator("body").innerText()}`);
    await page.waitForTimeout(50);
  }
  return (/^argv=(.*)$/m.exec(readFileSync(homes.terminal, "utf8"))?.[1] ?? "").split(" ").at(-1);
}

const go = (page, route) => page.evaluate((r) => { location.hash = `#${r}`; }, route);

// No text of the page says a program is missing.
async function noMissing(page, where) {
  await page.waitForTimeout(300);
  const text = await page.locator("body").innerText();
  assert.doesNotMatch(text, MISSING, `${where}: ${text}`);
}

// Every primary button of the overview's rows, the tool centre's entries and
// the guide, in the state the tools are in now. A button that opens the
// wizard or a dialog is followed there and back; none may lead to an answer
// that a program is missing, and the desktop apps offer none.
// The overview's row of the client named `name`.
const clientRow = (page, name) => page.getByRole("row").filter({ has: page.locator("strong").getByText(name, { exact: true }) });

async function overview(page) {
  await go(page, "/overview");
  await page.getByTestId("row-codex").getByText(/^(待连接|已配置|已连接)$/).waitFor();
  await clientRow(page, "Gemini CLI").getByText(/^(待连接|已配置|已连接)$/).waitFor();
}

async function clickEveryDoor(page, state) {
  await overview(page);
  const rows = page.getByRole("row").filter({ has: page.getByRole("cell") });
  for (const id of ["Codex App", "Claude Desktop", "WorkBuddy", "Antigravity Desktop"]) {
    const row = clientRow(page, id);
    await row.getByText("不适用").waitFor();
    assert.equal(await row.getByRole("button").count(), 0, `${state}: ${id} offers a door`);
  }
  assert.equal(await page.getByTestId("row-codex").locator("strong").innerText(), "Codex CLI");
  const count = await rows.count();
  for (let i = 0; i < count; i++) {
    const row = rows.nth(i);
    const buttons = row.locator(".row-actions button");
    if ((await buttons.count()) === 0) continue;
    const name = await row.locator("strong").first().innerText();
    const label = await buttons.first().innerText();
    if (label === "启动" || label === "打开") {
      // The command-line tools start in the terminal.
      const program = { "Codex CLI": "codex", "Gemini CLI": "gemini", "Claude Code": "claude" }[name];
      assert.ok(program && label === "启动", `${state}: ${name} ${label}`);
      assert.ok((await launched(page, () => buttons.first().click())).includes(program), `${state}: ${name}`);
      await noMissing(page, `${state}: ${name} ${label}`);
      continue;
    }
    await buttons.first().click();
    await page.waitForTimeout(300);
    await noMissing(page, `${state}: ${name} ${label}`);
    const dialog = page.getByRole("dialog");
    if (await dialog.count()) await dialog.getByRole("button", { name: "关闭", exact: true }).last().click();
    await overview(page);
  }

  // The tool centre: the Codex App is not applicable and offers no install.
  await go(page, "/tools?tool=codex");
  const detail = page.locator(".tool-detail");
  await detail.getByText("Linux 上没有 Codex App 桌面版，无需安装。").waitFor();
  assert.equal(await detail.getByRole("button", { name: /安装|更新/ }).count(), 0);
  for (const id of ["claude_desktop", "workbuddy", "antigravity"]) {
    await go(page, `/tools?tool=${id}`);
    await detail.locator(".pill").getByText("不适用").waitFor();
    assert.equal(await detail.getByRole("button", { name: /安装工具|更新工具/ }).count(), 0, `${state}: ${id}`);
  }

  // The guide names the Codex that exists and leads to its wizard.
  await go(page, "/onboarding");
  await page.getByRole("button", { name: "同意并连接 Codex CLI" }).click();
  // The wizard, or the task of the last connection kept.
  await page.getByText("保存后请完全退出并重新打开 Codex CLI。界面默认使用中文。")
    .or(page.getByText(/的任务仍在保留。$/)).or(page.getByText("配置已保存，重启 Codex CLI 后生效。")).first().waitFor();
  await noMissing(page, `${state}: guide`);
  await go(page, "/onboarding");
  await page.getByRole("button", { name: "同意并连接 Claude Code" }).click();
  await page.getByRole("button", { name: "选择或创建密钥" }).or(page.getByText(/的任务仍在保留。$/))
    .or(page.getByRole("heading", { name: "已准备好" })).first().waitFor();
  await noMissing(page, `${state}: guide, Claude Code`);
}

// The text of `locator` once the page has finished detecting.
async function settled(page, locator) {
  for (let i = 0; ; i++) {
    const text = (await locator.innerText()).trim();
    if (!/^(检测中|检测未完成|正在检测安装状态…)$/.test(text)) return text;
    assert.ok(i < 600, `still detecting: ${await page.locator("body").innerText()}`);
    await page.waitForTimeout(50);
  }
}

// What each page tells about `tool` ("codex", "claude" or "gemini").
async function states(page, tool) {
  const told = {};
  await go(page, "/overview");
  const row = tool === "gemini" ? clientRow(page, "Gemini CLI") : page.getByTestId(`row-${tool}`);
  await row.getByText(/^(已配置|已连接)$/).waitFor();
  told.overview = await row.locator(".pill").innerText();

  await go(page, `/tools?tool=${tool === "codex" ? "codex_cli" : tool}`);
  await settled(page, page.locator(".tool-detail-head .pill"));
  const connection = page.locator("section.card").filter({ has: page.getByRole("heading", { name: "当前接入", exact: true }) });
  await connection.getByText(/^(已配置 API|已配置 API · 路由模式|尚未配置 API|外部配置有变更)$/).waitFor();
  told.tools = await connection.locator(".pill").first().innerText();

  await go(page, `/keys?client=${tool}`);
  const panel = page.getByRole("region", { name: "当前实际接入" });
  await page.locator(".provider-list, .empty-state").first().waitFor();
  told.access = await panel.locator(".pill").innerText();
  told.accessName = await panel.locator("strong").innerText();

  await go(page, tool === "codex" ? "/maintenance" : `/maintenance?tool=${tool}`);
  const name = { codex: "Codex CLI", claude: "Claude Code", gemini: "Gemini CLI" }[tool];
  const section = page.getByRole("region", { name: `${name} 维护详情` });
  await section.getByText(/^当前接入：(已配置|尚未配置)/).waitFor();
  told.maintenanceStatus = await settled(page, section.locator(".pill").first());
  told.maintenance = (await section.getByText(/^当前接入：/).innerText()).replace("当前接入：", "");
  // The detection's own records (English, with paths) stay folded.
  assert.doesNotMatch(await section.innerText(), /^(found|config|settings) /m);
  return told;
}

test("Codex CLI, Claude Code and Gemini CLI connected from the tools page: one state on every page, no door to a missing program", async () => {
  const { page, context, errors } = await openPage(env, "/account");
  await signIn(page, env, platform);
  await createKey(page, "夜间构建");
  await clickEveryDoor(page, "nothing connected");

  // Codex from the overview's row: the wizard sets up Codex CLI.
  await go(page, "/overview");
  await page.getByTestId("row-codex").getByRole("button", { name: "连接 Codex CLI" }).click();
  await pickKey(page, page.getByRole("button", { name: "选择或创建密钥" }), "夜间构建");
  await page.getByRole("button", { name: "保存配置" }).click();
  await shown(page, page.getByRole("heading", { name: "配置已保存" }));
  await page.getByText("配置已保存，重启 Codex CLI 后生效。").waitFor();
  // Its conversations under another provider move over only by the migration.
  await page.getByText("切换服务商后，可将原有对话迁移到当前 API。").waitFor();
  await page.getByRole("button", { name: "Codex 对话迁移" }).waitFor();
  const fromResult = await launched(page, () => page.getByRole("button", { name: "启动 Codex CLI" }).click());
  assert.match(fromResult, /codex$/);
  await page.getByText("终端已打开，可在新窗口中使用。").waitFor();
  await noMissing(page, "the Codex result");
  await page.screenshot({ path: join(out, "state-codex-result.png"), fullPage: true });
  const codex = await states(page, "codex");
  assert.deepEqual(codex, { overview: codex.overview, tools: "已配置 API", access: "已接入", accessName: "平台接入",
    maintenance: "已配置", maintenanceStatus: codex.maintenanceStatus });
  assert.match(codex.overview, /^已(配置|连接)$/);
  assert.match(codex.maintenanceStatus, /^\d+\.\d+/, "the maintenance page shows the Codex CLI it found");

  // Claude Code from its row.
  await go(page, "/overview");
  await page.getByTestId("row-claude").getByRole("button", { name: "连接 Claude Code" }).click();
  await pickKey(page, page.getByRole("button", { name: "选择或创建密钥" }), "夜间构建");
  await page.getByText("调整连接选项").click();
  await page.getByText("自动选择可用模型").last().click();
  await page.getByRole("textbox", { name: "模型 ID" }).fill("claude-sonnet-4-5");
  await page.locator(".wizard-actions, .action-row").getByRole("button", { name: /^连接 / }).first().click();
  await shown(page, page.getByRole("heading", { name: "已准备好" }));
  const claude = await states(page, "claude");
  assert.deepEqual(claude, { overview: "已连接", tools: "已配置 API", access: "已接入", accessName: "平台接入",
    maintenance: "已配置", maintenanceStatus: claude.maintenanceStatus });

  // Gemini CLI from its row, on the main line.
  await go(page, "/overview");
  await clientRow(page, "Gemini CLI").getByRole("button", { name: "连接" }).click();
  const dialog = page.getByRole("dialog", { name: "配置 Gemini CLI" });
  await dialog.getByRole("combobox", { name: "密钥" }).selectOption({ label: "夜间构建" });
  await dialog.getByRole("combobox", { name: "API 线路" }).selectOption("main");
  await dialog.getByRole("textbox", { name: "模型" }).fill("gemini-2.5-pro");
  await dialog.getByRole("button", { name: "保存并应用" }).click();
  await shown(page, dialog.getByText("模型：gemini-2.5-pro"));
  await dialog.getByRole("button", { name: "关闭", exact: true }).last().click();
  const gemini = await states(page, "gemini");
  assert.deepEqual(gemini, { overview: "已连接", tools: "已配置 API", access: "已接入", accessName: "平台接入",
    maintenance: "已配置", maintenanceStatus: gemini.maintenanceStatus });
  assert.ok(existsSync(join(homes.home, ".gemini/.env")));

  // Codex still the same on every page once the others are connected.
  assert.deepEqual(await states(page, "codex"), codex);
  await clickEveryDoor(page, "all three connected");
  assert.deepEqual(errors, []);
  await context.close();

  // The pages with the three connected, light and dark, with axe.
  const problems = [];
  const ready = (p) => p.locator(".pill").filter({ hasText: /^(已配置|已连接|已接入|已配置 API|\d+\.\d+.*)$/ }).first().waitFor();
  for (const [name, route] of [["overview", "/overview"], ["tools", "/tools"], ["access-gemini", "/keys?client=gemini"],
    ["maintenance", "/maintenance"], ["onboarding", "/onboarding"]]) {
    problems.push(...await shots(env, `state-${name}`, route, {}, name === "onboarding" ? async () => {} : ready));
  }
  assert.deepEqual(problems, []);
});

// A provider saved in the access page's editor for `client` on `line` and
// switched in.
// The start-up file exports the client's own variables, so the page must ask
// before it applies; without the question the switch is refused every time.
async function switchedIn(page, client, model, line) {
  await go(page, `/keys?client=${client}`);
  await page.waitForFunction((c) => document.querySelector("select[aria-label=接入客户端]")?.value === c, client);
  await page.locator(".provider-list, .empty-state").first().waitFor();
  await page.getByRole("button", { name: "＋ 添加服务商" }).click();
  const editor = page.getByRole("dialog", { name: "添加平台服务商" });
  // The brand's link is the platform's web console, not the build's placeholder.
  await editor.getByRole("button", { name: platform.site.origin, exact: true }).waitFor();
  await editor.getByRole("combobox", { name: "API 线路" }).selectOption(line);
  await pickKey(page, editor.getByRole("button", { name: /选择或新建个人密钥/ }), "夜间构建");
  await shown(page, editor.getByText(/已获取 \d+ 个可用模型。/));
  await editor.getByRole("combobox", { name: "默认模型" }).selectOption(model);
  await editor.getByRole("button", { name: "保存服务商" }).click();
  await editor.waitFor({ state: "detached" });
  const card = page.locator(".provider-card").first();
  await card.getByRole("button", { name: "启用" }).click().catch(async (e) => {
    console.log(await page.locator("body").innerText());
    throw e;
  });
  const confirm = page.getByRole("dialog", { name: "确认覆盖接入配置" });
  await shown(page, confirm, 30_000);
  await confirm.getByRole("button", { name: "确认" }).click();
  await shown(page, page.getByText("已应用直连配置，请重新打开客户端。"));
  await card.getByRole("button", { name: "使用中" }).waitFor();
}

test("Codex CLI and Claude Code switched in with their variables in ~/.bashrc, then routed: every page says routed", async () => {
  writeFileSync(join(homes.home, ".bashrc"),
    "export OPENAI_BASE_URL=https://elsewhere.example/v1\nexport ANTHROPIC_AUTH_TOKEN=sk-elsewhere\n");
  const { page, context, errors } = await openPage(env, "/keys?client=codex");
  // Not the lines the tools page connected them to, which the cards would
  // show as in use already.
  await switchedIn(page, "codex", "gpt-5", "backup");
  await switchedIn(page, "claude", "claude-sonnet-4-5", "backup");

  // Routed through the local proxy, as the proxy's own controls do it.
  const call = (cmd, args) => page.evaluate(async ([c, a]) => {
    try { return { ok: true, value: await window.__kovra.invoke(c, a) }; } catch (error) { return { ok: false, error }; }
  }, [cmd, args]);
  const port = await new Promise((res) => {
    const probe = createServer().listen(0, "127.0.0.1", () => { const p = probe.address().port; probe.close(() => res(p)); });
  });
  assert.ok((await call("save_local_proxy", { config: { port, routes: {} } })).ok);
  const names = {};
  for (const client of ["codex", "claude"]) {
    const providers = (await call("list_local_providers", { agent: client })).value;
    const { id, name } = providers.find((p) => p.status === "active").profile;
    names[client] = name;
    const current = (await call("connection_mode_view", { client })).value;
    const routed = await call("apply_connection_mode", { req: { client, mode: "route", default_provider: id, members: [id],
      expected_config: current.config_fingerprint, expected_state: current.state_fingerprint, accept_conflicts: true } });
    assert.ok(routed.ok, JSON.stringify(routed));
  }
  const started = await call("start_local_proxy", {});
  assert.ok(started.ok, JSON.stringify(started));
  // The files say routed: both tools are sent to the proxy.
  const proxy = `http://127.0.0.1:${port}/`;
  assert.ok(readFileSync(join(homes.codex, "config.toml"), "utf8").includes(`${proxy}codex/v1`));
  assert.ok(readFileSync(join(homes.claude, "settings.json"), "utf8").includes(`${proxy}claude`));
  await page.reload();
  for (const tool of ["codex", "claude"]) {
    const told = await states(page, tool);
    assert.deepEqual(told, { overview: "已配置", tools: "已配置 API · 路由模式", access: "已接入 · 路由模式",
      accessName: names[tool], maintenance: "已配置 · 路由模式", maintenanceStatus: told.maintenanceStatus }, tool);
  }
  assert.deepEqual(errors, []);
  await context.close();
});
