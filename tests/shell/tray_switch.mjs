// A provider switch chosen from the tray's menu in the real application
// under Xvfb writes the tools' files exactly as the same switch made on the
// access page does. Two homes with the same saved providers (two for Codex,
// one for Claude Code) and the same tool files: in the first the probe
// build chooses Codex's second provider and then Claude Code's from the
// menus the application installs in its tray icon, through the handler the
// icon calls on a click; in the second the page's "启用" does the same
// choices in the window. Then both homes' files are compared byte for byte.
//   node tray_switch.mjs PROBE_BINARY OUTPUT_DIR
// (run under xvfb-run and dbus-run-session).
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import assert from "node:assert/strict";

const [probe, outRoot] = process.argv.slice(2);
assert.ok(probe && outRoot, "usage: tray_switch.mjs PROBE_BINARY OUTPUT_DIR");
const out = join(outRoot, "tray-switch");
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

const provider = (id, agent) => ({ id, agent, name: `Provider ${id}`, base_url: `https://${id}.example.com/v1`,
  model: `model-${id}`, api_format: agent === "claude" ? "anthropic" : "openai_responses", key: `sk-tray-${id}-0123456789` });
const plan = { providers: [provider("a", "codex"), provider("b", "codex"), provider("c", "claude")], choose: ["b", "c"] };
const originals = {
  "codex/config.toml": "# mine\nmodel = \"o3\"\n",
  "claude/settings.json": "{\n  \"env\": {\n    \"KEEP_ME\": \"1\"\n  }\n}\n",
};
const switched = "本地服务商已切换，请在客户端中启动新会话。";

// Every file under `folders` of `work`, by path.
function tree(work, folders) {
  const files = {};
  const walk = (dir) => {
    if (!existsSync(dir)) return;
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.isFile()) files[relative(work, path)] = readFileSync(path, "utf8");
    }
  };
  for (const folder of folders) walk(join(work, folder));
  return files;
}

// The web view's helper processes may still write their caches for a while
// after the application ended.
async function remove(work) {
  for (let i = 0; ; i++) {
    try {
      return rmSync(work, { recursive: true, force: true });
    } catch (e) {
      if (i === 50) return console.log(`left ${work}: ${e.message}`);
      await pause(200);
    }
  }
}

// Runs the application on a fresh home until the hook's report is written
// (`by` is "tray" or "page"), quits it, and returns the report and the files.
async function switchBy(by) {
  const work = mkdtempSync(join(tmpdir(), `kovra-tray-switch-${by}-`));
  try {
    for (const d of ["home", "codex", "claude", "data", "run", "xdg"]) mkdirSync(join(work, d), { recursive: true, mode: 0o700 });
    for (const [file, text] of Object.entries(originals)) writeFileSync(join(work, file), text);
    writeFileSync(join(work, "providers.json"), JSON.stringify(plan));
    const folder = join(out, by);
    mkdirSync(folder, { recursive: true });
    const report = join(folder, `${by}.json`);
    const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) =>
      !/^(OPENAI_|CODEX_|ANTHROPIC_|CLAUDE_|https?_proxy|HTTPS?_PROXY|NODE_OPTIONS|KOVRA_)/.test(k)));
    const log = openSync(join(out, `${by}.log`), "w");
    const app = spawn(probe, [], {
      env: { ...clean, HOME: join(work, "home"), KOVRA_DATA_DIR: join(work, "data"), XDG_RUNTIME_DIR: join(work, "run"),
        XDG_DATA_HOME: join(work, "xdg"), XDG_CONFIG_HOME: join(work, "xdg/config"), XDG_CACHE_HOME: join(work, "xdg/cache"),
        KOVRA_LOG: "debug", NO_AT_BRIDGE: "1", KOVRA_VAULT_FILE: join(work, "vault.json"),
        CODEX_HOME: join(work, "codex"), CLAUDE_CONFIG_DIR: join(work, "claude"),
        KOVRA_TEST_PROVIDERS: join(work, "providers.json"),
        [by === "tray" ? "KOVRA_TEST_TRAY_SWITCH" : "KOVRA_TEST_PAGE_SWITCH"]: folder },
      stdio: ["ignore", log, log],
    });
    let ended = null;
    app.once("exit", (code, signal) => { ended = { code, signal }; });
    try {
      const limit = Date.now() + 300_000;
      while (!existsSync(report)) {
        assert.ok(ended === null, `${by}: the application ended early (${JSON.stringify(ended)}); see ${by}.log`);
        assert.ok(Date.now() < limit, `${by}: the switches did not finish; see ${by}.log`);
        await pause(100);
      }
      app.kill("SIGTERM");
      while (ended === null) await pause(50);
      assert.equal(ended.code, 0, `${by}: exit ${JSON.stringify(ended)}`);
    } finally {
      if (ended === null) app.kill("SIGKILL");
    }
    // npm's own logs (the tools' detection runs npm) are no tool's files.
    const files = Object.fromEntries(Object.entries(tree(work, ["codex", "claude", "home"]))
      .filter(([path]) => !path.startsWith("home/.npm/")));
    return { report: JSON.parse(readFileSync(report, "utf8")), files, folder };
  } finally {
    await remove(work);
  }
}

let status = 1;
try {
  const tray = await switchBy("tray");
  // Chosen from the menu: both items, each checked and no longer to be
  // chosen once its switch ended; the page heard of both switches.
  assert.equal(tray.report.error, undefined, JSON.stringify(tray.report));
  assert.deepEqual(tray.report.chosen, ["provider:b", "provider:c"]);
  const last = tray.report.menus.at(-1);
  const submenu = (title) => last.find((m) => m.item.startsWith(`${title}|`))?.submenu ?? [];
  assert.ok(submenu("Codex").includes("Provider b|x|off"), JSON.stringify(last));
  assert.ok(submenu("Codex").includes("Provider a|o|on"), JSON.stringify(last));
  assert.ok(submenu("Claude Code").includes("Provider c|x|off"), JSON.stringify(last));
  assert.deepEqual(tray.report.page.results, [switched, switched], JSON.stringify(tray.report.page));
  // The window's access page shows Codex on the provider the tray chose.
  assert.match(tray.report.page.current, /Codex · 直连\s+Provider b\s+model-b/, tray.report.page.current);
  const shot = join(tray.folder, "tray-switched.png");
  assert.ok(existsSync(shot) && statSync(shot).size > 10_000, "no screen capture after the switches");

  const page = await switchBy("page");
  assert.deepEqual(page.report.map((s) => s.error ? `${s.step ?? "?"}: ${s.error}` : s.step), ["switch-b", "switch-c"]);

  // The same files, byte for byte; and they are the switched ones.
  assert.deepEqual(Object.keys(tray.files).sort(), Object.keys(page.files).sort());
  for (const [file, text] of Object.entries(page.files)) assert.equal(tray.files[file], text, file);
  const codex = tray.files["codex/config.toml"];
  assert.ok(codex.startsWith("# mine\n") && codex.includes("https://b.example.com/v1") && !codex.includes("a.example.com"), codex);
  assert.ok(tray.files["claude/settings.json"].includes("https://c.example.com"), tray.files["claude/settings.json"]);
  assert.ok(tray.files["claude/settings.json"].includes("KEEP_ME"), tray.files["claude/settings.json"]);
  console.log(`ok: the tray's switches wrote ${Object.keys(tray.files).length} files as the page's did`);
  status = 0;
} catch (e) {
  console.error(e);
}
process.exit(status);
