// Official subscription accounts and provider balances on the settings page
// in Debian's Chromium against the page harness and the real back end: a
// GitHub Copilot account added by device authorisation against loopback
// device endpoints (the user authorises while the window is unfocused), its
// model set, then removed; balances queried from loopback balance APIs under
// the providers' own host names. Both dialogs are checked with axe and shot
// in light and dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { axe, openPage, shots, startHarness } from "./support.mjs";
import { makeCa, startTls } from "./loopback_peers.mjs";

const HOSTS = { stepfun: "stepfun.example.invalid", siliconflow: "siliconflow-cn.example.invalid", novita: "novita.example.invalid" };
const providers = [
  { id: "p-step", agent: "codex", name: "阶跃 <i>主力</i>", base_url: `https://${HOSTS.stepfun}/v1`, key: "sk-step" },
  { id: "p-sf", agent: "claude", name: "硅基流动", base_url: `https://${HOSTS.siliconflow}/v1`, key: "sk-sf" },
  { id: "p-nov", agent: "opencode", name: "Novita", base_url: `https://${HOSTS.novita}/v3/openai`, key: "sk-nov" },
  // Not the official API: another port, no TLS, an unknown host.
  { id: "p-port", agent: "codex", name: "端口不对", base_url: `https://${HOSTS.stepfun}:8443/v1`, key: "sk-x" },
  { id: "p-http", agent: "codex", name: "未加密", base_url: `http://${HOSTS.stepfun}/v1`, key: "sk-x" },
  { id: "p-relay", agent: "codex", name: "中转站", base_url: "https://relay.example.test/v1", key: "sk-x" },
];

let env;
let peer;
let dir;
let authorised = false;
let chatgptAuthorised = false;
const b64 = (v) => Buffer.from(JSON.stringify(v)).toString("base64url");
const idToken = `${b64({ alg: "RS256" })}.${b64({ sub: "user-7", email: "dev@example.com",
  "https://api.openai.com/auth": { chatgpt_account_id: "ws-team" } })}.c2ln`;
const device = [];
let novitaFails = false;
before(async () => {
  dir = mkdtempSync(join(tmpdir(), "kovra-official-"));
  const tls = makeCa(join(dir, "tls"), Object.values(HOSTS));
  peer = await startTls(tls, (req, res) => {
    const path = req.url.split("?")[0];
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      const json = (status, value) => { res.writeHead(status, { "content-type": "application/json" }); res.end(JSON.stringify(value)); };
      const host = (req.headers.host ?? "").split(":")[0];
      device.push(`${req.method} ${host === "127.0.0.1" ? "" : host}${path}`);
      if (path === "/login/device/code") {
        return json(200, { device_code: "dc-1", user_code: "WDJB-MJHT", verification_uri: "https://github.example/login/device", expires_in: 900, interval: 5 });
      }
      if (path === "/login/oauth/access_token") {
        return json(200, authorised ? { access_token: "gho_loopback_token", token_type: "bearer", scope: "read:user" } : { error: "authorization_pending" });
      }
      if (path === "/user") return json(200, { id: 4242, login: "octo-dev" });
      if (path === "/api/accounts/deviceauth/usercode") return json(200, { device_auth_id: "da-1", user_code: "K7QX-2MPL", interval: 5, expires_in: 900 });
      if (path === "/api/accounts/deviceauth/token") {
        return chatgptAuthorised ? json(200, { authorization_code: "ac-1", code_verifier: "cv-1" }) : json(403, { error: "pending" });
      }
      if (path === "/oauth/token") {
        return json(200, { access_token: "at-loopback", refresh_token: "rt-loopback", id_token: idToken, expires_in: 3600 });
      }
      if (path === "/copilot_internal/v2/token") {
        return json(200, { token: "tid=loopback", expires_at: Math.floor(Date.now() / 1000) + 1800, endpoints: { api: "https://api.copilot.test" } });
      }
      if (host === HOSTS.stepfun && path === "/v1/accounts") return json(200, { balance: 12.5 });
      if (host === HOSTS.siliconflow && path === "/v1/user/info") return json(200, { data: { totalBalance: "88.40" } });
      if (host === HOSTS.novita && path === "/v3/user/balance") {
        return novitaFails ? json(500, { error: "down" }) : json(200, { availableBalance: 123400 });
      }
      json(404, { error: "not found" });
    });
  });
  env = await startHarness({ env: {
    KOVRA_TEST_CA_FILE: tls.ca, KOVRA_TEST_OFFICIAL_ORIGIN: peer.origin, KOVRA_TEST_BALANCE_TO: `127.0.0.1:${peer.port}`,
    KOVRA_TEST_PROVIDERS: JSON.stringify(providers),
  } });
});
after(async () => {
  await env?.stop();
  peer?.stop();
  rmSync(dir, { recursive: true, force: true });
});

test("add ChatGPT and Copilot accounts by device authorisation, set a model, remove one", async () => {
  const { page, context, calls, errors } = await openPage(env, "/settings");
  await page.getByRole("button", { name: "管理官方账户" }).click();
  const dialog = page.getByRole("dialog", { name: "官方订阅账户" });
  await dialog.getByText("尚未保存官方账户。").waitFor();
  await dialog.getByRole("button", { name: "添加 GitHub Copilot" }).click();
  const panel = dialog.getByRole("region", { name: "在官方页面输入设备码" });
  await panel.getByText("WDJB-MJHT").waitFor();
  await panel.getByText(`${peer.origin}/login/device`).waitFor();
  assert.ok(await dialog.getByRole("button", { name: "添加 ChatGPT 账户" }).isDisabled());
  assert.deepEqual(await axe(page), []);
  await panel.getByRole("button", { name: "打开官方授权页面" }).click();
  await env.opened((u) => u.endsWith("/login/device"));
  assert.equal(await dialog.getByRole("alert").count(), 0);

  // The user is in the browser: the window is unfocused and hidden, and the
  // polling goes on.
  await page.evaluate(() => {
    Document.prototype.hasFocus = () => false;
    Object.defineProperty(document, "visibilityState", { get: () => "hidden" });
    document.dispatchEvent(new Event("visibilitychange"));
    window.dispatchEvent(new Event("blur"));
  });
  authorised = true;
  await dialog.getByText("官方账户已保存，请填写可用模型，再到本地代理中选择路由。").waitFor({ timeout: 30_000 });
  assert.ok(calls.some(([c]) => c === "poll_official_auth"));
  const account = dialog.getByRole("region", { name: "GitHub Copilot · octo-dev" });
  await account.getByText("独立设备授权").waitFor();

  // A ChatGPT account the same way.
  await dialog.getByRole("button", { name: "添加 ChatGPT 账户" }).click();
  await panel.getByText("K7QX-2MPL").waitFor();
  chatgptAuthorised = true;
  const chatgpt = dialog.getByRole("region", { name: "ChatGPT · dev@example.com" });
  await chatgpt.getByText("工作区：ws-team").waitFor({ timeout: 30_000 });
  await chatgpt.getByText("ChatGPT 会员目前仅接入原生 Codex Responses 流式请求", { exact: false }).waitFor();
  assert.equal(await panel.count(), 0);

  // The model: blanks around it are trimmed; the saved id disables saving
  // until it is changed, even by a blank.
  const model = account.getByLabel("上游模型 ID");
  const save = account.getByRole("button", { name: "保存模型" });
  assert.ok(await save.isDisabled());
  await model.fill("  gpt-4.1  ");
  await save.click();
  await dialog.getByText("模型已保存。请到本地代理中添加账户路由。").waitFor();
  assert.equal(calls.find(([c]) => c === "set_official_account_model")[1].model, "gpt-4.1");
  assert.equal(await model.inputValue(), "gpt-4.1");
  assert.ok(await save.isDisabled());
  await model.fill("gpt-4.1 ");
  assert.ok(await save.isEnabled());
  const listed = (await (await env.post("/__bridge/invoke/list_official_accounts", "{}")).json()).value;
  assert.deepEqual(listed.map((a) => [a.kind, a.label, a.model]).sort(),
    [["codex", "dev@example.com", ""], ["copilot", "octo-dev", "gpt-4.1"]]);
  // No token ever reaches the page.
  assert.ok(!/gho_loopback_token|at-loopback|rt-loopback/.test(JSON.stringify(listed)));

  await account.getByRole("button", { name: "移除账户" }).click();
  const confirm = page.getByRole("dialog", { name: "移除官方账户？" });
  await confirm.getByRole("button", { name: "确认" }).click();
  await confirm.waitFor({ state: "detached" });
  await dialog.getByText("已移除本机账户记录。").waitFor();
  await account.waitFor({ state: "detached" });
  await chatgpt.waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("leaving the page cancels a pending device flow in the back end", async () => {
  authorised = false;
  const { page, context, calls } = await openPage(env, "/settings");
  await page.getByRole("button", { name: "管理官方账户" }).click();
  await page.getByRole("button", { name: "添加 GitHub Copilot" }).waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll("dialog button")].some((b) => b.textContent === "添加 GitHub Copilot" && !b.disabled));
  await page.getByRole("button", { name: "添加 GitHub Copilot" }).click();
  await page.getByText("WDJB-MJHT").waitFor();
  // Escape closes the dialog once the start has finished.
  await page.waitForFunction(() => [...document.querySelectorAll("dialog button")].some((b) => b.textContent === "取消本次授权" && !b.disabled));
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "官方订阅账户" }).waitFor({ state: "detached" });
  const cancels = calls.filter(([c]) => c === "cancel_official_auth");
  assert.equal(cancels.length, 1);
  // Start again and leave the page without closing the dialog.
  await page.getByRole("button", { name: "管理官方账户" }).click();
  await page.getByRole("button", { name: "添加 GitHub Copilot" }).click();
  await page.getByText("WDJB-MJHT").waitFor();
  await page.evaluate(() => { location.hash = "#/tools"; });
  await page.waitForFunction(() => !document.querySelector("dialog[open]"));
  await page.waitForTimeout(300);
  assert.equal(calls.filter(([c]) => c === "cancel_official_auth").length, 2);
  await context.close();
});

test("on the page's clock: an interval of 0 polls after a second, an answer of 7 waits seven, an expired flow is cancelled", async () => {
  let polls = 0;
  let paused = 0;
  const { page, context, calls } = await openPage(env, "/settings", { clock: true, stubs: {
    list_official_accounts: [], cancel_official_auth: null,
    start_official_auth: () => ({ handle: "h-clock", kind: "copilot", user_code: "CLCK-0001", verification_url: "https://github.example/login/device",
      interval: 0, expires_at: Math.floor(paused / 1000) + 26 }),
    poll_official_auth: () => { polls++; return { account: null, interval: 7 }; },
  } });
  await page.getByRole("button", { name: "管理官方账户" }).click();
  const dialog = page.getByRole("dialog", { name: "官方订阅账户" });
  await dialog.getByText("尚未保存官方账户。").waitFor();
  // Time stands still from here on, and moves only as the test says.
  paused = await page.evaluate(() => Date.now() + 1000);
  await page.clock.pauseAt(paused);
  await dialog.getByRole("button", { name: "添加 GitHub Copilot" }).click();
  await dialog.getByText("CLCK-0001").waitFor();
  // A poll the clock released reaches the stub within a moment of real time.
  const polled = async (n) => { await page.waitForTimeout(150); assert.equal(polls, n); };
  await page.clock.runFor(900);
  await polled(0);
  await page.clock.runFor(200);
  for (let i = 0; i < 40 && polls < 1; i++) await page.waitForTimeout(25);
  await polled(1);
  await page.clock.runFor(6_800);
  await polled(1);
  await page.clock.runFor(300);
  for (let i = 0; i < 40 && polls < 2; i++) await page.waitForTimeout(25);
  await polled(2);
  // Past the expiry the page cancels the flow itself, without polling. Each
  // poll's answer arrives before the clock moves on to the next.
  const expired = dialog.getByText("设备授权已过期，请重新开始。");
  for (let i = 0; i < 8 && !(await expired.count()); i++) {
    const before = polls;
    await page.clock.runFor(7_000);
    for (let j = 0; j < 40 && polls === before && !(await expired.count()); j++) await page.waitForTimeout(25);
  }
  await expired.waitFor();
  await dialog.getByText("CLCK-0001").waitFor({ state: "detached" });
  assert.deepEqual(calls.filter(([c]) => c === "cancel_official_auth").map(([, a]) => a), [{ handle: "h-clock" }]);
  // Polls at 1, 8, 15 and 22 seconds; the one due at 29 finds the flow
  // expired (at 25 to 26 seconds).
  assert.equal(polls, 4);
  await context.close();
});

test("balances of the providers on the official APIs", async () => {
  const { page, context, calls, errors } = await openPage(env, "/settings");
  await page.getByRole("button", { name: "查看服务商余额" }).click();
  const dialog = page.getByRole("dialog", { name: "服务商余额" });
  await dialog.getByRole("region", { name: "阶跃 <i>主力</i> · codex" }).waitFor();
  assert.deepEqual((await dialog.locator("section h3").allTextContents()).sort(),
    ["Novita · opencode", "硅基流动 · claude", "阶跃 <i>主力</i> · codex"]);
  await dialog.getByRole("button", { name: "查询列表中的余额" }).click();
  const step = dialog.getByRole("region", { name: "阶跃 <i>主力</i> · codex" });
  await step.getByText("StepFun：").waitFor();
  await step.getByText("12.5 CNY").waitFor();
  await dialog.getByRole("region", { name: "硅基流动 · claude" }).getByText("88.4 CNY").waitFor();
  const novita = dialog.getByRole("region", { name: "Novita · opencode" });
  await novita.getByText("12.34 USD").waitFor();
  assert.deepEqual(await axe(page), []);

  // One provider failing keeps its last result, marked stale; the others
  // are still queried.
  novitaFails = true;
  const before = calls.filter(([c]) => c === "query_provider_balance").length;
  await dialog.getByRole("button", { name: "查询列表中的余额" }).click();
  await novita.getByRole("alert").waitFor();
  await novita.getByText(/ · 上次成功结果，当前查询失败$/).waitFor();
  await novita.getByText("12.34 USD").waitFor();
  assert.equal(calls.filter(([c]) => c === "query_provider_balance").length - before, 3);
  assert.equal(await step.getByText(/当前查询失败/).count(), 0);
  assert.ok(device.includes(`GET ${HOSTS.stepfun}/v1/accounts`));
  assert.deepEqual(errors, []);
  await context.close();
});

test("screenshots of the account and balance dialogs, light and dark, with axe", async () => {
  const accountsList = [
    { id: "official-copilot-4242", kind: "copilot", label: "octo-dev", workspace: null, model: "gpt-4.1", imported: false },
    { id: "official-codex-1", kind: "codex", label: "dev@example.com", workspace: "ws-team", model: "", imported: true },
  ];
  const pending = { handle: "h1", kind: "copilot", user_code: "WDJB-MJHT", verification_url: "https://github.example/login/device",
    interval: 600, expires_at: Math.floor(Date.now() / 1000) + 900 };
  const problems = await shots(env, "official-accounts", "/settings", {
    stubs: { list_official_accounts: accountsList, start_official_auth: pending, cancel_official_auth: null },
  }, async (page) => {
    await page.getByRole("button", { name: "管理官方账户" }).click();
    await page.getByRole("button", { name: "添加 GitHub Copilot" }).click();
    await page.getByText("WDJB-MJHT").waitFor();
  });
  problems.push(...await shots(env, "balances", "/settings", {
    stubs: { query_provider_balance: (a) => {
      if (a.id === "p-nov") throw { code: "API_ERROR", message: "余额接口返回了错误（HTTP 500）。" };
      return { provider_id: a.id, provider_revision: a.id === "p-sf" ? "old" : a.expectedRevision, checked_at: "2026-12-18T09:30:00Z",
        result: { success: true, data: [{ planName: "余额", remaining: 12.5, unit: "CNY", used: 3.2 }] } };
    } },
  }, async (page) => {
    await page.getByRole("button", { name: "查看服务商余额" }).click();
    await page.getByRole("button", { name: "查询列表中的余额" }).click();
    await page.getByText(/配置已变化，需重新查询/).waitFor();
  }));
  assert.deepEqual(problems, []);
});
