// The ways back that the tools' own runs and the proxy's routes stand in,
// from the page against the real back end and the loopback platform:
// - OpenCode connected on the access page, then run for real (it writes its
//   own "$schema" line into the file), then restored from the same page,
//   still open: the user's file byte for byte and mode for mode, or no file
//   where there was none;
// - Codex never connected, switched to its official login and taken back
//   from the maintenance page: no config.toml is left where there was none;
// - the settings page's full recovery on a home where Codex and Claude Code
//   are routed through the local proxy, Gemini CLI and OpenCode connected:
//   the managed files are listed, the routes are restored as the access page
//   restores them, what it cannot restore itself is named with its one step,
//   and afterwards only what is kept on purpose carries this system's name.
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join, relative } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./support.mjs";
import { answer, connectCodexSetup, connectGemini, connectOnAccessPage, root, runTool, shown, startUndoHome, stopAll, visit } from "./loopback.mjs";

const opencodeCli = join(root, "tests/peers-gemini/node_modules/.bin/opencode");
const keyName = "回退清理";

let work, platform, site, env, homes;

before(async () => {
  ({ work, platform, site, env, homes } = await startUndoHome("kovra-e2e-undo-clean-", keyName));
});

after(() => stopAll(env, platform, work));

const mode = (file) => statSync(file).mode & 0o777;
const opencodeFile = () => join(homes.config, "opencode/opencode.json");
const call = (page, cmd, args) => page.evaluate(async ([c, a]) => {
  try { return { ok: true, value: await window.__kovra.invoke(c, a) }; } catch (error) { return { ok: false, error }; }
}, [cmd, args]);

// The real OpenCode, as the user of the test's home, asks one question
// through the provider the page wrote.
function runOpenCode() {
  const xdg = { XDG_CONFIG_HOME: homes.config, XDG_DATA_HOME: join(work, "xdg"), XDG_CACHE_HOME: join(work, "cache"),
    XDG_STATE_HOME: join(work, "state") };
  return runTool(opencodeCli, ["run", "Say hello."], { home: homes.home, cwd: work, env: {
    ...xdg, NODE_EXTRA_CA_CERTS: homes.ca, SSL_CERT_FILE: homes.ca, OPENCODE_DISABLE_AUTOUPDATE: "1",
    OPENCODE_DISABLE_SHARE: "1", OPENCODE_DISABLE_MODELS_FETCH: "1" } });
}

// 更多 → 恢复接入前配置 → 确认 on the access page as it stands; "ok" when
// the dialog closed, else the refusal it shows.
async function restoreOnAccessPage(page) {
  await page.getByRole("button", { name: /^更多操作 / }).first().click();
  await page.getByRole("button", { name: "恢复接入前配置" }).click();
  const dialog = page.getByRole("dialog", { name: "恢复接入前配置" });
  await dialog.getByRole("button", { name: "确认" }).click();
  const banner = page.getByRole("alert");
  return Promise.race([
    dialog.waitFor({ state: "detached" }).then(() => "ok"),
    banner.first().waitFor().then(async () => `refused: ${await banner.first().innerText()}`),
  ]);
}

test("OpenCode restored from the access page after OpenCode ran gives back the user's file, or none", async () => {
  const dir = join(homes.config, "opencode");
  const mine = "{\n  // my own settings\n  \"theme\": \"tokyonight\",\n  \"autoupdate\": false\n}\n";
  const cases = [
    { name: "no file before", seed: null },
    { name: "the user's own file", seed: mine },
  ];
  const { page, context, errors } = await openPage(env, "/overview");
  for (const c of cases) {
    rmSync(dir, { recursive: true, force: true });
    if (c.seed !== null) {
      mkdirSync(dir, { recursive: true });
      writeFileSync(opencodeFile(), c.seed, { mode: 0o644 });
    }
    await connectOnAccessPage(page, "opencode", "gpt-5", keyName);
    assert.match(readFileSync(opencodeFile(), "utf8"), /kovra_desktop/, c.name);
    // OpenCode runs while the page stays open, and edits its own file.
    const ran = await runOpenCode();
    assert.ok(ran.out.includes(answer), `${c.name}: ${ran.out.slice(-3000)}`);
    assert.match(readFileSync(opencodeFile(), "utf8"), /"\$schema"/, c.name);

    assert.equal(await restoreOnAccessPage(page), "ok", c.name);
    if (c.seed === null) {
      assert.equal(existsSync(opencodeFile()), false, `${c.name}: ${existsSync(opencodeFile()) && JSON.stringify(readFileSync(opencodeFile(), "utf8"))}`);
    } else {
      assert.equal(readFileSync(opencodeFile(), "utf8"), c.seed, c.name);
      assert.equal(mode(opencodeFile()), 0o644, c.name);
    }
    await page.getByRole("region", { name: "当前实际接入" }).getByText("尚未应用平台配置").waitFor();
    // The saved provider goes, so that the next case starts as this one did.
    await page.getByRole("button", { name: /^更多操作 / }).first().click();
    await page.getByRole("button", { name: "删除配置" }).click();
    await page.getByRole("dialog", { name: "删除配置" }).getByRole("button", { name: "确认" }).click();
    await page.getByText("添加第一组平台接入").waitFor();
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test("Codex never connected, switched to its official login and restored, is left without a config.toml", async () => {
  for (const name of readdirSync(homes.codex)) rmSync(join(homes.codex, name), { recursive: true, force: true });
  const { page, context, errors } = await openPage(env, "/overview");
  await visit(page, "/maintenance?tool=codex_cli");
  await page.getByRole("button", { name: "切回官方会员" }).click();
  const dialog = page.getByRole("dialog", { name: "切回官方账户" });
  await shown(page, dialog.getByText("全局配置已切换到官方服务"));
  await dialog.getByRole("button", { name: "关闭", exact: true }).last().click();
  assert.match(readFileSync(join(homes.codex, "config.toml"), "utf8"), /model_provider = "openai"/);

  await visit(page, "/maintenance?tool=codex_cli");
  await page.getByRole("button", { name: "恢复原始配置" }).click();
  const restore = page.getByRole("dialog", { name: "恢复原始配置" });
  await restore.getByRole("button", { name: "确认" }).click();
  await restore.waitFor({ state: "detached" });
  assert.equal(existsSync(join(homes.codex, "config.toml")), false);
  // Left on purpose: the pinned copy (empty, recording that there was no
  // file) and the lock file two assistants take in turn.
  assert.deepEqual(readdirSync(homes.codex).sort(), [".kovra-conversation-transition.lock", "config.toml.kovra-original"]);
  assert.deepEqual(errors, []);
  await context.close();
});

// Every file and folder under `dir` whose name carries this system's name.
function named(dir) {
  const out = [];
  const walk = (d) => {
    for (const entry of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, entry.name);
      if (/kovra/i.test(entry.name)) out.push(relative(work, p) + (entry.isDirectory() ? "/" : ""));
      if (entry.isDirectory() && !entry.isSymbolicLink() && entry.name !== "node_modules") walk(p);
    }
  };
  if (existsSync(dir)) walk(dir);
  return out.sort();
}

// Last, for it signs out.
test("the full recovery restores the routed tools and leaves only what is kept on purpose", async () => {
  for (const name of readdirSync(homes.codex)) rmSync(join(homes.codex, name), { recursive: true, force: true });
  rmSync(join(homes.config, "opencode"), { recursive: true, force: true });
  const { page, context, errors } = await openPage(env, "/overview");
  // Codex CLI connected from the tools page's setup, Gemini CLI from the
  // overview's client rows.
  await connectCodexSetup(page, keyName);
  await connectGemini(page, keyName);
  // Codex and Claude Code switched in on the access page, then routed
  // through the local proxy (through the page's bridge, as the proxy page
  // does); OpenCode switched in.
  const port = await new Promise((res) => {
    const probe = createServer().listen(0, "127.0.0.1", () => { const p = probe.address().port; probe.close(() => res(p)); });
  });
  assert.ok((await call(page, "save_local_proxy", { config: { port, routes: {} } })).ok);
  for (const [client, model] of [["codex", "gpt-5"], ["claude", "claude-sonnet-4-5"]]) {
    await connectOnAccessPage(page, client, model, keyName);
    const id = (await call(page, "list_local_providers", { agent: client })).value
      .find((p) => !p.profile.name.startsWith("Kovra 本地代理 /")).profile.id;
    const current = (await call(page, "connection_mode_view", { client })).value;
    const routed = await call(page, "apply_connection_mode", { req: { client, mode: "route", default_provider: id, members: [id],
      expected_config: current.config_fingerprint, expected_state: current.state_fingerprint, accept_conflicts: false } });
    assert.ok(routed.ok, JSON.stringify(routed));
  }
  // The local proxy's token, as the route wrote it for Claude Code.
  const routedEnv = JSON.parse(readFileSync(join(homes.claude, "settings.json"), "utf8")).env ?? {};
  const proxyToken = routedEnv.ANTHROPIC_AUTH_TOKEN ?? routedEnv.ANTHROPIC_API_KEY;
  assert.ok(proxyToken, JSON.stringify(routedEnv));
  await connectOnAccessPage(page, "opencode", "gpt-5", keyName);
  const files = (dir) => Object.fromEntries(["config.toml", "auth.json", "settings.json"].map((n) => [n, existsSync(join(dir, n))]));
  assert.equal(files(homes.codex)["config.toml"], true);
  assert.equal(files(homes.claude)["settings.json"], true);

  // The managed files are listed while the routes rewrite them.
  await visit(page, "/settings");
  await page.getByRole("button", { name: "高级设置" }).click();
  await page.getByRole("button", { name: join(homes.codex, "config.toml") }).waitFor();
  await page.getByRole("button", { name: join(homes.claude, "settings.json") }).waitFor();
  assert.equal(await page.getByText("尚无受管文件。").count(), 0);

  // The first run names the one client it leaves to its own restore, and
  // changes nothing.
  const recover = async () => {
    await page.getByRole("button", { name: "恢复配置并清理受管安装" }).click();
    const dialog = page.getByRole("dialog", { name: "恢复配置并清理受管安装？" });
    await dialog.getByRole("button", { name: "确认恢复并清理" }).click();
    return dialog;
  };
  const dialog = await recover();
  await shown(page, dialog.getByText(/OpenCode：接入配置 → 客户端选 OpenCode/).first());
  await dialog.getByRole("button", { name: "取消" }).click();
  assert.equal(await dialog.getByText(/Codex：接入配置|Claude Code CLI：接入配置/).count(), 0);
  for (const client of ["codex", "claude"]) {
    const view = (await call(page, "connection_mode_view", { client })).value;
    assert.equal(view.mode, "route", `${client}: ${JSON.stringify(view)}`);
  }
  // The step it names, then the recovery again.
  await visit(page, "/keys?client=opencode");
  assert.equal(await restoreOnAccessPage(page), "ok");
  await visit(page, "/settings");
  await page.getByRole("button", { name: "高级设置" }).click();
  await recover();
  await shown(page, page.getByText("本次恢复与清理已完成。"));
  const lines = await page.locator(".advanced-section .recovery-lines li").allInnerTexts();
  assert.ok(!lines.some((l) => l.includes("原生恢复流程返回了额外记录")), JSON.stringify(lines));
  for (const label of ["Codex", "Claude Code CLI"]) {
    assert.ok(lines.includes(`已将 ${label} 的接入配置恢复到接入前的版本。`), JSON.stringify(lines));
  }
  for (const client of ["codex", "claude"]) {
    const view = (await call(page, "connection_mode_view", { client })).value;
    assert.deepEqual(view.members, [], `${client}: ${JSON.stringify(view)}`);
  }

  // The tools' files as before any connection: none.
  assert.deepEqual(files(homes.codex), { "config.toml": false, "auth.json": false, "settings.json": false });
  assert.equal(existsSync(join(homes.claude, "settings.json")), false);
  assert.equal(existsSync(opencodeFile()), false);
  for (const name of [".env", "settings.json"]) assert.equal(existsSync(join(homes.home, ".gemini", name)), false, name);
  // What carries this system's name in the user's folders afterwards: only
  // the pinned copies of Codex's two files from before its first connection
  // (empty, for there were none), which a restore keeps on purpose.
  assert.deepEqual([homes.home, homes.codex, homes.claude, homes.config].flatMap(named),
    ["codex/auth.json.kovra-original", "codex/config.toml.kovra-original"]);
  // No file of the user's folders or of the data folder holds a key of the
  // account or the local proxy's token.
  const secrets = [proxyToken, ...await (await fetch(`${site.origin}/__test/secrets`)).json()];
  const holding = [];
  const scan = (d) => {
    for (const entry of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, entry.name);
      if (entry.isDirectory() && entry.name !== "node_modules") scan(p);
      else if (entry.isFile() && secrets.some((s) => readFileSync(p, "latin1").includes(s))) holding.push(relative(work, p));
    }
  };
  for (const d of [homes.home, homes.codex, homes.claude, homes.config, join(work, "data")]) if (existsSync(d)) scan(d);
  assert.deepEqual(holding, []);
  assert.deepEqual(errors, []);
  await context.close();
});
