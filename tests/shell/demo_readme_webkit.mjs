// The README's road in `make demo`'s window, as a newcomer takes it: the
// launcher started headless under Xvfb, the README's steps walked by clicks
// on the window's navigation (sign-in, then Codex CLI, Claude Code, Gemini
// CLI and OpenCode connected on the access page; the Gemini connection
// check of the overview's row asked through the bridge), then every command line
// the README and the launcher print, run as printed in a fresh folder with
// the launcher's environment file. Each answers through the demo relay line,
// and none prints an error line (Codex's WebSocket reconnects included).
//   node demo_readme_webkit.mjs BUILD_DIR OUTPUT_DIR (under xvfb-run and dbus-run-session)
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { answer, answered, answersThrough, root, runTool } from "../../ui/e2e/loopback.mjs";

const [build, outRoot] = process.argv.slice(2);
assert.ok(build && outRoot, "usage: demo_readme_webkit.mjs BUILD_DIR OUTPUT_DIR");
const out = join(outRoot, "demo-readme");
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "kovra-readme-"));
const dir = join(work, "demo");
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The command lines of the README's "Try it" section: its indented blocks
// and its inline code that run a tool.
function readmeCommands() {
  const text = readFileSync(join(root, "README.md"), "utf8");
  const section = text.slice(text.indexOf("## Try it"), text.indexOf("\n## ", text.indexOf("## Try it") + 1));
  const lines = section.split("\n").filter((l) => /^ {7}\S/.test(l)).map((l) => l.trim());
  const inline = [...section.matchAll(/`((?:codex|claude|gemini|opencode) [^`]+)`/g)].map((m) => m[1]);
  return [...new Set([...lines, ...inline])];
}

// Lines of a tool's output that report an error.
const errorLines = (text) => text.split("\n").filter((l) => /error|reconnect/i.test(l));

let launcher = null;
let ended = null;
let text = "";
let status = 1;
try {
  launcher = spawn("node", [join(root, "scripts/demo.mjs"), build, "--dir", dir, "--readme", out], {
    stdio: ["ignore", "pipe", "pipe"] });
  launcher.stdout.on("data", (d) => { text += d; });
  launcher.stderr.on("data", (d) => { text += d; });
  launcher.once("exit", (code, signal) => { ended = { code, signal }; });

  const report = join(out, "readme.json");
  const limit = Date.now() + 600_000;
  while (!existsSync(report)) {
    assert.ok(ended === null, `the launcher ended early (${JSON.stringify(ended)}):\n${text}`);
    assert.ok(Date.now() < limit, `the README's road did not finish:\n${text}`);
    await pause(100);
  }
  const steps = JSON.parse(readFileSync(report, "utf8"));
  assert.deepEqual(steps.map((s) => s.error ? `${s.step ?? "?"}: ${s.error}` : s.step),
    ["start", "sign-in", "gemini-check", "connect-codex", "connect-claude", "connect-gemini", "connect-opencode"]);

  // Right after start the demo reports nothing of its own making: the
  // environment the launcher gives the window is no conflict.
  const [start] = steps;
  assert.doesNotMatch(start.maintenance, /CODEX_HOME/, start.maintenance);
  assert.doesNotMatch(start.diagnostics, /CODEX_HOME/, start.diagnostics);
  assert.match(start.diagnostics, /环境变量冲突\s*未发现/, start.diagnostics);
  // The tool centre names the navigation the window has.
  assert.match(start.tools, /从顶部导航进入「接入配置」/, start.tools);
  assert.doesNotMatch(start.tools, /左侧/);
  assert.match(steps[1].text, /\$\s?42\.50/);
  assert.match(text, /Signed in as "demo"/);

  // Every command the README prints is one the launcher prints, with the
  // environment file first.
  const demo = JSON.parse(readFileSync(join(dir, "demo.json"), "utf8"));
  assert.ok(text.includes(`  . ${demo.envFile}\n`), "the launcher does not name its environment file");
  const printed = Object.values(demo.commands);
  for (const c of printed) assert.ok(text.includes(`  ${c}\n`), `the launcher does not print ${c}`);
  const readme = readmeCommands();
  assert.ok(readme.includes(". build/demo/env.sh"), readme.join("\n"));
  for (const c of readme.filter((l) => !l.startsWith(". "))) assert.ok(printed.includes(c), `the README prints ${c}, the launcher does not`);
  assert.deepEqual(Object.keys(demo.commands).sort(), ["claude", "codex", "gemini", "opencode"]);

  // Each command as printed, in a folder of its own that no tool has seen.
  const site = { origin: demo.origin };
  const ask = (command) => () => {
    const cwd = mkdtempSync(join(work, "terminal-"));
    // exec: a tool that hangs is the one the time limit stops.
    return runTool("bash", ["-c", `. '${demo.envFile}' && exec ${command}`], { home: demo.home, cwd });
  };
  const clean = (name, command) => async () => {
    const reply = await ask(command)();
    assert.deepEqual(errorLines(reply.out), [], `${name} printed errors:\n${reply.out.slice(-3000)}`);
    return reply;
  };
  await answersThrough(site, "Codex", clean("Codex", demo.commands.codex), "main", "/v1/responses");
  await answersThrough(site, "Claude Code", clean("Claude Code", demo.commands.claude), "main", "/v1/messages");
  const gemini = (await answered(site)).all.gemini.length;
  const geminiReply = await clean("Gemini CLI", demo.commands.gemini)();
  assert.ok(geminiReply.ok && geminiReply.out.includes(answer), `Gemini CLI: ${geminiReply.out.slice(-3000)}`);
  assert.ok((await answered(site)).all.gemini.length > gemini, "Gemini CLI did not reach the demo line");
  const opencode = await clean("OpenCode", demo.commands.opencode)();
  assert.ok(opencode.ok && opencode.out.includes(answer), `OpenCode: ${opencode.out.slice(-3000)}`);

  launcher.kill("SIGINT");
  const stopBy = Date.now() + 30_000;
  while (ended === null) {
    assert.ok(Date.now() < stopBy, "the launcher did not stop on Ctrl-C");
    await pause(50);
  }
  assert.equal(ended.code, 0, `exit ${JSON.stringify(ended)}:\n${text}`);
  console.log("ok: the README's steps by the navigation, and every printed command answered through the demo line");
  status = 0;
} catch (e) {
  console.error(e);
  console.error(text);
} finally {
  if (launcher && ended === null) launcher.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}
process.exit(status);
