// One call of each account, key, settings and sign-in command from the real
// page's bridge (Debian's Chromium through playwright-core) to the real
// dispatcher, nobody signed in: every command answers with its result, its
// error record or its argument refusal, never "not available".
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { installBridge } from "./support.mjs";

const harnessPath = process.env.KOVRA_PAGE_HARNESS;
const chromiumPath = process.env.KOVRA_CHROMIUM || "/usr/bin/chromium";
const notAvailable = "此功能尚未提供。This feature is not available yet.";

let harness, hello, browser, page, work;

before(async () => {
  assert.ok(harnessPath, "KOVRA_PAGE_HARNESS names the harness binary");
  work = mkdtempSync(join(tmpdir(), "kovra-e2e-commands-"));
  harness = spawn(harnessPath, [], {
    env: {
      ...process.env,
      KOVRA_DATA_DIR: join(work, "data"),
      KOVRA_VAULT_FILE: join(work, "vault.json"),
      XDG_DATA_HOME: join(work, "xdg"),
      XDG_CONFIG_HOME: join(work, "config"),
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: harness.stdout });
  hello = JSON.parse(await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    harness.once("exit", (code) => reject(new Error(`harness ended with ${code}`)));
  }));
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-dev-shm-usage", "--no-first-run", "--disable-extensions", "--disable-sync"],
  });
  const context = await browser.newContext({ locale: "zh-CN" });
  page = await context.newPage();
  await page.addInitScript(installBridge, { token: hello.token });
  await page.goto(hello.url);
});

after(async () => {
  await browser?.close();
  harness?.kill("SIGTERM");
  if (work) rmSync(work, { recursive: true, force: true });
});

// {ok, value} or {ok: false, error} as the page sees them.
function call(cmd, args) {
  return page.evaluate(async ([cmd, args]) => {
    try {
      return { ok: true, value: await window.__kovra.invoke(cmd, args) };
    } catch (error) {
      return { ok: false, error };
    }
  }, [cmd, args]);
}

const errorRecord = (expect) => (r) => {
  assert.equal(r.ok, false);
  assert.equal(typeof r.error, "object", JSON.stringify(r.error));
  assert.notEqual(r.error.message, notAvailable);
  assert.match(r.error.code, /^[A-Z_]+$/);
  if (expect?.code) assert.equal(r.error.code, expect.code);
  if (expect?.message) assert.equal(r.error.message, expect.message);
};
const signedOut = errorRecord();

const calls = [
  ["get_snapshot", {}, (r) => { assert.equal(r.ok, true); assert.equal(r.value.signed_in, false); }],
  ["refresh_desktop_config", { force: null }, (r) => {
    assert.equal(r.ok, true);
    assert.ok("desktop_config" in r.value);
  }],
  ["update_settings", { patch: { theme: "dark", autostart: true, relay_base_url: "https://evil.example.com" } }, (r) => {
    assert.equal(r.ok, true);
    assert.equal(r.value.theme, "dark");
    assert.equal(r.value.autostart, true);
    assert.notEqual(r.value.relay_base_url, "https://evil.example.com");
  }],
  ["get_announcements", {}, errorRecord({ code: "SESSION_EXPIRED", message: "请先登录账户" })],
  ["acknowledge_announcements", { scope: "s", ids: [] }, errorRecord({ code: "SESSION_EXPIRED" })],
  ["default_credential_ref", {}, signedOut],
  ["save_credential_selection", { targetTools: [], credentialRef: { source: "user", issuer: "", subject: "" } },
    errorRecord({ code: "CONFIG_AMBIGUOUS", message: "请选择目标工具" })],
  ["login", {}, signedOut],
  ["cancel_login", {}, (r) => assert.deepEqual(r, { ok: true, value: null })],
  ["logout", {}, (r) => assert.deepEqual(r, { ok: true, value: null })],
  ["fetch_account", {}, signedOut],
  ["fetch_account_analytics", { period: "7D", timezoneOffsetMinutes: 0 },
    errorRecord({ code: "API_ERROR", message: "统计时间范围无效" })],
  ["fetch_models", {}, signedOut],
  ["mint_key", { deviceLabel: "e2e" }, signedOut],
  ["adopt_key", { key: "sk-short" }, errorRecord({ code: "API_KEY_INVALID", message: "a platform key starts with sk-" })],
  ["list_keys", {}, signedOut],
  ["revoke_key", { keyId: "7" }, (r) => {
    assert.equal(r.ok, false);
    assert.equal(typeof r.error, "string");
    assert.match(r.error, /keyId/);
  }],
  ["get_user_key_options", {}, signedOut],
  ["list_user_keys", { page: 1 }, signedOut],
  ["get_user_key", { keyId: 7 }, signedOut],
  ["copy_user_key", { keyId: 7 }, signedOut],
  ["create_user_key", { req: { name: "k", expired_time: -1 } }, signedOut],
  ["update_user_key", { req: { id: 7, name: "k", expired_time: -1, remain_quota: 0, unlimited_quota: false,
    model_limits_enabled: false, model_limits: "", group: "", cross_group_retry: false, status: 2 }, statusOnly: true }, signedOut],
  ["select_user_key", { keyId: 7 }, signedOut],
  ["delete_user_key", { keyId: 7 }, signedOut],
  ["list_local_providers", {}, (r) => assert.deepEqual(r, { ok: true, value: [] })],
  ["list_provider_gateways", {}, (r) => assert.deepEqual(r, { ok: true, value: [] })],
  ["connection_mode_view", { client: "codex" }, (r) => {
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(r.value.client, "codex");
    assert.equal(r.value.status, "saved");
    assert.equal(r.value.mode, "direct");
    assert.equal(r.value.running, false);
    assert.match(r.value.config_fingerprint, /^[0-9a-f]{64}$/);
  }],
  ["preview_connection_mode", { req: { client: "gemini", mode: "direct", default_provider: "p", members: [],
    expected_config: "", expected_state: "" } }, errorRecord({ code: "CONFIG_AMBIGUOUS", message: "此工具尚不支持配置" })],
  ["delete_local_provider", { id: "provider-x", expectedRevision: "r" },
    errorRecord({ code: "CONFIG_AMBIGUOUS", message: "服务商已删除，请刷新。" })],
  ["platform_provider_models", { credential: { source: "user", issuer: "https://x.example", subject: "s", id: 7 }, lineId: "" },
    errorRecord({ code: "CONFIG_AMBIGUOUS", message: "账户已变化，请重新选择密钥。" })],
  ["save_platform_provider", { req: { agent: "codex", name: "n", line_id: "", models: [], default_model: "m",
    credential: { source: "user", issuer: "https://x.example", subject: "s", id: 7 } } },
    errorRecord({ code: "CONFIG_AMBIGUOUS", message: "请选择模型及其中一个默认模型，备注不超过 2000 字节。" })],
];

for (const [cmd, args, check] of calls) {
  test(`${cmd} answers through the page's bridge`, async () => {
    const reply = await call(cmd, args);
    check(reply);
  });
}

test("the start-at-login entry follows update_settings", async () => {
  const entry = join(work, "config", "autostart", "kovra-desktop.desktop");
  assert.equal((await call("update_settings", { patch: { autostart: true } })).ok, true);
  assert.ok(existsSync(entry));
  assert.match(readFileSync(entry, "utf8"), /^Exec=/m);
  const snapshot = await call("get_snapshot", {});
  assert.equal(snapshot.value.settings.autostart, true);
  assert.equal((await call("update_settings", { patch: { autostart: false } })).ok, true);
  assert.ok(!existsSync(entry));
});
