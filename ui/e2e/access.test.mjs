// The access configuration page and its platform provider editor in
// Debian's Chromium against the page harness and the real back end. The
// provider lists and mode views of the cases below come from stubs at the
// bridge (states a fresh home cannot hold); the page's logic, the frame and
// every other command run as shipped. Both routes are checked with axe and
// shot in light and dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:net";
import { axe, openPage, shots, signedIn, startHarness } from "./support.mjs";

let env;
before(async () => { env = await startHarness(); });
after(async () => { await env?.stop(); });

const link = (over = {}) => ({ key_id: 11, issuer: "https://id.kovra.test", subject: "sub-1", line_id: "", models: ["gpt-5", "o3"],
  notes: "日常开发", advanced: {}, ...over });
const provider = (id, agent, over = {}, item = {}) => ({
  status: "saved", key_present: true, config_fingerprint: `cfg-${id}`, env_conflicts: [], warnings: [],
  profile: { id, revision: `rev-${id}`, agent, name: `Kovra · ${id}`, base_url: "https://relay.kovra.test/v1", model: "gpt-5",
    masked_key: "sk-…a1b2", api_format: "openai_responses", ...over },
  ...item,
});
const codexList = [
  provider("p-main", "codex", { name: "Kovra · Codex", platform: link() }),
  provider("p-night", "codex", { name: "夜间 <b>构建</b>", platform: link({ key_id: 12, notes: "" }) }, { env_conflicts: [{ name: "OPENAI_BASE_URL" }] }),
  provider("p-old", "codex", { name: "旧中转", base_url: "https://legacy.example/v1" }, { key_present: false }),
  provider("p-proxy", "codex", { name: "Kovra 本地代理 / codex" }, { status: "changed" }),
];
const view = (over = {}) => ({ client: "codex", mode: "direct", status: "active", default_provider: "p-main", members: ["p-main"],
  config_fingerprint: "cf-1", state_fingerprint: "sf-1", running: false, ...over });

const snapshotWith = (_a, real) => signedIn(real, { settings: { issuer: "https://id.kovra.test" } });
const stubs = (over = {}) => ({
  get_snapshot: snapshotWith,
  list_local_providers: (a) => codexList.filter((p) => !a.agent || p.profile.agent === a.agent),
  connection_mode_view: (a) => view({ client: a.client }),
  ...over,
});

test("route, stored client and the current connection", async () => {
  // The stored client stands when the query names none; other keys do nothing.
  const { page, context, errors } = await openPage(env, "/keys?section=routes&panel=proxy", { stubs: stubs() });
  await page.evaluate(() => localStorage.setItem("kovra.connection.view.v1", JSON.stringify({ client: "claude", section: "direct" })));
  await page.reload();
  await page.getByRole("combobox", { name: "接入客户端" }).waitFor();
  assert.equal(await page.getByRole("combobox", { name: "接入客户端" }).inputValue(), "claude");
  // An unknown client in the query shows Codex even with Claude stored.
  await page.evaluate(() => { location.hash = "#/keys?client=nope"; });
  await page.getByRole("region", { name: "当前实际接入" }).getByText("Codex · 直连").waitFor();
  const panel = page.getByRole("region", { name: "当前实际接入" });
  await panel.getByText("Kovra · Codex").waitFor();
  assert.equal(await panel.locator(".pill").textContent(), "使用中");
  // The proxy's own provider is never shown; untrusted names stay text.
  assert.equal(await page.getByText("Kovra 本地代理 / codex").count(), 0);
  await page.getByText("夜间 <b>构建</b>").waitFor();
  // The current provider's button is disabled, a missing key blocks a switch.
  const cards = page.locator(".provider-card");
  assert.equal(await cards.count(), 3);
  assert.ok(await cards.nth(0).getByRole("button", { name: "使用中" }).isDisabled());
  assert.ok(await cards.nth(2).getByRole("button", { name: "启用" }).isDisabled());
  // The select navigates and stores the choice.
  await page.getByRole("combobox", { name: "接入客户端" }).selectOption("gemini");
  await page.waitForFunction(() => location.hash === "#/keys?client=gemini&section=direct");
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("kovra.connection.view.v1"))),
    { client: "gemini", section: "direct" });
  await page.getByText("添加第一组平台接入").waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("route mode: warning, delete refused for members, restore asks with the overwrite warning", async () => {
  const { page, context, calls, errors } = await openPage(env, "/keys?client=codex", {
    stubs: stubs({
      connection_mode_view: view({ mode: "route", default_provider: "p-main", members: ["p-main", "p-night"] }),
      restore_connection_mode: null,
    }),
  });
  const panel = page.getByRole("region", { name: "当前实际接入" });
  await panel.getByText("Codex · 当前路由模式").waitFor();
  // Routed, the client is connected: to the mode's default provider first.
  assert.equal(await panel.locator(".pill").textContent(), "已接入 · 路由模式");
  assert.equal(await panel.locator("strong").textContent(), "Kovra · Codex");
  await page.getByText("当前仍在使用历史路由配置。点击服务商的“启用”后才会切换为直连。").waitFor();
  await page.getByRole("button", { name: "更多操作 Kovra · Codex" }).click();
  assert.ok(await page.getByRole("button", { name: "删除配置" }).first().isDisabled());
  await page.getByRole("button", { name: "恢复接入前配置" }).click();
  const dialog = page.getByRole("dialog", { name: "恢复接入前配置" });
  await dialog.getByText("确认恢复「Kovra · Codex」？").waitFor();
  await dialog.getByText("之后的手动修改可能被覆盖").waitFor();
  await dialog.getByRole("button", { name: "确认" }).click();
  await dialog.waitFor({ state: "detached" });
  // Files as the mode wrote them are restored without a second question.
  const restore = calls.find(([c]) => c === "restore_connection_mode");
  assert.deepEqual(restore[1].req, { client: "codex", mode: "direct", default_provider: "p-main", members: ["p-main"],
    expected_config: "cf-1", expected_state: "sf-1", accept_conflicts: false });
  await page.locator(".note-ok").getByText("已恢复接入前配置，请重新打开客户端。").waitFor();
  // The after-change refresh read the list again.
  assert.ok(calls.filter(([c]) => c === "list_local_providers").length >= 2);
  assert.deepEqual(errors, []);
  await context.close();
});

test("a restore compares the files as they are now, and overwrites an edit made outside only once that is confirmed", async () => {
  // The files change under the page twice: once before the first try (the
  // view it read is stale), and once more between that answer and the next.
  let reads = 0;
  const refuse = (message) => { throw { code: "CONFIG_AMBIGUOUS", message }; };
  const answers = [
    () => refuse("配置已变化，请刷新后重新恢复。"),
    () => refuse("配置已在外部修改，请确认后恢复。"),
    () => null,
  ];
  const { page, context, calls, errors } = await openPage(env, "/keys?client=codex", {
    stubs: stubs({
      connection_mode_view: (a) => view({ client: a.client, status: reads > 0 ? "changed" : "active", config_fingerprint: `cf-${++reads}` }),
      restore_connection_mode: () => answers.shift()(),
    }),
  });
  await page.getByRole("button", { name: "更多操作 Kovra · Codex" }).click();
  await page.getByRole("button", { name: "恢复接入前配置" }).click();
  await page.getByRole("dialog", { name: "恢复接入前配置" }).getByRole("button", { name: "确认" }).click();
  const ask = page.getByRole("dialog", { name: "确认覆盖外部修改" });
  await ask.getByText("配置已在外部修改，请确认后恢复。").waitFor();
  assert.equal(await page.getByRole("alert").count(), 0);
  const restores = () => calls.filter(([c]) => c === "restore_connection_mode").map(([, a]) => [a.req.expected_config, a.req.accept_conflicts]);
  // Each try read the view first; the stale answer was followed by reading
  // it again, the edit's answer by the question.
  const [first, second] = restores().map(([config]) => config);
  assert.deepEqual(restores().map(([, accept]) => accept), [false, false]);
  assert.notEqual(first, second);
  await ask.getByRole("button", { name: "确认恢复" }).click();
  await ask.waitFor({ state: "detached" });
  await page.locator(".note-ok").getByText("已恢复接入前配置，请重新打开客户端。").waitFor();
  // Confirmed: the same view the question was about, now accepting the edit.
  assert.deepEqual(restores().slice(2), [[second, true]]);
  assert.deepEqual(errors, []);
  await context.close();
});

test("a switch over environment overrides is confirmed and then accepts the conflicts", async () => {
  const { page, context, calls, errors } = await openPage(env, "/keys?client=codex", {
    stubs: stubs({ apply_connection_mode: (a) => view({ default_provider: a.req.default_provider }) }),
  });
  await page.locator(".provider-card").nth(1).getByRole("button", { name: "启用" }).click();
  const dialog = page.getByRole("dialog", { name: "确认覆盖接入配置" });
  await dialog.getByText("客户端配置或环境变量已变化，请确认后应用直连。").waitFor();
  assert.equal(calls.filter(([c]) => c === "apply_connection_mode").length, 0);
  await dialog.getByRole("button", { name: "确认" }).click();
  await page.getByText("已应用直连配置，请重新打开客户端。").waitFor();
  const apply = calls.filter(([c]) => c === "apply_connection_mode");
  assert.equal(apply.length, 1);
  assert.equal(apply[0][1].req.accept_conflicts, true);
  assert.equal(apply[0][1].req.default_provider, "p-night");
  assert.deepEqual(errors, []);
  await context.close();
});

test("a provider without its key cannot be switched to but is deleted after confirming", async () => {
  const { page, context, calls, errors } = await openPage(env, "/keys?client=codex", {
    stubs: stubs({ delete_local_provider: null }),
  });
  const card = page.locator(".provider-card").filter({ hasText: "旧中转" });
  assert.ok(await card.getByRole("button", { name: "启用" }).isDisabled());
  await card.getByRole("button", { name: "更多操作 旧中转" }).click();
  await card.getByRole("button", { name: "删除配置" }).click();
  const dialog = page.getByRole("dialog", { name: "删除配置" });
  await dialog.getByText("确认删除「旧中转」？").waitFor();
  const lists = calls.filter(([c]) => c === "list_local_providers").length;
  await dialog.getByRole("button", { name: "确认" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(calls.filter(([c]) => c === "delete_local_provider").map(([, a]) => a), [{ id: "p-old", expectedRevision: "rev-p-old" }]);
  while (calls.filter(([c]) => c === "list_local_providers").length === lists) await page.waitForTimeout(50);
  assert.equal(calls.filter(([c]) => c.startsWith("apply_connection_mode") || c === "switch_local_provider").length, 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test("stop processes reports the counts", async () => {
  const { page, context, errors } = await openPage(env, "/keys?client=claude", {
    stubs: stubs({ stop_client_processes: { stopped: 2, failed: 1 } }),
  });
  await page.getByRole("button", { name: "关闭 Claude 进程" }).click();
  const dialog = page.getByRole("dialog", { name: "关闭 Claude 进程" });
  await dialog.getByRole("button", { name: "关闭进程" }).click();
  await page.getByText("已请求关闭 2 个进程，1 个进程未能关闭。").waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("the editor: models fetched and filtered, options checked, only the chosen models saved", async () => {
  const fetched = ["gpt-5", "o3", "gpt-5-codex", "text-embedding-3", "a1", "a2", "a3", "a4", "a5"];
  let saved = null;
  const { page, context, calls, errors } = await openPage(env, "/keys?client=codex", {
    stubs: stubs({
      platform_provider_models: fetched,
      save_platform_provider: (a) => { saved = a.req; return provider("p-new", "codex"); },
    }),
  });
  await page.locator(".provider-card").first().getByRole("button", { name: "编辑" }).click();
  const editor = page.getByRole("dialog", { name: "编辑平台服务商" });
  await editor.getByText("平台个人密钥 #11").waitFor();
  await editor.getByRole("button", { name: "重新获取模型" }).click();
  await editor.getByText(`已获取 ${fetched.length} 个可用模型。`).waitFor();
  assert.equal(await editor.getByRole("combobox", { name: "默认模型" }).inputValue(), "gpt-5");
  await editor.getByRole("searchbox", { name: "搜索模型" }).fill("codex");
  assert.deepEqual(await editor.getByRole("combobox", { name: "默认模型" }).locator("option").allTextContents(),
    ["请先选择密钥获取模型", "gpt-5", "gpt-5-codex"]);
  const models = calls.find(([c]) => c === "platform_provider_models")[1];
  assert.deepEqual(models, { credential: { source: "user", issuer: "https://id.kovra.test", subject: "sub-1", id: 11, local_handle: null },
    lineId: "", apiBaseUrl: "https://relay.kovra.test/v1", apiFormat: "openai_responses" });

  await editor.getByText("高级选项").click();
  await editor.getByRole("spinbutton", { name: "最大上下文（tokens）" }).fill("200000");
  await editor.getByRole("spinbutton", { name: "上下文自动压缩阈值（tokens）" }).fill("300000");
  await editor.getByText("请输入正整数，自动压缩阈值不能超过最大上下文。").waitFor();
  assert.ok(await editor.getByRole("button", { name: "保存服务商" }).isDisabled());
  await editor.getByRole("spinbutton", { name: "上下文自动压缩阈值（tokens）" }).fill("150000");
  await editor.getByRole("combobox", { name: "审核模型（/review）" }).selectOption("o3");
  assert.deepEqual(await axe(page), []);
  await editor.getByRole("button", { name: "保存服务商" }).click();
  await editor.waitFor({ state: "detached" });
  assert.deepEqual(saved.models, ["gpt-5", "o3"]);
  assert.equal(saved.id, "p-main");
  assert.equal(saved.expected_revision, "rev-p-main");
  assert.equal(saved.advanced.model_context_window, 200000);
  assert.equal(saved.advanced.model_auto_compact_token_limit, 150000);
  assert.deepEqual(errors, []);
  await context.close();
});

// Another program listens on the proxy's port while Codex is routed to the
// proxy (its mode view says the proxy is stopped). The real back end finds the
// port held; the access page and the tools page say so and offer the ways
// out: restore to a direct connection, or move the proxy to another port.
test("a proxy port held by another program: both pages say so and offer the ways out", async () => {
  const listen = (port) => new Promise((res) => { const s = createServer().listen(port, "127.0.0.1", () => res(s)); });
  const other = await listen(0);
  const held = other.address().port;
  const probe = await listen(0);
  const free = probe.address().port;
  await new Promise((res) => probe.close(res));
  const routed = view({ mode: "route", status: "stopped", default_provider: "p-main", members: ["p-main"] });
  const { page, context, calls, errors } = await openPage(env, "/keys?client=codex", {
    stubs: stubs({ connection_mode_view: (a) => ({ ...routed, client: a.client }), apply_connection_mode: (a) => ({ ...routed, client: a.req.client }) }),
  });
  const call = (cmd, args) => page.evaluate(([c, a]) => window.__kovra.invoke(c, a), [cmd, args]);
  try {
    await call("save_local_proxy", { config: { port: held, routes: {} } });
    await page.reload();
    const warning = page.locator(".note-warn").filter({ hasText: "本地代理无法启动" });
    await warning.getByText(`本地代理无法启动：端口 ${held} 已被其他程序占用。`).waitFor();
    await warning.getByText(`http://127.0.0.1:${held}`, { exact: false }).waitFor();
    assert.deepEqual(await axe(page), []);

    // Way out one: a direct connection through the route's default provider,
    // as its card's switch would apply it (the pre-connection restore is
    // another thing, on the card's menu).
    await warning.getByRole("button", { name: "恢复为直连" }).click();
    await page.getByText("已应用直连配置，请重新打开客户端。").waitFor();
    assert.deepEqual(calls.filter(([c]) => c === "apply_connection_mode").map(([, a]) => a.req), [{
      client: "codex", mode: "direct", default_provider: "p-main", members: ["p-main"], expected_config: "cf-1", expected_state: "sf-1",
      accept_conflicts: false }]);
    assert.equal(calls.filter(([c]) => c === "restore_connection_mode").length, 0);

    // The tools page says the same; its restore leads to the access page.
    await page.evaluate(() => { location.hash = "#/tools?tool=codex_cli"; });
    const tools = page.locator(".note-warn").filter({ hasText: "本地代理无法启动" });
    await tools.getByText(`端口 ${held} 已被其他程序占用`, { exact: false }).waitFor();
    await tools.getByRole("button", { name: "恢复为直连" }).click();
    await page.waitForFunction(() => location.hash === "#/keys?client=codex");

    // Way out two: another port, checked before it is saved.
    await page.locator(".note-warn").getByRole("button", { name: "修改代理端口" }).click();
    const dialog = page.getByRole("dialog", { name: "修改代理端口" });
    const input = dialog.getByRole("textbox", { name: "新端口" });
    const save = dialog.getByRole("button", { name: "修改端口并重新接入" });
    for (const bad of ["80", "70000", String(held), "abc"]) {
      await input.fill(bad);
      assert.ok(await save.isDisabled(), bad);
    }
    await input.fill(String(free));
    await save.click();
    await dialog.waitFor({ state: "detached" });
    const saved = calls.filter(([c]) => c === "save_local_proxy").map(([, a]) => a.config.port);
    assert.deepEqual(saved, [held, free]);
    assert.equal((await call("local_proxy_status", {})).config.port, free);
    // Each routed tool is written again (through its route mode) for the new port.
    assert.deepEqual(calls.filter(([c, a]) => c === "apply_connection_mode" && a.req.mode === "route").map(([, a]) => a.req), ["codex", "claude"].map((client) => ({
      client, mode: "route", default_provider: "p-main", members: ["p-main"], expected_config: "cf-1", expected_state: "sf-1",
      accept_conflicts: true })));
    // The port is free: the warning goes.
    await page.locator(".note-warn").filter({ hasText: "本地代理无法启动" }).waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
  } finally {
    await call("save_local_proxy", { config: { port: 15721, routes: {} } }).catch(() => {});
    await context.close();
    await new Promise((res) => other.close(res));
  }
});

test("screenshots of the page and the editor, light and dark, with axe", async () => {
  const problems = await shots(env, "access", "/keys?client=codex", { stubs: stubs() });
  problems.push(...await shots(env, "access-editor", "/keys?client=codex", {
    stubs: stubs({ platform_provider_models: ["gpt-5", "o3"] }),
  }, async (page) => {
    await page.getByRole("button", { name: "＋ 添加服务商" }).click();
    await page.getByRole("dialog", { name: "添加平台服务商" }).waitFor();
  }));
  assert.deepEqual(problems, []);
});

test("a community client without the system's credential store: its refusal first and alone, nothing to fill", async () => {
  const refusal = "系统凭据库不可用，无法安全保存客户端恢复记录。";
  const saved = provider("p-copilot", "copilot", { name: "Kovra · Copilot", platform: link() },
    { status: "changed", warnings: [refusal], config_fingerprint: "" });
  const { page, context, calls, errors } = await openPage(env, "/keys?client=copilot", { stubs: stubs({
    get_snapshot: (_a, real) => signedIn(real, { vault_backend: "file", settings: { issuer: "https://id.kovra.test" } }),
    list_local_providers: (a) => [saved].filter((p) => !a.agent || p.profile.agent === a.agent),
  }) });
  await page.getByText("Kovra · Copilot").waitFor();
  // Said once, before any form; a saved provider is no change of the client.
  assert.equal(await page.getByText(refusal).count(), 1);
  assert.equal(await page.getByText("外部配置有变更").count(), 0);
  assert.ok(await page.getByRole("button", { name: "＋ 添加服务商" }).isDisabled());
  const card = page.locator(".provider-card").first();
  assert.ok(await card.getByRole("button", { name: "添加" }).isDisabled());
  assert.equal(calls.filter(([c]) => c === "switch_local_provider").length, 0);
  assert.deepEqual(errors, []);
  await context.close();
});
