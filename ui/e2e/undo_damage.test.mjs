// The settings page's full recovery against the real back end and the
// loopback platform after one byte of the secure store's record of the keys
// written into the tools' files was damaged while Claude Code was connected
// from its setup page, the application was started again (it no longer has
// the first key in memory), the key was then switched on the same page and Claude
// Code disconnected from the maintenance page: after the disconnect no file
// of Claude Code's folder holds either key, and after the recovery no file of
// the user's folders or of the data folder does, Claude Code's settings are
// the user's again, and the page calls the recovery completed.
import { readFileSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startHarness } from "./support.mjs";
import { connectClaude, createKey, filesWithBytes, recoverAll, roadEnv, startUndoHome, stopAll, visit } from "./loopback.mjs";

const keyName = "损坏记录密钥";
const secondKey = "换用的密钥";
const claudeOriginal = "{\n  \"permissions\": { \"allow\": [\"Bash(ls:*)\"] },\n  \"env\": { \"KEEP_ME\": \"1\" }\n}\n";

let work, platform, site, env, homes;

before(async () => {
  ({ work, platform, site, env, homes } = await startUndoHome("kovra-e2e-undo-damage-", keyName));
});

after(() => stopAll(env, platform, work));

test("one damaged byte of the record of written keys forgets no key at the full recovery", async () => {
  const settingsFile = join(homes.claude, "settings.json");
  writeFileSync(settingsFile, claudeOriginal, { mode: 0o644 });
  const first = await openPage(env, "/account");
  await createKey(first.page, secondKey);
  await connectClaude(first.page, keyName);
  assert.deepEqual(first.errors, []);
  await first.context.close();

  // One byte of the record's stored form changed: it no longer decodes.
  const vaultFile = join(work, "vault.json");
  const store = readFileSync(vaultFile, "utf8");
  const member = "\"keys-written-to-files\": \"";
  const at = store.indexOf(member);
  assert.ok(at >= 0, store.slice(0, 200).replace(/"[A-Za-z0-9+/=]{12,}"/g, "\"…\""));
  const byte = at + member.length + 4;
  writeFileSync(vaultFile, store.slice(0, byte) + "*" + store.slice(byte + 1), { mode: 0o600 });

  // The application started again over the same folders.
  await env.stop({ keepWork: true });
  env = await startHarness({ work, env: roadEnv({ work, site, ca: homes.ca, homes }, {
    PATH: `${join(homes.home, ".local/bin")}:${process.env.PATH}`,
    KOVRA_TEST_PROCESS_FOLDER: work,
  }) });
  const { page, context, errors } = await openPage(env, "/overview");

  // The key switched on the same page: Claude Code's copies now hold the first key.
  await connectClaude(page, secondKey);
  const secrets = await (await fetch(`${site.origin}/__test/secrets`)).json();
  const dirs = [homes.home, homes.codex, homes.claude, homes.config, join(work, "data")];
  const holding = () => filesWithBytes(dirs).filter(([, bytes]) => secrets.some((s) => bytes.includes(s))).map(([p]) => relative(work, p));
  assert.ok(holding().some((p) => p.startsWith("claude/settings.json.kovra-backup-")), JSON.stringify(holding()));

  // 断开接入 from the maintenance page: no copy beside Claude Code's settings keeps a key.
  await visit(page, "/maintenance?tool=claude");
  await page.getByRole("button", { name: "断开接入" }).click();
  const dialog = page.getByRole("dialog", { name: "断开接入" });
  await dialog.getByRole("button", { name: "确认" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(JSON.parse(readFileSync(settingsFile, "utf8")), JSON.parse(claudeOriginal));
  assert.deepEqual(holding().filter((p) => p.startsWith("claude/")), []);

  const { heading, lines } = await recoverAll(page);
  assert.equal(heading, "本次恢复与清理已完成。", JSON.stringify(lines));
  assert.ok(!lines.some((l) => l.includes("仍含本应用写入的密钥") || l.includes("凭据条目已损坏")), JSON.stringify(lines));
  assert.deepEqual(JSON.parse(readFileSync(settingsFile, "utf8")), JSON.parse(claudeOriginal));
  assert.deepEqual(holding(), []);
  assert.deepEqual(errors, []);
  await context.close();
});
