// The loopback platform of the signed-in browser roads and the steps they
// share: the platform binary (account API, published configuration and two
// relay lines over TLS) behind the real OpenID Connect provider, the tools
// run against it, and the page's sign-in and key editor.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { homedir, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";
import { openPage, startHarness } from "./support.mjs";

export const root = resolve(import.meta.dirname, "../..");
export const answer = "PONG-FROM-THE-LOOPBACK-LINE";

// A child that prints one JSON line when ready, then answers lines.
export function child(command, args, options = {}) {
  const proc = spawn(command, args, { stdio: ["pipe", "pipe", "inherit"], ...options });
  const lines = createInterface({ input: proc.stdout });
  const waiting = [];
  const queued = [];
  lines.on("line", (line) => (waiting.length ? waiting.shift()(line) : queued.push(line)));
  const next = () => new Promise((res, rej) => {
    if (queued.length) return res(queued.shift());
    waiting.push(res);
    proc.once("exit", (code) => rej(new Error(`${command} ended with ${code}`)));
  });
  return { proc, next: async () => JSON.parse(await next()), send: (v) => proc.stdin.write(`${JSON.stringify(v)}\n`) };
}

// Starts the platform (the binary KOVRA_LOOPBACK_PLATFORM names, unless
// given) with its authority written to `ca` and the provider in front of
// it. Returns { site, provider, stop }; `site` has the origin, the lines
// and the issuer.
export async function startPlatform(ca, platformPath = process.env.KOVRA_LOOPBACK_PLATFORM) {
  assert.ok(platformPath, "KOVRA_LOOPBACK_PLATFORM names the platform binary");
  const platform = child(platformPath, [ca]);
  const site = await platform.next();
  const provider = child("node", [join(root, "tests/peers/oidc_provider.mjs"), "--platform", site.origin]);
  site.issuer = (await provider.next()).issuer;
  return {
    site, provider,
    stop() {
      provider.proc.stdin.end();
      platform.proc.stdin.end();
    },
  };
}

// The machine's trust anchors with the platform's authority `ca` after them,
// in `work`: the app trusts the loopback platform, and npm, which the app
// points at the same file, still reaches the public registry when its cache
// does not hold a package.
function trustBundle(work, ca) {
  const system = [process.env.SSL_CERT_FILE, "/etc/ssl/certs/ca-certificates.crt"].find((f) => f && existsSync(f));
  const bundle = join(work, "trust-anchors.pem");
  writeFileSync(bundle, `${system ? `${readFileSync(system, "utf8").trimEnd()}\n` : ""}${readFileSync(ca, "utf8")}`);
  return bundle;
}

// The harness environment of a signed-in road: the platform's issuer and
// authority `ca`, the Codex and Claude Code homes of `homes`, a file vault
// in `work`, no proxies, npm from its own cache; `extra` on top.
export function roadEnv({ work, site, ca, homes }, extra = {}) {
  return {
    npm_config_cache: process.env.npm_config_cache || join(homedir(), ".npm"), npm_config_prefer_offline: "true",
    KOVRA_TEST_ISSUER: site.issuer, KOVRA_TEST_CLIENT_ID: "kovra-rs", KOVRA_TEST_CA_FILE: ca,
    KOVRA_TEST_WEB_URL: site.origin, SSL_CERT_FILE: trustBundle(work, ca),
    KOVRA_VAULT_FILE: join(work, "vault.json"), CODEX_HOME: homes.codex, CLAUDE_CONFIG_DIR: homes.claude,
    NO_PROXY: "127.0.0.1", http_proxy: "", https_proxy: "", HTTP_PROXY: "", HTTPS_PROXY: "", ...extra,
  };
}

// Runs a tool with standard input closed (the tools read a prompt from it
// otherwise) and without the caller's keys and proxies; { ok, out }.
export function runTool(file, args, { home, cwd, env = {} }) {
  return new Promise((res) => {
    const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) =>
      !/^(OPENAI_|CODEX_API_KEY|ANTHROPIC_|https?_proxy|HTTPS?_PROXY|NODE_OPTIONS)/.test(k)));
    const proc = spawn(file, args, { env: { ...clean, HOME: home, NO_PROXY: "127.0.0.1", ...env }, cwd,
      stdio: ["ignore", "pipe", "pipe"] });
    let text = "";
    proc.stdout.on("data", (d) => { text += d; });
    proc.stderr.on("data", (d) => { text += d; });
    const timer = setTimeout(() => proc.kill("SIGKILL"), 180_000);
    proc.on("close", (code) => { clearTimeout(timer); res({ ok: code === 0, out: text }); });
  });
}

export const codexCli = join(root, "tests/peers-codex/node_modules/.bin/codex");
export const claudeCli = join(root, "tests/peers-claude/node_modules/@anthropic-ai/claude-code/cli.js");

// The real tools run as the user of the test's homes (`homes()` gives
// { home, codex, claude, ca } once they exist) in the folder `cwd()`:
// `codex` and `claude` each ask for one short answer.
export function toolRunners(homes, cwd) {
  const run = (file, args, env) => runTool(file, args, { home: homes().home, cwd: cwd(), env });
  const codex = () => run(codexCli, ["exec", "--skip-git-repo-check", "Answer with one word."], {
    CODEX_HOME: homes().codex, CODEX_CA_CERTIFICATE: homes().ca, SSL_CERT_FILE: homes().ca, NO_COLOR: "1" });
  const claude = () => run("/usr/bin/node", [claudeCli, "-p", "Say hello."], {
    CLAUDE_CONFIG_DIR: homes().claude, NODE_EXTRA_CA_CERTS: homes().ca, DISABLE_AUTOUPDATER: "1", DISABLE_TELEMETRY: "1",
    DISABLE_ERROR_REPORTING: "1", CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1" });
  return { run, codex, claude };
}

// Stops the harness and then the platform, even when the harness's stop
// fails, so that the test ends; the work folder goes when no harness did it.
export async function stopAll(env, platform, work) {
  try {
    await env?.stop();
  } finally {
    platform?.stop();
  }
  if (work && !env) rmSync(work, { recursive: true, force: true });
}

// Requests each line answered, by path.
export async function answered(site) {
  const all = await (await fetch(`${site.origin}/__test/answered`)).json();
  const count = (line, path) => all[line].filter((r) => r.path === path).length;
  return { all, count };
}

// `ask` (which runs a tool) answers through `line`: one more request of
// `path` there, with one of the account's keys.
export async function answersThrough(site, name, ask, line, path) {
  const before = (await answered(site)).count(line, path);
  const reply = await ask();
  assert.ok(reply.ok && reply.out.includes(answer), `${name}: ${reply.out.slice(-3000)}`);
  const after = await answered(site);
  assert.ok(after.count(line, path) > before, `${name} did not reach ${line}`);
  const secrets = await (await fetch(`${site.origin}/__test/secrets`)).json();
  const auth = after.all[line].filter((r) => r.path === path).at(-1).authorization;
  assert.ok(secrets.some((s) => auth === `Bearer ${s}` || auth === s), `${name} sent an unknown key`);
}

// Waits for `locator`; on a timeout the page's text goes to the log.
export async function shown(page, locator, timeout = 120_000) {
  await locator.waitFor({ timeout }).catch(async (e) => {
    console.log(await page.locator("body").innerText());
    throw e;
  });
}

// Signs in from the account page through the system browser, where the
// provider plays the user; ends when the balance shows. The address opened
// by this click, not one of an earlier sign-in.
export async function signIn(page, env, { site, provider }) {
  const before = (await (await env.post("/__bridge/test/opened", "")).json()).length;
  await page.getByRole("button", { name: "使用系统浏览器登录" }).click();
  const url = await env.opened((u, i) => i >= before && u.startsWith(site.issuer));
  provider.send({ cmd: "authorize", url, account: "dev" });
  const approved = await provider.next();
  assert.ok(approved.location, JSON.stringify(approved));
  await fetch(approved.location);
  await shown(page, page.getByTestId("balance").getByText("$42.50"));
  await page.getByText("99.26%").waitFor();
}

// A new key named `name` through the key editor.
export async function createKey(page, name) {
  await page.getByRole("navigation", { name: "页面导航" }).getByRole("link", { name: "账户" }).click();
  await page.evaluate(() => { location.hash = "#/keys/legacy"; });
  await page.getByRole("button", { name: "日常开发" }).waitFor();
  await page.getByRole("button", { name: "新建密钥" }).click();
  const editor = page.getByRole("dialog", { name: "新建密钥" });
  await editor.getByRole("textbox", { name: "密钥名称" }).fill(name);
  await editor.getByRole("button", { name: "创建密钥" }).click();
  await page.getByText("密钥已保存；工具配置仍需单独确认并应用。").waitFor();
  await page.getByRole("button", { name }).waitFor();
}

// Chooses the key `name` in the key picker the page opens from `opener`.
export async function pickKey(page, opener, name) {
  await opener.click();
  const picker = page.getByRole("dialog", { name: "选择用于安装或切换的密钥" });
  await picker.getByText(name).click();
  await picker.getByRole("button", { name: "使用此密钥" }).click();
}

// A signed-in road in a work folder named after `prefix`: the platform, the
// homes with the real tools `tools` (names under their peers' folders) on
// the user's PATH, the harness, the account signed in and a key named
// `keyName` made. Returns { work, platform, site, env, homes }.
export async function startRoad(prefix, keyName, tools) {
  const work = mkdtempSync(join(tmpdir(), prefix));
  const ca = join(work, "ca.pem");
  const platform = await startPlatform(ca);
  const site = platform.site;
  const homes = { home: join(work, "home"), codex: join(work, "codex"), claude: join(work, "claude"), ca };
  let env = null;
  // A road that does not come up stops what it started, so that the test
  // ends with the failure.
  try {
    mkdirSync(join(homes.home, ".local/bin"), { recursive: true });
    for (const [name, path] of Object.entries(tools)) symlinkSync(path, join(homes.home, ".local/bin", name));
    mkdirSync(homes.codex, { recursive: true });
    mkdirSync(homes.claude, { recursive: true });
    env = await startHarness({ work, env: roadEnv({ work, site, ca, homes }, {
      PATH: `${join(homes.home, ".local/bin")}:${process.env.PATH}`,
      // Codex processes of other tests on this machine are not this user's.
      KOVRA_TEST_PROCESS_FOLDER: work,
    }) });
    const { page, context } = await openPage(env, "/account");
    await signIn(page, env, platform);
    await createKey(page, keyName);
    await context.close();
  } catch (e) {
    await stopAll(env, platform, work);
    throw e;
  }
  return { work, platform, site, env, homes };
}

// Navigates the page and loads it afresh, so that no page state of the
// previous step is carried over.
export async function visit(page, route) {
  await page.evaluate((r) => { location.hash = `#${r}`; }, route);
  await page.reload();
  await page.locator(".app-shell").waitFor();
}

// The home of the undo roads in a new folder named from `prefix`: Codex
// CLI, Claude Code and Gemini CLI on its PATH, the platform, the harness on
// it, signed in with a new key `keyName`. Returns { work, platform, site,
// env, homes }, `homes` as toolRunners() takes them, with `config` the
// harness's configuration folder.
export async function startUndoHome(prefix, keyName) {
  const road = await startRoad(prefix, keyName, {
    codex: codexCli,
    claude: join(root, "tests/peers-claude/node_modules/.bin/claude"),
    gemini: join(root, "tests/peers-gemini/node_modules/.bin/gemini"),
  });
  road.homes.config = join(road.work, "config");
  return road;
}

// Codex CLI connected from the tools page's setup with the key `keyName`.
export async function connectCodexSetup(page, keyName) {
  await visit(page, "/tools/codex/setup");
  await pickKey(page, page.getByRole("button", { name: "选择或创建密钥" }), keyName);
  await page.getByRole("button", { name: "保存配置" }).click();
  await shown(page, page.getByRole("heading", { name: "配置已保存" }));
}

// Claude Code connected from the tools page's setup with the key `keyName`,
// through the preview.
export async function connectClaude(page, keyName) {
  await visit(page, "/tools/claude/setup");
  await pickKey(page, page.getByRole("button", { name: "选择或创建密钥" }), keyName);
  await page.getByText("调整连接选项").click();
  await page.getByText("自动选择可用模型").last().click();
  await page.getByRole("textbox", { name: "模型 ID" }).fill("claude-sonnet-4-5");
  await page.getByRole("button", { name: "预览配置变更" }).click();
  await page.getByRole("heading", { name: "预览变更" }).waitFor();
  await page.getByRole("button", { name: "备份并应用" }).click();
  await shown(page, page.getByRole("heading", { name: "已准备好" }));
}

// Gemini CLI from the overview's client rows, with the key `keyName`.
export async function connectGemini(page, keyName) {
  await visit(page, "/overview");
  const row = page.getByRole("row").filter({ hasText: "Gemini CLI" });
  await row.getByRole("button", { name: "连接", exact: true }).click();
  const gemini = page.getByRole("dialog", { name: "配置 Gemini CLI" });
  await gemini.getByRole("combobox", { name: "密钥" }).selectOption({ label: keyName });
  await gemini.getByRole("combobox", { name: "API 线路" }).selectOption("main");
  await gemini.getByRole("textbox", { name: "模型" }).fill("gemini-2.5-pro");
  await gemini.getByRole("button", { name: "保存并应用" }).click();
  await shown(page, gemini.getByText("模型：gemini-2.5-pro"));
  await gemini.getByRole("button", { name: "关闭", exact: true }).last().click();
  await row.getByText("已连接").waitFor();
}

// A platform provider for `client` saved with the key `keyName` in the
// access page's editor (on its `section`, when given) and switched in; the
// page stays on that client.
export async function connectOnAccessPage(page, client, model, keyName, section) {
  await visit(page, `/keys?client=${client}` + (section ? `&section=${section}` : ""));
  await page.getByRole("button", { name: "＋ 添加服务商" }).click();
  const editor = page.getByRole("dialog", { name: "添加平台服务商" });
  await editor.getByRole("combobox", { name: "API 线路" }).selectOption("main");
  await pickKey(page, editor.getByRole("button", { name: /选择或新建个人密钥/ }), keyName);
  await shown(page, editor.getByText(/已获取 \d+ 个可用模型。/));
  await editor.getByRole("combobox", { name: "默认模型" }).selectOption(model);
  await editor.getByRole("button", { name: "保存服务商" }).click();
  await editor.waitFor({ state: "detached" });
  await switchIn(page, page.locator(".provider-card").first());
}

// The access page's provider `card` switched in with "启用", confirmed
// when the page asks first; ends when the card is in use.
export async function switchIn(page, card) {
  await card.getByRole("button", { name: "启用" }).click();
  const confirm = page.getByRole("dialog", { name: "确认覆盖接入配置" });
  const done = page.getByText("已应用直连配置，请重新打开客户端。");
  await done.or(confirm).first().waitFor();
  if (await confirm.isVisible()) await confirm.getByRole("button", { name: "确认" }).click();
  await shown(page, done);
  await card.getByRole("button", { name: "使用中" }).waitFor();
}

// Every regular file under `dirs` (node_modules left out), with its bytes.
export function filesWithBytes(dirs) {
  const out = [];
  const walk = (d) => {
    for (const entry of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, entry.name);
      if (entry.isDirectory() && entry.name !== "node_modules") walk(p);
      else if (entry.isFile()) out.push([p, readFileSync(p, "latin1")]);
    }
  };
  for (const d of dirs) if (existsSync(d)) walk(d);
  return out;
}

// Settings → 高级设置 → 恢复配置并清理受管安装, confirmed; the heading and the
// lines of its report once it shows them.
export async function recoverAll(page) {
  await visit(page, "/settings");
  await page.getByRole("button", { name: "高级设置" }).click();
  await page.getByRole("button", { name: "恢复配置并清理受管安装" }).click();
  const dialog = page.getByRole("dialog", { name: "恢复配置并清理受管安装？" });
  await dialog.getByRole("button", { name: "确认恢复并清理" }).click();
  await dialog.waitFor({ state: "detached" });
  const section = page.locator(".advanced-section").filter({ has: page.locator(".recovery-lines li") }).last();
  await shown(page, section.locator(".recovery-lines li").first());
  const heading = await section.locator(".note").first().innerText();
  const lines = await section.locator(".recovery-lines li").allInnerTexts();
  return { heading, lines, section };
}
