// Each page's main path in Debian's Chromium against the page harness and
// the real back end (real App on a throwaway home). Commands that need a
// signed-in platform account are answered by stubs at the bridge; the
// page's own logic, the frame and the real commands run as shipped. Every
// route is checked with axe and shot in light and dark at 1280 and 768 px.
import { mkdirSync, mkdtempSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { codexCli } from "./loopback.mjs";
import { axe, openPage, shots, signedIn, startHarness } from "./support.mjs";

let env;
// The Codex CLI from npm where a user's own install puts it, for the real
// detection of the pages that do not stub it.
before(async () => {
  const work = mkdtempSync(join(tmpdir(), "kovra-e2e-"));
  mkdirSync(join(work, "home/.local/bin"), { recursive: true });
  symlinkSync(codexCli, join(work, "home/.local/bin/codex"));
  env = await startHarness({ work });
});
after(async () => { await env?.stop(); });

const nowSec = Math.floor(Date.now() / 1000);
const userKey = (id, over = {}) => ({
  id, key: `sk-live-${"x".repeat(32)}${String(id).padStart(4, "0")}`, name: `工作用 Codex ${id}`, status: 1, group: id % 2 ? '["auto","pro"]' : "default",
  remain_quota: 12_500_000, used_quota: 1_750_000, unlimited_quota: id % 3 === 0, expired_time: -1, created_time: nowSec - 86400 * 30,
  accessed_time: nowSec - 3600, model_limits_enabled: false, model_limits: "", allow_ips: null, cross_group_retry: false,
  kind: "personal", application_id: 0, application_binding_id: 0, editable_fingerprint: `fp-${id}`, ...over,
});
const keys = [userKey(1), userKey(2), userKey(3), userKey(4, { status: 2 }), userKey(5, { expired_time: nowSec - 10 }), userKey(6, { application_id: 7 })];
const keyPage = { page: 1, page_size: 20, total: keys.length, items: keys };
const keyOptions = {
  available: true, unavailable_reason: null, source: "platform", models: ["gpt-6-astra", "claude-sonnet-5"],
  groups: [{ id: "auto", description: "自动选择", ratio: 1, models: ["gpt-6-astra"] }, { id: "pro", description: "专业线路", ratio: 1.5, models: ["gpt-6-astra", "claude-sonnet-5"] }, { id: "default", description: "默认", ratio: 1, models: ["gpt-6-astra"] }],
  policy: { allow_empty_group: false, auto_group: "auto", retry_with_multiple_groups: true, retry_with_auto_group: true },
  capabilities: { groups_read: true, groups_write: true, models_read: true },
};
const account = {
  usd: 42.5, quota: { quota: 21_250_000, unlimited: false }, quota_per_unit: 500000, band: "healthy", fetched_at: new Date().toISOString(),
  usage: { scope: "account", total_quota_used: 63_250_000 },
};
const analytics = (args) => ({
  scope: "account", period: args.period, timezone_offset_minutes: args.timezoneOffsetMinutes, generated_at: new Date().toISOString(),
  total_tokens: 1_284_330, input_tokens: 1_020_112, output_tokens: 264_218, cached_input_tokens: 612_000, cache_write_tokens: 40_000,
  cache_rate_denominator: 1_020_112, cache_hit_rate: 59.99, total_requests: 812, successful_requests: 806, failed_requests: 6, success_rate: 99.26,
});
const signedInStubs = {
  get_snapshot: (_a, real) => signedIn(real),
  fetch_account: account,
  fetch_account_analytics: analytics,
  list_user_keys: keyPage,
  get_user_key_options: keyOptions,
  get_user_key: (a) => keys.find((k) => k.id === a.keyId),
};

test("frame and overview: navigation, status bar, theme toggle and the tool rows", async () => {
  const { page, context, calls, errors } = await openPage(env, "/overview");
  const nav = page.getByRole("navigation", { name: "页面导航" });
  assert.deepEqual(await nav.getByRole("link").allTextContents(), ["工具", "线路", "接入配置", "会话", "账户"]);
  assert.equal(await nav.locator("[aria-current=page]").textContent(), "工具");
  assert.equal(await page.locator(".assistant-account-status").textContent(), "账户未登录");
  await page.getByTestId("row-codex").getByText(/^(未安装|待连接|检测中)$/).waitFor();
  assert.equal(await page.getByText("尚未登录 Kovra 账户").count(), 1);
  // The theme toggle writes the setting through the real back end.
  const before = await page.evaluate(() => document.documentElement.dataset.theme);
  await page.getByRole("button", { name: "切换外观" }).click();
  await page.waitForFunction((b) => document.documentElement.dataset.theme !== b, before);
  assert.ok(calls.some(([c, a]) => c === "update_settings" && a.patch.theme));
  // Navigation marks the item and keeps the frame.
  await nav.getByRole("link", { name: "线路" }).click();
  await page.getByRole("heading", { name: "中转线路" }).waitFor();
  assert.equal(await nav.locator("[aria-current=page]").textContent(), "线路");
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(errors, []);
  await context.close();
  assert.deepEqual(await shots(env, "overview", "/overview"), []);
  // Signed in with Codex connected, as the account services report it; the
  // tools as this system detects them: no Codex App, the Codex CLI from npm.
  const connected = {
    ...signedInStubs,
    get_snapshot: (_a, real) => signedIn(real, { settings: { agents: { codex: { connected: true, applied_binding: {
      verification: "configured", model: "gpt-6-astra", relay_base_url: real.site.lines[0].base_url, credential_ref: { source: "user", id: 2 } } } } } }),
    additional_clients_view: [{ tool: "gemini", detection: { installed: true, version: "0.9.1" }, configured: false, changed: false }],
  };
  const codexRow = async (pg) => {
    const row = pg.getByTestId("row-codex");
    await row.getByText("已配置").waitFor();
    assert.equal(await row.locator("strong").textContent(), "Codex CLI");
    await row.getByText("0.169.0").waitFor();
    await row.getByRole("button", { name: "启动 Codex CLI" }).waitFor();
    assert.equal(await pg.getByRole("button", { name: "打开 Codex App" }).count(), 0);
    const app = pg.getByTestId("row-codex_app");
    await app.getByText("不适用").waitFor();
    assert.equal(await app.getByRole("button").count(), 0);
  };
  assert.deepEqual(await shots(env, "overview-connected", "/overview", { stubs: connected }, codexRow), []);
});

test("overview: an additional client's row tells a state only once it is known, before and after a save", async () => {
  // Each view of the clients waits for the test to let it answer, as a
  // detection that takes a while does; it answers with the state of then.
  let saved = false;
  let hold;
  const gate = () => { let open; hold = new Promise((r) => { open = r; }); return open; };
  let open = gate();
  const { page, context, errors } = await openPage(env, "/overview", { stubs: {
    ...signedInStubs,
    get_snapshot: (_a, real) => signedIn(real, saved ? { settings: { agents: { gemini: { connected: true, applied_binding: {
      verification: "passed", model: "gemini-2.5-pro", relay_base_url: real.site.lines[0].base_url, credential_ref: { source: "user", id: 2 } } } } } } : {}),
    additional_clients_view: async () => {
      await hold;
      return [{ tool: "gemini", detection: { installed: true, version: "0.9.1" }, configured: saved, changed: false,
        model: saved ? "gemini-2.5-pro" : null }];
    },
    additional_client_configure: () => { saved = true; return { message: "连接验证通过，配置已保存", model: "gemini-2.5-pro" }; },
    additional_client_launch: async () => { await hold; return null; },
  } });
  const row = page.getByTestId("row-gemini");
  // While detection runs, an installed client is not offered an install.
  await row.getByText("检测中").waitFor();
  assert.equal(await row.getByRole("button", { name: "安装并连接" }).count(), 0);
  open();
  await row.getByText("待连接").waitFor();
  open = gate();
  await row.getByRole("button", { name: "连接" }).click();
  const dialog = page.getByRole("dialog", { name: "配置 Gemini CLI" });
  await dialog.getByRole("button", { name: "保存并应用" }).click();
  await dialog.getByText("连接验证通过，配置已保存 模型：gemini-2.5-pro").waitFor();
  // Saved: the row no longer tells the state from before the save.
  await row.getByText("检测中").waitFor();
  assert.equal(await row.getByText("待连接").count(), 0);
  open();
  await row.getByText("已连接").waitFor();
  // Started: the row says so at once, and once more when it has started.
  await dialog.getByRole("button", { name: "关闭", exact: true }).last().click();
  open = gate();
  await row.getByRole("button", { name: "启动" }).click();
  await row.getByRole("button", { name: "正在启动…" }).waitFor();
  open();
  await page.getByText("Gemini CLI 终端已打开。").waitFor();
  await row.getByRole("button", { name: "启动" }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("overview: the Codex row switches Codex back to the official membership", async () => {
  const stubs = {
    ...signedInStubs,
    get_snapshot: (_a, real) => signedIn(real, { settings: { agents: { codex: { connected: true, applied_binding: {
      verification: "configured", model: "gpt-6-astra", relay_base_url: real.site.lines[0].base_url, credential_ref: { source: "user", id: 2 } } } } } }),
    // On a system with the Codex desktop app.
    agents_view: { codex_desktop_applicable: true, codex_desktop: { installed: true, version: "0.153.4" }, claude: { installed: false }, configuration_drift: {} },
    codex_switch_official: { login_required: true, state_saved: true },
  };
  const { page, context, calls, errors } = await openPage(env, "/overview", { stubs });
  const link = page.getByTestId("row-codex").getByRole("button", { name: "切回官方会员" });
  await page.getByTestId("row-codex").getByText("已配置").waitFor();
  assert.equal(await page.getByTestId("row-claude").getByRole("button", { name: "切回官方会员" }).count(), 0);
  await link.click();
  const dialog = page.getByRole("dialog", { name: "切回官方账户" });
  await dialog.getByText("全局配置已切换到官方服务").waitFor();
  await dialog.getByText("请重新打开 Codex，确认已登录你的 ChatGPT 账户；如未登录，请在 Codex 中登录。").waitFor();
  assert.deepEqual(await axe(page), []);
  await dialog.getByRole("button", { name: "关闭" }).last().click();
  await dialog.waitFor({ state: "detached" });
  assert.equal(calls.filter(([c]) => c === "codex_switch_official").length, 1);
  assert.ok(calls.some(([c, a]) => c === "agents_view" && a.forceRefresh === true));
  assert.deepEqual(errors, []);
  await context.close();
  assert.deepEqual(await shots(env, "overview-official-switch", "/overview", { stubs }, async (pg) => {
    await pg.getByTestId("row-codex").getByRole("button", { name: "切回官方会员" }).click();
    await pg.getByRole("dialog", { name: "切回官方账户" }).getByText("全局配置已切换到官方服务").waitFor();
  }), []);
});

test("a toast hides itself 6 seconds after its own text was set", async () => {
  const { page, context } = await openPage(env, "/overview", { clock: true });
  await env.post("/__bridge/test/event", JSON.stringify({ kind: "line_switched" }));
  const toast = page.locator(".toast");
  await toast.waitFor();
  await page.clock.runFor(5000);
  await env.post("/__bridge/test/event", JSON.stringify({ kind: "error", code: "DISK_FULL" }));
  await page.getByText("磁盘空间不足。").waitFor();
  await page.clock.runFor(5000);
  assert.equal(await toast.count(), 1);
  await page.clock.runFor(1500);
  await toast.waitFor({ state: "detached" });
  await context.close();
});

test("tool centre: the tool query selects Gemini CLI; unknown tools fall back to Codex, here its CLI", async () => {
  const { page, context } = await openPage(env, "/tools?tool=gemini");
  await page.getByRole("heading", { name: "Gemini CLI", level: 2 }).waitFor();
  await page.getByText("在终端中使用 Gemini CLI。").waitFor();
  await page.evaluate(() => { location.hash = "#/tools?tool=nope"; });
  await page.getByRole("heading", { name: "Codex CLI", level: 2 }).waitFor();
  assert.deepEqual(await axe(page), []);
  await context.close();
  assert.deepEqual(await shots(env, "tools", "/tools?tool=codex"), []);
});

test("setup wizard: install with progress, then the configuration in one run", async () => {
  let releaseInstall;
  let installed = false;
  const installGate = new Promise((r) => { releaseInstall = r; });
  const stubs = {
    // The tool detection of a system with the Codex desktop app comes with
    // the installer service.
    agents_view: () => ({ codex_desktop_applicable: true, codex_desktop: { installed }, claude: { installed: false }, codex: { installed }, configuration_drift: {} }),
    install_codex: async () => {
      await installGate;
      installed = true;
      return { path: "/opt/codex", version: "26.1.0", source: "download", desktop: { installed: true },
        cli: { path: "/usr/bin/codex", version: "0.153.4", update: { status: "up_to_date" } } };
    },
    configure_agent: (a) => ({
      preview: { credential_ref: a.req.credential_ref, model: "gpt-6-astra" }, key: null,
      result: { targets: [{ agent: "codex", status: "success", rollback: "not_needed", configuration_written: true, verified: true, backup_id: "bk-1" }] },
    }),
  };
  const { page, context, calls } = await openPage(env, "/tools/codex/setup", { stubs });
  await page.getByText("选择密钥、线路和模型，保存后重启应用即可。").waitFor();
  await page.getByText("将自动安装").waitFor();
  await page.getByRole("button", { name: "安装并配置" }).click();
  await page.getByRole("heading", { name: "正在准备 Codex App" }).waitFor();
  for (const [stage, downloaded] of [["checking", 0], ["node-install", 0], ["download", 10 * 1024 * 1024]]) {
    await env.post("/__bridge/test/event", JSON.stringify({ kind: "install_progress", stage, downloaded, total: 40 * 1024 * 1024 }));
  }
  await page.getByText("正在下载 Node.js 安装包").first().waitFor();
  await page.getByText("10.0 MB / 40.0 MB").waitFor();
  await page.getByRole("progressbar", { name: "安装下载进度" }).waitFor();
  await page.screenshot({ path: `${process.env.KOVRA_E2E_OUT ?? "/tmp"}/page-wizard-installing.png`, fullPage: true });
  // The busy banner follows the task on other pages.
  await page.getByRole("navigation", { name: "页面导航" }).getByRole("link", { name: "账户" }).click();
  await page.locator(".operation-tray").getByText("Codex App · 正在下载 Node.js 安装包").waitFor();
  await page.locator(".operation-tray").getByRole("button", { name: "查看进度" }).click();
  releaseInstall();
  await page.getByRole("heading", { name: "配置已保存" }).waitFor();
  const run = calls.find(([c]) => c === "configure_agent")[1];
  assert.deepEqual(run.req.target_tools, ["codex"]);
  assert.equal(run.req.model, null);
  assert.deepEqual(run.req.codex_multi_agent, { enabled: false, max_threads: 8 });
  assert.ok(calls.some(([c, a]) => c === "update_settings" && a.patch.disclosure_accepted === true));
  assert.deepEqual(await axe(page), []);
  await context.close();
  assert.deepEqual(await shots(env, "wizard", "/tools/codex/setup", { stubs: { agents_view: stubs.agents_view } }), []);
  assert.deepEqual(await shots(env, "wizard-claude", "/tools/claude/setup", { stubs: { ...signedInStubs, agents_view: stubs.agents_view } }), []);
});

test("setup wizard: the key picker chooses a personal key and a count of 0 blocks the run", async () => {
  const stubs = { ...signedInStubs, agents_view: { codex_desktop: { installed: false }, claude: { installed: false }, configuration_drift: {} } };
  const { page, context } = await openPage(env, "/tools/codex/setup", { stubs });
  await page.getByRole("button", { name: "选择或创建密钥" }).click();
  const dialog = page.getByRole("dialog", { name: "选择用于安装或切换的密钥" });
  await dialog.getByText("工作用 Codex 2").waitFor();
  assert.equal(await dialog.getByText("工作用 Codex 6").count(), 0, "protected keys are not offered");
  await dialog.getByRole("radio").nth(1).check();
  await dialog.getByRole("button", { name: "使用此密钥" }).click();
  await page.locator(".key-box").getByText("工作用 Codex 2").waitFor();
  await page.getByText("自定义多智能体并发").click();
  await page.getByRole("spinbutton", { name: "最多并发子智能体" }).fill("0");
  await page.getByText("请填写大于 0 的整数。").waitFor();
  assert.equal(await page.getByRole("button", { name: "安装并配置" }).isDisabled(), true);
  await context.close();
  assert.deepEqual(await shots(env, "key-picker", "/tools/codex/setup", { stubs }, async (pg) => {
    await pg.getByRole("button", { name: "选择或创建密钥" }).click();
    await pg.getByRole("dialog", { name: "选择用于安装或切换的密钥" }).getByText("工作用 Codex 2").waitFor();
  }), []);
});

test("lines: measure every line, mark the fastest, switch with no tool connected", async () => {
  const ms = { main: 184, cdn: 92, us: 240, hk: null };
  const stubs = {
    measure_line_connection: (a, _r) => {
      const real = ms[a.lineId];
      return { line_id: a.lineId, base_url: null, status: real === null ? "failed" : "healthy", ok: real !== null, http_ms: real, tcp_ms: real && real / 3,
        samples: [{ ok: real !== null }, { ok: real !== null }, { ok: real !== null }], error: real === null ? "连接超时" : null, at: new Date().toISOString() };
    },
    preview_line_switch: (a) => ({ line_id: a.lineId, relay_base_url: "https://x", scope_fingerprint: "scope-1", targets: [] }),
    switch_line: () => ({ targets: [] }),
  };
  // The reply must name the line's own base URL: take it from the page's site.
  const { page, context, calls } = await openPage(env, "/lines", { stubs: {} });
  const lines = await page.evaluate(() => window.__kovra.invoke("get_snapshot", {}).then((s) => s.site.lines));
  await context.close();
  const byId = Object.fromEntries(lines.map((l) => [l.id, l.base_url]));
  const measure = (a) => ({ ...stubs.measure_line_connection(a), base_url: byId[a.lineId] });
  const opened = await openPage(env, "/lines", { stubs: { ...stubs, measure_line_connection: measure } });
  const p = opened.page;
  await p.getByRole("button", { name: "一键测速" }).click();
  await p.getByTestId("line-cdn").getByText("本次最快").waitFor();
  await p.getByTestId("line-hk").getByText("连接失败").waitFor();
  await p.getByTestId("line-cdn").getByRole("button", { name: "设为默认线路" }).click();
  await p.getByText("下次配置工具时将使用此线路。").waitFor();
  assert.ok(opened.calls.some(([c, a]) => c === "switch_line" && a.lineId === "cdn" && a.expectedScope === "scope-1"));
  assert.deepEqual(await axe(p), []);
  await p.screenshot({ path: `${process.env.KOVRA_E2E_OUT ?? "/tmp"}/page-lines-measured.png`, fullPage: true });
  await opened.context.close();
  assert.ok(calls.length > 0);
  assert.deepEqual(await shots(env, "lines", "/lines", { stubs: { ...stubs, measure_line_connection: measure } },
    (page) => page.getByRole("button", { name: "一键测速" }).click().then(() => page.getByTestId("line-cdn").getByText("本次最快").waitFor())), []);
});

test("account: balance, usage and statistics signed in; the threshold is checked before saving", async () => {
  const { page, context, calls } = await openPage(env, "/account", { stubs: { ...signedInStubs, update_settings: null } });
  await page.getByTestId("balance").getByText("$42.50").waitFor();
  // The built-in site by its brand name, not its identifier.
  await page.getByText("Kovra · 林晓", { exact: true }).waitFor();
  await page.getByText("账户累计消耗", { exact: true }).waitFor();
  await page.getByText("$126.50").waitFor();
  await page.getByText("99.26%").waitFor();
  const field = page.getByRole("spinbutton", { name: "余额低于此值时通知" });
  assert.equal(await field.inputValue(), "5.00");
  await field.fill("-1");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.getByText("请输入大于或等于 0 的有效金额。").waitFor();
  await field.fill("0");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.getByText("提醒金额已保存。").waitFor();
  assert.ok(calls.some(([c, a]) => c === "update_settings" && a.patch.threshold_usd === 0));
  assert.deepEqual(await axe(page), []);
  await context.close();
  assert.deepEqual(await shots(env, "account", "/account", { stubs: signedInStubs }, (pg) => pg.getByText("99.26%").waitFor()), []);
  assert.deepEqual(await shots(env, "account-signed-out", "/account"), []);
});

test("keys: list, filter, detail and a new key through the editor", async () => {
  let created = null;
  const stubs = {
    ...signedInStubs,
    create_user_key: (a) => { created = a.req; return { ...userKey(9), name: a.req.name, group: a.req.group }; },
  };
  const { page, context } = await openPage(env, "/keys/legacy", { stubs });
  await page.getByRole("button", { name: "工作用 Codex 1" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "工作用 Codex 6" }).count(), 0);
  assert.match(await page.locator(".key-table tbody tr").first().textContent(), /sk-••••••••0001/);
  await page.getByRole("combobox", { name: "按状态筛选" }).selectOption("disabled");
  await page.waitForFunction(() => document.querySelectorAll(".key-table tbody tr").length === 1);
  await page.getByRole("combobox", { name: "按状态筛选" }).selectOption("all");
  await page.getByRole("button", { name: "工作用 Codex 2" }).click();
  await page.getByRole("dialog", { name: "密钥详情" }).getByText("默认密钥只用于下次配置预选，不代表已应用到工具。").waitFor();
  await page.getByRole("dialog", { name: "密钥详情" }).getByRole("button", { name: "关闭" }).click();
  await page.getByRole("button", { name: "新建密钥" }).click();
  const editor = page.getByRole("dialog", { name: "新建密钥" });
  await editor.getByRole("textbox", { name: "密钥名称" }).fill("一".repeat(17));
  await editor.getByRole("button", { name: "创建密钥" }).click();
  await editor.getByText("名称过长，请控制在 50 个英文字符或约 16 个汉字以内。").waitFor();
  await editor.getByRole("textbox", { name: "密钥名称" }).fill("夜间构建");
  assert.deepEqual(await axe(page), []);
  await editor.getByRole("button", { name: "创建密钥" }).click();
  await page.getByText("密钥已保存；工具配置仍需单独确认并应用。").waitFor();
  assert.equal(created.name, "夜间构建");
  assert.equal(created.group, "auto");
  await context.close();
  assert.deepEqual(await shots(env, "keys", "/keys/legacy", { stubs }, (pg) => pg.getByRole("button", { name: "工作用 Codex 1" }).waitFor()), []);
  assert.deepEqual(await shots(env, "key-editor", "/keys/legacy", { stubs }, async (pg) => {
    await pg.getByRole("button", { name: "新建密钥" }).click();
    await pg.getByRole("dialog", { name: "新建密钥" }).getByRole("textbox", { name: "密钥名称" }).waitFor();
  }), []);
});

test("welcome page: consent is written once, then the overview opens", async () => {
  let accepted = false;
  const stubs = {
    get_snapshot: (_a, real) => ({ ...real, settings: { ...real.settings, disclosure_accepted: accepted } }),
    update_settings: (a) => { accepted ||= a.patch.disclosure_accepted === true; return null; },
  };
  const { page, context, calls } = await openPage(env, "/onboarding", { stubs });
  await page.getByText("专注下一行代码。").waitFor();
  assert.deepEqual(await axe(page), []);
  await page.getByRole("button", { name: "同意并先逛逛工作台 →" }).click();
  await page.getByRole("heading", { name: "工具" }).first().waitFor();
  assert.equal(calls.filter(([c, a]) => c === "update_settings" && a.patch.disclosure_accepted === true).length, 1);
  await context.close();
  assert.deepEqual(await shots(env, "onboarding", "/onboarding"), []);
});

test("routes of later pages show their state, not a crash, and pass axe", async () => {
  for (const route of ["/keys", "/sessions", "/diagnostics", "/migration"]) {
    const { page, context, errors } = await openPage(env, route);
    await page.locator(".empty-state, dialog[open]").first().waitFor();
    assert.deepEqual(await axe(page), [], route);
    assert.deepEqual(errors, [], route);
    await context.close();
  }
});

test("setup wizard: Claude Code previews the files, then backs up and applies", async () => {
  const installedView = { codex_desktop: { installed: false }, claude: { installed: true, version: "2.1.0" }, configuration_drift: {} };
  const stubs = {
    ...signedInStubs, agents_view: installedView,
    preview_agent_config: (a) => ({
      preview_id: "pv-1", model: a.req.model, relay_base_url: "https://relay.example", expires_at: new Date(Date.now() + 600000).toISOString(),
      targets: [{ agent: "claude", files: [{ path: "~/.claude/settings.json", creates_file: false, before: '{"env":{}}', after: '{"env":{"ANTHROPIC_AUTH_TOKEN":"sk-••••"}}' }] }],
      warnings: [],
    }),
    apply_agent_config: () => ({ targets: [{ agent: "claude", status: "success", rollback: "not_needed", configuration_written: true, verified: true, backup_id: "bk-7" }] }),
  };
  const { page, context, calls } = await openPage(env, "/tools/claude/setup", { stubs });
  await page.getByText("一键接入 Kovra，准备好就能开始。").waitFor();
  await page.getByRole("button", { name: "选择或创建密钥" }).click();
  const dialog = page.getByRole("dialog", { name: "选择用于安装或切换的密钥" });
  await dialog.getByRole("radio").first().check();
  await dialog.getByRole("button", { name: "使用此密钥" }).click();
  await page.getByText("调整连接选项").click();
  await page.getByText("自动选择可用模型").last().click();
  await page.getByRole("textbox", { name: "模型 ID" }).fill("claude-sonnet-5");
  await page.getByRole("button", { name: "预览配置变更" }).click();
  await page.getByRole("heading", { name: "预览变更" }).waitFor();
  await page.getByText("~/.claude/settings.json").waitFor();
  assert.deepEqual(await axe(page), []);
  await page.screenshot({ path: `${process.env.KOVRA_E2E_OUT ?? "/tmp"}/page-wizard-claude-preview.png`, fullPage: true });
  await page.getByRole("button", { name: "备份并应用" }).click();
  await page.getByRole("heading", { name: "已准备好" }).waitFor();
  await page.getByText("Claude Code 已连接 Kovra，现在就可以开始。").waitFor();
  const req = calls.find(([c]) => c === "preview_agent_config")[1].req;
  assert.equal(req.model, "claude-sonnet-5");
  assert.equal(req.credential_ref.source, "user");
  assert.equal(req.claude_models.default, "claude-sonnet-5");
  assert.ok(calls.some(([c, a]) => c === "apply_agent_config" && a.previewId === "pv-1"));
  await page.screenshot({ path: `${process.env.KOVRA_E2E_OUT ?? "/tmp"}/page-wizard-claude-result.png`, fullPage: true });
  await context.close();
  assert.deepEqual(await shots(env, "wizard-claude-preview", "/tools/claude/setup", { stubs }, async (pg) => {
    await pg.getByRole("button", { name: "选择或创建密钥" }).click();
    const picker = pg.getByRole("dialog", { name: "选择用于安装或切换的密钥" });
    await picker.getByRole("radio").first().check();
    await picker.getByRole("button", { name: "使用此密钥" }).click();
    await pg.getByText("调整连接选项").click();
    await pg.getByText("自动选择可用模型").last().click();
    await pg.getByRole("textbox", { name: "模型 ID" }).fill("claude-sonnet-5");
    await pg.getByRole("button", { name: "预览配置变更" }).click();
    await pg.getByText("~/.claude/settings.json").waitFor();
  }), []);
});

test("lines: a switch with connected tools is confirmed in a dialog and reports each tool", async () => {
  const stubs = {
    get_snapshot: (_a, real) => signedIn(real, { settings: { agents: {
      codex: { connected: true, applied_binding: { credential_ref: { source: "user", id: 2 }, model: "gpt-6-astra", relay_base_url: real.site.lines[0].base_url, configuration_fingerprint: "f1" } },
      claude_code: { connected: true, applied_binding: { credential_ref: { source: "cli", id: 4 }, model: "claude-sonnet-5", relay_base_url: real.site.lines[0].base_url, configuration_fingerprint: "f2" } },
    } } }),
    preview_line_switch: (a) => ({ line_id: a.lineId, relay_base_url: "https://us.example", scope_fingerprint: "scope-2", targets: [
      { agent: "codex", credential_ref: { source: "user", id: 2 }, model: "gpt-6-astra", relay_base_url: "https://main.example" },
      { agent: "claude", credential_ref: { source: "cli", id: 4 }, model: "claude-sonnet-5", relay_base_url: "https://main.example" },
    ] }),
    switch_line: () => ({ targets: [
      { agent: "codex", status: "success", configuration_written: true, verified: true, rollback: "not_needed" },
      { agent: "claude", status: "failed", configuration_written: true, verified: false, rollback: "restored", error: "verification failed" },
    ] }),
  };
  const { page, context } = await openPage(env, "/lines", { stubs });
  await page.getByTestId("line-us").getByRole("button", { name: "设为默认线路" }).click();
  const dialog = page.getByRole("dialog", { name: "切换线路" });
  await dialog.getByText("个人密钥 #2").waitFor();
  await dialog.getByText("应用托管密钥 #4").waitFor();
  assert.deepEqual(await axe(page), []);
  await page.screenshot({ path: `${process.env.KOVRA_E2E_OUT ?? "/tmp"}/page-lines-switch-dialog.png` });
  await dialog.getByRole("button", { name: "备份并切换线路" }).click();
  await page.getByRole("heading", { name: "线路更新未全部完成" }).waitFor();
  await page.getByText("1 个工具成功，1 个工具未完成。默认线路未更新，请检查工具配置。").waitFor();
  await page.getByText("更新失败，已恢复操作前配置").waitFor();
  await page.screenshot({ path: `${process.env.KOVRA_E2E_OUT ?? "/tmp"}/page-lines-switch-result.png`, fullPage: true });
  await context.close();
  assert.deepEqual(await shots(env, "lines-switch-dialog", "/lines", { stubs }, async (pg) => {
    await pg.getByTestId("line-us").getByRole("button", { name: "设为默认线路" }).click();
    await pg.getByRole("dialog", { name: "切换线路" }).getByText("应用托管密钥 #4").waitFor();
  }), []);
  assert.deepEqual(await shots(env, "lines-switch-result", "/lines", { stubs }, async (pg) => {
    await pg.getByTestId("line-us").getByRole("button", { name: "设为默认线路" }).click();
    await pg.getByRole("dialog", { name: "切换线路" }).getByRole("button", { name: "备份并切换线路" }).click();
    await pg.getByText("更新失败，已恢复操作前配置").waitFor();
  }), []);
});

test("maintenance: disconnect Codex after confirmation; a refusal stays in the dialog as text", async () => {
  let connected = true;
  let refuse = true;
  const stubs = {
    ...signedInStubs,
    get_snapshot: (_a, real) => signedIn(real, { settings: { agents: connected ? { codex: { connected: true } } : {} } }),
    // On a system with the Codex desktop app.
    agents_view: { codex_desktop_applicable: true, codex_desktop: { installed: true, version: "0.153.4", path: "~/.local/bin/codex", evidence: ["found ~/.local/bin/codex"], warnings: [] },
      claude: { installed: true, version: "2.1.0" }, node: { executable: "/usr/bin/node" }, npm: { executable: "/usr/bin/npm" },
      env_conflicts: [{ name: "OPENAI_BASE_URL", masked_value: "https://<b>x</b>", source: "~/.bashrc" }], configuration_drift: {} },
    additional_clients_view: [{ tool: "gemini", detection: { installed: true, version: "0.9.1", path: "/usr/bin/gemini" }, configured: true,
      configuration_path: "~/.gemini/settings.json" }, { tool: "codex_cli", detection: { installed: true, version: "0.153.4" }, configured: false }],
    connection_mode_view: (a) => ({ client: a.client, members: [], default_provider: "", config_fingerprint: "c", state_fingerprint: "s", status: "none" }),
    disconnect_agent: () => {
      if (refuse) { refuse = false; throw { code: "CONFIG_AMBIGUOUS", message: "<b>此客户端正在由接入模式管理</b>" }; }
      connected = false;
      return null;
    },
  };
  const { page, context, calls, errors } = await openPage(env, "/maintenance?tool=codex", { stubs });
  await page.getByText("当前接入：已配置").waitFor();
  await page.getByRole("button", { name: "断开接入" }).click();
  const dialog = page.getByRole("dialog", { name: "断开接入" });
  // Outside route mode the disconnect puts back what the connection replaced.
  await dialog.getByText("将把接入时修改的配置项恢复为接入前的值，其余设置保留，但文件会重新写入、格式可能与原来不同；密钥和会话保留。请先结束相关客户端会话。").waitFor();
  // The warning is the dialog's body, not an empty band under its title.
  assert.equal(await dialog.locator(".overlay-body").innerText(),
    "将把接入时修改的配置项恢复为接入前的值，其余设置保留，但文件会重新写入、格式可能与原来不同；密钥和会话保留。请先结束相关客户端会话。");
  assert.deepEqual(await axe(page), []);
  await page.screenshot({ path: `${process.env.KOVRA_E2E_OUT ?? "/tmp"}/page-maintenance-confirm.png` });
  // The first attempt is refused: the message is shown as text and the dialog stays open.
  await dialog.getByRole("button", { name: "确认" }).click();
  await dialog.getByText("<b>此客户端正在由接入模式管理</b>").waitFor();
  assert.equal(await page.locator("dialog b").count(), 0);
  await dialog.getByRole("button", { name: "确认" }).click();
  await page.getByText("当前接入：尚未配置").waitFor();
  assert.equal(await page.getByRole("dialog").count(), 0);
  assert.equal(await page.getByRole("button", { name: "断开接入" }).count(), 0);
  assert.deepEqual(calls.filter(([c]) => c === "disconnect_agent").map(([, a]) => a), [{ agent: "codex", keepProviderId: true }, { agent: "codex", keepProviderId: true }]);
  assert.deepEqual(errors, []);
  await context.close();
  connected = true;
  assert.deepEqual(await shots(env, "maintenance", "/maintenance?tool=codex", { stubs },
    (pg) => pg.getByText("当前接入：已配置").waitFor()), []);
  assert.deepEqual(await shots(env, "maintenance-confirm", "/maintenance?tool=codex", { stubs }, async (pg) => {
    await pg.getByRole("button", { name: "断开接入" }).click();
    await pg.getByRole("dialog", { name: "断开接入" }).waitFor();
  }), []);
  // Another tool: its client row's detection, no access buttons; failed rows show as such.
  const other = await openPage(env, "/maintenance?tool=gemini", { stubs });
  await other.page.getByText("~/.gemini/settings.json").waitFor();
  await other.page.getByText("此工具的连接配置保持原有入口；这里仅展示检测、冲突和恢复操作。").waitFor();
  await other.page.getByText("OPENAI_BASE_URL=https://<b>x</b>（~/.bashrc）").waitFor();
  assert.equal(await other.page.getByRole("button", { name: "断开接入" }).count(), 0);
  await other.page.getByRole("navigation", { name: "维护工具列表" }).getByRole("button", { name: /Codex CLI/ }).click();
  await other.page.getByText("当前接入：尚未配置").waitFor();
  await other.page.getByRole("button", { name: "恢复原始配置" }).waitFor();
  // The real back end has nothing recorded to put back: said as it is, not
  // as a restore that failed.
  await other.page.getByRole("button", { name: "恢复原始配置" }).click();
  const restore = other.page.getByRole("dialog", { name: "恢复原始配置" });
  await restore.getByRole("button", { name: "确认" }).click();
  await restore.getByText("没有记录首次接入前的原始配置，无法恢复；文件未做任何修改。").waitFor();
  assert.equal(await restore.getByText("恢复配置失败。").count(), 0);
  assert.equal(await restore.getByRole("alert").count(), 0);
  await other.context.close();
  const failing = await openPage(env, "/maintenance?tool=workbuddy", { stubs: { ...stubs, additional_clients_view: () => { throw { code: "INTERNAL", message: "读取失败" }; } } });
  await failing.page.getByText("读取失败").waitFor();
  const list = failing.page.getByRole("navigation", { name: "维护工具列表" });
  await list.getByRole("button", { name: /WorkBuddy.*检测失败/ }).waitFor();
  await list.getByRole("button", { name: /Codex App.*0\.153\.4/ }).first().waitFor();
  await failing.context.close();
  assert.deepEqual(await shots(env, "maintenance-gemini", "/maintenance?tool=gemini", { stubs },
    (pg) => pg.getByText("~/.gemini/settings.json").waitFor()), []);
});
