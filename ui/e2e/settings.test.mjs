// The settings page in Debian's Chromium against the page harness and the
// real back end: an encrypted resource backup exported from one home,
// previewed and restored into another, then moved over Apache WebDAV; the
// preferences and the advanced fold. The page and its dialogs are checked
// with axe and shot in light and dark.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { axe, openPage, shots, signedIn, startHarness } from "./support.mjs";
import { startWebdav } from "./loopback_peers.mjs";

const provider = { id: "p-one", agent: "codex", name: "中转 <b>一号</b>", base_url: "https://relay.example.test/v1", model: "gpt-5",
  key: "sk-one-secret-value", platform: { issuer: "https://id.kovra.test", subject: "sub-1", key_id: 11, line_id: "" } };
const passphrase = "备份口令";  // four Chinese characters: twelve bytes

let source;
let target;
let dav;
let shared;
before(async () => {
  shared = mkdtempSync(join(tmpdir(), "kovra-settings-"));
  source = await startHarness({ env: { KOVRA_TEST_PROVIDERS: JSON.stringify([provider]) } });
  target = await startHarness();
  dav = await startWebdav(join(shared, "apache"));
});
after(async () => {
  dav?.stop();
  await source?.stop();
  await target?.stop();
  rmSync(shared, { recursive: true, force: true });
});

const answerDialog = (env, path) => env.post("/__bridge/test/dialog", JSON.stringify(path));
const invoke = async (env, cmd, args = {}) => (await (await env.post(`/__bridge/invoke/${cmd}`, JSON.stringify(args))).json());

test("export, preview and restore an encrypted backup", async () => {
  const file = join(shared, "resources.kovra-backup");
  const { page, context, errors } = await openPage(source, "/settings");
  await page.getByRole("heading", { name: "设置", level: 1 }).waitFor();

  // A cancelled file choice opens nothing.
  await page.getByRole("button", { name: "导出加密备份" }).click();
  await page.waitForTimeout(300);
  assert.equal(await page.getByRole("dialog").count(), 0);

  await answerDialog(source, file);
  await page.getByRole("button", { name: "导出加密备份" }).click();
  const dialog = page.getByRole("dialog", { name: "导出加密资源备份" });
  await dialog.getByText(file).waitFor();
  const save = dialog.getByRole("button", { name: "加密并保存" });
  // Eleven bytes are refused; four Chinese characters are accepted, but only
  // when both entries match.
  await dialog.getByLabel("设置备份口令").fill("abcdefghijk");
  await dialog.getByLabel("再次输入口令").fill("abcdefghijk");
  assert.ok(await save.isDisabled());
  await dialog.getByLabel("设置备份口令").fill(passphrase);
  await dialog.getByLabel("再次输入口令").fill("备份口今");
  assert.ok(await save.isDisabled());
  await dialog.getByLabel("再次输入口令").fill(passphrase);
  assert.deepEqual(await axe(page), []);
  await save.click();
  await dialog.waitFor({ state: "detached" });
  await page.getByText(`已保存 1 项资源至 ${file}。SHA-256：`).waitFor();
  assert.ok(existsSync(file));
  assert.deepEqual(errors, []);
  await context.close();

  // Into a fresh home: a wrong passphrase fails and drops nothing; the right
  // one previews, the restore adds the provider and its key.
  const other = await openPage(target, "/settings");
  const heard = other.page.evaluate(() => new Promise((r) => window.addEventListener("kovra-library-changed", () => r(true), { once: true })));
  await answerDialog(target, file);
  await other.page.getByRole("button", { name: "预览并恢复备份" }).click();
  const restore = other.page.getByRole("dialog", { name: "恢复资源备份" });
  await restore.getByText("先解密预览资源和冲突，再确认合并。").waitFor();
  await restore.getByLabel("备份口令").fill("另一个错误的口令");
  await restore.getByRole("button", { name: "解密并预览" }).click();
  await restore.getByRole("alert").first().waitFor();
  // The reason is the headline, not the general text of its code.
  assert.equal(await restore.getByRole("alert").locator("strong").innerText(), "口令不正确，或备份已损坏。");
  await restore.getByLabel("备份口令").fill(passphrase);
  await restore.getByRole("button", { name: "解密并预览" }).click();
  await restore.getByRole("cell", { name: "中转 <b>一号</b>" }).waitFor();
  assert.equal(await restore.getByRole("cell", { name: "新增到库" }).count(), 1);
  await restore.getByText(/备份时间：.* · 新增 1 项 · 跳过 0 项/).waitFor();
  assert.ok(await restore.getByLabel("备份口令").evaluate((e) => e.readOnly));
  assert.deepEqual(await axe(other.page), []);
  await restore.getByRole("button", { name: "确认恢复 1 项" }).click();
  await restore.waitFor({ state: "detached" });
  await other.page.getByText("已恢复 1 项资源，保留本机已有或不兼容资源 0 项。").waitFor();
  assert.equal(await heard, true);
  const listed = await invoke(target, "list_local_providers");
  assert.deepEqual(listed.value.map((p) => p.profile.name), [provider.name]);

  // A second preview of the same file finds nothing to add.
  await answerDialog(target, file);
  await other.page.getByRole("button", { name: "预览并恢复备份" }).click();
  await restore.getByLabel("备份口令").fill(passphrase);
  await restore.getByRole("button", { name: "解密并预览" }).click();
  await restore.getByRole("cell", { name: "保留本机 / 跳过" }).waitFor();
  assert.ok(await restore.getByRole("button", { name: "确认恢复 0 项" }).isDisabled());
  await restore.getByRole("button", { name: "取消" }).click();
  assert.deepEqual(other.errors, []);
  await other.context.close();
});

test("move the backup over WebDAV: inspect, upload, download", async () => {
  const { page, context, errors } = await openPage(source, "/settings");
  await page.getByRole("button", { name: "连接云端备份" }).click();
  const dialog = page.getByRole("dialog", { name: "WebDAV / S3 加密备份" });
  await dialog.getByText("这里操作的是 Kovra 加密备份格式。", { exact: false }).waitFor();
  await dialog.getByLabel("WebDAV 根地址").fill(dav.endpoint);
  assert.equal(await dialog.getByLabel("远端对象路径").inputValue(), "Kovra/resources.kovra-backup");
  await dialog.getByLabel("远端对象路径").fill("resources.kovra-backup");
  await dialog.getByLabel("用户名").fill("alice");
  await dialog.getByLabel("存储密码").fill("wonderland");
  await dialog.getByRole("button", { name: "检查远端版本" }).click();
  await dialog.getByText("该路径没有备份，可上传本机资源。").waitFor();
  assert.ok(await dialog.getByRole("button", { name: "准备下载远端备份" }).isDisabled());
  await dialog.getByRole("button", { name: "准备上传本机备份" }).click();
  const upload = dialog.getByRole("button", { name: "确认加密并上传" });
  await dialog.getByLabel("本次备份口令").fill("abcdefghijk");
  assert.ok(await upload.isDisabled());
  await dialog.getByLabel("本次备份口令").fill(passphrase);
  assert.deepEqual(await axe(page), []);
  await upload.click();
  await dialog.waitFor({ state: "detached" });
  await page.getByText(/^已上传并重新下载核对哈希。\d+ 字节 · SHA-256：[0-9a-f]{64}$/).waitFor();
  assert.deepEqual(readdirSync(dav.folder), ["resources.kovra-backup"]);
  // Apache gives a file changed within the last second a weak ETag and a
  // strong one afterwards; inspect once it has settled.
  await page.waitForTimeout(1200);

  // The form is empty again; a second inspection finds the object. Editing
  // a field hides the prepared directions until the next inspection.
  await page.getByRole("button", { name: "连接云端备份" }).click();
  assert.equal(await dialog.getByLabel("WebDAV 根地址").inputValue(), "");
  await dialog.getByLabel("WebDAV 根地址").fill(dav.endpoint);
  await dialog.getByLabel("远端对象路径").fill("resources.kovra-backup");
  await dialog.getByLabel("用户名").fill("alice");
  await dialog.getByLabel("存储密码").fill("wonderland");
  await dialog.getByRole("button", { name: "检查远端版本" }).click();
  await dialog.getByText(/^远端已有备份。/).waitFor();
  await dialog.getByText(/^远端 SHA-256：/).waitFor();
  await dialog.getByLabel("用户名").fill("alice ");
  assert.equal(await dialog.getByRole("button", { name: "准备下载远端备份" }).count(), 0);
  await dialog.getByLabel("用户名").fill("alice");
  await dialog.getByRole("button", { name: "检查远端版本" }).click();
  await dialog.getByRole("button", { name: "准备下载远端备份" }).click();
  await dialog.getByLabel("远端备份口令").fill(passphrase);
  // Cancelling the save window leaves the dialog with its inspection.
  await dialog.getByRole("button", { name: "选择位置并下载" }).click();
  await page.waitForTimeout(300);
  await dialog.getByRole("button", { name: "选择位置并下载" }).waitFor();
  const copy = join(shared, "downloaded.kovra-backup");
  await answerDialog(source, copy);
  await dialog.getByRole("button", { name: "选择位置并下载" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.getByText(/^已下载并验证解密。请使用“预览并恢复备份”检查内容后恢复。\d+ 字节 · SHA-256：[0-9a-f]{64}$/).waitFor();
  assert.ok(existsSync(copy));
  assert.deepEqual(errors, []);
  await context.close();
});

test("preferences, the appearance buttons and the advanced fold", async () => {
  // No theme in the settings: "跟随系统" is pressed.
  const bare = await openPage(source, "/settings", { stubs: {
    get_snapshot: (_a, real) => ({ ...real, settings: Object.fromEntries(Object.entries(real.settings).filter(([k]) => k !== "theme")) }),
  } });
  await bare.page.getByRole("button", { name: "跟随系统" }).waitFor();
  assert.equal(await bare.page.getByRole("button", { name: "跟随系统" }).getAttribute("aria-pressed"), "true");
  await bare.context.close();

  const { page, context, errors } = await openPage(source, "/settings");
  await page.getByRole("button", { name: "深色" }).click();
  await page.getByText("设置已保存。").waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  assert.equal(await page.getByRole("button", { name: "深色" }).getAttribute("aria-pressed"), "true");
  await page.getByRole("button", { name: "跟随系统" }).click();
  await page.waitForFunction(() => document.documentElement.dataset.theme === "system");

  await page.getByRole("checkbox", { name: "关闭窗口后保留在托盘" }).click();
  await page.getByText("设置已保存。").waitFor();
  const snap = await invoke(source, "get_snapshot");
  assert.equal(snap.value.settings.close_to_tray, await page.getByRole("checkbox", { name: "关闭窗口后保留在托盘" }).isChecked());

  await page.getByRole("button", { name: "高级设置" }).click();
  await page.getByText("凭据存储").waitFor();
  await page.getByText(/^(尚无受管文件。|.+)$/).first().waitFor();
  await page.getByRole("button", { name: "恢复配置并清理受管安装" }).click();
  const confirm = page.getByRole("dialog", { name: "恢复配置并清理受管安装？" });
  await confirm.getByText("此操作不会吊销服务端密钥。", { exact: false }).waitFor();
  assert.deepEqual(await axe(page), []);
  await confirm.getByRole("button", { name: "取消" }).click();
  assert.deepEqual(errors, []);
  await context.close();
});

test("screenshots of the page and its dialogs, light and dark, with axe", async () => {
  const preview = { token: "t-1", created_at: "2026-12-18T08:30:00Z", warnings: ["旧版资源仅保留备份兼容。"],
    entries: [{ kind: "服务商", name: "中转一号", action: "add" }, { kind: "技能", name: "review", action: "skip" }] };
  const problems = await shots(source, "settings", "/settings");
  problems.push(...await shots(source, "settings-advanced", "/settings", {
    stubs: { get_snapshot: (_a, real) => signedIn(real, { user_key_write_available: false, has_cli_key: true,
      settings: { cli_key_masked: "sk-…9f3a", notify: { enabled: true, last_notified_at: "2026-12-17T12:00:00Z" } } }) },
  }, async (page) => {
    await page.getByRole("button", { name: "高级设置" }).click();
    await page.getByText("凭据存储").waitFor();
    await page.waitForFunction(() => !document.querySelector(".advanced-section .skeleton-list"), null, { timeout: 60_000 });
  }));
  problems.push(...await shots(source, "settings-export", "/settings", {
    stubs: { choose_resource_backup: "/home/user/Kovra-resources.kovra-backup" },
  }, async (page) => {
    await page.getByRole("button", { name: "导出加密备份" }).click();
    await page.getByRole("dialog", { name: "导出加密资源备份" }).getByLabel("设置备份口令").fill(passphrase);
  }));
  problems.push(...await shots(source, "settings-recovery", "/settings", {}, async (page) => {
    await page.getByRole("button", { name: "高级设置" }).click();
    await page.getByRole("button", { name: "恢复配置并清理受管安装" }).click();
    await page.getByRole("dialog", { name: "恢复配置并清理受管安装？" }).getByText("此操作不会吊销服务端密钥。", { exact: false }).waitFor();
  }));
  problems.push(...await shots(source, "settings-logout", "/settings", {
    stubs: { get_snapshot: (_a, real) => signedIn(real) },
  }, async (page) => {
    await page.getByRole("button", { name: "退出登录" }).click();
    await page.getByRole("dialog", { name: "退出当前账户？" }).waitFor();
  }));
  problems.push(...await shots(source, "settings-restore", "/settings", {
    stubs: { choose_resource_backup: "/home/user/Kovra-resources.kovra-backup", preview_resource_backup: preview },
  }, async (page) => {
    await page.getByRole("button", { name: "预览并恢复备份" }).click();
    await page.getByLabel("备份口令").fill(passphrase);
    await page.getByRole("button", { name: "解密并预览" }).click();
    await page.getByRole("button", { name: "确认恢复 1 项" }).waitFor();
  }));
  problems.push(...await shots(source, "settings-cloud", "/settings", {
    stubs: { inspect_resource_remote: { exists: true, sha256: "9f".repeat(32), etag: "\"e1\"" } },
  }, async (page) => {
    await page.getByRole("button", { name: "连接云端备份" }).click();
    await page.getByLabel("WebDAV 根地址").fill("https://dav.example.test/remote.php/dav/files/me/");
    await page.getByRole("button", { name: "检查远端版本" }).click();
    await page.getByRole("button", { name: "准备替换远端备份" }).click();
  }));
  assert.deepEqual(problems, []);
});
