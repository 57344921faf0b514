// The main road's install steps from the page alone, against the real back
// end and the loopback platform: neither tool is on the machine, and the
// page installs both from an npm registry mirror on loopback over TLS that
// holds the packages the test peers installed. Claude Code is installed on
// its own ("仅安装工具，稍后配置"), then connected with a preview; Codex is
// installed and configured in one step; both answer through the relay
// line. Then, from the maintenance page's buttons, Codex's original files
// are restored byte for byte with Claude Code's, and Codex is disconnected
// keeping its provider.
//
// This file has its own harness and home: npm here uses a fresh cache, so
// that every package comes from the mirror, and trusts the mirror's
// authority beside the system's.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, out, startHarness } from "./support.mjs";
import { startMirror } from "./npm_mirror.mjs";
import { answered, answersThrough, createKey, pickKey, root, runTool, shown, signIn, startPlatform } from "./loopback.mjs";

const peers = { codex: join(root, "tests/peers-codex/node_modules"), claude: join(root, "tests/peers-claude/node_modules") };
// Node.js 22 and npm 10 first on PATH: Claude Code's installer asks for them.
const node22 = join(root, "tests/peers-node22/node_modules/.bin");
const systemRoots = "/etc/ssl/certs/ca-certificates.crt";

let work, loopback, env, homes, seeded, mirror;
// The tools as the page installs them, in the product's own bin folder.
const codexCli = () => join(homes.home, ".kovra/bin/codex");
const claudeCli = () => join(homes.home, ".kovra/bin/claude");
// The mirror's address of a peer package's tarball.
const tarball = (folder) => {
  const { name, version } = JSON.parse(readFileSync(join(folder, "package.json"), "utf8"));
  return `/-/${name}/${version}.tgz`;
};

before(async () => {
  work = mkdtempSync(join(tmpdir(), "kovra-e2e-install-"));
  const ca = join(work, "ca.pem");
  loopback = await startPlatform(ca);
  homes = { home: join(work, "home"), codex: join(work, "codex"), claude: join(work, "claude"), ca };
  // Codex's installer takes the mirror as its registry; Claude Code's asks
  // the official registry, which npm's scoped registry settings send to the
  // mirror as a user's npm configuration would.
  mirror = await startMirror({ work, cache: join(work, "mirror-cache"), folders: [
    join(peers.codex, "@openai/codex"), join(peers.codex, "@openai/codex-linux-x64"),
    join(peers.claude, "@anthropic-ai/claude-code"), join(peers.claude, "@img/sharp-linux-x64"),
    join(peers.claude, "@img/sharp-libvips-linux-x64")] });
  const npmCa = join(work, "npm-ca.pem");
  writeFileSync(npmCa, readFileSync(mirror.cafile, "utf8") + (existsSync(systemRoots) ? readFileSync(systemRoots, "utf8") : ""));
  mkdirSync(homes.codex, { recursive: true });
  mkdirSync(homes.claude, { recursive: true });
  writeFileSync(join(homes.codex, "config.toml"), "# mine\nmodel = \"o3\"\n");
  writeFileSync(join(homes.claude, "settings.json"), "{\n  \"env\": {\n    \"KEEP_ME\": \"1\"\n  }\n}\n");
  env = await startHarness({ work, env: {
    KOVRA_TEST_ISSUER: loopback.site.issuer, KOVRA_TEST_CLIENT_ID: "kovra-rs", KOVRA_TEST_CA_FILE: ca, SSL_CERT_FILE: ca,
    KOVRA_VAULT_FILE: join(work, "vault.json"), CODEX_HOME: homes.codex, CLAUDE_CONFIG_DIR: homes.claude,
    NO_PROXY: "127.0.0.1", http_proxy: "", https_proxy: "", HTTP_PROXY: "", HTTPS_PROXY: "",
    PATH: `${node22}:${process.env.PATH}`, NODE_EXTRA_CA_CERTS: mirror.cafile,
    npm_config_cache: join(work, "npm-cache"), npm_config_cafile: npmCa, npm_config_update_notifier: "false",
    CODEX_SETUP_NPM_REGISTRY: mirror.url, "npm_config_@anthropic-ai:registry": mirror.url,
    "npm_config_@img:registry": mirror.url,
  } });
});

after(async () => {
  // The platform and the mirror stop even when the harness's stop fails, so
  // that the test ends.
  try {
    await env?.stop();
  } finally {
    loopback?.stop();
    mirror?.close();
  }
  if (work && !env) rmSync(work, { recursive: true, force: true });
});

const codex = () => runTool(codexCli(), ["exec", "--skip-git-repo-check", "Answer with one word."], {
  home: homes.home, cwd: work,
  env: { CODEX_HOME: homes.codex, CODEX_CA_CERTIFICATE: homes.ca, SSL_CERT_FILE: homes.ca, NO_COLOR: "1" } });
const claude = () => runTool("/usr/bin/node", [claudeCli(), "-p", "Say hello."], {
  home: homes.home, cwd: work,
  env: { CLAUDE_CONFIG_DIR: homes.claude, NODE_EXTRA_CA_CERTS: homes.ca, DISABLE_AUTOUPDATER: "1", DISABLE_TELEMETRY: "1",
    DISABLE_ERROR_REPORTING: "1", CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1" } });
const tools = { codex: [codex, "/v1/responses"], claude: [claude, "/v1/messages"] };
const answersOn = (tool, line) => answersThrough(loopback.site, tool, tools[tool][0], line, tools[tool][1]);

const files = () => ({
  codex: readFileSync(join(homes.codex, "config.toml"), "utf8"),
  auth: existsSync(join(homes.codex, "auth.json")) ? readFileSync(join(homes.codex, "auth.json"), "utf8") : null,
  claude: readFileSync(join(homes.claude, "settings.json"), "utf8"),
});

// Confirms `op` ("断开接入" or "恢复原始配置") for `tool` on the maintenance
// page; the page then shows the tool as not connected.
async function maintain(page, tool, op, shot) {
  await page.evaluate((t) => { location.hash = `#/maintenance?tool=${t}`; }, tool);
  const detail = page.getByRole("region", { name: /维护详情$/ });
  await shown(page, detail.getByText(/^当前接入：/));
  await detail.getByRole("button", { name: op, exact: true }).click();
  const dialog = page.getByRole("dialog", { name: op });
  if (shot) await shot(`${tool}-${op === "断开接入" ? "disconnect" : "restore"}`);
  await dialog.getByRole("button", { name: "确认" }).click();
  // The dialog closes once the operation succeeded; a refusal stays in it.
  await dialog.waitFor({ state: "detached", timeout: 120_000 }).catch(async (e) => {
    console.log(await dialog.innerText());
    throw e;
  });
  await shown(page, detail.getByText(/^当前接入：尚未配置/));
}

test("Claude Code installed on its own and Codex installed and configured, both from the npm mirror, answering through the line", async () => {
  seeded = files();
  const { page, context, errors } = await openPage(env, "/account");
  const shot = (name) => page.screenshot({ path: join(out, `road-install-${name}.png`), fullPage: true });
  await signIn(page, env, loopback);
  await createKey(page, "夜间构建");

  // Claude Code installed alone; the page then offers to connect it.
  await page.evaluate(() => { location.hash = "#/tools/claude/setup"; });
  await shown(page, page.getByText("将自动安装"));
  await page.getByText("调整连接选项").click();
  await page.getByRole("checkbox", { name: "仅安装工具，稍后配置" }).check();
  await page.getByRole("button", { name: "开始安装" }).click();
  await shown(page, page.getByRole("heading", { name: "安装完成" }), 600_000);
  await shot("claude-installed");
  assert.ok(mirror.requests.includes(tarball(join(peers.claude, "@anthropic-ai/claude-code"))),
    `Claude Code came from elsewhere: ${mirror.requests.join(" ")}`);
  assert.deepEqual(files(), seeded, "installing alone configures nothing");
  await page.getByRole("button", { name: /^连接 / }).click();

  // Connected with the new key and a manual model, through the preview.
  await pickKey(page, page.getByRole("button", { name: "选择或创建密钥" }), "夜间构建");
  await page.locator(".key-box").getByText("夜间构建").waitFor();
  await page.getByText("调整连接选项").click();
  await page.getByText("自动选择可用模型").last().click();
  await page.getByRole("textbox", { name: "模型 ID" }).fill("claude-sonnet-4-5");
  await page.getByRole("button", { name: "预览配置变更" }).click();
  await page.getByRole("heading", { name: "预览变更" }).waitFor();
  assert.deepEqual(files(), seeded, "a preview writes nothing");
  await page.getByRole("button", { name: "备份并应用" }).click();
  await shown(page, page.getByRole("heading", { name: "已准备好" }));
  await shot("claude-connected");
  await answersOn("claude", "main");

  // Codex installed from the mirror and configured in one step.
  await page.getByRole("button", { name: "返回工具" }).last().click();
  // The tools' rows wait for their detection, which takes a while on a busy machine.
  await shown(page, page.getByTestId("row-claude").getByText(/^已(配置|连接)$/));
  await page.evaluate(() => { location.hash = "#/tools/codex/setup"; });
  await shown(page, page.getByText("将自动安装"));
  await pickKey(page, page.getByRole("button", { name: "选择或创建密钥" }), "夜间构建");
  await page.locator(".key-box").getByText("夜间构建").waitFor();
  await page.getByRole("button", { name: "安装并配置" }).click();
  await shown(page, page.getByRole("heading", { name: "配置已保存" }), 600_000);
  await shot("codex-configured");
  assert.ok(mirror.requests.includes(tarball(join(peers.codex, "@openai/codex-linux-x64"))),
    `Codex came from elsewhere: ${mirror.requests.join(" ")}`);
  await answersOn("codex", "main");

  // The overview shows both installed and connected.
  await page.evaluate(() => { location.hash = "#/overview"; });
  await shown(page, page.getByTestId("row-claude").getByText(/^已(配置|连接)$/));
  await shown(page, page.getByTestId("row-codex").getByText(/已(配置|连接)/).first());
  // The additional clients' Codex CLI row sees the new installation at once.
  await shown(page, page.getByRole("row").filter({ hasText: "Codex CLI" }).getByText(/^已连接$/));
  await shot("overview");
  assert.deepEqual(errors, []);
  await context.close();
});

test("from the maintenance page: Codex's originals restored and Claude Code disconnected byte for byte, then Codex disconnected keeping its provider", async () => {
  const { page, context, errors } = await openPage(env, "/overview");
  const shot = (name) => page.screenshot({ path: join(out, `road-install-maintenance-${name}.png`), fullPage: true });
  const call = (cmd, args) => page.evaluate(async ([c, a]) => {
    try { return { ok: true, value: await window.__kovra.invoke(c, a) }; } catch (error) { return { ok: false, error }; }
  }, [cmd, args]);
  assert.notDeepEqual(files(), seeded);

  // Both Codex files as they were before the first connection (auth.json
  // did not exist), and Claude Code's settings.
  await maintain(page, "codex_cli", "恢复原始配置", shot);
  await maintain(page, "claude", "断开接入", shot);
  assert.deepEqual(files(), seeded);
  assert.equal((await call("get_snapshot", {})).value.settings.agents.codex, undefined);

  // Connected again from the page, then disconnected from the maintenance
  // page: the provider's table stays without its key, so Codex still lists
  // the conversations recorded under it but no longer reaches the relay
  // with one of the account's keys.
  await page.evaluate(() => { location.hash = "#/tools/codex/setup"; });
  await pickKey(page, page.getByRole("button", { name: "选择或创建密钥" }), "夜间构建");
  await page.locator(".key-box").getByText("夜间构建").waitFor();
  await page.getByRole("button", { name: "保存配置" }).click();
  await shown(page, page.getByRole("heading", { name: "配置已保存" }));
  const provider = (await call("get_snapshot", {})).value.settings.agents.codex.applied_binding.codex_provider_id;
  assert.ok(provider);
  await answersOn("codex", "main");
  await maintain(page, "codex_cli", "断开接入");
  await shot("codex-disconnected");
  const config = files().codex;
  assert.ok(config.startsWith(seeded.codex.split("\n")[0]), config);
  assert.match(config, new RegExp(`^model_provider = "${provider}"$`, "m"));
  assert.match(config, new RegExp(`^\\[model_providers\\.${provider}\\]$`, "m"));
  assert.doesNotMatch(config, /experimental_bearer_token/);
  // The loopback line answers without a key too; what matters is that
  // Codex sends none of the account's keys any more.
  const before = (await answered(loopback.site)).count("main", "/v1/responses");
  await codex();
  const secrets = await (await fetch(`${loopback.site.origin}/__test/secrets`)).json();
  const sent = (await answered(loopback.site)).all.main.filter((r) => r.path === "/v1/responses").slice(before);
  assert.ok(sent.every((r) => !secrets.some((s) => r.authorization?.includes(s))), JSON.stringify(sent));
  // The original files once more: after the disconnect the restore still
  // brings back both files as they were before that connection (auth.json
  // absent as it was), never auth.json alone.
  await maintain(page, "codex_cli", "恢复原始配置");
  assert.equal(files().auth, null);
  assert.equal(files().codex, seeded.codex);
  assert.deepEqual(errors, []);
  await context.close();
});
