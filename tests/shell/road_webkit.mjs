// The main road signed in, in the real application's WebKitGTK window under
// Xvfb, against the loopback platform: a real OpenID Connect provider as the
// issuer, the account API, published configuration and relay lines behind
// it over TLS. The page is driven from inside the window (the probe build's
// road steps); this script starts the platform and the application, plays
// the user in the system browser when the page opens the sign-in address,
// checks each step's report and its screen capture, and then has the real
// Codex command-line tool answer through the line the page connected it to.
//   node road_webkit.mjs PROBE_BINARY LOOPBACK_PLATFORM OUTPUT_DIR
// (run under xvfb-run and dbus-run-session).
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync, openSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { answersThrough, root, runTool, startPlatform } from "../../ui/e2e/loopback.mjs";

const [probe, platformPath, outRoot] = process.argv.slice(2);
assert.ok(probe && platformPath && outRoot, "usage: road_webkit.mjs PROBE_BINARY LOOPBACK_PLATFORM OUTPUT_DIR");
const codexCli = join(root, "tests/peers-codex/node_modules/.bin/codex");
const out = join(outRoot, "webkit-road");
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

const work = mkdtempSync(join(tmpdir(), "kovra-webkit-road-"));
let app, platform;
let status = 1;
try {
  const ca = join(work, "ca.pem");
  platform = await startPlatform(ca, platformPath);
  const { site, provider } = platform;
  const issuer = site.issuer;

  const home = join(work, "home");
  const codexHome = join(work, "codex");
  mkdirSync(join(home, ".local/bin"), { recursive: true });
  symlinkSync(codexCli, join(home, ".local/bin/codex"));
  mkdirSync(codexHome, { recursive: true });
  const original = "# mine\nmodel = \"o3\"\n";
  writeFileSync(join(codexHome, "config.toml"), original);
  for (const d of ["data", "run", "xdg", "claude"]) mkdirSync(join(work, d), { recursive: true, mode: 0o700 });

  const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) =>
    !/^(OPENAI_|CODEX_|ANTHROPIC_|https?_proxy|HTTPS?_PROXY|NODE_OPTIONS|KOVRA_)/.test(k)));
  const log = openSync(join(outRoot, "webkit-road.log"), "w");
  app = spawn(probe, [], {
    env: { ...clean, HOME: home, KOVRA_DATA_DIR: join(work, "data"), XDG_RUNTIME_DIR: join(work, "run"),
      XDG_DATA_HOME: join(work, "xdg"), XDG_CONFIG_HOME: join(work, "xdg/config"), XDG_CACHE_HOME: join(work, "xdg/cache"),
      KOVRA_LOG: "debug", NO_AT_BRIDGE: "1", NO_PROXY: "127.0.0.1",
      KOVRA_TEST_PAGE_ROAD: out, KOVRA_TEST_ISSUER: issuer, KOVRA_TEST_CLIENT_ID: "kovra-rs", KOVRA_TEST_CA_FILE: ca,
      SSL_CERT_FILE: ca, KOVRA_VAULT_FILE: join(work, "vault.json"), CODEX_HOME: codexHome,
      CLAUDE_CONFIG_DIR: join(work, "claude") },
    stdio: ["ignore", log, log],
  });
  let ended = null;
  app.once("exit", (code, signal) => { ended = { code, signal }; });

  // The user signs in in the browser the page opened; then the walk ends.
  const opened = join(out, "opened.txt");
  const report = join(out, "road.json");
  let signedIn = false;
  const limit = Date.now() + 600_000;
  while (!existsSync(report)) {
    assert.ok(ended === null, `the application ended early (${JSON.stringify(ended)}); see webkit-road.log`);
    assert.ok(Date.now() < limit, "the road did not finish");
    if (!signedIn && existsSync(opened)) {
      const url = readFileSync(opened, "utf8").split("\n").find((u) => u.startsWith(issuer));
      if (url) {
        provider.send({ cmd: "authorize", url, account: "dev" });
        const approved = await provider.next();
        assert.ok(approved.location, JSON.stringify(approved));
        await fetch(approved.location);
        signedIn = true;
      }
    }
    await pause(100);
  }
  const steps = JSON.parse(readFileSync(report, "utf8"));
  assert.deepEqual(steps.map((s) => s.error ? `${s.step ?? "?"}: ${s.error}` : s.step),
    ["sign-in", "keys", "codex-setup", "overview"]);
  for (const s of steps) {
    assert.ok(!s.overflow_x, `${s.step} scrolls sideways`);
    const shot = join(out, `webkit-road-${s.step}.png`);
    assert.ok(existsSync(shot) && statSync(shot).size > 10_000, `${s.step}: no screen capture`);
  }
  assert.ok(signedIn, "the page never opened the sign-in address");
  assert.match(steps[0].text, /\$\s?42\.50/);
  assert.match(steps.at(-1).codex_row, /已(配置|连接)/);
  assert.notEqual(readFileSync(join(codexHome, "config.toml"), "utf8"), original, "Codex was not configured");

  // The real Codex answers through the line with one of the account's keys.
  await answersThrough(site, "Codex", () => runTool(codexCli, ["exec", "--skip-git-repo-check", "Answer with one word."], {
    home, cwd: work, env: { CODEX_HOME: codexHome, CODEX_CA_CERTIFICATE: ca, SSL_CERT_FILE: ca, NO_COLOR: "1" } }),
  "main", "/v1/responses");

  // The window quits cleanly.
  app.kill("SIGTERM");
  while (ended === null) await pause(50);
  assert.equal(ended.code, 0, `exit ${JSON.stringify(ended)}`);
  console.log(`ok: signed in, key created, Codex connected and answering, in WebKitGTK (${steps.length} steps)`);
  status = 0;
} catch (e) {
  console.error(e);
} finally {
  if (app && app.exitCode === null && app.signalCode === null) app.kill("SIGKILL");
  platform?.stop();
  rmSync(work, { recursive: true, force: true });
}
process.exit(status);
