// `make demo`'s launcher as a person starts it, headless under Xvfb: the
// window against the loopback platform with a throwaway home. The page is
// driven through sign-in, a new key and Codex CLI's setup from inside the
// window (the road's steps); then the real `codex exec` runs with the
// command line's environment the launcher wrote, and answers through the
// demo relay; Ctrl-C stops the window and the platform.
//   node demo_webkit.mjs BUILD_DIR OUTPUT_DIR (under xvfb-run and dbus-run-session)
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { answersThrough, root, runTool } from "../../ui/e2e/loopback.mjs";

const [build, outRoot] = process.argv.slice(2);
assert.ok(build && outRoot, "usage: demo_webkit.mjs BUILD_DIR OUTPUT_DIR");
const out = join(outRoot, "demo-road");
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "kovra-demo-"));
const dir = join(work, "demo");
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

let launcher = null;
let ended = null;
let text = "";
let status = 1;
try {
  launcher = spawn("node", [join(root, "scripts/demo.mjs"), build, "--dir", dir, "--road", out], {
    stdio: ["ignore", "pipe", "pipe"] });
  launcher.stdout.on("data", (d) => { text += d; });
  launcher.stderr.on("data", (d) => { text += d; });
  launcher.once("exit", (code, signal) => { ended = { code, signal }; });

  const report = join(out, "road.json");
  const limit = Date.now() + 600_000;
  while (!existsSync(report)) {
    assert.ok(ended === null, `the launcher ended early (${JSON.stringify(ended)}):\n${text}`);
    assert.ok(Date.now() < limit, `the road did not finish:\n${text}`);
    await pause(100);
  }
  const steps = JSON.parse(readFileSync(report, "utf8"));
  assert.deepEqual(steps.map((s) => s.error ? `${s.step ?? "?"}: ${s.error}` : s.step),
    ["sign-in", "keys", "codex-setup", "overview"]);
  assert.match(steps[0].text, /\$\s?42\.50/);
  assert.match(text, /Signed in as "demo"/);
  assert.match(text, /codex exec/);

  // The demo's own description: every server on 127.0.0.1, the home inside it.
  const demo = JSON.parse(readFileSync(join(dir, "demo.json"), "utf8"));
  for (const url of [demo.origin, demo.issuer, demo.lines.main, demo.lines.backup]) {
    assert.equal(new URL(url).hostname, "127.0.0.1", url);
  }
  assert.ok(demo.home.startsWith(dir), demo.home);
  assert.ok(existsSync(join(demo.home, ".codex/config.toml")), "Codex was not configured in the demo home");
  assert.ok(text.includes(`  . ${demo.envFile}\n`), "the launcher does not name its environment file");

  // The real Codex CLI, run as a person runs the printed lines in a terminal.
  const site = { origin: demo.origin };
  await answersThrough(site, "Codex", () => runTool("bash", ["-c", `. '${demo.envFile}' && ${demo.commands.codex}`],
    { home: demo.home, cwd: work }), "main", "/v1/responses");

  // Ctrl-C stops the window and the platform.
  launcher.kill("SIGINT");
  const stopBy = Date.now() + 30_000;
  while (ended === null) {
    assert.ok(Date.now() < stopBy, "the launcher did not stop on Ctrl-C");
    await pause(50);
  }
  assert.equal(ended.code, 0, `exit ${JSON.stringify(ended)}:\n${text}`);
  await pause(500);
  const gone = await fetch(`${demo.origin}/__test/answered`).then(() => false, () => true);
  assert.ok(gone, "the loopback platform still answers after the demo stopped");
  console.log("ok: the demo signed in, connected Codex CLI, and codex exec answered through the demo relay");
  status = 0;
} catch (e) {
  console.error(e);
} finally {
  if (launcher && ended === null) launcher.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}
process.exit(status);
