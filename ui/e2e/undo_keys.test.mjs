// The settings page's full recovery against the real back end and the
// loopback platform, after the steps that leave copies of the tools' files
// behind: Codex CLI connected from the tools page over the user's own
// config.toml and an auth.json holding the user's own key, moved to the other
// line on the lines page, then edited by the user; Claude Code switched in on
// the access page, routed through the local proxy and edited by the user.
// Afterwards no file of the user's folders or of the data folder holds a key
// of the account or the local proxy's token, the user's own key is back in
// auth.json, and the copies kept of the user's edits still hold the edits.
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join, relative } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./support.mjs";
import { connectCodexSetup, filesWithBytes, pickKey, recoverAll, shown, startUndoHome, stopAll, switchIn, visit } from "./loopback.mjs";

const keyName = "撤销密钥";
const ownKey = "sk-the-users-own-openai-key-7d41c0";
const codexMine = "# my own settings\nmodel = \"o3\"\n";
const codexEdit = "# a line of mine after the connection\n";
const claudeEdit = "a setting of mine while routed";

let work, platform, site, env, homes;

before(async () => {
  ({ work, platform, site, env, homes } = await startUndoHome("kovra-e2e-undo-keys-", keyName));
});

after(() => stopAll(env, platform, work));

const call = (page, cmd, args) => page.evaluate(async ([c, a]) => {
  try { return { ok: true, value: await window.__kovra.invoke(c, a) }; } catch (error) { return { ok: false, error }; }
}, [cmd, args]);

test("the full recovery after a line switch and the user's edits leaves no key of this system in any file", async () => {
  writeFileSync(join(homes.codex, "config.toml"), codexMine, { mode: 0o644 });
  const ownAuth = `{\n  "OPENAI_API_KEY": "${ownKey}"\n}\n`;
  writeFileSync(join(homes.codex, "auth.json"), ownAuth, { mode: 0o600 });
  const { page, context, errors } = await openPage(env, "/overview");

  // Codex CLI from the tools page, then the lines page's switch.
  await connectCodexSetup(page, keyName);
  await visit(page, "/lines");
  await page.getByTestId("line-backup").getByRole("button", { name: "设为默认线路" }).click();
  const switching = page.getByRole("dialog", { name: "切换线路" });
  await switching.getByRole("button", { name: "备份并切换线路" }).click();
  await shown(page, page.locator(".switch-result").getByText("线路更新完成"));
  assert.ok(readdirSync(homes.codex).some((n) => n.startsWith("config.toml.kovra-backup-")));
  writeFileSync(join(homes.codex, "config.toml"), readFileSync(join(homes.codex, "config.toml"), "utf8") + codexEdit);

  // Claude Code switched in on the access page and routed through the
  // local proxy (through the page's bridge, as the proxy page does).
  const port = await new Promise((res) => {
    const probe = createServer().listen(0, "127.0.0.1", () => { const p = probe.address().port; probe.close(() => res(p)); });
  });
  assert.ok((await call(page, "save_local_proxy", { config: { port, routes: {} } })).ok);
  await visit(page, "/keys?client=claude");
  await page.getByRole("button", { name: "＋ 添加服务商" }).click();
  const editor = page.getByRole("dialog", { name: "添加平台服务商" });
  await editor.getByRole("combobox", { name: "API 线路" }).selectOption("main");
  await pickKey(page, editor.getByRole("button", { name: /选择或新建个人密钥/ }), keyName);
  await shown(page, editor.getByText(/已获取 \d+ 个可用模型。/));
  await editor.getByRole("combobox", { name: "默认模型" }).selectOption("claude-sonnet-4-5");
  await editor.getByRole("button", { name: "保存服务商" }).click();
  await editor.waitFor({ state: "detached" });
  await switchIn(page, page.locator(".provider-card").first());
  const id = (await call(page, "list_local_providers", { agent: "claude" })).value
    .find((p) => !p.profile.name.startsWith("Kovra 本地代理 /")).profile.id;
  const current = (await call(page, "connection_mode_view", { client: "claude" })).value;
  const routed = await call(page, "apply_connection_mode", { req: { client: "claude", mode: "route", default_provider: id, members: [id],
    expected_config: current.config_fingerprint, expected_state: current.state_fingerprint, accept_conflicts: false } });
  assert.ok(routed.ok, JSON.stringify(routed));
  const claudeSettings = join(homes.claude, "settings.json");
  const settings = JSON.parse(readFileSync(claudeSettings, "utf8"));
  const proxyToken = settings.env?.ANTHROPIC_AUTH_TOKEN ?? settings.env?.ANTHROPIC_API_KEY;
  assert.ok(proxyToken, JSON.stringify(settings));
  writeFileSync(claudeSettings, JSON.stringify({ ...settings, mine: claudeEdit }, null, 2) + "\n");

  // Before: the copies hold the keys.
  const secrets = [proxyToken, ...await (await fetch(`${site.origin}/__test/secrets`)).json()];
  const dirs = [homes.home, homes.codex, homes.claude, homes.config, join(work, "data")];
  const holding = () => filesWithBytes(dirs).filter(([, bytes]) => secrets.some((s) => bytes.includes(s))).map(([p]) => relative(work, p));
  assert.ok(holding().some((p) => p.startsWith("codex/config.toml.kovra-backup-")), JSON.stringify(holding()));

  // Settings → 高级设置 → 恢复配置并清理受管安装.
  const { heading, lines } = await recoverAll(page);
  assert.equal(heading, "本次恢复与清理已完成。", JSON.stringify(lines));
  assert.ok(lines.some((l) => /^已从 \d+ 份保留的副本中删除本应用写入的密钥/.test(l)), JSON.stringify(lines));
  assert.ok(!lines.some((l) => l.includes("原生恢复流程返回了额外记录") || l.includes("仍含本应用写入的密钥")), JSON.stringify(lines));

  // The user's files as they were, the user's own key with them.
  assert.equal(readFileSync(join(homes.codex, "config.toml"), "utf8"), codexMine);
  assert.equal(readFileSync(join(homes.codex, "auth.json"), "utf8"), ownAuth);
  // No file holds a key of the account or the proxy's token any more.
  assert.deepEqual(holding(), []);
  // The copies kept of the user's edits still hold the edits.
  const kept = filesWithBytes([join(work, "data/backups/connection-modes")]).map(([, bytes]) => bytes);
  assert.ok(kept.some((b) => b.includes(codexEdit.trim())), "the kept copy of config.toml");
  assert.ok(kept.some((b) => b.includes(claudeEdit)), "the kept copy of Claude Code's settings");
  assert.deepEqual(errors, []);
  await context.close();
});
