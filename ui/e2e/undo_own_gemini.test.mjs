// A relay setup the user made by hand in Gemini CLI's .env before this
// system first wrote it: the relay's address and the very key this system
// then uses. Gemini CLI connected from the overview, Claude Code from the
// tools page, twice; then undo-everything on the settings page says it is
// done, names Gemini CLI as given back, and Gemini CLI's files are as the
// user had them, byte for byte and mode for mode. The key stands only in the
// user's .env: none of Claude Code's copies keeps it, for the user having
// that key in another tool's file does not make it theirs there.
import { readFileSync, mkdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./support.mjs";
import { connectClaude, connectGemini, filesWithBytes, recoverAll, startUndoHome, stopAll } from "./loopback.mjs";

const keyName = "手工 Gemini 密钥";

let work, platform, site, env, homes;

before(async () => {
  ({ work, platform, site, env, homes } = await startUndoHome("kovra-e2e-undo-own-gemini-", keyName));
});

after(() => stopAll(env, platform, work));

const mode = (p) => statSync(p).mode & 0o777;

test("Gemini CLI's own relay setup with the same key comes back through undo-everything, and no copy of another tool keeps the key", async () => {
  // The key made for this walk is the account's newest.
  const secrets = await (await fetch(`${site.origin}/__test/secrets`)).json();
  const key = secrets.filter((s) => /^sk-secret-\d+$/.test(s)).sort((a, b) => Number(a.slice(10)) - Number(b.slice(10))).at(-1);
  assert.ok(key, JSON.stringify(secrets));
  const url = site.lines.main.replace(/\/$/, "");
  const dir = join(homes.home, ".gemini");
  mkdirSync(dir, { recursive: true });
  const mine = {
    "settings.json": "{\n  \"ui\": { \"theme\": \"GitHub\" }\n}\n",
    ".env": `# my relay, set up by hand\nGOOGLE_GEMINI_BASE_URL=${url}\nGEMINI_API_KEY=${key}\n`,
  };
  for (const [name, text] of Object.entries(mine)) writeFileSync(join(dir, name), text, { mode: 0o644 });
  const settings = join(homes.claude, "settings.json");
  writeFileSync(settings, "{\n  \"theme\": \"dark\"\n}\n", { mode: 0o644 });

  const { page, context, errors } = await openPage(env, "/overview");
  await connectGemini(page, keyName);
  assert.notEqual(readFileSync(join(dir, ".env"), "utf8"), mine[".env"]);
  await connectClaude(page, keyName);
  await connectClaude(page, keyName);

  const { heading, lines } = await recoverAll(page);
  assert.equal(heading, "本次恢复与清理已完成。", JSON.stringify(lines));
  assert.ok(lines.includes("已将 Gemini CLI 的配置恢复到接入前的原始版本。"), JSON.stringify(lines));
  assert.ok(!lines.some((l) => l.includes("仍含本应用写入的密钥")), JSON.stringify(lines));
  for (const [name, text] of Object.entries(mine)) {
    assert.equal(readFileSync(join(dir, name), "utf8"), text, name);
    assert.equal(mode(join(dir, name)), 0o644, name);
  }
  const holding = filesWithBytes([homes.home, homes.codex, homes.claude, join(work, "data")])
    .filter(([, bytes]) => bytes.includes(key)).map(([p]) => p);
  assert.deepEqual(holding, [join(dir, ".env")]);
  assert.deepEqual(errors, []);
  await context.close();
});
