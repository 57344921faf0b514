// The desktop apps' platform providers from the access page, against the
// real back end and the loopback platform: signed in, a key made, then for
// WorkBuddy, Antigravity and the Claude desktop app in turn, over the user's
// own files (mode 0644), a provider saved in the page's editor (the app's
// files untouched), switched in (the app's own configuration checks the line
// for real), a second provider switched in in its place and the app given
// back its files through the page's restore, byte for byte and mode for mode.
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, existsSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startHarness } from "./support.mjs";
import { createKey, pickKey, shown, signIn, startPlatform } from "./loopback.mjs";

let work, platform, env;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "kovra-e2e-desktop-providers-"));
  const ca = join(work, "ca.pem");
  platform = await startPlatform(ca);
  env = await startHarness({ work, env: {
    KOVRA_TEST_ISSUER: platform.site.issuer, KOVRA_TEST_CLIENT_ID: "kovra-rs", KOVRA_TEST_CA_FILE: ca, SSL_CERT_FILE: ca,
    KOVRA_VAULT_FILE: join(work, "vault.json"), CODEX_HOME: join(work, "codex"), CLAUDE_CONFIG_DIR: join(work, "claude"),
    WORKBUDDY_CONFIG_DIR: "", CODEBUDDY_CONFIG_DIR: "",
    NO_PROXY: "127.0.0.1", http_proxy: "", https_proxy: "", HTTP_PROXY: "", HTTPS_PROXY: "",
  } });
});

after(async () => {
  try {
    await env?.stop();
  } finally {
    platform?.stop();
  }
  if (work && !env) rmSync(work, { recursive: true, force: true });
});

test("WorkBuddy, Antigravity and Claude desktop: providers saved, switched in one after the other and the app's files given back", async () => {
  // Each app's files as the user left them.
  const home = join(work, "home");
  const owned = {
    workbuddy: [join(home, ".workbuddy/models.json")],
    antigravity: [join(home, ".gemini/config/config.json")],
    claude_desktop: [join(work, "config/Claude/claude_desktop_config.json"), join(work, "config/Claude-3p/claude_desktop_config.json"),
      join(work, "config/Claude-3p/configLibrary/_meta.json"),
      join(work, "config/Claude-3p/configLibrary/00000000-0000-4000-8000-000000157211.json")],
  };
  const mine = {
    [owned.workbuddy[0]]: "[\n  {\"id\": \"mine\", \"apiKey\": \"my-own-key\"}\n]\n",
    [owned.antigravity[0]]: "{\n  \"theme\": \"dark\"\n}",
    [owned.claude_desktop[0]]: "{\n  \"globalShortcut\": \"Ctrl+Space\"\n}",
    [owned.claude_desktop[1]]: "{\n  \"theme\": \"light\",\n  \"mcpServers\": {\"mine\": {\"command\": \"x\"}}\n}\n",
  };
  for (const [path, text] of Object.entries(mine)) {
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, text);
    chmodSync(path, 0o644);
  }
  const files = () => Object.fromEntries(Object.values(owned).flat()
    .map((p) => [p, existsSync(p) ? [readFileSync(p, "utf8"), (statSync(p).mode & 0o777).toString(8)] : null]));

  const { page, context, errors } = await openPage(env, "/account");
  await signIn(page, env, platform);
  await createKey(page, "桌面接入");

  const apps = [
    { client: "workbuddy", models: ["gpt-5", "claude-sonnet-4-5"], restore: "恢复接入前配置" },
    { client: "antigravity", models: ["gemini-2.5-pro", "gemini-2.5-pro"], restore: "恢复接入前配置" },
    { client: "claude_desktop", models: ["claude-sonnet-4-5", "claude-sonnet-4-5"], restore: "恢复桌面端接入前配置" },
  ];
  for (const { client, models, restore } of apps) {
    const before = files();
    await page.evaluate((c) => { location.hash = `#/keys?client=${c}&section=direct`; }, client);
    await page.getByText("添加第一组平台接入").waitFor();

    const names = [];
    for (const [n, model] of models.entries()) {
      await page.getByRole("button", { name: "＋ 添加服务商" }).click();
      const editor = page.getByRole("dialog", { name: "添加平台服务商" });
      await editor.getByRole("combobox", { name: "API 线路" }).selectOption("main");
      await pickKey(page, editor.getByRole("button", { name: /选择或新建个人密钥/ }), "桌面接入");
      await shown(page, editor.getByText(/已获取 \d+ 个可用模型。/));
      await editor.getByRole("combobox", { name: "默认模型" }).selectOption(model);
      // The name follows the model; two providers of one model are told
      // apart by the name the user gives.
      await editor.getByText("名称与备注（可选）").click();
      const name = editor.getByRole("textbox", { name: "服务商名称" });
      if (n > 0 && model === models[0]) await name.fill(`${names[0]} 2`);
      names.push(await name.inputValue());
      await editor.getByRole("button", { name: "保存服务商" }).click();
      await editor.waitFor({ state: "detached" }).catch(async (e) => {
        console.log(client, await editor.innerText());
        throw e;
      });
      assert.deepEqual(files(), before, `${client}: saving a provider leaves the app alone`);
    }
    assert.notEqual(names[0], names[1], `${client}: the two providers read apart`);
    const card = (n) => page.locator(".provider-card").filter({ has: page.getByText(names[n], { exact: true }) });
    // No desktop app runs here, so none has a process to close.
    assert.equal(await page.getByRole("button", { name: /^关闭 .+ 进程$/ }).count(), 0, client);

    for (const n of [0, 1]) {
      await card(n).getByRole("button", { name: "启用" }).click();
      await shown(page, page.getByText("已应用直连配置，请重新打开客户端。"));
      await card(n).getByRole("button", { name: "使用中" }).waitFor();
      assert.notDeepEqual(files(), before, `${client}: switched in`);
    }
    await card(0).getByText("已保存").waitFor();
    if (client === "workbuddy") {
      // The second provider took the first one's place: its row went.
      const rows = JSON.parse(readFileSync(owned.workbuddy[0], "utf8"));
      assert.deepEqual(rows.map((r) => r.id), ["mine", "claude-sonnet-4-5"]);
    }

    await page.getByRole("button", { name: restore }).click();
    const confirm = page.getByRole("dialog", { name: restore });
    await confirm.getByRole("button", { name: "确认恢复" }).click();
    await confirm.waitFor({ state: "detached" });
    assert.deepEqual(files(), before, `${client}: the app's files as they were, byte for byte and mode for mode`);
    await card(1).getByText("已保存").waitFor();
  }
  assert.deepEqual(errors, []);
  await context.close();
});
