// The desktop apps connected from the access page, then the user's own
// change to the app's file, the app closed and opened again, and the ways
// back from the page, against the real back end and the loopback platform:
// the Claude desktop app and WorkBuddy saved and switched in; then a member
// of the user's added to the Claude file this app wrote into, and the model
// row this app wrote for WorkBuddy renamed by the user; the app reopened.
// The Claude desktop app's own restore on the access page takes out what
// this app wrote and keeps the member, every other file as it was;
// undo-everything on the settings page refuses over WorkBuddy's row under a
// headline that names WorkBuddy and the file, with the way out beneath and
// the file as the user left it; once the row is taken out by hand,
// undo-everything gives back the user's own rows and no file keeps a key.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, shots, startHarness } from "./support.mjs";
import { connectOnAccessPage, createKey, filesWithBytes, shown, signIn, startPlatform, visit } from "./loopback.mjs";

const keyName = "桌面回退";
let work, platform, env, harnessEnv;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "kovra-e2e-receipt-edits-"));
  const ca = join(work, "ca.pem");
  platform = await startPlatform(ca);
  harnessEnv = {
    KOVRA_TEST_ISSUER: platform.site.issuer, KOVRA_TEST_CLIENT_ID: "kovra-rs", KOVRA_TEST_CA_FILE: ca, SSL_CERT_FILE: ca,
    KOVRA_VAULT_FILE: join(work, "vault.json"), CODEX_HOME: join(work, "codex"), CLAUDE_CONFIG_DIR: join(work, "claude"),
    WORKBUDDY_CONFIG_DIR: "", CODEBUDDY_CONFIG_DIR: "",
    NO_PROXY: "127.0.0.1", http_proxy: "", https_proxy: "", HTTP_PROXY: "", HTTPS_PROXY: "",
  };
  env = await startHarness({ work, env: harnessEnv });
  const { page, context } = await openPage(env, "/account");
  await signIn(page, env, platform);
  await createKey(page, keyName);
  await context.close();
});

after(async () => {
  try {
    await env?.stop();
  } finally {
    platform?.stop();
  }
  if (work && !env) rmSync(work, { recursive: true, force: true });
});

const home = () => join(work, "home");
const files = {
  claude_desktop: () => [join(work, "config/Claude/claude_desktop_config.json"), join(work, "config/Claude-3p/claude_desktop_config.json"),
    join(work, "config/Claude-3p/configLibrary/_meta.json"),
    join(work, "config/Claude-3p/configLibrary/00000000-0000-4000-8000-000000157211.json")],
  workbuddy: () => [join(home(), ".workbuddy/models.json")],
};
const state = (paths) => Object.fromEntries(paths.map((p) => [p, existsSync(p) ? [readFileSync(p, "utf8"), (statSync(p).mode & 0o777).toString(8)] : null]));
const seed = (path, text) => {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
  chmodSync(path, 0o644);
};
// Files of the homes and the data folder that hold a key the platform issued.
async function holdingKeys() {
  const secrets = await (await fetch(`${platform.site.origin}/__test/secrets`)).json();
  return filesWithBytes([home(), join(work, "config"), join(work, "data")])
    .filter(([, bytes]) => secrets.some((s) => bytes.includes(s))).map(([p]) => relative(work, p));
}

// The app closed and opened again on the same folders, its settings as it
// left them.
async function reopen() {
  await env.stop({ keepWork: true });
  env = await startHarness({ work, env: { ...harnessEnv, KOVRA_TEST_ISSUER: null, KOVRA_TEST_CLIENT_ID: null } });
}

// Settings → 高级设置 → 恢复配置并清理受管安装, confirmed; the dialog's
// refusal when it shows one, or nothing once the dialog closes.
async function undoEverything(page) {
  await visit(page, "/settings");
  await page.getByRole("button", { name: "高级设置" }).click();
  await page.getByRole("button", { name: "恢复配置并清理受管安装" }).click();
  const dialog = page.getByRole("dialog", { name: "恢复配置并清理受管安装？" });
  await dialog.getByRole("button", { name: "确认恢复并清理" }).click();
  const refusal = dialog.getByRole("alert");
  const outcome = await Promise.race([
    dialog.waitFor({ state: "detached" }).then(() => null),
    refusal.waitFor().then(() => refusal),
  ]);
  return { dialog, refusal: outcome };
}

test("the desktop apps saved from the access page, the user's own changes, the app reopened: each way back keeps the change or names the way out", async () => {
  const claude = files.claude_desktop();
  const [models] = files.workbuddy();
  seed(claude[0], "{\n  \"globalShortcut\": \"Ctrl+Space\"\n}");
  const mine = [{ id: "mine", name: "Mine", url: "https://mine.example/v1", apiKey: "my-own-key" }];
  seed(models, JSON.stringify(mine, null, 2) + "\n");
  const before = state(claude);
  let { page, context, errors } = await openPage(env, "/account");
  await connectOnAccessPage(page, "claude_desktop", "claude-sonnet-4-5", keyName, "direct");
  await connectOnAccessPage(page, "workbuddy", "gpt-5", keyName, "direct");
  assert.notDeepEqual(state(claude), before);
  assert.deepEqual(errors, []);
  await context.close();

  // The user adds a member of their own to the Claude file this app wrote
  // into, and renames the model row this app wrote for WorkBuddy.
  const written = JSON.parse(readFileSync(claude[0], "utf8"));
  assert.equal(written.deploymentMode, "3p", JSON.stringify(written));
  writeFileSync(claude[0], JSON.stringify({ ...written, mcpServers: { mine: { command: "files-server" } } }, null, 2));
  const rows = JSON.parse(readFileSync(models, "utf8"));
  assert.equal(rows.length, 2, JSON.stringify(rows));
  rows[1].id = "my-renamed-model";
  const edited = JSON.stringify(rows, null, 2);
  writeFileSync(models, edited);
  await reopen();

  // The Claude desktop app's own restore on the access page: what this app
  // wrote goes, the user's member stays, every other file as it was.
  ({ page, context, errors } = await openPage(env, "/account"));
  await page.evaluate(() => { location.hash = "#/keys?client=claude_desktop&section=direct"; });
  await page.getByRole("button", { name: "恢复桌面端接入前配置" }).click();
  const confirm = page.getByRole("dialog", { name: "恢复桌面端接入前配置" });
  await confirm.getByRole("button", { name: "确认恢复" }).click();
  await confirm.waitFor({ state: "detached" });
  const now = state(claude);
  assert.deepEqual(JSON.parse(now[claude[0]][0]), { globalShortcut: "Ctrl+Space", mcpServers: { mine: { command: "files-server" } } });
  assert.equal(now[claude[0]][1], "644");
  for (const p of claude.slice(1)) assert.deepEqual(now[p], before[p], p);
  assert.deepEqual((await holdingKeys()).filter((p) => !p.startsWith("data/") && p !== "home/.workbuddy/models.json"), []);

  // Undo-everything refuses over WorkBuddy's changed row, under a headline
  // that names WorkBuddy and its file, with the way out beneath.
  const { dialog, refusal } = await undoEverything(page);
  assert.ok(refusal, "undo-everything refused");
  const headline = await refusal.locator("strong").innerText();
  assert.match(headline, /^WorkBuddy 的配置文件中本应用写入的设置已被改动，未做恢复/);
  assert.ok(headline.includes(models), headline);
  const text = await refusal.innerText();
  assert.match(text, /删去本应用写入的模型条目/);
  assert.doesNotMatch(text, /无法安全解析|其他程序/);
  assert.equal(readFileSync(models, "utf8"), edited);
  await dialog.getByRole("button", { name: "取消" }).click();
  assert.deepEqual(errors, []);
  await context.close();

  const problems = await shots(env, "settings-refused-user-change", "/settings", {}, async (p) => {
    await p.getByRole("button", { name: "高级设置" }).click();
    await p.getByRole("button", { name: "恢复配置并清理受管安装" }).click();
    const d = p.getByRole("dialog", { name: "恢复配置并清理受管安装？" });
    await d.getByRole("button", { name: "确认恢复并清理" }).click();
    await d.getByRole("alert").waitFor();
  });
  assert.deepEqual(problems, []);
  assert.equal(readFileSync(models, "utf8"), edited);

  // The way out the banner names: the row taken out by hand.
  writeFileSync(models, JSON.stringify(rows.slice(0, 1), null, 2));
  ({ page, context, errors } = await openPage(env, "/account"));
  const again = await undoEverything(page);
  assert.equal(again.refusal, null);
  await shown(page, page.getByText("本次恢复与清理已完成。"));
  assert.deepEqual(JSON.parse(readFileSync(models, "utf8")), mine);
  assert.deepEqual(await holdingKeys(), []);
  assert.deepEqual(errors, []);
  await context.close();
});
