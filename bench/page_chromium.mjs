// Page start-up in Chromium and the bundle sizes.
//   node bench/page_chromium.mjs UI_DIST [RUNS]
// Serves the built page on 127.0.0.1 with an instant stand-in bridge and
// measures navigation start to the page's first paint with content (its
// "kovra-first-paint" mark) against a bare page that loads a script and a
// style sheet of the same sizes; reports the ratio of the medians. Then
// prints the plain and brotli sizes of the script and style sheet and fails
// when either is above its budget.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync } from "node:zlib";
import { createRequire } from "node:module";
import { servePage } from "./page_server.mjs";
import { pageFiles } from "./page_sizes.mjs";

const dist = process.argv[2];
const runs = Number(process.argv[3] ?? 7);
if (!dist) throw new Error("usage: page_chromium.mjs UI_DIST [RUNS]");
const require = createRequire(join(process.cwd(), "ui", "package.json"));
const { chromium } = require("playwright-core");

// The entry's own script and style sheet; the sessions page is a chunk of
// its own and is not loaded at start.
const { script, style } = pageFiles(dist);
const scriptBytes = readFileSync(join(dist, script));
const styleBytes = readFileSync(join(dist, style));
const bare = {
  "/bare.html": `<!doctype html><html lang="zh-CN"><head><meta charset="UTF-8"><link rel="stylesheet" href="/bare.css"><script type="module" src="/bare.js"></script></head><body><div id="root"></div></body></html>`,
  "/bare.js": `/*${"x".repeat(scriptBytes.length - 120)}*/document.getElementById("root").textContent="正在打开助手";requestAnimationFrame(()=>performance.mark("kovra-first-paint"));`,
  "/bare.css": `/*${"x".repeat(styleBytes.length - 4)}*/`,
};
const { origin, close } = await servePage(dist, bare);

const browser = await chromium.launch({ executablePath: process.env.KOVRA_CHROMIUM || "/usr/bin/chromium",
  args: ["--headless=new", "--no-sandbox", "--disable-gpu"] });
function stubBridge() {
  const snap = { version: "bench", signed_in: false, settings: { theme: "light" }, site: { site_id: "kovrani", lines: [] } };
  window.__kovra = {
    async invoke(cmd) { if (cmd === "get_snapshot" || cmd === "refresh_desktop_config") return snap; throw { code: "INTERNAL", message: "bench" }; },
    async listen() { return () => {}; },
  };
}
async function firstPaint(url) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(stubBridge);
  await page.goto(url);
  await page.waitForFunction(() => performance.getEntriesByName("kovra-first-paint").length > 0);
  const ms = await page.evaluate(() => performance.getEntriesByName("kovra-first-paint")[0].startTime);
  await page.close();
  return ms;
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const page = [], baseline = [];
for (let i = 0; i < runs; i++) {
  baseline.push(await firstPaint(`${origin}/bare.html`));
  page.push(await firstPaint(`${origin}/`));
}
await browser.close();
close();
const p = median(page), b = median(baseline);
console.log(`chromium first paint: page ${p.toFixed(1)} ms, bare page of the same size ${b.toFixed(1)} ms, ratio ${(p / b).toFixed(2)} (${runs} runs)`);

const budget = { script: Math.floor(1.25 * 550975), style: Math.floor(1.25 * 103668) };
let over = false;
for (const [kind, name, bytes] of [["script", script, scriptBytes], ["style", style, styleBytes]]) {
  const br = brotliCompressSync(bytes).length;
  const ok = bytes.length <= budget[kind];
  over ||= !ok;
  console.log(`${kind} ${name}: ${bytes.length} B plain, ${br} B brotli; budget ${budget[kind]} B plain${ok ? "" : " — OVER BUDGET"}`);
}
process.exit(over ? 1 : 0);
