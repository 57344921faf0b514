// The record of Codex's connection lost while Codex CLI is connected from
// the tools page: the ways back name the copies from before the first
// connection and put them back once the user confirms them. 恢复原始配置 on
// 诊断与维护 first refuses, naming the copies, and then, confirmed, gives the
// user's files back; connected again and the record lost again,
// undo-everything on the settings page names them, does not call itself
// done, and its confirmation gives the files back.
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./support.mjs";
import { connectCodexSetup, recoverAll, shown, startUndoHome, stopAll, visit } from "./loopback.mjs";

const keyName = "记录丢失测试密钥";

let work, platform, site, env, homes;

before(async () => {
  ({ work, platform, site, env, homes } = await startUndoHome("kovra-e2e-undo-lost-record-", keyName));
});

after(() => stopAll(env, platform, work));

test("with the record lost, the copies from before the first connection come back once confirmed", async () => {
  const config = join(homes.codex, "config.toml");
  const auth = join(homes.codex, "auth.json");
  const configMine = "# mine\nmodel = \"o3\"\n";
  const authMine = "{\n  \"OPENAI_API_KEY\": \"sk-the-users-own-key-before-77\"\n}\n";
  writeFileSync(config, configMine, { mode: 0o600 });
  writeFileSync(auth, authMine, { mode: 0o600 });
  const { page, context, errors } = await openPage(env, "/overview");

  await connectCodexSetup(page, keyName);
  rmSync(join(work, "data/manifest.json"));
  const connected = readFileSync(config, "utf8");
  assert.notEqual(connected, configMine);

  await visit(page, "/maintenance?tool=codex_cli");
  await page.getByRole("button", { name: "恢复原始配置" }).click();
  const dialog = page.getByRole("dialog", { name: "恢复原始配置" });
  await dialog.getByRole("button", { name: "确认" }).click();
  await shown(page, dialog.getByText("无法核对首次接入前的副本"));
  const refusal = await dialog.innerText();
  assert.ok(refusal.includes(`${config}.kovra-original`), refusal);
  assert.ok(refusal.includes(`${auth}.kovra-original`), refusal);
  assert.equal(readFileSync(config, "utf8"), connected, "nothing changed before the confirmation");
  await dialog.getByRole("button", { name: "副本核对无误，用它们恢复" }).click();
  await dialog.waitFor({ state: "detached" });
  await shown(page, page.getByText("已用确认过的首次接入前副本恢复 Codex 配置"));
  assert.equal(readFileSync(config, "utf8"), configMine);
  assert.equal(readFileSync(auth, "utf8"), authMine);

  // Again, and undo-everything.
  await connectCodexSetup(page, keyName);
  rmSync(join(work, "data/manifest.json"));
  const { heading, lines, section } = await recoverAll(page);
  assert.equal(heading, "恢复与清理已结束，但有工具未能恢复，仍在使用中转接入，请查看下面的说明。", JSON.stringify(lines));
  const named = lines.find((l) => l.startsWith("未能恢复 Codex 配置和认证文件：接入记录已丢失或损坏"));
  assert.ok(named && named.includes(`${config}.kovra-original`), JSON.stringify(lines));
  assert.ok(!lines.some((l) => l.includes("没有首次接入前的副本")), JSON.stringify(lines));
  assert.notEqual(readFileSync(config, "utf8"), configMine);
  await section.getByRole("button", { name: "副本核对无误，用它们恢复" }).click();
  await shown(page, section.getByText("已将 Codex 配置和认证文件恢复到接入前的原始版本。"));
  assert.equal(await section.locator(".note").first().innerText(), "本次恢复与清理已完成。");
  assert.equal(readFileSync(config, "utf8"), configMine);
  assert.equal(readFileSync(auth, "utf8"), authMine);
  assert.deepEqual(errors, []);
  await context.close();
});
