// The update controls and the announcements in Debian's Chromium against the
// page harness. The update machine is the real one, aimed at a signed feed
// on loopback TLS whose package arrives slowly; the announcements come from
// stubs at the bridge (a signed-in account's state a fresh home cannot
// hold). The dialogs are checked with axe and shot in light and dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { axe, openPage, shots, startHarness } from "./support.mjs";
import { makeCa, signRelease, slowBody, startTls } from "./loopback_peers.mjs";

const VERSION = "9.1.0";
const FILE = `kovra-desktop-${VERSION}.tar.gz`;
const PACKAGE = randomBytes(3 * 1024 * 1024 + 123);

let env;
let feed;
let dir;
const requests = [];
before(async () => {
  dir = mkdtempSync(join(tmpdir(), "kovra-updates-"));
  const tls = makeCa(join(dir, "tls"));
  const release = signRelease(join(dir, "release"), VERSION, FILE, PACKAGE);
  feed = await startTls(tls, (req, res) => {
    const path = req.url.split("?")[0];
    requests.push(path);
    if (path.endsWith(".json")) {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify({ version: VERSION, notes: "修复：<script>alert(1)</script> 更稳定的下载。",
        url: `${feed.origin}/pkg/${FILE}`, signature: release.signature }));
    }
    if (path === `/pkg/${FILE}`) return slowBody(res, PACKAGE, 24, 250);
    res.writeHead(404).end();
  });
  env = await startHarness({ env: {
    KOVRA_TEST_UPDATE_FEED: `${feed.origin}/kovra-desktop/updater/{{target}}/{{arch}}.json`,
    KOVRA_TEST_UPDATE_KEY: release.publicKey, KOVRA_TEST_CA_FILE: tls.ca,
  } });
});
after(async () => {
  await env?.stop();
  feed?.stop();
  rmSync(dir, { recursive: true, force: true });
});

test("an update is found, downloaded with a moving bar and installed", async () => {
  const { page, context, calls, errors } = await openPage(env, "/overview");
  // The automatic check at start finds the release.
  const offer = page.getByRole("button", { name: "发现新版本" });
  await offer.waitFor({ timeout: 20_000 });
  assert.ok(calls.some(([c, a]) => c === "check_app_update" && a.force === false));
  await offer.click();
  const dialog = page.getByRole("dialog", { name: "软件更新" });
  await dialog.getByText("发现新版本，可先下载，稍后安装。").waitFor();
  await dialog.getByText(VERSION, { exact: true }).waitFor();
  // The notes are text.
  await dialog.getByText("修复：<script>alert(1)</script> 更稳定的下载。").waitFor();
  assert.equal(await dialog.locator("script").count(), 0);
  assert.deepEqual(await axe(page), []);

  await dialog.getByRole("button", { name: "下载更新" }).click();
  const bar = dialog.getByRole("progressbar", { name: "更新下载进度" });
  await bar.waitFor();
  await dialog.getByText("下载会在后台继续，可以稍后安装。").waitFor();
  const seen = new Set();
  const amounts = new Set();
  while (await bar.count()) {
    const now = await bar.getAttribute("aria-valuenow").catch(() => null);
    if (now !== null) seen.add(Number(now));
    const amount = await dialog.locator(".progress-meta span").nth(1).textContent().catch(() => null);
    if (amount) amounts.add(amount);
    await page.waitForTimeout(100);
  }
  const moved = [...seen].filter((v) => v > 0 && v < 100);
  assert.ok(moved.length >= 2, `the bar moved: ${[...seen].join(", ")}`);
  assert.ok([...amounts].some((a) => / · .* \/ 3\.0 MB$/.test(a)), [...amounts].join(" | "));
  assert.ok(await page.getByRole("button", { name: "正在下载更新" }).count() <= 1);

  // Ready: install becomes possible after the ready version showed a moment.
  await dialog.getByText("更新已下载并校验。点击“安装并重启”后，助手将关闭并完成更新。").waitFor();
  const install = dialog.getByRole("button", { name: "安装并重启" });
  await page.waitForFunction(() => [...document.querySelectorAll("dialog button")].some((b) => b.textContent === "安装并重启" && !b.disabled));
  assert.deepEqual(await axe(page), []);
  await install.dblclick();
  // The harness never restarts: install_app_update answers the ready status
  // with the install's failure, and that is what shows.
  await dialog.getByRole("alert").waitFor();
  const installed = await (await env.post("/__bridge/test/installed", "")).json();
  assert.deepEqual(installed, [`${VERSION}:${PACKAGE.length}`]);
  assert.equal(calls.filter(([c]) => c === "install_app_update").length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

const annView = (unread) => ({
  scope: "acct:kovrani:sub-1",
  items: [
    { id: "n1", title: "线路维护通知", content: "今晚 23:00 至 23:30 维护 <img src=x onerror=alert(1)>。", published_at: "2026-12-17T08:00:00Z" },
    { id: "n2", title: "", content: "新增模型可在接入配置中选择。", published_at: "not a date" },
  ],
  unread_ids: unread,
});

test("unread announcements open at a quiet moment and are acknowledged once", async () => {
  const acknowledged = [];
  let unread = ["n1", "n2"];
  const stubs = {
    get_announcements: () => annView(unread),
    acknowledge_announcements: (a) => { acknowledged.push(a); unread = unread.filter((id) => !a.ids.includes(id)); return annView(unread); },
  };
  const { page, context, errors } = await openPage(env, "/overview", { stubs });
  const dialog = page.getByRole("dialog", { name: "平台公告" });
  await dialog.waitFor();
  await dialog.getByRole("heading", { name: "线路维护通知" }).waitFor();
  await dialog.getByRole("heading", { name: "平台公告", level: 3 }).waitFor();
  await dialog.getByText("今晚 23:00 至 23:30 维护 <img src=x onerror=alert(1)>。").waitFor();
  assert.equal(await dialog.locator("img").count(), 0);
  await dialog.getByText("2026/12/17").waitFor();
  assert.equal(await page.getByRole("button", { name: "公告" }).getAttribute("title"), "有未读平台公告");
  assert.deepEqual(await axe(page), []);
  await dialog.getByRole("button", { name: "知道了" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.waitForFunction(() => document.querySelector("button[aria-label='公告']")?.title === "查看平台公告");
  assert.deepEqual(acknowledged, [{ scope: "acct:kovrani:sub-1", ids: ["n1", "n2"] }]);

  // Opened by the user: all items, nothing left to acknowledge.
  await page.getByRole("button", { name: "公告" }).click();
  await dialog.waitFor();
  assert.equal(await dialog.locator("article").count(), 2);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(acknowledged.length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test("nothing opens while another dialog is open", async () => {
  // The announcements arrive only once the update dialog is open.
  let release;
  const gate = new Promise((r) => { release = r; });
  const stubs = { get_announcements: async () => { await gate; return annView(["n1"]); }, acknowledge_announcements: () => annView([]) };
  const { page, context } = await openPage(env, "/overview", { stubs });
  await page.getByRole("button", { name: /检查更新|正在检查…/ }).click();
  const updates = page.getByRole("dialog", { name: "软件更新" });
  await updates.waitFor();
  release();
  await page.waitForFunction(() => document.querySelector("button[aria-label='公告']")?.title === "有未读平台公告");
  await page.waitForTimeout(1000);
  assert.equal(await page.getByRole("dialog", { name: "平台公告" }).count(), 0);
  // The announcement button does nothing meanwhile either.
  await page.evaluate(() => document.querySelector("button[aria-label='公告']").click());
  assert.equal(await page.getByRole("dialog", { name: "平台公告" }).count(), 0);
  await updates.locator(".overlay-footer button").first().click();
  await page.getByRole("dialog", { name: "平台公告" }).waitFor();
  await context.close();
});

test("on the page's clock: the cool-down holds the next announcement back a minute, the refresh comes five minutes on", async () => {
  const items = [
    { id: "c1", title: "第一条", content: "一", published_at: "2026-12-17T08:00:00Z" },
    { id: "c2", title: "第二条", content: "二", published_at: "2026-12-17T09:00:00Z" },
    { id: "c3", title: "第三条", content: "三", published_at: "2026-12-17T10:00:00Z" },
  ];
  let published = 1;
  const read = new Set();
  const view = () => ({ scope: "acct:kovrani:sub-1", items: items.slice(0, published),
    unread_ids: items.slice(0, published).map((i) => i.id).filter((id) => !read.has(id)) });
  let fetches = 0;
  const stubs = {
    get_announcements: () => { fetches++; return view(); },
    // The second one is published while the user reads the first.
    acknowledge_announcements: (a) => { for (const id of a.ids) read.add(id); published = Math.max(published, 2); return view(); },
  };
  const { page, context, errors } = await openPage(env, "/overview", { stubs, clock: true });
  const dialog = page.getByRole("dialog", { name: "平台公告" });
  await page.clock.runFor(500);
  await dialog.getByRole("heading", { name: "第一条" }).waitFor();
  await dialog.getByRole("button", { name: "知道了" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.waitForFunction(() => document.querySelector("button[aria-label='公告']")?.title === "有未读平台公告");

  // The acknowledgement's answer names the second as unread; it opens only
  // once the minute after closing has passed.
  await page.clock.runFor(30_000);
  assert.equal(await dialog.count(), 0);
  await page.clock.runFor(31_000);
  await dialog.getByRole("heading", { name: "第二条" }).waitFor();
  assert.equal(await dialog.locator("article").count(), 1);
  await dialog.getByRole("button", { name: "知道了" }).click();
  await dialog.waitFor({ state: "detached" });

  // The third comes with the refresh five minutes after the first fetch, and
  // no fetch happens before then.
  published = 3;
  assert.equal(fetches, 1);
  await page.clock.runFor(150_000);
  assert.equal(fetches, 1);
  assert.equal(await dialog.count(), 0);
  await page.clock.runFor(120_000);
  await dialog.getByRole("heading", { name: "第三条" }).waitFor();
  assert.equal(fetches, 2);
  assert.deepEqual(errors, []);
  await context.close();
});

test("screenshots of the update and announcement dialogs, light and dark, with axe", async () => {
  const downloading = { phase: "downloading", current_version: "1.2.7", available_version: "1.3.0", notes: "更快的启动。\n修复托盘菜单。",
    downloaded: 1_048_575, total: 3_145_728 };
  const stubs = { get_app_update_status: downloading, check_app_update: downloading, get_announcements: annView([]) };
  const problems = await shots(env, "update-dialog", "/overview", { stubs }, async (page) => {
    await page.getByRole("button", { name: "正在下载更新" }).click();
    await page.getByRole("progressbar", { name: "更新下载进度" }).waitFor();
  });
  problems.push(...await shots(env, "announcements", "/overview", { stubs: { get_announcements: annView(["n1", "n2"]) } }, async (page) => {
    await page.getByRole("dialog", { name: "平台公告" }).waitFor();
  }));
  assert.deepEqual(problems, []);
});
