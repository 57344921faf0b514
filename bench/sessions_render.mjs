// First render of 10,000 sessions in the sessions page against the same
// rows rendered without virtualisation, in the same Chromium run.
//   node bench/sessions_render.mjs UI_DIST [RUNS]
// The page is served from the build with a stand-in bridge whose session
// list answers 10,000 rows; the time runs from the list's answer to the
// first frame that shows rows. The baseline page loads the same style
// sheets and builds one row element per session with the same markup.
// Reports the medians, their ratio and the rows each leaves in the DOM.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { servePage } from "./page_server.mjs";
import { pageFiles } from "./page_sizes.mjs";

const dist = process.argv[2];
const runs = Number(process.argv[3] ?? 5);
if (!dist) throw new Error("usage: sessions_render.mjs UI_DIST [RUNS]");
const require = createRequire(join(process.cwd(), "ui", "package.json"));
const { chromium } = require("playwright-core");

const COUNT = 10000;
const manifest = JSON.parse(readFileSync(join(dist, ".vite", "manifest.json"), "utf8"));
const sessionsCss = Object.values(manifest).find((c) => c.isDynamicEntry && /SessionsPage\.tsx$/.test(c.src ?? "")).css[0];
const { style } = pageFiles(dist);

const baseline = `<!doctype html><html lang="zh-CN"><head><meta charset="UTF-8">
<link rel="stylesheet" href="/${style}"><link rel="stylesheet" href="/${sessionsCss}"></head>
<body><div class="app-shell"><main class="app-content"><div class="page-container"><div class="sessions-page">
<div class="session-scroll" id="list"></div></div></div></main></div>
<script type="module" src="/baseline.js"></script></body></html>`;
// The same rows as the page: a group row per project, then its sessions.
const baselineScript = `
const el = (tag, cls, text) => { const e = document.createElement(tag); if (cls) e.className = cls; if (text !== undefined) e.textContent = text; return e; };
window.__render = (sessions) => {
  const list = document.getElementById("list");
  const start = performance.now();
  let project = null;
  for (const s of sessions) {
    if (s.project !== project) {
      project = s.project;
      const g = el("button", "session-group");
      g.append(el("span", "session-group-mark", "⌄"), el("span", "session-group-label", s.project), el("span", "session-group-count", "100 个会话"));
      list.append(g);
    }
    const row = el("button", "session-row");
    const img = el("img", "tool-logo session-row-logo"); img.width = 28; img.height = 28; img.alt = "";
    const body = el("span", "session-row-body");
    body.append(el("span", "session-row-title", s.title), el("span", "session-row-project mono", s.project),
      el("span", "session-row-meta", "Codex · " + new Date(s.updated_at).toLocaleString("zh-CN", { hour12: false }) + " · " + s.message_count + " 条记录"));
    row.append(img, body);
    list.append(row);
  }
  return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(performance.now() - start))));
};`;

const { origin, close } = await servePage(dist, { "/baseline.html": baseline, "/baseline.js": baselineScript });

function sessionList(count) {
  return Array.from({ length: count }, (_, i) => ({
    id: `codex:${i}`, session_id: `0199a1b2-${String(i).padStart(8, "0")}`, title: `会话 ${i}：修复构建并补充测试`,
    project: `/home/dev/project-${Math.floor(i / 100)}`, agent: "codex",
    updated_at: new Date(Date.UTC(2025, 0, 1) + i * 60000).toISOString(), archived: false, message_count: 12 + (i % 40),
  }));
}

// The stand-in bridge answers the list once the page asks, and marks the moment.
function stubBridge(count) {
  const sessions = Array.from({ length: count }, (_, i) => ({
    id: `codex:${i}`, session_id: `0199a1b2-${String(i).padStart(8, "0")}`, title: `会话 ${i}：修复构建并补充测试`,
    project: `/home/dev/project-${Math.floor(i / 100)}`, agent: "codex",
    updated_at: new Date(Date.UTC(2025, 0, 1) + i * 60000).toISOString(), archived: false, message_count: 12 + (i % 40),
  }));
  const snap = { version: "bench", signed_in: false, settings: { theme: "light" }, site: { site_id: "kovrani", lines: [] } };
  window.__kovra = {
    async invoke(cmd) {
      if (cmd === "get_snapshot" || cmd === "refresh_desktop_config") return snap;
      if (cmd === "list_local_sessions") { window.__answered = performance.now(); return { sessions, warnings: [] }; }
      throw { code: "INTERNAL", message: "bench" };
    },
    async listen() { return () => {}; },
  };
  // The first frame after the rows appear, seen from inside the page.
  new MutationObserver((_m, observer) => {
    if (window.__answered === undefined || !document.querySelector(".session-row")) return;
    observer.disconnect();
    requestAnimationFrame(() => requestAnimationFrame(() => { window.__shown = performance.now(); }));
  }).observe(document, { childList: true, subtree: true });
}

const browser = await chromium.launch({ executablePath: process.env.KOVRA_CHROMIUM || "/usr/bin/chromium",
  args: ["--headless=new", "--no-sandbox", "--disable-gpu"] });
async function pageRun() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(stubBridge, COUNT);
  await page.goto(`${origin}/#/sessions`);
  await page.waitForFunction(() => window.__shown !== undefined);
  const ms = await page.evaluate(() => window.__shown - window.__answered);
  const rows = await page.locator(".session-row, .session-group").count();
  await page.close();
  return { ms, rows };
}
async function baselineRun() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`${origin}/baseline.html`);
  await page.waitForFunction(() => typeof window.__render === "function");
  const ms = await page.evaluate((list) => window.__render(list), sessionList(COUNT));
  const rows = await page.locator(".session-row, .session-group").count();
  await page.close();
  return { ms, rows };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ours = [], plain = [];
for (let i = 0; i < runs; i++) {
  plain.push(await baselineRun());
  ours.push(await pageRun());
}
await browser.close();
close();
const p = median(ours.map((r) => r.ms)), b = median(plain.map((r) => r.ms));
console.log(`sessions page, ${COUNT} sessions: first render ${p.toFixed(1)} ms with ${ours[0].rows} rows in the DOM; ` +
  `non-virtualised list ${b.toFixed(1)} ms with ${plain[0].rows} rows; ratio ${(p / b).toFixed(2)} (${runs} runs)`);
