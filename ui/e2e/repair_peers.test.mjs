// The Codex one-click repair dialog in Debian's Chromium against the page
// harness and the real recovery centre, whose connection check meets real
// peers on loopback: the npm ws endpoint of tests/peers-ws upgrading the
// WebSocket under a certificate Codex trusts (strict TLS and the WSS
// handshake pass), then openssl s_server under a certificate of another
// authority (strict TLS fails, listed as a certificate finding). Checked
// with axe and shot in light and dark.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createServer, Socket } from "node:net";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { axe, openPage, shots, startHarness } from "./support.mjs";
import { makeCa } from "./loopback_peers.mjs";
import { root } from "./loopback.mjs";

const wsPeer = join(root, "tests/peers-ws/ws_peer.mjs");
const skip = existsSync(join(root, "tests/peers-ws/node_modules/ws")) ? false : "npm ws is not installed: run scripts/setup.sh";

// A peer on 127.0.0.1 that prints "READY <port>" (or whose port is chosen
// here) and ends when its standard input closes, so it stops with the test.
async function startPeer(command, args, port) {
  const child = spawn(command, args, { stdio: ["pipe", "pipe", "ignore"] });
  if (port !== undefined) {
    // s_server says nothing useful; wait until it accepts connections.
    for (let i = 0; i < 200; i++) {
      const up = await new Promise((r) => {
        const s = new Socket();
        s.once("connect", () => { s.destroy(); r(true); }).once("error", () => r(false)).connect(port, "127.0.0.1");
      });
      if (up) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    return { port, stop: () => child.stdin.end() };
  }
  const lines = createInterface({ input: child.stdout });
  const ready = await new Promise((resolve, reject) => {
    lines.on("line", (l) => { if (l.startsWith("READY ")) resolve(Number(l.slice(6))); });
    child.once("exit", (code) => reject(new Error(`${command} ended with ${code}`)));
  });
  return { port: ready, stop: () => child.stdin.end() };
}

let work, env, home, trusted, other, ws, s_server;
const config = (port) => `model = "gpt-5"\nmodel_provider = "kovrani"\n\n[model_providers.kovrani]\nname = "Kovra"\n` +
  `base_url = "https://127.0.0.1:${port}/v1"\nwire_api = "responses"\nenv_key = "KOVRA_TEST_KEY"\n`;

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "kovra-e2e-repair-"));
  trusted = makeCa(join(work, "trusted"));
  other = makeCa(join(work, "other"));
  ws = await startPeer("node", [wsPeer, join(work, "trusted/server.pem"), join(work, "trusted/server.key"), "upgrade"]);
  // s_server reads nothing in -www mode; the shell around it ends it when
  // the test's pipe closes.
  const port = await new Promise((r) => {
    const probe = createServer().listen(0, "127.0.0.1", () => { const p = probe.address().port; probe.close(() => r(p)); });
  });
  s_server = await startPeer("sh", ["-c", `openssl s_server -quiet -www -accept 127.0.0.1:${port} ` +
    `-cert "${join(work, "other/server.pem")}" -key "${join(work, "other/server.key")}" </dev/null & pid=$!; cat >/dev/null; kill $pid`], port);
  home = join(work, "codex");
  mkdirSync(home, { recursive: true });
  writeFileSync(join(home, "config.toml"), config(ws.port));
  env = await startHarness({ work, env: { CODEX_HOME: home, CODEX_CA_CERTIFICATE: trusted.ca, KOVRA_TEST_PROCESS_FOLDER: work,
    KOVRA_TEST_KEY: "sk-loopback-key",
    NO_PROXY: "127.0.0.1", http_proxy: "", https_proxy: "", HTTP_PROXY: "", HTTPS_PROXY: "", ALL_PROXY: "" } });
});
after(async () => {
  await env?.stop();
  ws?.stop();
  s_server?.stop();
});

const row = (dialog, name) => dialog.locator(".repair-verification li")
  .filter({ has: dialog.page().locator("strong", { hasText: new RegExp(`^${name}$`) }) });

test("the connection check meets a trusted WebSocket endpoint, then a server of another authority", { skip }, async () => {
  const { page, context, errors } = await openPage(env, "/maintenance");
  await page.getByRole("button", { name: "检查修复" }).click();
  const dialog = page.getByRole("dialog", { name: "Codex 一键修复" });
  await dialog.getByText("验证成功", { exact: true }).waitFor({ timeout: 60_000 });
  await dialog.getByText(`https://127.0.0.1:${ws.port}`, { exact: true }).waitFor();
  assert.match(await row(dialog, "严格 TLS").innerText(), /通过/);
  assert.match(await row(dialog, "WSS 握手").innerText(), /通过/);
  assert.deepEqual(await axe(page), []);

  // Codex now names a server whose certificate no trusted authority signed.
  writeFileSync(join(home, "config.toml"), config(s_server.port));
  await dialog.getByRole("button", { name: "重新检测" }).first().click();
  await dialog.getByText(`https://127.0.0.1:${s_server.port}`, { exact: true }).waitFor({ timeout: 60_000 });
  assert.match(await row(dialog, "严格 TLS").innerText(), /未通过/);
  await dialog.getByText("仍有问题待处理", { exact: true }).waitFor();
  assert.match(await dialog.getByRole("list", { name: "检测结果" }).innerText(), /连接证书/);
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(errors, []);
  await context.close();
});

test("screenshots of the dialog after the failed check, light and dark, with axe", { skip }, async () => {
  writeFileSync(join(home, "config.toml"), config(s_server.port));
  const problems = await shots(env, "repair-untrusted", "/maintenance", {}, async (page) => {
    await page.getByRole("button", { name: "检查修复" }).click();
    await page.getByRole("dialog", { name: "Codex 一键修复" }).getByText("仍有问题待处理", { exact: true }).waitFor({ timeout: 60_000 });
  });
  assert.deepEqual(problems, []);
});
