// The main road from the page alone, against the real back end and a
// loopback platform: a real OpenID Connect provider as the issuer, the
// account API and published configuration behind it, two relay lines over
// TLS, and the real Codex and Claude Code command-line tools answering
// through them. Sign in → balance → new key → Claude Code previewed and
// applied → Codex configured → overview → lines measured, switched, and
// both tools answering through the new line; then, through the page's
// bridge, Codex previewed and applied, its original files restored byte for
// byte with Claude Code's, and Codex disconnected keeping its provider; and
// from the access page, a platform provider saved and switched into Codex and
// into Claude Code, both answering through it, routed, and restored; and on
// the overview's additional clients, Gemini CLI installed for real from npm
// (Node.js 22 from the npm test peer first on PATH), connected to a line,
// launched through a recording terminal and answering through the line, and
// the Claude desktop app's fixture files connected and restored byte for byte.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createServer } from "node:net";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { axe, openPage, out, shots, startHarness } from "./support.mjs";
import * as loopback from "./loopback.mjs";
import { answer, codexCli, createKey, pickKey, root, shown, signIn, startPlatform, roadEnv, stopAll, switchIn, toolRunners } from "./loopback.mjs";

const node22 = join(root, "tests/peers-node22/node_modules/.bin");
const claudeDesktopOriginal = "{\n  \"globalShortcut\": \"Ctrl+Space\"\n}";

let work, platform, provider, env, site, homes, seeded;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "kovra-e2e-road-"));
  const ca = join(work, "ca.pem");
  platform = await startPlatform(ca);
  ({ site, provider } = platform);
  homes = { home: join(work, "home"), codex: join(work, "codex"), claude: join(work, "claude"), ca };
  // The tools are found where a user's own installation puts them.
  mkdirSync(join(homes.home, ".local/bin"), { recursive: true });
  symlinkSync(codexCli, join(homes.home, ".local/bin/codex"));
  symlinkSync(join(root, "tests/peers-claude/node_modules/.bin/claude"), join(homes.home, ".local/bin/claude"));
  mkdirSync(homes.codex, { recursive: true });
  mkdirSync(homes.claude, { recursive: true });
  writeFileSync(join(homes.codex, "config.toml"), "# mine\nmodel = \"o3\"\n");
  writeFileSync(join(homes.claude, "settings.json"), "{\n  \"env\": {\n    \"KEEP_ME\": \"1\"\n  }\n}\n");
  // The Claude desktop app as an unpacked folder, with a file of the user's.
  mkdirSync(join(homes.home, "Applications/Claude"), { recursive: true });
  mkdirSync(join(work, "config/Claude"), { recursive: true });
  writeFileSync(join(work, "config/Claude/claude_desktop_config.json"), claudeDesktopOriginal);
  // A terminal first on PATH that notes what it was given, the folder it
  // starts in and the environment it passes on, instead of opening a window.
  homes.bin = join(work, "bin");
  homes.terminal = join(work, "terminal.txt");
  mkdirSync(homes.bin);
  writeFileSync(join(homes.bin, "x-terminal-emulator"), `#!/bin/sh
{ printf 'argv=%s\\n' "$*"; printf 'pwd=%s\\n' "$(pwd)"; env; } > '${homes.terminal}.part'
mv '${homes.terminal}.part' '${homes.terminal}'
`);
  chmodSync(join(homes.bin, "x-terminal-emulator"), 0o755);
  env = await startHarness({ work, env: roadEnv({ work, site, ca, homes }, {
    PATH: `${homes.bin}:${node22}:${process.env.PATH}`, TERMINAL: "",
  }) });
});

after(() => stopAll(env, platform, work));

const { run, codex, claude } = toolRunners(() => homes, () => work);

const answered = () => loopback.answered(site);
const files = () => ({
  codex: readFileSync(join(homes.codex, "config.toml"), "utf8"),
  auth: existsSync(join(homes.codex, "auth.json")) ? readFileSync(join(homes.codex, "auth.json"), "utf8") : null,
  claude: readFileSync(join(homes.claude, "settings.json"), "utf8"),
});

// The tool answers through `line` (one more request of `path` there).
const answersThrough = (tool, line, path) => loopback.answersThrough(site, tool, tool === "codex" ? codex : claude, line, path);

test("the main road from the page: sign in, key, connect, measure lines", async () => {
  seeded = files();
  const { page, context, errors } = await openPage(env, "/account");
  const shot = (name) => page.screenshot({ path: join(out, `road-${name}.png`), fullPage: true });

  // Sign in through the system browser: the provider plays the user.
  await signIn(page, env, platform);
  await shot("account");

  // A new key through the editor.
  await createKey(page, "夜间构建");
  await shot("keys");

  // Claude Code: the new key, a manual model, the preview, then apply.
  await page.evaluate(() => { location.hash = "#/tools/claude/setup"; });
  await pickKey(page, page.getByRole("button", { name: "选择或创建密钥" }), "夜间构建");
  await page.locator(".key-box").getByText("夜间构建").waitFor();
  await page.getByText("调整连接选项").click();
  await page.getByText("自动选择可用模型").last().click();
  await page.getByRole("textbox", { name: "模型 ID" }).fill("claude-sonnet-4-5");
  await page.getByRole("button", { name: "预览配置变更" }).click();
  await page.getByRole("heading", { name: "预览变更" }).waitFor();
  await page.getByText("settings.json").first().waitFor();
  assert.equal(files().claude, seeded.claude, "a preview writes nothing");
  await shot("claude-preview");
  await page.getByRole("button", { name: "备份并应用" }).click();
  await shown(page, page.getByRole("heading", { name: "已准备好" }));
  await answersThrough("claude", "main", "/v1/messages");

  // Codex in one step with the same key.
  await page.getByRole("button", { name: "返回工具" }).last().click();
  await page.getByTestId("row-claude").getByText(/^已(配置|连接)$/).waitFor();
  await page.evaluate(() => { location.hash = "#/tools/codex/setup"; });
  await pickKey(page, page.getByRole("button", { name: "选择或创建密钥" }), "夜间构建");
  await page.getByRole("button", { name: "保存配置" }).click();
  await shown(page, page.getByRole("heading", { name: "配置已保存" }));
  await shot("codex-result");
  await answersThrough("codex", "main", "/v1/responses");

  // The overview shows both connected.
  await page.evaluate(() => { location.hash = "#/overview"; });
  await page.getByTestId("row-claude").getByText(/^已(配置|连接)$/).waitFor();
  await page.getByTestId("row-codex").getByText(/已(配置|连接)/).first().waitFor().catch(async (e) => {
    console.log(await page.getByTestId("row-codex").innerText());
    throw e;
  });
  await shot("overview");

  // Lines: measure both, then switch to the backup line with both tools on it.
  await page.evaluate(() => { location.hash = "#/lines"; });
  await page.getByRole("button", { name: "一键测速" }).click();
  await page.getByTestId("line-main").locator(".latency").getByText(/\d+ ms/).waitFor();
  await page.getByTestId("line-backup").locator(".latency").getByText(/\d+ ms/).waitFor();
  await page.getByText("本次最快").waitFor();
  await page.getByTestId("line-backup").getByRole("button", { name: "设为默认线路" }).click();
  const dialog = page.getByRole("dialog", { name: "切换线路" });
  await dialog.getByText(/个人密钥 #\d+/).first().waitFor();
  assert.deepEqual(await axe(page), []);
  await shot("switch-dialog");
  await dialog.getByRole("button", { name: "备份并切换线路" }).click();
  await shown(page, page.locator(".switch-result").getByText("线路更新完成"));
  await page.getByTestId("line-backup").getByText("当前默认").waitFor();
  await shot("switched");
  // Both tools now answer through the backup line.
  await answersThrough("claude", "backup", "/v1/messages");
  await answersThrough("codex", "backup", "/v1/responses");
  assert.deepEqual(errors, []);
  await context.close();
});

test("Codex previewed and applied through the page's bridge; its originals restored byte for byte; disconnected keeping its provider", async () => {
  const { page, context } = await openPage(env, "/overview");
  const call = (cmd, args) => page.evaluate(async ([c, a]) => {
    try { return { ok: true, value: await window.__kovra.invoke(c, a) }; } catch (error) { return { ok: false, error }; }
  }, [cmd, args]);
  const snapshot = await call("get_snapshot", {});
  const ref = { value: snapshot.value.settings.agents.codex.applied_binding.credential_ref };
  const current = files();
  const req = { target_tools: ["codex"], credential_ref: ref.value, model: "gpt-5", relay_line_id: "main",
    make_default: false, full_access: false, codex_multi_agent: { enabled: false, max_threads: 8 },
    // As the page asks where the platform has no Codex desktop app.
    codex_cli_only: true };
  const preview = await call("preview_agent_config", { req });
  assert.ok(preview.ok, JSON.stringify(preview));
  assert.equal(preview.value.targets[0].agent, "codex");
  assert.deepEqual(files(), current, "a preview writes nothing");
  // An unknown preview writes nothing either.
  const unknown = await call("apply_agent_config", { previewId: "no-such-preview" });
  assert.equal(unknown.ok, false);
  assert.deepEqual(files(), current);
  const apply = async () => {
    const preview = await call("preview_agent_config", { req });
    assert.ok(preview.ok, JSON.stringify(preview));
    const applied = await call("apply_agent_config", { previewId: preview.value.preview_id });
    assert.ok(applied.ok, JSON.stringify(applied));
    assert.equal(applied.value.targets[0].status, "success", JSON.stringify(applied.value));
  };
  const applied = await call("apply_agent_config", { previewId: preview.value.preview_id });
  assert.ok(applied.ok, JSON.stringify(applied));
  assert.equal(applied.value.targets[0].status, "success", JSON.stringify(applied.value));
  await answersThrough("codex", "main", "/v1/responses");
  // Only the two tools may be disconnected.
  const other = await call("disconnect_agent", { agent: "gemini", keepProviderId: true });
  assert.equal(other.ok, false);

  // The originals: both Codex files as they were before the first
  // connection (auth.json did not exist), and Claude Code's settings.
  const restored = await call("restore_agent_original", { agent: "codex" });
  assert.ok(restored.ok, JSON.stringify(restored));
  const claudeGone = await call("disconnect_agent", { agent: "claude", keepProviderId: false });
  assert.ok(claudeGone.ok, JSON.stringify(claudeGone));
  assert.deepEqual(files(), seeded);
  assert.equal((await call("get_snapshot", {})).value.settings.agents.codex, undefined);

  // Connected again, then disconnected keeping the provider: the provider's
  // table stays without its key, so Codex still lists the conversations
  // recorded under it but no longer reaches the relay with a key.
  await apply();
  const provider = (await call("get_snapshot", {})).value.settings.agents.codex.applied_binding.codex_provider_id;
  assert.ok(provider);
  const kept = await call("disconnect_agent", { agent: "codex", keepProviderId: true });
  assert.ok(kept.ok, JSON.stringify(kept));
  const config = files().codex;
  assert.ok(config.startsWith(seeded.codex.split("\n")[0]), config);
  assert.match(config, new RegExp(`^model_provider = "${provider}"$`, "m"));
  assert.match(config, new RegExp(`^\\[model_providers\\.${provider}\\]$`, "m"));
  assert.doesNotMatch(config, /experimental_bearer_token/);
  // The loopback line answers without a key too; what matters is that Codex
  // sends none of the account's keys any more.
  const before = (await answered()).count("main", "/v1/responses");
  await codex();
  const secrets = await (await fetch(`${site.origin}/__test/secrets`)).json();
  const sent = (await answered()).all.main.filter((r) => r.path === "/v1/responses").slice(before);
  assert.ok(sent.every((r) => !secrets.some((s) => r.authorization?.includes(s))), JSON.stringify(sent));
  // restore_agent_original after the disconnect still brings back both
  // files as they were before that connection, never auth.json alone.
  assert.ok((await call("restore_agent_original", { agent: "codex" })).ok);
  assert.equal(files().auth, null);
  assert.equal(files().codex, seeded.codex);
  await context.close();
});

test("a platform provider saved in the access page's editor, switched into Codex, routed and restored", async () => {
  const before = files();
  const { page, context, errors } = await openPage(env, "/keys?client=codex");
  const shot = (name) => page.screenshot({ path: join(out, `road-access-${name}.png`), fullPage: true });
  await page.getByText("添加第一组平台接入").waitFor();

  // A new provider: the key from the picker, the models fetched from the line.
  await page.getByRole("button", { name: "＋ 添加服务商" }).click();
  const editor = page.getByRole("dialog", { name: "添加平台服务商" });
  await editor.getByRole("combobox", { name: "API 线路" }).selectOption("main");
  await pickKey(page, editor.getByRole("button", { name: /选择或新建个人密钥/ }), "夜间构建");
  await editor.getByText(/已获取 \d+ 个可用模型。/).waitFor().catch(async (e) => {
    console.log(await editor.innerText());
    throw e;
  });
  await editor.getByRole("combobox", { name: "默认模型" }).selectOption("gpt-5");
  await shot("editor");
  await editor.getByRole("button", { name: "保存服务商" }).click();
  await editor.waitFor({ state: "detached" });
  assert.deepEqual(files(), before, "saving a provider leaves the client alone");
  const card = page.locator(".provider-card").first();
  await card.getByText("已保存").waitFor();

  // Switched in directly: Codex answers through the line with the provider's key.
  await switchIn(page, card);
  assert.equal(await page.getByRole("region", { name: "当前实际接入" }).locator(".pill").textContent(), "使用中");
  await shot("direct");
  await answersThrough("codex", "main", "/v1/responses");

  // Moved to route mode through the page's bridge, then restored from the page.
  const call = (cmd, args) => page.evaluate(async ([c, a]) => {
    try { return { ok: true, value: await window.__kovra.invoke(c, a) }; } catch (error) { return { ok: false, error }; }
  }, [cmd, args]);
  const id = (await call("list_local_providers", { agent: "codex" })).value[0].profile.id;
  // The proxy on a port free right now.
  const port = await new Promise((res) => {
    const probe = createServer().listen(0, "127.0.0.1", () => { const p = probe.address().port; probe.close(() => res(p)); });
  });
  const saved = await call("save_local_proxy", { config: { port, routes: {} } });
  assert.ok(saved.ok, JSON.stringify(saved));
  const current = (await call("connection_mode_view", { client: "codex" })).value;
  const routed = await call("apply_connection_mode", { req: { client: "codex", mode: "route", default_provider: id, members: [id],
    expected_config: current.config_fingerprint, expected_state: current.state_fingerprint, accept_conflicts: false } });
  assert.ok(routed.ok, JSON.stringify(routed));
  await page.reload();
  await page.getByRole("region", { name: "当前实际接入" }).getByText("Codex · 当前路由模式").waitFor();
  await page.getByText("当前仍在使用历史路由配置。点击服务商的“启用”后才会切换为直连。").waitFor();
  await shot("route");
  await page.getByRole("button", { name: /^更多操作 / }).first().click();
  await page.getByRole("button", { name: "恢复接入前配置" }).click();
  const restore = page.getByRole("dialog", { name: "恢复接入前配置" });
  await restore.getByText("之后的手动修改可能被覆盖").waitFor();
  await restore.getByRole("button", { name: "确认" }).click();
  await restore.waitFor({ state: "detached" });
  await page.getByRole("region", { name: "当前实际接入" }).getByText("尚未接入").waitFor();
  assert.equal(files().codex, before.codex, "config.toml as before the first mode");
  assert.equal(files().auth, before.auth, "auth.json as before the first mode");
  assert.deepEqual(errors, []);
  await context.close();
});

test("a platform provider saved in the access page's editor for Claude Code: switched in, answering, routed and restored byte for byte", async () => {
  const before = files();
  const { page, context, errors } = await openPage(env, "/keys?client=claude");
  const shot = (name) => page.screenshot({ path: join(out, `road-access-claude-${name}.png`), fullPage: true });
  await page.getByRole("combobox", { name: "接入客户端" }).waitFor();
  assert.equal(await page.getByRole("combobox", { name: "接入客户端" }).inputValue(), "claude");

  // A new provider for Claude Code: the line, the key from the picker, a Claude model.
  await page.getByRole("button", { name: "＋ 添加服务商" }).click();
  const editor = page.getByRole("dialog", { name: "添加平台服务商" });
  await editor.getByRole("combobox", { name: "API 线路" }).selectOption("main");
  await pickKey(page, editor.getByRole("button", { name: /选择或新建个人密钥/ }), "夜间构建");
  await shown(page, editor.getByText(/已获取 \d+ 个可用模型。/));
  await editor.getByRole("combobox", { name: "默认模型" }).selectOption("claude-sonnet-4-5");
  await editor.getByRole("button", { name: "保存服务商" }).click();
  await editor.waitFor({ state: "detached" });
  assert.deepEqual(files(), before, "saving a provider leaves the client alone");
  const card = page.locator(".provider-card").first();
  await card.getByText("已保存").waitFor();

  // Switched in directly: the page shows it active and Claude Code answers
  // through the line with the provider's key.
  await switchIn(page, card);
  const panel = page.getByRole("region", { name: "当前实际接入" });
  await panel.getByText("Claude Code CLI · 直连").waitFor();
  assert.equal(await panel.locator(".pill").textContent(), "使用中");
  assert.notEqual(files().claude, before.claude);
  await shot("direct");
  await answersThrough("claude", "main", "/v1/messages");

  // Routed through the local proxy (through the page's bridge, as the proxy
  // page does), shown as route mode, then restored from the page.
  const call = (cmd, args) => page.evaluate(async ([c, a]) => {
    try { return { ok: true, value: await window.__kovra.invoke(c, a) }; } catch (error) { return { ok: false, error }; }
  }, [cmd, args]);
  const id = (await call("list_local_providers", { agent: "claude" })).value
    .find((p) => p.profile.model === "claude-sonnet-4-5").profile.id;
  const port = await new Promise((res) => {
    const probe = createServer().listen(0, "127.0.0.1", () => { const p = probe.address().port; probe.close(() => res(p)); });
  });
  const saved = await call("save_local_proxy", { config: { port, routes: {} } });
  assert.ok(saved.ok, JSON.stringify(saved));
  const current = (await call("connection_mode_view", { client: "claude" })).value;
  const routed = await call("apply_connection_mode", { req: { client: "claude", mode: "route", default_provider: id, members: [id],
    expected_config: current.config_fingerprint, expected_state: current.state_fingerprint, accept_conflicts: true } });
  assert.ok(routed.ok, JSON.stringify(routed));
  assert.match(files().claude, new RegExp(`127\\.0\\.0\\.1:${port}`), "Claude Code now talks to the local proxy");
  await page.reload();
  await panel.getByText("Claude Code CLI · 当前路由模式").waitFor();
  await shot("route");
  await page.getByRole("button", { name: /^更多操作 / }).first().click();
  await page.getByRole("button", { name: "恢复接入前配置" }).click();
  const restore = page.getByRole("dialog", { name: "恢复接入前配置" });
  await restore.getByText("之后的手动修改可能被覆盖").waitFor();
  await restore.getByRole("button", { name: "确认" }).click();
  await restore.waitFor({ state: "detached" });
  await panel.getByText("尚未接入").waitFor();
  assert.equal(files().claude, before.claude, "settings.json byte for byte as before the first switch");
  assert.deepEqual(errors, []);
  await context.close();
});

test("additional clients: Gemini CLI installed, connected, launched and answering; Claude desktop connected and restored", async () => {
  const { page, context, errors } = await openPage(env, "/overview");
  const shot = (name) => page.screenshot({ path: join(out, `road-clients-${name}.png`), fullPage: true });
  const row = (name) => page.getByRole("row").filter({ hasText: name });
  await row("Gemini CLI").getByText("未安装").waitFor();
  await row("Claude Desktop").getByText("待连接").waitFor();
  await shot("before");

  // Gemini CLI: installed from npm and connected to the main line in one run.
  await row("Gemini CLI").getByRole("button", { name: "安装并连接" }).click();
  const gemini = page.getByRole("dialog", { name: "配置 Gemini CLI" });
  await gemini.getByRole("combobox", { name: "密钥" }).selectOption({ label: "夜间构建" });
  await gemini.getByRole("combobox", { name: "API 线路" }).selectOption("main");
  await gemini.getByRole("textbox", { name: "模型" }).fill("gemini-2.5-pro");
  await gemini.getByRole("button", { name: "保存并应用" }).click();
  await gemini.getByText("模型：gemini-2.5-pro").waitFor({ timeout: 600_000 }).catch(async (e) => {
    console.log(await gemini.innerText());
    throw e;
  });
  await gemini.getByRole("button", { name: "关闭", exact: true }).last().click();
  await row("Gemini CLI").getByText("已连接").waitFor();
  await shot("gemini-connected");

  // Launched through the terminal: in the home folder, with the five variables.
  await row("Gemini CLI").getByRole("button", { name: "启动" }).click();
  while (!existsSync(homes.terminal)) await page.waitForTimeout(50);
  const recorded = readFileSync(homes.terminal, "utf8");
  // The terminal gets a fixed script with the folder and the program as
  // arguments of their own; the key is never on the command line.
  const argv = /^argv=(.*)$/m.exec(recorded)?.[1] ?? "";
  const launcher = argv.split(" ").at(-1);
  assert.ok(argv.startsWith("-e /bin/sh -c ") && argv.endsWith(` kovra-launch ${homes.home} ${launcher}`), recorded);
  assert.ok(launcher.startsWith(homes.home), recorded);
  assert.match(recorded, new RegExp(`^pwd=${homes.home}$`, "m"));
  const variable = (name) => new RegExp(`^${name}=(.*)$`, "m").exec(recorded)?.[1];
  const secrets = await (await fetch(`${site.origin}/__test/secrets`)).json();
  assert.ok(secrets.includes(variable("GEMINI_API_KEY")), "the key of the chosen account key");
  assert.ok(!argv.includes(variable("GEMINI_API_KEY")));
  assert.equal(variable("GOOGLE_GEMINI_BASE_URL"), site.lines.main);
  assert.equal(variable("GEMINI_MODEL"), "gemini-2.5-pro");
  assert.equal(variable("GOOGLE_GENAI_USE_VERTEXAI"), "false");
  assert.equal(variable("NODE_USE_SYSTEM_CA"), "1");

  // The installed CLI answers through the line from the files the page wrote.
  const heard = async () => (await (await fetch(`${site.origin}/__test/answered`)).json()).gemini;
  const before = (await heard()).length;
  const reply = await run(launcher, ["-p", "Say hello."], {
    NODE_EXTRA_CA_CERTS: homes.ca, GEMINI_CLI_TRUST_WORKSPACE: "true", PATH: `${node22}:/usr/bin:/bin` });
  assert.ok(reply.ok && reply.out.includes(answer), reply.out.slice(-3000));
  const after = await heard();
  assert.ok(after.length > before);
  assert.ok(after.slice(before).every((r) => secrets.includes(r.key)), JSON.stringify(after));

  // Claude desktop: connected from its fixture folder, then restored from
  // the maintenance page byte for byte.
  const desktopFile = join(work, "config/Claude/claude_desktop_config.json");
  await row("Claude Desktop").getByRole("button", { name: "连接" }).click();
  const desktop = page.getByRole("dialog", { name: "配置 Claude Desktop" });
  await desktop.getByRole("combobox", { name: "密钥" }).selectOption({ label: "夜间构建" });
  await desktop.getByRole("combobox", { name: "API 线路" }).selectOption("main");
  await desktop.getByRole("combobox", { name: "默认模型" }).locator("option", { hasText: "claude-sonnet-4-5" }).waitFor({ state: "attached" });
  await desktop.getByRole("combobox", { name: "默认模型" }).selectOption("claude-sonnet-4-5");
  await desktop.getByRole("button", { name: "保存并应用" }).click();
  await shown(page, desktop.getByText("模型：claude-sonnet-4-5"));
  assert.notEqual(readFileSync(desktopFile, "utf8"), claudeDesktopOriginal);
  await desktop.getByRole("button", { name: "关闭", exact: true }).last().click();
  await row("Claude Desktop").getByText("已连接").waitFor();
  await shot("connected");

  await page.evaluate(() => { location.hash = "#/maintenance?tool=claude_desktop"; });
  await page.getByRole("button", { name: "恢复原始配置" }).click();
  const confirm = page.getByRole("dialog", { name: "恢复原始配置" });
  await confirm.getByRole("button", { name: "确认" }).click();
  await confirm.waitFor({ state: "detached" });
  assert.equal(readFileSync(desktopFile, "utf8"), claudeDesktopOriginal);
  await page.evaluate(() => { location.hash = "#/overview"; });
  await row("Claude Desktop").getByText("待连接").waitFor();
  assert.deepEqual(errors, []);
  await context.close();

  // The overview with the clients in their states, light and dark, with axe.
  const problems = await shots(env, "overview-clients", "/overview", {}, async (p) => {
    await p.getByRole("row").filter({ hasText: "Gemini CLI" }).getByText("已连接").waitFor();
  });
  assert.deepEqual(problems, []);
});
