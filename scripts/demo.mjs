// `make demo`: the application window against the loopback platform, on
// 127.0.0.1 only, with a throwaway home so that nothing of the user's own
// tools, keyring or settings is read or written.
//
//   node scripts/demo.mjs BUILD_DIR [--dir FOLDER] [--road FOLDER | --readme FOLDER]
//
// Starts the platform (account API, published configuration, two relay
// lines over TLS) behind a real OpenID Connect provider, then the window.
// When the window opens the sign-in address in "the system browser", this
// launcher plays the browser and signs in as the demo account. It prints
// what it started and the command lines that run the real tools with the
// demo home, and writes the same to FOLDER/demo.json. It stops everything
// it started when the window closes or on Ctrl-C (SIGINT) or SIGTERM.
// --road drives the page through sign-in, a new key and Codex's setup from
// inside the window (the road's steps; reports in that folder), for the test;
// --readme walks the README's steps instead, by the window's navigation:
// sign-in, then Codex CLI, Claude Code, Gemini CLI and OpenCode connected on
// the access page.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, openSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { root, startPlatform } from "../ui/e2e/loopback.mjs";

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? resolve(args[at + 1]) : null;
};
const build = args[0] && !args[0].startsWith("--") ? resolve(args[0]) : join(root, "build/main");
const dir = option("--dir") ?? join(build, "..", "demo");
const road = option("--road");
const readme = option("--readme");
const reports = road ?? readme;
const probe = join(build, "tests/shell/kovra-desktop-probe");
const platformBinary = join(build, "tests/shell/kovra-loopback-platform");
const account = "demo";

for (const file of [probe, platformBinary]) {
  if (!existsSync(file)) {
    console.error(`make demo: ${file} is missing; build the main tree first (make build).`);
    process.exit(1);
  }
}
if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
  console.error("make demo: no display here (DISPLAY and WAYLAND_DISPLAY are unset).");
  console.error("Run the demo on a virtual display with:");
  console.error("  xvfb-run -a -s '-screen 0 1280x800x24' make demo");
  process.exit(1);
}

const tools = {
  codex: join(root, "tests/peers-codex/node_modules/.bin/codex"),
  claude: join(root, "tests/peers-claude/node_modules/.bin/claude"),
  gemini: join(root, "tests/peers-gemini/node_modules/.bin/gemini"),
  opencode: join(root, "tests/peers-gemini/node_modules/.bin/opencode"),
};

// A fresh throwaway home on every start.
rmSync(dir, { recursive: true, force: true });
const paths = {
  home: join(dir, "home"), codex: join(dir, "home/.codex"), claude: join(dir, "home/.claude"),
  data: join(dir, "data"), run: join(dir, "run"), xdg: join(dir, "xdg"), ca: join(dir, "ca.pem"),
  vault: join(dir, "vault.json"), opened: join(reports ?? dir, "opened.txt"),
};
for (const d of [paths.home, paths.codex, paths.claude, paths.data, paths.run, paths.xdg, join(paths.home, ".local/bin")]) {
  mkdirSync(d, { recursive: true, mode: 0o700 });
}
// The demo's platform has no ChatGPT apps, and the demo keeps to 127.0.0.1:
// Codex starts without reaching for them.
writeFileSync(join(paths.codex, "config.toml"),
  "# The Kovra Desktop demo's platform has no ChatGPT apps.\n[features]\napps = false\n", { mode: 0o600 });
// The tools are found where a user's own installation puts them.
for (const [name, file] of Object.entries(tools)) {
  if (existsSync(file)) symlinkSync(file, join(paths.home, ".local/bin", name));
}

let platform = null;
let app = null;
let stopping = false;
const stop = (status) => {
  if (stopping) return;
  stopping = true;
  if (app && app.exitCode === null && app.signalCode === null) app.kill("SIGTERM");
  const done = () => {
    platform?.stop();
    process.exit(status);
  };
  if (!app || app.exitCode !== null || app.signalCode !== null) return done();
  const force = setTimeout(() => app.kill("SIGKILL"), 10_000);
  app.once("exit", () => { clearTimeout(force); done(); });
};
process.on("SIGINT", () => stop(0));
process.on("SIGTERM", () => stop(0));

try {
  platform = await startPlatform(paths.ca, platformBinary);
} catch (e) {
  console.error(`make demo: the loopback platform did not start: ${e.message}`);
  process.exit(1);
}
const { site, provider } = platform;

// The environment of the window and of the tools: the demo home (Codex's
// folder is the home's own .codex, so CODEX_HOME stays unset and nothing
// overrides what the window writes), the platform's authority for its TLS
// lines, no outside proxy.
const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) =>
  !/^(OPENAI_|CODEX_|ANTHROPIC_|GEMINI_|GOOGLE_|CLAUDE_|https?_proxy|HTTPS?_PROXY|NODE_OPTIONS|KOVRA_)/.test(k)));
const toolEnv = {
  HOME: paths.home, PATH: `${join(paths.home, ".local/bin")}:${process.env.PATH}`, NO_PROXY: "127.0.0.1",
  CODEX_CA_CERTIFICATE: paths.ca, SSL_CERT_FILE: paths.ca,
  NODE_EXTRA_CA_CERTS: paths.ca, DISABLE_AUTOUPDATER: "1", DISABLE_TELEMETRY: "1", NO_COLOR: "1",
  // The window and the tools share these (OpenCode's configuration is under
  // XDG_CONFIG_HOME), and none is the user's own.
  XDG_DATA_HOME: paths.xdg, XDG_CONFIG_HOME: join(paths.xdg, "config"), XDG_CACHE_HOME: join(paths.xdg, "cache"),
};
const appEnv = {
  ...clean, ...toolEnv, KOVRA_DATA_DIR: paths.data, XDG_RUNTIME_DIR: paths.run,
  KOVRA_TEST_ISSUER: site.issuer, KOVRA_TEST_CLIENT_ID: "kovra-rs", KOVRA_TEST_CA_FILE: paths.ca,
  KOVRA_TEST_WEB_URL: site.origin,
  KOVRA_VAULT_FILE: paths.vault, CLAUDE_CONFIG_DIR: paths.claude, NO_AT_BRIDGE: "1",
  ...(road ? { KOVRA_TEST_PAGE_ROAD: road } : readme ? { KOVRA_TEST_README_ROAD: readme } : { KOVRA_DEMO_FOLDER: dir }),
};

const quoted = (s) => (/^[\w@%+=:,./-]+$/.test(s) ? s : `'${s.replaceAll("'", "'\\''")}'`);
// The tools' environment as a file a terminal sources, so that the command
// lines stay the tools' own. Gemini CLI reads the key the window wrote
// (~/.gemini/.env) only in a folder it trusts, and the terminal's folder is
// any folder.
const envFile = join(dir, "env.sh");
writeFileSync(envFile, `# The Kovra Desktop demo's home for the tools: . ${quoted(envFile)}\n${
  Object.entries({ ...toolEnv, CLAUDE_CONFIG_DIR: paths.claude, GEMINI_CLI_TRUST_WORKSPACE: "true" }).map(([k, v]) => (k === "PATH"
    ? `export PATH=${quoted(join(paths.home, ".local/bin"))}:"$PATH"`
    : `export ${k}=${quoted(v)}`)).join("\n")}\n`);
const commands = {
  codex: 'codex exec --skip-git-repo-check "Say hello."',
  claude: 'claude -p "Say hello."',
  gemini: 'gemini -p "Say hello."',
  opencode: 'opencode run "Say hello."',
};
writeFileSync(join(dir, "demo.json"), `${JSON.stringify({
  origin: site.origin, issuer: site.issuer, lines: site.lines, account, home: paths.home, envFile, tools, commands,
}, null, 2)}\n`);

const log = join(dir, "app.log");
app = spawn(probe, [], { env: appEnv, stdio: ["ignore", openSync(log, "w"), openSync(log, "a")] });
app.once("exit", (code, signal) => {
  if (!stopping) console.log(`\nThe window closed (${signal ?? `exit ${code}`}); the demo platform stops.`);
  stop(code === 0 || signal === "SIGTERM" ? 0 : 1);
});

console.log(`Kovra Desktop demo: everything below runs on 127.0.0.1; your own home is not touched.
  platform (account API, published configuration)  ${site.origin}
  sign-in provider (OpenID Connect)                 ${site.issuer}
  relay lines                                       main ${site.lines.main}  backup ${site.lines.backup}
  demo home and data                                ${dir}
  application log                                   ${log}

Sign in: on the account page choose "使用系统浏览器登录". This launcher plays the
browser and signs you in as the demo account "${account}" (balance $42.50, two keys).
Then connect a tool on the access page (接入配置 in the top bar): choose the
client, "＋ 添加服务商", a key and a model, "保存服务商", then "启用" on its card.
Run it in a terminal with the demo home:
  . ${quoted(envFile)}
${Object.values(commands).map((c) => `  ${c}`).join("\n")}
The relay lines answer every prompt with "PONG-FROM-THE-LOOPBACK-LINE".

Close the window or press Ctrl-C here to stop the demo.`);

// The system browser: sign-in addresses are answered for the demo account,
// anything else the window opens is named here.
let seen = 0;
setInterval(async () => {
  if (!existsSync(paths.opened)) return;
  const opened = readFileSync(paths.opened, "utf8").split("\n").filter(Boolean);
  for (const url of opened.slice(seen)) {
    seen += 1;
    if (!url.startsWith(site.issuer)) {
      console.log(`The window opened ${url}`);
      continue;
    }
    provider.send({ cmd: "authorize", url, account });
    const approved = await provider.next();
    if (!approved.location) {
      console.log(`The sign-in was refused: ${JSON.stringify(approved)}`);
      continue;
    }
    await fetch(approved.location).catch((e) => console.log(`The sign-in callback failed: ${e.message}`));
    console.log(`Signed in as "${account}".`);
  }
}, 200);
