// The page's bootstrap in a real browser (Debian's Chromium through
// playwright-core) against the real back end: the page harness serves the
// asset table and forwards commands to the real dispatcher on 127.0.0.1.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { installBridge } from "./support.mjs";

const harnessPath = process.env.KOVRA_PAGE_HARNESS;
const chromiumPath = process.env.KOVRA_CHROMIUM || "/usr/bin/chromium";
const out = process.env.KOVRA_E2E_OUT || tmpdir();

let harness, hello, browser, work;

before(async () => {
  assert.ok(harnessPath, "KOVRA_PAGE_HARNESS names the harness binary");
  work = mkdtempSync(join(tmpdir(), "kovra-e2e-"));
  mkdirSync(out, { recursive: true });
  harness = spawn(harnessPath, [], {
    env: { ...process.env, KOVRA_DATA_DIR: join(work, "data"), XDG_DATA_HOME: join(work, "xdg") },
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
});

after(async () => {
  await browser?.close();
  harness?.kill("SIGTERM");
  if (work) rmSync(work, { recursive: true, force: true });
});

test("the page boots against the real back end under its policy", async () => {
  const context = await browser.newContext({ viewport: { width: 1024, height: 680 }, locale: "zh-CN" });
  const page = await context.newPage();
  const violations = [];
  page.on("console", (m) => { if (m.type() === "error") violations.push(m.text()); });
  await page.addInitScript(installBridge, { token: hello.token });
  await page.addInitScript(() => {
    localStorage.setItem("kovra.appearance", "dark");
    document.addEventListener("DOMContentLoaded", () => {
      window.__prepaintTheme = document.documentElement.getAttribute("data-theme");
    });
  });

  const response = await page.goto(hello.url);
  const policy = response.headers()["content-security-policy"];
  assert.match(policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/=]+')+;/);
  assert.match(policy, /connect-src 'self';/);
  for (const d of ["base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'", "object-src 'none'"]) {
    assert.ok(policy.includes(d), `${d} in ${policy}`);
  }

  // The snapshot came through the bridge and the frame shows it.
  await page.getByRole("navigation", { name: "页面导航" }).waitFor();
  assert.match(await page.locator(".native-status-version").textContent(), /Kovra 助手 \d+\.\d+/);
  // The inline pre-paint script ran under the policy (its digest is in it).
  assert.equal(await page.evaluate(() => window.__prepaintTheme), "dark");
  // The snapshot's theme then applies and is stored for the next start.
  const theme = await page.evaluate(() => window.__kovra.invoke("get_snapshot", {}).then((s) => s.settings.theme));
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), theme);
  assert.equal(await page.evaluate(() => localStorage.getItem("kovra.appearance")), theme);
  assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");

  // Every rejection has code and message: a command this harness leaves unbuilt, an
  // argument refused by the bridge, an unknown command.
  const rejections = await page.evaluate(async () => {
    const invoke = (cmd, args) => window.__kovra.invoke(cmd, args).then(() => null, (e) => e);
    return { notBuilt: await invoke("list_local_mcp", {}),
      badArgs: await invoke("dismiss_resource_link", {}), unknown: await invoke("Open_url", {}) };
  });
  assert.deepEqual(rejections.notBuilt,
    { code: "INTERNAL", message: "此功能尚未提供。This feature is not available yet.", params: { command: "list_local_mcp" } });
  assert.match(rejections.badArgs, /`id`.*dismiss_resource_link/);
  assert.equal(rejections.unknown, "command Open_url not found");

  // A deep link reaches the page, which dismisses it with a toast.
  const post = (path, body) => fetch(new URL(path, hello.url), {
    method: "POST", headers: { "X-Kovra-Token": hello.token }, body });
  await post("/__bridge/test/link", "kovradesktop://v1/import?source=x");
  await page.getByText("共享资源导入已移除，请在接入配置中添加 kovra 服务商。").waitFor();
  const pending = await page.evaluate(() => window.__kovra.invoke("pending_resource_link", {}));
  assert.equal(pending, null);

  // An application event reaches the page: a line switch shows its toast,
  // which names the tools that kept their own provider.
  await post("/__bridge/test/event", JSON.stringify({ kind: "line_switched", to: "backup", moved: ["claude"], kept: ["gemini"] }));
  await page.getByText("线路配置已更新，请在工具中启动新会话。Gemini CLI 使用已保存的服务商，线路未变。").waitFor();

  await page.screenshot({ path: join(out, "page-bootstrap.png") });
  assert.deepEqual(violations.filter((v) => /Content Security Policy/.test(v)), []);
  await context.close();
});

test("the bridge refuses callers without the token", async () => {
  const res = await fetch(new URL("/__bridge/invoke/get_snapshot", hello.url), { method: "POST", body: "{}" });
  assert.equal(res.status, 403);
  const wrong = await fetch(new URL("/__bridge/invoke/get_snapshot", hello.url),
    { method: "POST", body: "{}", headers: { "X-Kovra-Token": "0".repeat(64) } });
  assert.equal(wrong.status, 403);
});
