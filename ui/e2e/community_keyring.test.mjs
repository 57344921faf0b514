// A community client's provider through the access page with the system's
// credential store of the shipped application: the page harness on a real
// Secret Service (the throwaway keyring of scripts/run-keyring-tests.sh,
// which runs this file under the "keyring" label), signed in to the
// loopback platform. A newly saved provider reads as saved, 添加 needs no
// confirmation, and Copilot CLI's providers file holds the entry after it;
// the page names the model id to ask for. Elsewhere this file skips, so that
// no developer's own keyring is written to.
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startHarness } from "./support.mjs";
import { createKey, pickKey, roadEnv, shown, signIn, startPlatform, stopAll } from "./loopback.mjs";

const keyring = !!process.env.KOVRA_TEST_KEYRING;
let work, platform, env, homes;

before(async () => {
  if (!keyring) return;
  work = mkdtempSync(join(tmpdir(), "kovra-e2e-keyring-"));
  const ca = join(work, "ca.pem");
  platform = await startPlatform(ca);
  homes = { home: join(work, "home"), codex: join(work, "codex"), claude: join(work, "claude") };
  for (const dir of Object.values(homes)) mkdirSync(dir, { recursive: true });
  env = await startHarness({ work, env: roadEnv({ work, site: platform.site, ca, homes }, { KOVRA_VAULT_FILE: "" }) });
});

after(() => (keyring ? stopAll(env, platform, work) : undefined));

test("Copilot CLI added from the access page with the Secret Service as the store", { skip: !keyring && "needs the throwaway keyring of scripts/run-keyring-tests.sh" }, async () => {
  const { page, context, errors } = await openPage(env, "/account");
  await signIn(page, env, platform);
  const snapshot = await page.evaluate(() => window.__kovra.invoke("get_snapshot", {}));
  assert.equal(snapshot.vault_backend, "keychain");
  await createKey(page, "社区客户端");

  await page.evaluate(() => { location.hash = "#/keys?client=copilot&section=direct"; });
  await page.getByText("添加第一组平台接入").waitFor();
  assert.equal(await page.getByText("系统凭据库不可用，无法安全保存客户端恢复记录。").count(), 0);
  await page.getByRole("button", { name: "＋ 添加服务商" }).click();
  const editor = page.getByRole("dialog", { name: "添加平台服务商" });
  await editor.getByRole("combobox", { name: "API 线路" }).selectOption("main");
  await pickKey(page, editor.getByRole("button", { name: /选择或新建个人密钥/ }), "社区客户端");
  await shown(page, editor.getByText(/已获取 \d+ 个可用模型。/));
  await editor.getByRole("combobox", { name: "默认模型" }).selectOption("gpt-5");
  await editor.getByRole("button", { name: "保存服务商" }).click();
  await editor.waitFor({ state: "detached" });
  const card = page.locator(".provider-card").first();
  await card.getByText("已保存").waitFor();
  assert.equal(await page.getByText("外部配置有变更").count(), 0);
  const providers = join(homes.home, ".copilot/providers.json");
  assert.equal(existsSync(providers), false, "saving leaves the client alone");

  await card.getByRole("button", { name: "添加" }).click();
  await shown(page, page.getByText("供应商已添加，请在 Copilot CLI 中使用 --model kovra_desktop/gpt-5。"));
  assert.equal(await page.getByRole("dialog", { name: "确认覆盖接入配置" }).count(), 0);
  await card.getByRole("button", { name: "已添加" }).waitFor();
  assert.match(readFileSync(providers, "utf8"), /kovra_desktop/);
  assert.deepEqual(errors, []);
  await context.close();
});
