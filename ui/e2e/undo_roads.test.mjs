// The ways back after the roads that leave a key named by nothing: Claude
// Code connected from the tools page with one key, switched to a second key,
// answering through the line with it, then disconnected on 诊断与维护; Codex
// CLI connected with the first key and switched to the second. After the
// disconnect no file of Claude Code's folder holds either key (they stay in
// the secure store, as the dialog says); after undo-everything on the
// settings page no file of the user's folders or of the data folder holds a
// key of the account, and every page tells both tools as not connected.
import { readFileSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./support.mjs";
import * as loopback from "./loopback.mjs";
import { connectClaude, connectCodexSetup, createKey, filesWithBytes, recoverAll, startUndoHome, stopAll, toolRunners, visit } from "./loopback.mjs";

const firstKey = "第一把密钥";
const secondKey = "第二把密钥";
const claudeMine = "{\n  \"theme\": \"dark\"\n}\n";
const codexMine = "# my own settings\nmodel = \"o3\"\n";

let work, platform, site, env, homes;

before(async () => {
  ({ work, platform, site, env, homes } = await startUndoHome("kovra-e2e-undo-roads-", firstKey));
});

after(() => stopAll(env, platform, work));

const { claude } = toolRunners(() => homes, () => work);

test("a disconnect and undo-everything after a key switch leave no key of the account in any file", async () => {
  writeFileSync(join(homes.claude, "settings.json"), claudeMine, { mode: 0o644 });
  writeFileSync(join(homes.codex, "config.toml"), codexMine, { mode: 0o644 });
  const { page, context, errors } = await openPage(env, "/overview");
  await createKey(page, secondKey);

  // Both tools with the first key, then with the second.
  await connectClaude(page, firstKey);
  await connectCodexSetup(page, firstKey);
  await connectClaude(page, secondKey);
  await connectCodexSetup(page, secondKey);
  await loopback.answersThrough(site, "claude", claude, "main", "/v1/messages");
  const secrets = await (await fetch(`${site.origin}/__test/secrets`)).json();
  const holding = (dirs) =>
    filesWithBytes(dirs).filter(([, bytes]) => secrets.some((s) => bytes.includes(s))).map(([p]) => relative(work, p));
  assert.ok(holding([homes.claude]).some((p) => p.startsWith("claude/settings.json.kovra-backup-")),
    JSON.stringify(holding([homes.claude])));

  // 断开接入 on 诊断与维护: the key stays in the secure store, and no copy
  // in Claude Code's folder keeps it.
  await visit(page, "/maintenance?tool=claude");
  await page.getByRole("button", { name: "断开接入" }).click();
  const dialog = page.getByRole("dialog", { name: "断开接入" });
  await dialog.getByText(/密钥和会话保留/).waitFor();
  await dialog.getByRole("button", { name: "确认" }).click();
  await dialog.waitFor({ state: "detached" });
  // The values it replaced are back (the env object it added stays, empty).
  const back = JSON.parse(readFileSync(join(homes.claude, "settings.json"), "utf8"));
  assert.deepEqual({ ...back, env: undefined }, { ...JSON.parse(claudeMine), env: undefined });
  assert.deepEqual(back.env ?? {}, {});
  assert.deepEqual(holding([homes.claude]), []);

  // Settings → 高级设置 → 恢复配置并清理受管安装.
  const { heading, lines } = await recoverAll(page);
  assert.equal(heading, "本次恢复与清理已完成。", JSON.stringify(lines));
  assert.ok(!lines.some((l) => l.includes("仍含本应用写入的密钥")), JSON.stringify(lines));

  assert.equal(readFileSync(join(homes.codex, "config.toml"), "utf8"), codexMine);
  assert.deepEqual(holding([homes.home, homes.codex, homes.claude, homes.config, join(work, "data")]), []);

  // Every page tells the two tools as not connected.
  await visit(page, "/overview");
  for (const name of ["Codex", "Claude Code"]) {
    const row = page.getByRole("row").filter({ hasText: name }).first();
    await row.waitFor();
    assert.doesNotMatch(await row.innerText(), /已连接|接入中断/, name);
  }
  assert.deepEqual(errors, []);
  await context.close();
});
