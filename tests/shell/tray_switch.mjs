// A provider switch chosen from the tray's menu in the real application
// under Xvfb writes the tools' files exactly as the same switch made on the
// access page does. Two homes with the same saved providers (two for Codex,
// one for Claude Code) and the same tool files: in the first the probe
// build chooses Codex's second provider and then Claude Code's from the
// menus the application installs in its tray icon, through the handler the
// icon calls on a click; in the second the page's "启用" does the same
// choices in the window. In a third home nothing inside the application
// chooses: the test clicks the items of the menu the tray icon exports on
// the session bus, as a panel does, so the choice goes through the GTK menu
// the shell built. Then the homes' files are compared byte for byte.
//   node tray_switch.mjs PROBE_BINARY OUTPUT_DIR
// (run under xvfb-run and dbus-run-session).
import { execFile, spawn } from "node:child_process";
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

// Provider a's name has an ampersand: the menu model doubles it, the menu on
// the screen shows it once.
const provider = (id, agent) => ({ id, agent, name: id === "a" ? "Provider a & co" : `Provider ${id}`, base_url: `https://${id}.example.com/v1`,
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

// One call on the session bus through busctl, its reply as JSON.
function bus(...args) {
  return new Promise((resolve, reject) => execFile("busctl", ["--user", "--json=short", "--", ...args], (error, stdout, stderr) =>
    error ? reject(new Error(`busctl ${args.join(" ")}: ${stderr.trim() || error.message}`)) : resolve(stdout.trim() ? JSON.parse(stdout) : null)));
}
const busDaemon = ["org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"];
const dbusmenu = "com.canonical.dbusmenu";

// The tray menu that process `pid` exports: its bus name and object path,
// or null while there is none yet.
async function exportedMenu(pid) {
  const names = (await bus("call", ...busDaemon, "ListNames")).data[0].filter((n) => n.startsWith(":"));
  for (const name of names) {
    const owner = await bus("call", ...busDaemon, "GetConnectionUnixProcessID", "s", name).catch(() => null);
    if (owner?.data[0] !== pid) continue;
    const paths = await new Promise((resolve) => execFile("busctl", ["--user", "tree", "--list", name], (error, stdout) =>
      resolve(error ? [] : stdout.split("\n").map((l) => l.trim()))));
    const path = paths.find((p) => p.startsWith("/org/ayatana/NotificationItem/") && p.endsWith("/Menu"));
    if (path) return { name, path };
  }
  return null;
}

// The exported menu as a tree of { id, label, enabled, checked, children }
// (checked: true, false, or null for a plain item); properties at their
// defaults are left out of the layout.
async function layout(menu) {
  const reply = await bus("call", menu.name, menu.path, dbusmenu, "GetLayout", "iias", "0", "-1", "0");
  const node = ([id, props, children]) => {
    const p = Object.fromEntries(Object.entries(props).map(([k, v]) => [k, v.data]));
    return { id, label: p.label ?? "", enabled: p.enabled ?? true, visible: p.visible ?? true,
      checked: p["toggle-type"] ? p["toggle-state"] === 1 : null, children: children.map((c) => node(c.data)) };
  };
  return node(reply.data[1]);
}

// "label|x|on" for each visible item, as the probe describes a menu.
function describeLayout(root) {
  const line = (n) => `${n.label}|${n.checked === null ? "-" : n.checked ? "x" : "o"}|${n.enabled ? "on" : "off"}`;
  return root.children.filter((n) => n.visible && n.label !== "")
    .map((n) => ({ item: line(n), submenu: n.children.filter((c) => c.visible).map(line) }));
}

// The plan chosen by clicks on the exported menu of the running application:
// for each provider, its item in its client's submenu once it can be chosen,
// the panel's "about to show" of the submenu and a click, then the menu that
// shows it checked. The report holds the items clicked and those menus.
async function chooseOnTheBus(app, limit, alive) {
  const report = { clicked: [], menus: [] };
  let menu = null;
  while (menu === null) {
    alive();
    assert.ok(Date.now() < limit, "the application exported no tray menu on the session bus");
    menu = await exportedMenu(app.pid);
    if (menu === null) await pause(200);
  }
  report.bus = menu;
  for (const id of plan.choose) {
    const chosen = plan.providers.find((p) => p.id === id);
    const title = chosen.agent === "claude" ? "Claude Code" : "Codex";
    const find = (root) => {
      const client = root.children.find((n) => n.label === title);
      return { client, item: client?.children.find((n) => n.label.startsWith(chosen.name)) };
    };
    // The application replaces its whole menu at every refresh, and an
    // item of a replaced menu is refused: then the new menu is read again.
    for (;;) {
      alive();
      const seen = find(await layout(menu));
      assert.ok(Date.now() < limit, `no item to choose for ${chosen.name}: ${JSON.stringify(seen)}`);
      if (!(seen.item?.enabled && seen.item.checked === false)) {
        await pause(200);
        continue;
      }
      try {
        await bus("call", menu.name, menu.path, dbusmenu, "AboutToShow", "i", String(seen.client.id));
        await bus("call", menu.name, menu.path, dbusmenu, "Event", "isvu", String(seen.item.id), "clicked", "s", "", "0");
      } catch (e) {
        if (!/does not refer to a menu item/.test(e.message)) throw e;
        report.replaced = (report.replaced ?? 0) + 1;
        continue;
      }
      report.clicked.push(`${title}/${seen.item.label}`);
      break;
    }
    for (;;) {
      alive();
      assert.ok(Date.now() < limit, `${chosen.name} was not shown as the current provider after the click`);
      // The check item shows the click at once; the menu the application
      // builds after the switch shows it checked and no longer to be chosen.
      const root = await layout(menu);
      const now = find(root).item;
      if (now?.checked && !now.enabled) {
        report.menus.push(describeLayout(root));
        break;
      }
      await pause(200);
    }
  }
  return report;
}

// Runs the application on a fresh home until the hook's report is written
// (`by` is "tray" or "page"), or until the test's clicks on the exported
// menu are done (`by` is "menu"), quits it, and returns the report and the
// files.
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
        ...(by === "menu" ? {} : { [by === "tray" ? "KOVRA_TEST_TRAY_SWITCH" : "KOVRA_TEST_PAGE_SWITCH"]: folder }) },
      stdio: ["ignore", log, log],
    });
    let ended = null;
    app.once("exit", (code, signal) => { ended = { code, signal }; });
    try {
      const limit = Date.now() + 300_000;
      if (by === "menu") {
        const alive = () => assert.ok(ended === null, `menu: the application ended early (${JSON.stringify(ended)}); see menu.log`);
        writeFileSync(report, JSON.stringify(await chooseOnTheBus(app, limit, alive), null, 2));
      }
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
  assert.ok(submenu("Codex").includes("Provider a && co|o|on"), JSON.stringify(last));
  assert.ok(submenu("Claude Code").includes("Provider c|x|off"), JSON.stringify(last));
  assert.deepEqual(tray.report.page.results, [switched, switched], JSON.stringify(tray.report.page));
  // The window's access page shows Codex on the provider the tray chose.
  assert.match(tray.report.page.current, /Codex · 直连\s+Provider b\s+model-b/, tray.report.page.current);
  const shot = join(tray.folder, "tray-switched.png");
  assert.ok(existsSync(shot) && statSync(shot).size > 10_000, "no screen capture after the switches");

  const page = await switchBy("page");
  assert.deepEqual(page.report.map((s) => s.error ? `${s.step ?? "?"}: ${s.error}` : s.step), ["switch-b", "switch-c"]);

  // Clicked on the menu the tray icon exports: each item checked and no
  // longer to be chosen, the other provider of Codex still to be chosen.
  const menu = await switchBy("menu");
  assert.deepEqual(menu.report.clicked, ["Codex/Provider b", "Claude Code/Provider c"], JSON.stringify(menu.report));
  const shown = menu.report.menus.at(-1);
  const exported = (title) => shown.find((m) => m.item.startsWith(`${title}|`))?.submenu ?? [];
  assert.ok(exported("Codex").includes("Provider b|x|off"), JSON.stringify(shown));
  assert.ok(exported("Codex").includes("Provider a & co|o|on"), JSON.stringify(shown));
  assert.ok(exported("Claude Code").includes("Provider c|x|off"), JSON.stringify(shown));
  assert.deepEqual(shown.map((m) => m.item), last.map((m) => m.item), "the exported menu differs from the model");

  // The same files, byte for byte; and they are the switched ones.
  assert.deepEqual(Object.keys(tray.files).sort(), Object.keys(page.files).sort());
  for (const [file, text] of Object.entries(page.files)) assert.equal(tray.files[file], text, file);
  assert.deepEqual(Object.keys(menu.files).sort(), Object.keys(page.files).sort());
  for (const [file, text] of Object.entries(page.files)) assert.equal(menu.files[file], text, `menu: ${file}`);
  const codex = tray.files["codex/config.toml"];
  assert.ok(codex.startsWith("# mine\n") && codex.includes("https://b.example.com/v1") && !codex.includes("a.example.com"), codex);
  assert.ok(tray.files["claude/settings.json"].includes("https://c.example.com"), tray.files["claude/settings.json"]);
  assert.ok(tray.files["claude/settings.json"].includes("KEEP_ME"), tray.files["claude/settings.json"]);
  console.log(`ok: the tray's switches, from the model and clicked on the bus, wrote ${Object.keys(tray.files).length} files as the page's did`);
  status = 0;
} catch (e) {
  console.error(e);
}
process.exit(status);
