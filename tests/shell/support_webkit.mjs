// The support checks in the real application's WebKitGTK window under Xvfb:
// the diagnostics page generates the redacted report and copies it, and the
// text on the X clipboard (read with xclip) is that report, without the
// canary key planted in the environment and in Codex's files; the Codex
// one-click repair dialog refuses to close while its scan runs and closes
// once it has answered. The page is driven from inside the window (the probe
// build's support steps); this script checks their reports and captures.
//   node support_webkit.mjs PROBE_BINARY OUTPUT_DIR
// (run under xvfb-run and dbus-run-session).
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

const [probe, outRoot] = process.argv.slice(2);
assert.ok(probe && outRoot, "usage: support_webkit.mjs PROBE_BINARY OUTPUT_DIR");
const out = join(outRoot, "webkit-support");
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const canary = "sk-canary-7f3a9c1e5b2d4f6a8c0e1b3d5f7a9c2e";

const work = mkdtempSync(join(tmpdir(), "kovra-webkit-support-"));
let app;
let status = 1;
try {
  const home = join(work, "home");
  const codexHome = join(work, "codex");
  for (const d of [home, codexHome]) mkdirSync(d, { recursive: true });
  for (const d of ["data", "run", "xdg"]) mkdirSync(join(work, d), { recursive: true, mode: 0o700 });
  writeFileSync(join(codexHome, "config.toml"), `model = "gpt-5"\nmodel_provider = "kovrani"\n\n[model_providers.kovrani]\n` +
    `name = "Kovrani"\nbase_url = "https://relay.kovra.test/v1"\nexperimental_bearer_token = "${canary}"\n`);
  writeFileSync(join(codexHome, "auth.json"), JSON.stringify({ OPENAI_API_KEY: canary }, null, 2));

  const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) =>
    !/^(OPENAI_|CODEX_|ANTHROPIC_|https?_proxy|HTTPS?_PROXY|NODE_OPTIONS|KOVRA_)/.test(k)));
  const log = openSync(join(outRoot, "webkit-support.log"), "w");
  app = spawn(probe, [], {
    env: { ...clean, HOME: home, KOVRA_DATA_DIR: join(work, "data"), XDG_RUNTIME_DIR: join(work, "run"),
      XDG_DATA_HOME: join(work, "xdg"), XDG_CONFIG_HOME: join(work, "xdg/config"), XDG_CACHE_HOME: join(work, "xdg/cache"),
      NO_AT_BRIDGE: "1", KOVRA_TEST_PAGE_SUPPORT: out, KOVRA_VAULT_FILE: join(work, "vault.json"),
      CODEX_HOME: codexHome, OPENAI_API_KEY: canary },
    stdio: ["ignore", log, log],
  });
  let ended = null;
  app.once("exit", (code, signal) => { ended = { code, signal }; });

  const report = join(out, "support.json");
  const limit = Date.now() + 300_000;
  while (!existsSync(report)) {
    assert.ok(ended === null, `the application ended early (${JSON.stringify(ended)}); see webkit-support.log`);
    assert.ok(Date.now() < limit, "the support checks did not finish");
    await pause(100);
  }
  const steps = JSON.parse(readFileSync(report, "utf8"));
  assert.deepEqual(steps.map((s) => s.error ? `${s.step ?? "?"}: ${s.error}` : s.step), ["report", "repair-busy"]);
  for (const s of steps) {
    assert.ok(!s.overflow_x, `${s.step} scrolls sideways`);
    const shot = join(out, `webkit-support-${s.step}.png`);
    assert.ok(existsSync(shot) && statSync(shot).size > 10_000, `${s.step}: no screen capture`);
  }

  // The report on the clipboard is the one shown, and holds no key.
  const [copy, repair] = steps;
  assert.ok(copy.copied, copy.text);
  assert.ok(copy.report.length > 100, copy.report);
  const clipboard = execFileSync("xclip", ["-selection", "clipboard", "-o"], { encoding: "utf8", timeout: 10_000 });
  assert.equal(clipboard, copy.report);
  assert.ok(!clipboard.includes(canary), "the copied report holds the canary key");
  assert.ok(!clipboard.includes(canary.slice(3, 20)), "the copied report holds part of the canary key");

  // The repair dialog stayed open while busy, with its close buttons disabled.
  assert.equal(repair.open_while_busy, true);
  assert.equal(repair.closers, 2);
  assert.equal(repair.closers_disabled, true);
  assert.equal(repair.closed_after, true);

  app.kill("SIGTERM");
  while (ended === null) await pause(50);
  assert.equal(ended.code, 0, `exit ${JSON.stringify(ended)}`);
  console.log("ok: the redacted report reached the clipboard without the key; the repair dialog stayed open while busy");
  status = 0;
} catch (e) {
  console.error(e);
} finally {
  if (app && app.exitCode === null && app.signalCode === null) app.kill("SIGKILL");
  // The web view's helper processes may still be writing their caches.
  try { rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }); } catch { /* left in the temporary folder */ }
}
process.exit(status);
