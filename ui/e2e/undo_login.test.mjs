// A login of the user's after the connection stays theirs through the page's
// ways back. Codex CLI connected from the tools page, then the real
// `codex login --with-api-key` with a key of the user's, then a line switch
// from the lines page (which takes the key out of auth.json again); then
// 恢复原始配置 on 诊断与维护: auth.json holds the user's login, not the key it
// replaced. The same once more, ended by undo-everything on the settings page.
import { spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./support.mjs";
import { codexCli, connectCodexSetup, recoverAll, shown, startUndoHome, stopAll, visit } from "./loopback.mjs";

const keyName = "登录测试密钥";
const ownBefore = "sk-the-users-key-before-connecting-11";

let work, platform, site, env, homes;

before(async () => {
  ({ work, platform, site, env, homes } = await startUndoHome("kovra-e2e-undo-login-", keyName));
});

after(() => stopAll(env, platform, work));

// The real Codex CLI's login with an API key, read from standard input.
function codexLogin(key) {
  return new Promise((res) => {
    const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) =>
      !/^(OPENAI_|CODEX_API_KEY|https?_proxy|HTTPS?_PROXY|NODE_OPTIONS)/.test(k)));
    const proc = spawn(codexCli, ["login", "--with-api-key"], {
      env: { ...clean, HOME: homes.home, CODEX_HOME: homes.codex, NO_COLOR: "1" }, cwd: work, stdio: ["pipe", "pipe", "pipe"] });
    let text = "";
    proc.stdout.on("data", (d) => { text += d; });
    proc.stderr.on("data", (d) => { text += d; });
    proc.stdin.end(`${key}\n`);
    const timer = setTimeout(() => proc.kill("SIGKILL"), 120_000);
    proc.on("close", (code) => { clearTimeout(timer); res({ ok: code === 0, out: text }); });
  });
}

async function switchLine(page, line) {
  await visit(page, "/lines");
  await page.getByTestId(`line-${line}`).getByRole("button", { name: "设为默认线路" }).click();
  const dialog = page.getByRole("dialog", { name: "切换线路" });
  await dialog.getByRole("button", { name: "备份并切换线路" }).click();
  await shown(page, page.locator(".switch-result").getByText("线路更新完成"));
  await page.getByTestId(`line-${line}`).getByText("当前默认").waitFor();
}

function authKey() {
  return JSON.parse(readFileSync(join(homes.codex, "auth.json"), "utf8")).OPENAI_API_KEY;
}

test("a Codex login after the connection outlives a line switch, 恢复原始配置 and undo-everything", async () => {
  const config = join(homes.codex, "config.toml");
  const auth = join(homes.codex, "auth.json");
  const configMine = "# mine\nmodel = \"o3\"\n";
  writeFileSync(config, configMine, { mode: 0o644 });
  writeFileSync(auth, `{\n  "OPENAI_API_KEY": "${ownBefore}"\n}\n`, { mode: 0o600 });
  const { page, context, errors } = await openPage(env, "/overview");

  // Connected, then logged in, then moved to the other line.
  await connectCodexSetup(page, keyName);
  assert.equal(authKey(), undefined);
  const first = "sk-the-users-login-after-connecting-21";
  const login = await codexLogin(first);
  assert.ok(login.ok, login.out);
  assert.equal(authKey(), first);
  await switchLine(page, "backup");
  assert.equal(authKey(), undefined, "the line switch took the key out of auth.json again");

  await visit(page, "/maintenance?tool=codex_cli");
  await page.getByRole("button", { name: "恢复原始配置" }).click();
  const dialog = page.getByRole("dialog", { name: "恢复原始配置" });
  await dialog.getByRole("button", { name: "确认" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.getByText("当前接入：尚未配置").waitFor();
  assert.equal(readFileSync(config, "utf8"), configMine);
  assert.equal(authKey(), first, readFileSync(auth, "utf8"));

  // Once more, ended by undo-everything.
  await connectCodexSetup(page, keyName);
  const second = "sk-the-users-second-login-31";
  const again = await codexLogin(second);
  assert.ok(again.ok, again.out);
  await switchLine(page, "main");
  assert.equal(authKey(), undefined);
  const { heading, lines } = await recoverAll(page);
  assert.equal(heading, "本次恢复与清理已完成。", JSON.stringify(lines));
  assert.ok(lines.includes("已将 Codex 配置和认证文件恢复到接入前的原始版本。"), JSON.stringify(lines));
  assert.equal(readFileSync(config, "utf8"), configMine);
  assert.equal(authKey(), second, readFileSync(auth, "utf8"));
  assert.deepEqual(errors, []);
  await context.close();
});
