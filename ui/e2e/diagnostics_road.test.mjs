// The diagnostics page against the real back end and the loopback platform:
// a real OpenID Connect provider as the issuer, two relay lines over TLS and
// the real Codex command-line tool. Signed in and with Codex connected, the
// page verifies both lines (passing), then the current line refuses every
// key (401): the page shows the verdict, recommends the other line and
// applies it after confirmation, and Codex answers through it. The support
// report is copied and exported with none of the account's keys in it. Then
// the conversations the real CLI recorded move to the official login and
// back to the site from the "/migration" route (Codex answering through the
// relay again), and the maintenance page switches Codex back to the official
// service at once, and the one-click repair reads the home and reports that
// Codex cannot be reopened from here. Last, a conversation the real CLI
// recorded gains a notification from another chat, which the one-click
// repair mends with a backup and then restores byte for byte.
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { axe, openPage, out, startHarness } from "./support.mjs";
import { answer, answered, root, runTool, shown, signIn, startPlatform } from "./loopback.mjs";

const codexCli = join(root, "tests/peers-codex/node_modules/.bin/codex");

let work, platform, env, site, homes;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "kovra-e2e-diag-"));
  const ca = join(work, "ca.pem");
  platform = await startPlatform(ca);
  ({ site } = platform);
  homes = { home: join(work, "home"), codex: join(work, "codex"), ca };
  mkdirSync(join(homes.home, ".local/bin"), { recursive: true });
  symlinkSync(codexCli, join(homes.home, ".local/bin/codex"));
  mkdirSync(homes.codex, { recursive: true });
  writeFileSync(join(homes.codex, "config.toml"), "# mine\nmodel = \"o3\"\n");
  env = await startHarness({ work, env: {
    KOVRA_TEST_ISSUER: site.issuer, KOVRA_TEST_CLIENT_ID: "kovra-rs", KOVRA_TEST_CA_FILE: ca, SSL_CERT_FILE: ca,
    KOVRA_VAULT_FILE: join(work, "vault.json"), CODEX_HOME: homes.codex, CLAUDE_CONFIG_DIR: join(work, "claude"),
    NO_PROXY: "127.0.0.1", http_proxy: "", https_proxy: "", HTTP_PROXY: "", HTTPS_PROXY: "",
    // Codex processes of other tests on this machine are not this user's.
    KOVRA_TEST_PROCESS_FOLDER: work,
  } });
});

after(async () => {
  await env?.stop();
  platform?.stop();
  if (work && !env) rmSync(work, { recursive: true, force: true });
});

// The real Codex CLI, one prompt, through whatever line its home names.
const codex = () => runTool(codexCli, ["exec", "--skip-git-repo-check", "Answer with one word."], {
  home: homes.home, cwd: work,
  env: { CODEX_HOME: homes.codex, CODEX_CA_CERTIFICATE: homes.ca, SSL_CERT_FILE: homes.ca, NO_COLOR: "1" } });
const responses = async (line) => (await answered(site)).count(line, "/v1/responses");
const secrets = async () => (await fetch(`${site.origin}/__test/secrets`)).json();

test("diagnostics against a passing and a 401 line, the recommended line applied, the report without keys", async () => {
  const { page, context, errors } = await openPage(env, "/account");
  const shot = (name) => page.screenshot({ path: join(out, `diagnostics-road-${name}.png`), fullPage: true });
  const call = (cmd, args) => page.evaluate(async ([c, a]) => {
    try { return { ok: true, value: await window.__kovra.invoke(c, a) }; } catch (error) { return { ok: false, error }; }
  }, [cmd, args]);

  // Signed in through the system browser (the provider plays the user).
  await signIn(page, env, platform);

  // Codex connected to the main line with the account's first key, as the
  // page asks where there is no Codex desktop app; the real CLI answers.
  const listed = await call("list_user_keys", { page: 1, pageSize: 20 });
  assert.ok(listed.ok, JSON.stringify(listed));
  const items = listed.value.items ?? listed.value.data ?? listed.value;
  assert.ok(items.length > 0, JSON.stringify(listed.value));
  const chosen = await call("select_user_key", { keyId: items[0].id });
  assert.ok(chosen.ok, JSON.stringify(chosen));
  const ref = await call("default_credential_ref", {});
  assert.ok(ref.ok, JSON.stringify(ref));
  const req = { target_tools: ["codex"], credential_ref: ref.value, model: "gpt-5", relay_line_id: "main",
    make_default: false, full_access: false, codex_multi_agent: { enabled: false, max_threads: 8 }, codex_cli_only: true };
  const preview = await call("preview_agent_config", { req });
  assert.ok(preview.ok, JSON.stringify(preview));
  const applied = await call("apply_agent_config", { previewId: preview.value.preview_id });
  assert.ok(applied.ok && applied.value.targets[0].status === "success", JSON.stringify(applied));
  const first = await codex();
  assert.ok(first.ok && first.out.includes(answer), first.out.slice(-2000));

  // Both lines pass.
  await page.evaluate(() => { location.hash = "#/diagnostics"; });
  // The page reads the snapshot the bridge calls above changed.
  await page.reload();
  await shown(page, page.getByText("个人密钥 #", { exact: false }).or(page.getByText("应用托管密钥")).first());
  await page.getByRole("button", { name: "开始检测模型请求" }).click();
  await shown(page, page.getByText("当前 Codex 配置与模型请求通过"));
  const rows = page.locator(".diag-lines tbody tr");
  assert.equal(await rows.count(), 2);
  assert.equal(await page.getByText("模型目录与请求均通过").count(), 2);
  await shot("passing");

  // The main line now refuses every key.
  await fetch(`${site.origin}/__test/refuse`, { method: "POST", body: "main" });
  await page.getByRole("button", { name: "重新检测模型请求" }).click();
  await shown(page, page.getByText("当前 Codex 配置或请求需要处理"));
  const main = rows.filter({ hasText: site.lines.main.replace(/\/$/, "") });
  await main.getByText("密钥认证失败").waitFor();
  await main.getByText("当前", { exact: true }).waitFor();
  await page.getByText("建议：切换到「backup」并重试，它通过了双接口检测。").waitFor();
  assert.deepEqual(await axe(page), []);
  await shot("refused");
  await page.getByRole("button", { name: "查看建议线路切换" }).click();
  const dialog = page.getByRole("dialog", { name: "确认重新配置 Codex" });
  await dialog.getByRole("button", { name: "备份并应用建议线路" }).click();
  await shown(page, page.getByText("已按确认操作重新应用 Codex 配置并通过再次检测。请新建 Codex 进程或会话，使新配置生效。"));
  await page.getByText("当前 Codex 配置与模型请求通过").waitFor();
  await shot("applied");
  // Codex answers through the backup line now.
  const before = await responses("backup");
  const second = await codex();
  assert.ok(second.ok && second.out.includes(answer), second.out.slice(-2000));
  assert.ok(await responses("backup") > before, "Codex did not reach the backup line");

  // The report: generated, copied, exported; none of the account's keys in it.
  await page.getByRole("button", { name: "生成脱敏报告" }).click();
  const report = page.getByLabel("脱敏报告");
  await report.waitFor();
  await page.getByRole("button", { name: "复制脱敏报告" }).click();
  await page.getByText("脱敏报告已复制").waitFor();
  const copied = await (await env.post("/__bridge/test/clipboard", "")).json();
  assert.equal(await report.textContent(), copied);
  const target = join(work, "Kovra-diagnostics.txt");
  await env.post("/__bridge/test/save", JSON.stringify({ path: target }));
  await page.getByRole("button", { name: "导出脱敏报告" }).click();
  await page.getByText(`最新脱敏报告已保存至：${target}`).waitFor();
  const exported = readFileSync(target, "utf8");
  const keys = await secrets();
  assert.ok(keys.length > 0);
  for (const key of keys) {
    assert.ok(!copied.includes(key), "a key in the copied report");
    assert.ok(!exported.includes(key), "a key in the exported report");
  }

  // The migration dialog reads the home the real CLI wrote: Codex already
  // on the platform's provider.
  await page.getByRole("button", { name: "迁移对话" }).click();
  const migration = page.getByRole("dialog", { name: "Codex 对话迁移" });
  await shown(page, migration.getByText("数据目录"));
  await migration.getByText(homes.codex).waitFor();
  assert.deepEqual(await axe(page), []);
  await shot("migration");
  await migration.getByRole("button", { name: "关闭" }).last().click();
  assert.deepEqual(errors, []);
  await context.close();
});

test("conversations moved to the official login and back to the site, then Codex switched back quickly", async () => {
  // From the diagnostics page, whose state starts afresh when a move changes
  // Codex's binding: the dialog and its result stay until the user closes it.
  const { page, context, errors } = await openPage(env, "/diagnostics");
  const shot = (name) => page.screenshot({ path: join(out, `diagnostics-road-${name}.png`), fullPage: true });
  const dialog = page.getByRole("dialog", { name: "Codex 对话迁移" });
  await shown(page, page.getByRole("button", { name: "迁移对话" }));
  await page.getByRole("button", { name: "迁移对话" }).click();

  // To the official login: the home the real CLI wrote, its conversations on
  // the site's provider. Without a ChatGPT login in Codex the move is refused.
  await dialog.getByRole("radio", { name: "Kovra → 官方会员" }).check();
  await shown(page, dialog.getByText("请先在 Codex 登录官方 ChatGPT 会员账号", { exact: false }));
  assert.ok(await dialog.getByRole("button", { name: "开始迁移" }).isDisabled());
  // The user signs in to ChatGPT in Codex (its login file as Codex writes
  // it; the sign-in itself needs OpenAI) and checks again.
  const authFile = join(homes.codex, "auth.json");
  let auth = {};
  try { auth = JSON.parse(readFileSync(authFile, "utf8")); } catch { auth = {}; }
  writeFileSync(authFile, JSON.stringify({ ...auth, tokens: { access_token: "a", refresh_token: "r" } }, null, 2));
  await dialog.getByRole("button", { name: "重试检查" }).click();
  await shown(page, dialog.getByText("数据目录"));
  await dialog.getByText(homes.codex).waitFor();
  await shot("migration-official");
  const start = dialog.getByRole("button", { name: "开始迁移" });
  assert.ok(await start.isEnabled(), await dialog.innerText());
  await start.click();
  // Both conversations the CLI recorded move, nothing is left behind.
  await shown(page, dialog.getByText("Codex 对话迁移完成"));
  await dialog.getByText("已迁移 2 段对话 · 已在目标服务商 0 段 · 未处理 0 个文件").waitFor();
  await dialog.getByText("目标：官方会员。已扫描 2 个文件。", { exact: false }).waitFor();
  await shot("migration-official-done");
  assert.doesNotMatch(readFileSync(join(homes.codex, "config.toml"), "utf8"), /^model_provider = "kovrani"$/m);
  // The page behind has read the move (Codex is no longer on the site's
  // key) and the report is still shown.
  await shown(page, page.getByText("尚未确认 Codex 的已应用密钥"));
  await dialog.getByText("已迁移 2 段对话 · 已在目标服务商 0 段 · 未处理 0 个文件").waitFor();

  // Back to the site: Codex answers through the relay again.
  await dialog.getByRole("radio", { name: "其他供应商 → Kovra" }).check();
  await shown(page, dialog.getByText("准备就绪。点击“开始迁移”，将旧对话迁移到Kovra。"));
  await dialog.getByRole("button", { name: "开始迁移" }).click();
  await shown(page, dialog.getByText("Codex 对话迁移完成"));
  await dialog.getByText("已迁移 2 段对话 · 已在目标服务商 0 段 · 未处理 0 个文件").waitFor();
  assert.match(readFileSync(join(homes.codex, "config.toml"), "utf8"), /^model_provider = "kovrani"$/m);
  await shown(page, page.getByText("个人密钥 #", { exact: false }).or(page.getByText("应用托管密钥")).first());
  await dialog.getByText("Codex 对话迁移完成").waitFor();
  await shot("migration-site-done");
  const reply = await codex();
  assert.ok(reply.ok && reply.out.includes(answer), reply.out.slice(-2000));
  await dialog.getByRole("button", { name: "关闭" }).last().click();
  await dialog.waitFor({ state: "detached" });

  // The "/migration" route reads the same home and closes to this page.
  await page.evaluate(() => { location.hash = "#/migration"; });
  await shown(page, dialog.getByText(homes.codex));
  await dialog.getByRole("button", { name: "关闭" }).last().click();
  await page.waitForFunction(() => location.hash === "#/diagnostics");

  // The quick switch back to the official service from the maintenance page.
  await page.evaluate(() => { location.hash = "#/maintenance?tool=codex_cli"; });
  await page.getByRole("button", { name: "切回官方会员" }).click();
  const quick = page.getByRole("dialog", { name: "切回官方账户" });
  await shown(page, quick.getByText("全局配置已切换到官方服务"));
  assert.doesNotMatch(readFileSync(join(homes.codex, "config.toml"), "utf8"), /^model_provider = "kovrani"$/m);
  await shot("official-switch");
  await quick.getByRole("button", { name: "关闭" }).last().click();

  // The one-click repair reads the same home; with no Codex desktop app here
  // it offers nothing to reopen and points to the terminal.
  await page.getByRole("region", { name: "辅助工具" }).getByRole("button", { name: "检查修复" }).click();
  const repair = page.getByRole("dialog", { name: "Codex 一键修复" });
  await shown(page, repair.getByText(homes.codex));
  await repair.getByText("修复后请在终端中重新启动 Codex CLI。").waitFor();
  assert.equal(await repair.getByRole("button", { name: "安全重新打开 Codex" }).count(), 0);
  assert.deepEqual(await axe(page), []);
  await shot("repair");
  assert.deepEqual(errors, []);
  await context.close();
});

// A notification another chat sent, recorded as a tool output without a call,
// as Codex records it: the repair turns it into a message of the same length.
const notification = (text, ordinal) => {
  const record = { timestamp: "2025-03-01T08:16:00.000Z", type: "response_item", payload: { type: "function_call_output",
    id: "x".repeat(160), name: "send_message_to_thread", namespace: "codex_app",
    output: `<codex_delegation>${text}</codex_delegation>`, status: "completed" } };
  return `${JSON.stringify(ordinal === undefined ? record : { ordinal, ...record })}\n`;
};
const walk = (dir) => readdirSync(dir).flatMap((n) => {
  const p = join(dir, n);
  return statSync(p).isDirectory() ? walk(p) : [p];
});

test("a chat history repaired and its backup restored from the one-click repair", async () => {
  const chat = walk(join(homes.codex, "sessions")).filter((p) => /rollout-.*\.jsonl$/.test(p)).sort().at(-1);
  assert.ok(chat, "the CLI recorded no conversation");
  const written = readFileSync(chat, "utf8");
  const tail = JSON.parse(written.trimEnd().split("\n").at(-1));
  const grown = written + notification("NOTE-FROM-ANOTHER-CHAT", typeof tail.ordinal === "number" ? tail.ordinal + 1 : undefined);
  writeFileSync(chat, grown);

  const { page, context, errors } = await openPage(env, "/diagnostics");
  const shot = (name) => page.screenshot({ path: join(out, `diagnostics-road-${name}.png`), fullPage: true });
  await page.getByRole("button", { name: "检查并修复" }).click();
  const dialog = page.getByRole("dialog", { name: "Codex 一键修复" });
  const findings = dialog.getByRole("list", { name: "检测结果" });
  await shown(page, findings.getByText("可自动修复").first());
  assert.match(await findings.innerText(), /聊天历史/);
  await dialog.getByText("修复前会完整备份受影响文件。当前没有修复备份。").waitFor();
  await shot("chat-found");

  const repair = dialog.getByRole("button", { name: "一键修复" });
  assert.ok(await repair.isEnabled());
  await repair.click();
  await shown(page, dialog.getByText("已备份并修复 1 个文件中的 1 条已确认通知", { exact: false }));
  const repaired = readFileSync(chat, "utf8");
  assert.notEqual(repaired, grown);
  assert.equal(Buffer.byteLength(repaired), Buffer.byteLength(grown));
  assert.ok(repaired.startsWith(written), "the repair touched records before the notification");
  assert.ok(await repair.isDisabled(), "nothing is left to repair");
  const select = dialog.getByRole("combobox", { name: "选择修复备份" });
  assert.match(await select.locator("option:checked").textContent(), / · 聊天历史$/);
  assert.deepEqual(await axe(page), []);
  await shot("chat-repaired");

  // The backup puts the file back as it was before the repair.
  await dialog.getByRole("button", { name: "还原所选备份" }).click();
  const confirm = dialog.getByRole("group", { name: "确认还原" });
  await confirm.getByRole("button", { name: "确认还原" }).click();
  await shown(page, dialog.getByText("备份已恢复", { exact: true }));
  assert.equal(readFileSync(chat, "utf8"), grown);
  // The restored home offers the repair again.
  await page.waitForFunction(() => [...document.querySelectorAll("dialog button")].some((b) => b.textContent === "一键修复" && !b.disabled));
  await shot("chat-restored");
  await dialog.getByRole("button", { name: "关闭" }).last().click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
  await context.close();
});
