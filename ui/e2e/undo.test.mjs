// The ways back, from the page, against the real back end and the loopback
// platform, with the tools' files seeded with the user's own settings and
// comments (0644, as a user's editor leaves them):
// - Codex connected from the tools page and taken back from the maintenance
//   page in sequences of "restore original" and the quick official switch:
//   every restore either puts the user's file back byte for byte and mode for
//   mode, or refuses and says why, never "done" with nothing done; a file
//   the user edited since the connection is kept where the page's note says;
// - a Codex connection cut short with its record lost: the overview, the
//   tool centre, the access page, the maintenance and the settings page tell
//   the connection its file holds;
// - Codex connected from the tools page and disconnected from the
//   maintenance page, auth.json holding the user's own key or none: every
//   page is as before the connection; with a line of the user's in
//   config.toml and Codex's login in auth.json since, the restore after the
//   disconnect keeps both files where its note says;
// - Claude Code disconnected from the maintenance page: the dialog promises
//   what the disconnect does, the user's settings stay and the file keeps its
//   mode;
// - Gemini CLI connected from the page and given back from the tool centre,
//   its files byte for byte and mode for mode;
// - the lines page switching Codex and Gemini CLI (both connected from the
//   page) to the other line, both answering through it;
// - after a Codex connection cut short whose record was lost, the user
//   moving the pinned copy away and connecting Codex again: the settings
//   page's full recovery puts Codex back from the copies the cut-short
//   connection's point keeps, or, where none is left, says so in its
//   heading and leaves the maintenance page's disconnect to take the relay
//   and the key out.
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { createHash } from "node:crypto";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, out, shots } from "./support.mjs";
import * as loopback from "./loopback.mjs";
import { answer, connectClaude, connectCodexSetup, connectGemini, recoverAll, root, shown, signIn, startUndoHome, stopAll, toolRunners, visit } from "./loopback.mjs";

const geminiCli = join(root, "tests/peers-gemini/node_modules/.bin/gemini");
const keyName = "回退测试";
const codexOriginal = "# my own settings\nmodel = \"o3\"  # the one I use\n\n[history]\npersistence = \"none\"\n";
// One member on a line of its own, the way the user wrote it.
const claudeOriginal = "{\n  \"permissions\": { \"allow\": [\"Bash(ls:*)\"] },\n  \"env\": { \"KEEP_ME\": \"1\" }\n}\n";

let work, platform, site, env, homes;

before(async () => {
  ({ work, platform, site, env, homes } = await startUndoHome("kovra-e2e-undo-", keyName));
});

after(() => stopAll(env, platform, work));

const { run, codex, claude } = toolRunners(() => homes, () => work);

const codexConfig = () => join(homes.codex, "config.toml");
const mode = (file) => statSync(file).mode & 0o777;
// The user's file, and nothing of this system's records about it: the start
// of every sequence.
function seedCodex() {
  for (const name of ["config.toml", "auth.json", "config.toml.kovra-original", "auth.json.kovra-original"]) {
    rmSync(join(homes.codex, name), { force: true });
  }
  rmSync(join(work, "data/manifest.json"), { force: true });
  writeFileSync(codexConfig(), codexOriginal, { mode: 0o644 });
}

// Codex's 断开接入 on 诊断与维护, while the page lists it as connected.
async function disconnectCodex(page) {
  await visit(page, "/maintenance?tool=codex_cli");
  await shown(page, page.getByText("当前接入：已配置"));
  await page.getByRole("button", { name: "断开接入" }).click();
  const dialog = page.getByRole("dialog", { name: "断开接入" });
  await dialog.getByRole("button", { name: "确认" }).click();
  await dialog.waitFor({ state: "detached" });
}

const steps = {
  // Codex CLI from the tools page's setup, with the test's key.
  async connect(page) {
    await connectCodexSetup(page, keyName);
    assert.notEqual(readFileSync(codexConfig(), "utf8"), codexOriginal);
    return "ok";
  },
  // Maintenance → Codex CLI → "恢复原始配置"; the dialog closes when the
  // restore was done and shows the refusal otherwise (nothing recorded to
  // put back is told as a note, not as an error).
  async restore(page) {
    await visit(page, "/maintenance?tool=codex_cli");
    await page.getByRole("button", { name: "恢复原始配置" }).click();
    const dialog = page.getByRole("dialog", { name: "恢复原始配置" });
    await dialog.getByRole("button", { name: "确认" }).click();
    const refusal = dialog.getByRole("alert").or(dialog.locator(".note").getByText(/没有记录首次接入前的原始配置/));
    const outcome = await Promise.race([
      dialog.waitFor({ state: "detached" }).then(() => "ok"),
      refusal.waitFor().then(() => "refused"),
    ]);
    if (outcome === "refused") return `refused: ${await refusal.innerText()}`;
    return outcome;
  },
  // The user adds a line of their own to the connected config.toml.
  async edit() {
    writeFileSync(codexConfig(), readFileSync(codexConfig(), "utf8") + "# a line of mine after the connection\n");
    return "ok";
  },
  // Maintenance → "切回官方会员": the quick switch runs as the dialog opens.
  async official(page) {
    await visit(page, "/maintenance?tool=codex_cli");
    await page.getByRole("button", { name: "切回官方会员" }).click();
    const dialog = page.getByRole("dialog", { name: "切回官方账户" });
    await shown(page, dialog.getByText("全局配置已切换到官方服务"));
    await dialog.getByRole("button", { name: "关闭", exact: true }).last().click();
    await dialog.waitFor({ state: "detached" });
    return "ok";
  },
};

test("every Codex restore from the maintenance page puts the user's file back or says why not", async () => {
  const refusal = /没有记录首次接入前的原始配置/;
  const cases = [
    // The first restore erases what was recorded; the official switch then
    // rewrites the file and must leave its own way back.
    { steps: ["connect", "restore", "official", "restore"], last: "ok" },
    { steps: ["connect", "official", "restore"], last: "ok" },
    // Nothing recorded any more: refused, the file as it is.
    { steps: ["connect", "restore", "restore"], last: refusal },
    { steps: ["restore"], last: refusal },
    // The edit the restore replaces is kept, and the note says where.
    { steps: ["connect", "edit", "restore"], last: "ok", kept: true },
  ];
  const { page, context, errors } = await openPage(env, "/overview");
  let first = true;
  for (const c of cases) {
    const name = c.steps.join(" → ");
    seedCodex();
    const outcomes = [];
    let edited = null;
    for (const step of c.steps) {
      if (step === "restore") edited = readFileSync(codexConfig(), "utf8");
      outcomes.push(await steps[step](page));
      if (first && step === "connect") {
        // The connection is real: Codex answers through the line.
        await loopback.answersThrough(site, "codex", codex, "main", "/v1/responses");
        first = false;
      }
    }
    const last = outcomes.at(-1);
    if (c.last === "ok") {
      assert.equal(last, "ok", `${name}: ${JSON.stringify(outcomes)}`);
    } else {
      assert.match(last, c.last, `${name}: ${JSON.stringify(outcomes)}`);
    }
    // A restore over the connection's own output keeps nothing; one over an
    // edit names the copy, which holds the edited file without the key this
    // system wrote there.
    const note = page.locator(".page-maintenance").getByText(/被替换的文件已另存在/);
    if (c.kept) {
      const [, folder, copy, file] = (await note.innerText()).match(/被替换的文件已另存在 (\S+?)：(\d+\.backup)（(\S+?)）/) ?? [];
      assert.equal(file, codexConfig(), name);
      const key = /experimental_bearer_token = "([^"]+)"/.exec(edited)[1];
      assert.equal(readFileSync(join(folder, copy), "utf8"), edited.replaceAll(key, ""), name);
    } else if (last === "ok") {
      assert.equal(await note.count(), 0, name);
    }
    // Either way the user's own file is what is left, with its mode.
    assert.equal(readFileSync(codexConfig(), "utf8"), codexOriginal, name);
    assert.equal(mode(codexConfig()), 0o644, name);
    assert.equal(existsSync(join(homes.codex, "auth.json")), false, name);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

// A Codex connection cut short whose record is lost, as a crash leaves it:
// the file the connection wrote, no saved state or manifest entry, and the
// interrupted write's point with its mark but no ledger. Every page tells
// the connection the file holds and leads to the way back.
test("a Codex connection cut short with its record lost is told as such on the overview, the maintenance and the settings page", async () => {
  seedCodex();
  const { page, context, errors } = await openPage(env, "/overview");
  await steps.connect(page);
  const relay = readFileSync(codexConfig(), "utf8");
  assert.equal(await steps.restore(page), "ok");
  writeFileSync(codexConfig(), relay, { mode: 0o644 });
  const point = join(work, "data/backups/configuration/1000000-1-1/codex");
  mkdirSync(point, { recursive: true });
  writeFileSync(join(point, "0.backup"), codexOriginal);
  writeFileSync(join(point, "in-progress.json"), "{}");
  try {
    await visit(page, "/overview");
    const row = page.getByTestId("row-codex");
    await shown(page, row.getByText("接入中断"));
    await row.getByText("接入未完成").waitFor();
    await row.getByRole("button", { name: /^前往恢复 / }).click();
    await page.waitForFunction(() => location.hash === "#/maintenance");
    await shown(page, page.getByText("当前接入：上次接入中断"));
    await page.locator(".note-warn").getByText(`${codexConfig()} 仍指向`, { exact: false }).waitFor();
    assert.equal(await page.getByText("当前接入：尚未配置").count(), 0);
    await page.getByRole("button", { name: "恢复原始配置" }).waitFor();
    await visit(page, "/settings");
    await page.getByRole("button", { name: "高级设置" }).click();
    await page.getByRole("button", { name: codexConfig() }).waitFor();
    assert.equal(await page.getByText("尚无受管文件。").count(), 0);
    // The tool centre and the access page tell the same, and lead to the
    // maintenance page.
    const toolCentre = (p) => shown(p, p.locator(".tool-detail").getByText("接入中断", { exact: true }));
    const accessPage = (p) => shown(p, p.locator(".access-current").getByText("接入中断", { exact: true }));
    for (const [route, told, unsaid] of [["/tools?tool=codex_cli", toolCentre, "尚未配置 API"], ["/keys?client=codex", accessPage, "尚未接入"]]) {
      await visit(page, route);
      await told(page);
      assert.equal(await page.getByText(unsaid, { exact: true }).count(), 0, route);
      await page.locator(".note-warn").getByText(`${codexConfig()} 仍指向`, { exact: false }).waitFor();
      await page.getByRole("button", { name: "前往诊断与维护" }).click();
      await page.waitForFunction(() => location.hash.startsWith("#/maintenance"));
      await shown(page, page.getByText("当前接入：上次接入中断"));
    }
    const problems = [];
    problems.push(...await shots(env, "undo-cut-short-overview", "/overview", {}, (p) => shown(p, p.getByTestId("row-codex").getByText("接入中断"))));
    problems.push(...await shots(env, "undo-cut-short-maintenance", "/maintenance", {}, (p) => shown(p, p.getByText("当前接入：上次接入中断"))));
    problems.push(...await shots(env, "undo-cut-short-tools", "/tools?tool=codex_cli", {}, toolCentre));
    problems.push(...await shots(env, "undo-cut-short-access", "/keys?client=codex", {}, accessPage));
    assert.deepEqual(problems, []);
    assert.deepEqual(errors, []);
  } finally {
    rmSync(join(work, "data/backups/configuration/1000000-1-1"), { recursive: true, force: true });
    writeFileSync(codexConfig(), codexOriginal, { mode: 0o644 });
    await context.close();
  }
});

// A disconnect gives the user's own key back to auth.json: the record then
// follows the files as it does when auth.json held no key, and no page
// reports a change.
test("Codex disconnected after a connection from the tools page leaves every page as before it, whatever auth.json held", async () => {
  const auth = join(homes.codex, "auth.json");
  const manifest = join(work, "data/manifest.json");
  const digests = () => Object.values(JSON.parse(readFileSync(manifest, "utf8")).files ?? {}).map((f) => f.written_sha256).filter(Boolean);
  const cases = [
    { name: "no key of the user's", text: "{\n  \"tokens\": null\n}\n" },
    { name: "the user's own key", text: "{\n  \"OPENAI_API_KEY\": \"sk-users-own-5b1c0d2e\"\n}\n" },
  ];
  const { page, context, errors } = await openPage(env, "/overview");
  for (const c of cases) {
    seedCodex();
    writeFileSync(auth, c.text, { mode: 0o600 });
    await connectCodexSetup(page, keyName);
    const connection = digests();
    await disconnectCodex(page);
    assert.equal(readFileSync(auth, "utf8"), c.text, c.name);
    assert.doesNotMatch(readFileSync(codexConfig(), "utf8"), /experimental_bearer_token/, c.name);
    assert.deepEqual(digests().filter((d) => connection.includes(d)), [], c.name);
    await visit(page, "/overview");
    const row = page.getByTestId("row-codex");
    await shown(page, row.getByText("待连接", { exact: true }));
    assert.equal(await row.getByText("连接设置有变更").count(), 0, c.name);
    await visit(page, "/tools?tool=codex_cli");
    await shown(page, page.locator(".tool-detail").getByText("尚未配置 API", { exact: true }));
    assert.equal(await page.getByText(/配置与上次应用不一致/).count(), 0, c.name);
    await visit(page, "/settings");
    await page.getByRole("button", { name: "高级设置" }).click();
    const list = page.locator(".advanced-section").filter({ has: page.getByRole("heading", { name: "本机受管文件" }) });
    await shown(page, list.getByText("尚无受管文件。").or(list.locator(".managed-list")));
    assert.equal(await list.getByRole("button", { name: auth }).count(), 0, c.name);
    assert.equal(await list.getByRole("button", { name: codexConfig() }).count(), 0, c.name);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

// What the user and Codex itself changed after the connection stays theirs
// through the disconnect and the restore after it: the restore puts the
// user's own files back and keeps the ones it replaced, each with its
// change, where the page's note says.
test("a restore after a disconnect keeps the user's own line and Codex's login where the page says", async () => {
  const auth = join(homes.codex, "auth.json");
  const ownAuth = "{\n  \"OPENAI_API_KEY\": \"sk-users-own-7a2e9c41\"\n}\n";
  seedCodex();
  writeFileSync(auth, ownAuth, { mode: 0o600 });
  const { page, context, errors } = await openPage(env, "/overview");
  await connectCodexSetup(page, keyName);
  const line = "[projects.\"/home/me/work\"]\ntrust_level = \"trusted\"\n";
  writeFileSync(codexConfig(), readFileSync(codexConfig(), "utf8") + "\n" + line);
  // As a Codex login writes auth.json: its tokens, no global key.
  writeFileSync(auth, "{\n  \"auth_mode\": \"chatgpt\",\n  \"tokens\": {\n    \"access_token\": \"at-users-login-3f9d\"\n  }\n}\n", { mode: 0o600 });
  await disconnectCodex(page);
  // The disconnect takes out what the connection set, and nothing else.
  const config = readFileSync(codexConfig(), "utf8");
  const login = readFileSync(auth, "utf8");
  assert.ok(config.includes(line), config);
  assert.doesNotMatch(config, /experimental_bearer_token/);
  assert.match(login, /at-users-login-3f9d/);
  assert.equal(await steps.restore(page), "ok");
  assert.equal(readFileSync(codexConfig(), "utf8"), codexOriginal);
  assert.equal(readFileSync(auth, "utf8"), ownAuth);
  const note = await page.locator(".page-maintenance").getByText(/被替换的文件已另存在/).innerText();
  const [, folder, listed] = note.match(/被替换的文件已另存在 (\S+?)：(.+?)。/) ?? [];
  assert.ok(folder, note);
  const copies = Object.fromEntries([...listed.matchAll(/(\d+\.backup)（(\S+?)）/g)].map(([, copy, file]) => [file, join(folder, copy)]));
  assert.deepEqual(Object.keys(copies).sort(), [auth, codexConfig()].sort(), note);
  assert.equal(readFileSync(copies[codexConfig()], "utf8"), config);
  assert.equal(readFileSync(copies[auth], "utf8"), login);
  assert.deepEqual(errors, []);
  await context.close();
});

test("Claude Code disconnected from the maintenance page keeps the user's settings and their file's mode", async () => {
  const file = join(homes.claude, "settings.json");
  writeFileSync(file, claudeOriginal, { mode: 0o644 });
  const { page, context, errors } = await openPage(env, "/tools/claude/setup");
  await connectClaude(page, keyName);
  await loopback.answersThrough(site, "claude", claude, "main", "/v1/messages");

  await visit(page, "/maintenance?tool=claude");
  await page.getByRole("button", { name: "断开接入" }).click();
  const dialog = page.getByRole("dialog", { name: "断开接入" });
  // The disconnect puts back the values it replaced and writes the file
  // anew; the dialog says so and promises no restore of the whole file.
  const text = await dialog.innerText();
  assert.doesNotMatch(text, /完整客户端配置/);
  await dialog.getByText("将把接入时修改的配置项恢复为接入前的值").waitFor();
  await dialog.getByRole("button", { name: "确认" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(JSON.parse(readFileSync(file, "utf8")), JSON.parse(claudeOriginal));
  assert.equal(mode(file), 0o644);
  assert.deepEqual(errors, []);
  await context.close();
});

test("Gemini CLI connected from the page goes back from the tool centre, its files byte for byte and mode for mode", async () => {
  const dir = join(homes.home, ".gemini");
  mkdirSync(dir, { recursive: true });
  const seeded = {
    "settings.json": "{\n  \"ui\": { \"theme\": \"GitHub\" },\n  \"mine\": [1, 2]\n}\n",
    ".env": "# my own variables\nMY_SETTING=1\n",
  };
  for (const [name, text] of Object.entries(seeded)) {
    writeFileSync(join(dir, name), text, { mode: 0o644 });
    writeFileSync(`${join(dir, name)}.seeded`, text);
  }
  const { page, context, errors } = await openPage(env, "/overview");
  await connectGemini(page, keyName);
  assert.match(readFileSync(join(dir, ".env"), "utf8"), /GEMINI_API_KEY=/);

  await visit(page, "/tools?tool=gemini");
  await page.getByRole("button", { name: "恢复接入前配置" }).click();
  const confirm = page.getByRole("dialog", { name: "恢复 Gemini CLI 原始配置" });
  await confirm.getByRole("button", { name: "恢复配置" }).click();
  await confirm.waitFor({ state: "detached" });
  for (const [name, text] of Object.entries(seeded)) {
    assert.equal(readFileSync(join(dir, name), "utf8"), text, name);
    assert.equal(mode(join(dir, name)), 0o644, name);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test("the lines page moves Codex and Gemini CLI, both connected from the page, to the other line", async () => {
  seedCodex();
  const { page, context, errors } = await openPage(env, "/overview");
  await steps.connect(page);

  // Gemini CLI from the overview's client rows (the npm peer is installed).
  await connectGemini(page, keyName);

  await visit(page, "/lines");
  await page.getByTestId("line-backup").getByRole("button", { name: "设为默认线路" }).click();
  const dialog = page.getByRole("dialog", { name: "切换线路" });
  await dialog.getByText("Gemini CLI").waitFor();
  await dialog.getByRole("button", { name: "备份并切换线路" }).click();
  await shown(page, page.locator(".switch-result").getByText("线路更新完成"));
  await page.getByTestId("line-backup").getByText("当前默认").waitFor();

  // Both tools now use the backup line.
  await loopback.answersThrough(site, "codex", codex, "backup", "/v1/responses");
  const dotenv = readFileSync(join(homes.home, ".gemini/.env"), "utf8");
  const base = /^GOOGLE_GEMINI_BASE_URL=(.*)$/m.exec(dotenv)?.[1]?.replace(/^["']|["']$/g, "");
  assert.equal(base, site.lines.backup, dotenv);
  const heard = async () => (await (await fetch(`${site.origin}/__test/answered`)).json()).gemini.length;
  const before = await heard();
  const reply = await run(geminiCli, ["-p", "Say hello."], { NODE_EXTRA_CA_CERTS: homes.ca, GEMINI_CLI_TRUST_WORKSPACE: "true" });
  assert.ok(reply.ok && reply.out.includes(answer), reply.out.slice(-3000));
  assert.ok((await heard()) > before);
  assert.deepEqual(errors, []);
  await context.close();
});

// Last, for it signs out: the settings page's full recovery with Codex and
// Gemini CLI still connected (by the test before) lists, in words, what it
// gave back, Gemini CLI by name, and puts Gemini's files back as seeded.
test("the full recovery names each client it gave back and leaves the user's files as they were", async () => {
  const dir = join(homes.home, ".gemini");
  const seeded = Object.fromEntries(["settings.json", ".env"].map((n) => [n, readFileSync(`${join(dir, n)}.seeded`, "utf8")]));
  const { page, context, errors } = await openPage(env, "/settings");
  await page.getByRole("button", { name: "高级设置" }).click();
  await page.getByRole("button", { name: "恢复配置并清理受管安装" }).click();
  const dialog = page.getByRole("dialog", { name: "恢复配置并清理受管安装？" });
  await dialog.getByRole("button", { name: "确认恢复并清理" }).click();
  await shown(page, page.getByText("本次恢复与清理已完成。"));
  const lines = await page.locator(".advanced-section .recovery-lines li").allInnerTexts();
  assert.ok(lines.includes("已将 Gemini CLI 的配置恢复到接入前的原始版本。"), JSON.stringify(lines));
  assert.ok(lines.includes("已将 Codex 配置和认证文件恢复到接入前的原始版本。"), JSON.stringify(lines));
  assert.ok(lines.includes("已退出登录，并已请求吊销刷新令牌。"), JSON.stringify(lines));
  assert.ok(!lines.some((l) => l.includes("原生恢复流程返回了额外记录")), JSON.stringify(lines));
  for (const [name, text] of Object.entries(seeded)) {
    assert.equal(readFileSync(join(dir, name), "utf8"), text, name);
    assert.equal(mode(join(dir, name)), 0o644, name);
  }
  assert.equal(readFileSync(codexConfig(), "utf8"), codexOriginal);
  assert.deepEqual(errors, []);
  await context.close();
});


// What a Codex connection cut short leaves once its point's record is lost
// and the app has started again (start-up cannot roll such a point back and
// keeps it as it is): the point of the connection just made, marked by a
// process that has ended, around the pinned copies that write made, its
// ledger gone and the manifest's record of the connection not yet written.
function cutShortAndRecordLost() {
  const points = join(work, "data/backups/configuration");
  const point = readdirSync(points).sort().map((op) => join(points, op, "codex")).filter((p) => existsSync(p)).at(-1);
  const pinnedAt = statSync(join(homes.codex, "config.toml.kovra-original")).mtimeMs / 1000;
  writeFileSync(join(point, "in-progress.json"), "{\n  \"vault_handle\": \"\"\n}");
  // The log's line for each file the connection put in place, as the write
  // appends it before the rename: the files as they are now, of those that
  // differ from the point's copies.
  let log = "";
  ["config.toml", "auth.json"].forEach((name, n) => {
    const file = join(homes.codex, name);
    const copy = join(point, `${n}.backup`);
    if (!existsSync(file) || (existsSync(copy) && readFileSync(copy).equals(readFileSync(file)))) return;
    const st = statSync(file, { bigint: true });
    const sha256 = createHash("sha256").update(readFileSync(file)).digest("hex");
    log += `{"path":${JSON.stringify(file)},"sha256":"${sha256}","device":${st.dev},"inode":${st.ino},"modified_ns":${st.mtimeNs},"temp":""}\n`;
  });
  writeFileSync(join(point, "written.log"), log);
  utimesSync(join(point, "in-progress.json"), pinnedAt - 5, pinnedAt - 5);
  utimesSync(join(point, "written.log"), pinnedAt + 5, pinnedAt + 5);
  rmSync(join(point, "ledger.json"));
  rmSync(join(work, "data/manifest.json"));
  return point;
}

// After the full recovery above, for it signs out again.
test("the full recovery after a cut-short Codex connection whose record was lost follows Codex's files", async () => {
  const { page, context, errors } = await openPage(env, "/account");
  const aside = join(work, "config.toml.kovra-original.moved");
  // The cut-short connection, the pinned copy moved away by the user, Codex
  // connected again from the tools page (nothing pinned: the file carries a
  // connection nobody recorded).
  const reconnectOverCutShort = async () => {
    seedCodex();
    await connectCodexSetup(page, keyName);
    const point = cutShortAndRecordLost();
    renameSync(join(homes.codex, "config.toml.kovra-original"), aside);
    await visit(page, "/overview");
    await page.getByTestId("damaged-record").getByText("上次中断的 Codex 配置未能回滚，已原样保留").waitFor();
    await connectCodexSetup(page, keyName);
    assert.match(readFileSync(codexConfig(), "utf8"), /experimental_bearer_token/);
    return point;
  };
  const cases = [
    // The point's copy of config.toml gone too: nothing to put Codex back
    // from, which the heading says, and the disconnect still takes it out.
    { name: "no copy left", more: (point) => rmSync(join(point, "0.backup")), restored: false },
    { name: "the point's copy", more: () => {}, restored: true },
  ];
  for (const c of cases) {
    await signIn(page, env, platform);
    const point = await reconnectOverCutShort();
    c.more(point);
    const { heading, lines, section } = await recoverAll(page);
    await section.screenshot({ path: join(out, `undo-cut-short-${c.restored ? "restored" : "kept"}-light.png`) });
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    await section.screenshot({ path: join(out, `undo-cut-short-${c.restored ? "restored" : "kept"}-dark.png`) });
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
    if (c.restored) {
      assert.equal(heading, "本次恢复与清理已完成。", `${c.name}: ${JSON.stringify(lines)}`);
      assert.ok(lines.includes("已将 Codex 配置和认证文件恢复到接入前的原始版本。"), JSON.stringify(lines));
      assert.ok(lines.includes(`上次中断的 Codex 接入已从保留的副本恢复，副本仍保留在：${point}`), JSON.stringify(lines));
      assert.equal(readFileSync(codexConfig(), "utf8"), codexOriginal);
      assert.ok(existsSync(join(point, "0.backup")));
      // The point is settled: no banner is left on any page.
      await visit(page, "/overview");
      await page.locator(".page-header").first().waitFor();
      assert.equal(await page.getByTestId("damaged-record").count(), 0);
    } else {
      assert.notEqual(heading, "本次恢复与清理已完成。", c.name);
      assert.match(heading, /有工具未能恢复/);
      assert.ok(lines.some((l) => l.startsWith("未能恢复 Codex 配置和认证文件")), JSON.stringify(lines));
      assert.match(readFileSync(codexConfig(), "utf8"), /experimental_bearer_token/);
      // The banner names the page where its way back is.
      const banner = page.getByTestId("damaged-record").first();
      await banner.getByText(/“诊断与维护”页选择 Codex，用“恢复原始配置”/).waitFor();
      // Codex is still listed as connected, so its disconnect is offered
      // and takes the relay key out.
      await disconnectCodex(page);
      assert.doesNotMatch(readFileSync(codexConfig(), "utf8"), /experimental_bearer_token/);
      // With the connection out, the cut-short point is settled: the banner
      // goes from every page and the point's copies stay.
      await visit(page, "/overview");
      await page.locator(".page-header").first().waitFor();
      assert.equal(await page.getByTestId("damaged-record").count(), 0);
      assert.ok(existsSync(join(point, "in-progress.json")));
      assert.ok(existsSync(join(point, "settled.json")));
      await visit(page, "/account");
    }
    rmSync(aside, { force: true });
  }
  assert.deepEqual(errors, []);
  await context.close();
});
