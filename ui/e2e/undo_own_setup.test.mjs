// The ways back over a relay setup the user made by hand before this system
// first wrote the tools' files: Claude Code's settings.json routed to the
// relay with a key of the user's, Codex CLI's config.toml with a provider
// table of the user's under the name this system uses, holding a key of
// theirs. Both tools connected from the tools page, then once more.
// 断开接入 on 诊断与维护 gives the user's files back as they were;
// undo-everything on the settings page then says it is done, and no copy has
// lost the user's key.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./support.mjs";
import { connectClaude, connectCodexSetup, filesWithBytes, recoverAll, startUndoHome, stopAll, visit } from "./loopback.mjs";

const keyName = "手工接入密钥";
const usersKey = "sk-the-users-own-relay-key-5e2b91";

let work, platform, site, env, homes;

before(async () => {
  ({ work, platform, site, env, homes } = await startUndoHome("kovra-e2e-undo-own-setup-", keyName));
});

after(() => stopAll(env, platform, work));

async function disconnect(page, tool) {
  await visit(page, `/maintenance?tool=${tool}`);
  await page.getByRole("button", { name: "断开接入" }).click();
  const dialog = page.getByRole("dialog", { name: "断开接入" });
  await dialog.getByRole("button", { name: "确认" }).click();
  await dialog.waitFor({ state: "detached" });
}

test("the user's own relay setup comes back through 断开接入 and undo-everything", async () => {
  const url = site.lines.main.replace(/\/$/, "");
  const { page, context, errors } = await openPage(env, "/overview");
  const provider = await page.evaluate(() => window.__kovra.invoke("get_snapshot", {}).then((s) => s.site.codex_provider_id));
  assert.ok(provider);
  const claudeMine =
    `{\n  "theme": "dark",\n  "env": {\n    "ANTHROPIC_BASE_URL": "${url}",\n    "ANTHROPIC_AUTH_TOKEN": "${usersKey}"\n  }\n}\n`;
  const codexMine = `model = "o3"\nmodel_provider = "${provider}"\n\n[model_providers.${provider}]\nname = "my relay"\n` +
    `base_url = "${url}/v1"\nwire_api = "responses"\nexperimental_bearer_token = "${usersKey}"\n`;
  const settings = join(homes.claude, "settings.json");
  const config = join(homes.codex, "config.toml");
  writeFileSync(settings, claudeMine, { mode: 0o644 });
  writeFileSync(config, codexMine, { mode: 0o644 });

  await connectClaude(page, keyName);
  await connectCodexSetup(page, keyName);
  assert.notEqual(readFileSync(settings, "utf8"), claudeMine);
  assert.notEqual(readFileSync(config, "utf8"), codexMine);
  await connectClaude(page, keyName);
  await connectCodexSetup(page, keyName);

  await disconnect(page, "claude");
  await disconnect(page, "codex_cli");
  assert.equal(readFileSync(settings, "utf8"), claudeMine);
  const codexBack = readFileSync(config, "utf8");
  assert.ok(codexBack.includes(`experimental_bearer_token = "${usersKey}"`), codexBack);
  assert.ok(codexBack.includes(`name = "my relay"`), codexBack);

  const { heading, lines } = await recoverAll(page);
  assert.equal(heading, "本次恢复与清理已完成。", JSON.stringify(lines));
  assert.ok(!lines.some((l) => l.includes("仍含本应用写入的密钥")), JSON.stringify(lines));
  assert.equal(readFileSync(settings, "utf8"), claudeMine);
  assert.equal(readFileSync(config, "utf8"), codexBack);
  // The copies from before the first connection still hold the user's key.
  for (const file of [settings, config]) {
    assert.ok(readFileSync(`${file}.kovra-original`, "utf8").includes(usersKey), file);
  }
  // No file keeps the key this system wrote.
  const secrets = await (await fetch(`${site.origin}/__test/secrets`)).json();
  const holding = filesWithBytes([homes.home, homes.codex, homes.claude, join(work, "data")])
    .filter(([, bytes]) => secrets.some((s) => s !== usersKey && s.length >= 8 && bytes.includes(s))).map(([p]) => p);
  assert.deepEqual(holding, []);
  assert.deepEqual(errors, []);
  await context.close();
});
