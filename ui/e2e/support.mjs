// Shared pieces of the browser tests: the harness process, the browser, the
// bridge transport the harness speaks, command stubs, axe and screenshots.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import axeCore from "axe-core";

export const harnessPath = process.env.KOVRA_PAGE_HARNESS;
export const chromiumPath = process.env.KOVRA_CHROMIUM || "/usr/bin/chromium";
export const out = process.env.KOVRA_E2E_OUT || tmpdir();

// Installed as the page's bridge before any page script runs (the shipped
// page and its policy stay unchanged).
export function installBridge({ token }) {
  const listeners = new Map();
  const source = new EventSource(`/__bridge/events?token=${token}`);
  source.onmessage = (m) => {
    const { event, payload } = JSON.parse(m.data);
    for (const fn of listeners.get(event) ?? []) fn(payload);
  };
  window.__kovra = {
    async invoke(cmd, args) {
      const res = await fetch(`/__bridge/invoke/${cmd}`, {
        method: "POST",
        headers: { "X-Kovra-Token": token, "Content-Type": "application/json" },
        body: JSON.stringify(args ?? {}),
      });
      const reply = await res.json();
      if (reply.ok) return reply.value;
      throw reply.error;
    },
    async listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return () => listeners.get(event).delete(fn);
    },
  };
}

// Starts the harness on a throwaway home and data folder (or `work`, with
// `env` on top of the process's), and the browser.
export async function startHarness({ work = mkdtempSync(join(tmpdir(), "kovra-e2e-")), env = {} } = {}) {
  assert.ok(harnessPath, "KOVRA_PAGE_HARNESS names the harness binary");
  mkdirSync(out, { recursive: true });
  mkdirSync(join(work, "home"), { recursive: true });
  const harness = spawn(harnessPath, [], {
    env: { ...process.env, HOME: join(work, "home"), KOVRA_DATA_DIR: join(work, "data"), XDG_DATA_HOME: join(work, "xdg"),
      XDG_CONFIG_HOME: join(work, "config"), ...env },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: harness.stdout });
  const hello = JSON.parse(await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    harness.once("exit", (code) => reject(new Error(`harness ended with ${code}`)));
  }));
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-dev-shm-usage", "--no-first-run", "--disable-extensions", "--disable-sync", "--font-render-hinting=none"],
  });
  const post = (path, body) => fetch(new URL(path, hello.url), {
    method: "POST", headers: { "X-Kovra-Token": hello.token }, body });
  // The first address the app handed to the system browser that `match`
  // accepts; the page opens it after the click that asks, not at once.
  const opened = async (match, timeout = 30_000) => {
    const until = Date.now() + timeout;
    for (;;) {
      const urls = await (await post("/__bridge/test/opened", "")).json();
      const url = urls.find(match);
      if (url) return url;
      assert.ok(Date.now() < until, `nothing matching opened: ${JSON.stringify(urls)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  return {
    hello, browser, post, work, opened,
    // With `keepWork`, the work folder stays for a harness started again
    // over it.
    async stop({ keepWork = false } = {}) {
      await browser.close();
      const ended = harness.exitCode !== null || harness.signalCode !== null
        ? Promise.resolve() : new Promise((r) => harness.once("exit", r));
      harness.kill("SIGTERM");
      const stuck = setTimeout(() => harness.kill("SIGKILL"), 20_000);
      await ended;
      clearTimeout(stuck);
      if (keepWork) return;
      // A tool the harness was probing may outlive it for a moment and still
      // write into its home (Claude Code does): remove it all again until
      // nothing comes back; a folder that keeps coming back is left behind
      // rather than failing the test's cleanup.
      for (let tries = 1; ; tries++) {
        try {
          rmSync(work, { recursive: true, force: true });
          break;
        } catch (e) {
          if (e.code !== "ENOTEMPTY" || tries === 40) {
            console.error(`# left ${work} behind: ${e.message}`);
            break;
          }
          await new Promise((r) => setTimeout(r, 250));
        }
      }
    },
  };
}

// A page on `route` with optional command stubs: a stub is a value, or a
// function of the arguments (and the real reply for "get_snapshot").
export async function openPage(env, route, { theme = "light", width = 1280, height = 800, stubs = {}, clock = false } = {}) {
  const context = await env.browser.newContext({ viewport: { width, height }, locale: "zh-CN", timezoneId: "Asia/Shanghai",
    colorScheme: theme === "dark" ? "dark" : "light" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (clock) await page.clock.install();
  await page.addInitScript(installBridge, { token: env.hello.token });
  await page.addInitScript((t) => localStorage.setItem("kovra.appearance", t), theme);
  const calls = [];
  // A command the page sent just before the test closed the context finds
  // the context gone, or the real reply it fetched already disposed (the
  // close may be told before or after the failure); only that failure is
  // let go.
  let closed = false;
  context.once("close", () => { closed = true; });
  const answer = async (r) => {
    const cmd = new URL(r.request().url()).pathname.split("/").pop();
    const args = JSON.parse(r.request().postData() || "{}");
    calls.push([cmd, args]);
    if (!(cmd in stubs)) return r.continue();
    const stub = stubs[cmd];
    let real;
    if (cmd === "get_snapshot") real = (await (await r.fetch()).json()).value;
    try {
      const value = typeof stub === "function" ? await stub(args, real) : stub;
      await r.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: value ?? null }) });
    } catch (error) {
      await r.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error }) });
    }
  };
  await page.route("**/__bridge/invoke/**", async (r) => {
    try {
      await answer(r);
    } catch (e) {
      if (!closed && !/has been (closed|disposed)|context disposed/.test(String(e?.message ?? e))) throw e;
    }
  });
  await page.goto(new URL(`#${route}`, env.hello.url).toString());
  await page.locator(".app-shell, .onboarding").first().waitFor();
  // The snapshot's theme is applied on every load; keep the requested one.
  return { page, context, calls, errors };
}

// Every rule of axe has one impact, and only serious and critical findings
// fail a test, so only the rules that can report one run. Without that rule
// table (another axe version), every rule runs and the filter below does the
// same job.
const impactRules = axeCore._audit?.rules?.every((r) => typeof r.impact === "string")
  ? axeCore._audit.rules.filter((r) => r.enabled !== false && ["serious", "critical"].includes(r.impact)).map((r) => r.id)
  : [];
const reportedRules = impactRules.includes("color-contrast") && impactRules.includes("button-name") ? impactRules : null;

// Runs axe on the page; returns the serious and critical violations. axe's
// source goes into a document once and stays for the next run on it (the
// page builder injects it afresh each time, and finishes every run in a new
// blank page: most of a run's cost). The page holds no frames, so the whole
// run happens in its own document.
export async function axe(page) {
  if (!(await page.evaluate(() => typeof window.axe?.run === "function"))) await page.evaluate(axeCore.source);
  const violations = await page.evaluate((rules) => window.axe.run(document, {
    resultTypes: ["violations"], ...(rules ? { runOnly: { type: "rule", values: rules } } : {}),
  }).then((r) => r.violations.map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.slice(0, 3).map((n) => n.target.join(" ")) }))),
  reportedRules);
  return violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.targets.join(", ")}`);
}

// Waits until the page is at rest: its animations that end (a page's rise,
// a toast's, a bar's transition) have ended and a frame has been drawn after
// them. The endless ones (skeletons, spinners) are not waited for.
async function settled(page) {
  await page.evaluate(async () => {
    const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(ending.map((a) => a.finished.catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
}

// Screenshots of the page in light and dark at 1280 and 768 px, with axe on
// each. The page is opened and prepared once per theme; the narrow view is
// the same page with its window made narrower, as a user would.
export async function shots(env, name, route, options = {}, prepare = async () => {}) {
  const problems = [];
  for (const theme of ["light", "dark"]) {
    // The snapshot carries the theme to show, whatever the settings hold.
    const snapshot = options.stubs?.get_snapshot;
    const stubs = { ...options.stubs, get_snapshot: async (a, real) => {
      const value = snapshot ? await snapshot(a, real) : real;
      return { ...value, settings: { ...value.settings, theme } };
    } };
    const { page, context, errors } = await openPage(env, route, { ...options, stubs, theme, width: 1280 });
    await prepare(page);
    for (const width of [1280, 768]) {
      if (width !== 1280) await page.setViewportSize({ width, height: 800 });
      await settled(page);
      // The frame scrolls its content area; grow the window to show all of it.
      const height = await page.evaluate(() => {
        const main = document.getElementById("main-content");
        return main ? window.innerHeight - main.clientHeight + main.scrollHeight : document.body.scrollHeight;
      });
      if (height > 800) await page.setViewportSize({ width, height: Math.min(height, 4000) });
      await page.screenshot({ path: join(out, `page-${name}-${theme}-${width}.png`), fullPage: true });
      problems.push(...(await axe(page)).map((v) => `${theme}/${width}: ${v}`));
    }
    problems.push(...errors);
    await context.close();
  }
  return problems;
}

// The snapshot of a signed-in account on top of the real one.
export function signedIn(real, extra = {}) {
  return {
    ...real, signed_in: true, account_subject: "sub-1", username: "dev", display_name: "林晓", user_key_read_available: true,
    user_key_write_available: true, has_cli_key: false, key_minting_available: true,
    settings: { ...real.settings, issuer: real.site.issuer, client_id: real.site.client_id, quota_per_unit: 500000,
      notify: { enabled: true, threshold_raw_units: 2500000 }, ...(extra.settings ?? {}) },
    ...Object.fromEntries(Object.entries(extra).filter(([k]) => k !== "settings")),
  };
}
