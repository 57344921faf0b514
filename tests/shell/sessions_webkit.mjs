// The sessions page in the real application's WebKitGTK window under Xvfb,
// on a session the real Codex wrote through a loopback relay: the page's
// own script loads on first use under the document's policy, and the
// grouping and collapsed group chosen there are still in place after the
// application restarts on the same home.
//   node sessions_webkit.mjs PROBE_BINARY OUTPUT_DIR
// (run under xvfb-run and dbus-run-session).
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { ask, startRelay } from "../../ui/e2e/session_stores.mjs";

const [probe, outRoot] = process.argv.slice(2);
assert.ok(probe && outRoot, "usage: sessions_webkit.mjs PROBE_BINARY OUTPUT_DIR");
const out = join(outRoot, "webkit-sessions");
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

const work = mkdtempSync(join(tmpdir(), "kovra-webkit-sessions-"));
let status = 1;
let app = null;
// One run of the application until the page's report is written.
async function run(phase) {
  const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) =>
    !/^(OPENAI_|CODEX_|ANTHROPIC_|GEMINI_|OPENCODE_|CLAUDE_CONFIG_DIR|https?_proxy|HTTPS?_PROXY|NODE_OPTIONS|KOVRA_)/.test(k)));
  const log = openSync(join(outRoot, `webkit-sessions-${phase}.log`), "w");
  app = spawn(probe, [], {
    env: { ...clean, HOME: join(work, "home"), KOVRA_DATA_DIR: join(work, "data"), XDG_RUNTIME_DIR: join(work, "run"),
      XDG_DATA_HOME: join(work, "xdg"), XDG_CONFIG_HOME: join(work, "config"), XDG_CACHE_HOME: join(work, "cache"),
      KOVRA_LOG: "debug", NO_AT_BRIDGE: "1", NO_PROXY: "127.0.0.1", KOVRA_VAULT_FILE: join(work, "vault.json"),
      CODEX_HOME: join(work, "home/.codex"), KOVRA_TEST_PAGE_SESSIONS: out, KOVRA_TEST_SESSIONS_PHASE: phase },
    stdio: ["ignore", log, log],
  });
  let ended = null;
  app.once("exit", (code, signal) => { ended = { code, signal }; });
  const report = join(out, `sessions-${phase}.json`);
  const limit = Date.now() + 240_000;
  while (!existsSync(report)) {
    assert.ok(ended === null, `the application ended early (${JSON.stringify(ended)}); see webkit-sessions-${phase}.log`);
    assert.ok(Date.now() < limit, `the ${phase} run did not finish`);
    await pause(100);
  }
  app.kill("SIGTERM");
  while (ended === null) await pause(50);
  assert.equal(ended.code, 0, `exit ${JSON.stringify(ended)}`);
  app = null;
  const [step] = JSON.parse(readFileSync(report, "utf8"));
  assert.ok(!step.error, `${phase}: ${step.error}`);
  const shot = join(out, `webkit-sessions-${phase}.png`);
  assert.ok(existsSync(shot) && statSync(shot).size > 10_000, `${phase}: no screen capture`);
  return step;
}

try {
  for (const d of ["data", "run", "xdg", "config", "cache"]) mkdirSync(join(work, d), { recursive: true, mode: 0o700 });
  const relay = await startRelay("Hello from the loopback relay");
  await ask("codex", { work, relay, project: join(work, "projects", "webkit-app"), prompt: "A question asked in WebKit's test." });
  await ask("codex", { work, relay, project: join(work, "projects", "other-app"), prompt: "Another question from another folder." });
  await relay.close();

  const first = await run("first");
  // The sessions page came with its own style sheet, its script was not
  // one the document named, and nothing was refused.
  assert.equal(first.chunk.style.length, 1, JSON.stringify(first.chunk));
  assert.ok(first.chunk.page && !first.chunk.main_has_page, JSON.stringify(first.chunk));
  assert.deepEqual(first.refused, []);
  assert.equal(first.sessions_style, "flex", "the sessions page's style sheet applies");
  assert.equal(first.grouping, "time");
  assert.equal(first.first_expanded, "false");
  assert.deepEqual(first.stored, ["time", JSON.stringify([`time:${first.first_group}`])]);
  assert.ok(!first.overflow_x, "the page scrolls sideways");

  const again = await run("restart");
  assert.equal(again.grouping, "time", JSON.stringify(again));
  assert.equal(again.first_group, first.first_group);
  assert.equal(again.first_expanded, "false");
  assert.equal(again.rows, 0, "the collapsed group's sessions stay hidden");
  assert.deepEqual(again.refused, []);
  console.log("ok: the sessions page loaded under the policy and its grouping survived a restart");
  status = 0;
} catch (e) {
  console.error(e);
} finally {
  if (app && app.exitCode === null && app.signalCode === null) app.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}
process.exit(status);
