// The diagnostics page, the maintenance page, the "/migration" route and the
// Codex one-click repair dialog in Debian's Chromium against the page
// harness and the real back end. The agents view, final-diagnostics results
// and the migration and recovery views come from stubs at the bridge (states
// a fresh home cannot hold); the support report is the back end's own. Every
// route and main dialog is checked with axe and shot in light and dark.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { axe, openPage, shots, signedIn, startHarness } from "./support.mjs";

let env;
before(async () => { env = await startHarness(); });
after(async () => { await env?.stop(); });

// The applied line; applying the recommended line moves it.
let appliedRelay = "https://main.relay.kovra.test/v1";
const binding = (real) => ({
  credential_ref: { issuer: real.site.issuer, source: "user", subject: "sub-1", id: 11 },
  model: "gpt-5", relay_base_url: appliedRelay, configuration_fingerprint: `fp-${appliedRelay}`,
  verified_at: "2026-12-18T08:30:05Z",
});
const snapshotWith = (_a, real) => signedIn(real, { vault_backend: "file", settings: {
  agents: { codex: { connected: true, applied_binding: binding(real) } } } });

const config = { exists: true, parse_error: null, model_provider: "kovrani", credential_missing: false, provider_has_bearer: true,
  chatgpt_leak_risk: false, provider_base_url: "https://main.relay.kovra.test/v1" };
const auth = { exists: true, parse_error: null, has_api_key: false };
// As on Linux: no Codex desktop app, the Codex CLI stands in for it.
const agentsView = (over = {}) => ({
  codex_desktop_applicable: false, codex_desktop: { installed: false, version: null, path: null, evidence: [], warnings: [] },
  codex: { installed: true, version: "0.170.0", path: "/home/dev/.local/bin/codex" },
  claude: { installed: true, version: "2.1.3", path: "/home/dev/.local/bin/claude", evidence: ["claude --version → 2.1.3"], warnings: [] },
  node: { executable: "/usr/bin/node", version: "22.11.0" }, npm: { executable: "/usr/bin/npm", version: "10.9.0" },
  codex_home_usable: true, env_conflicts: [{ name: "OPENAI_BASE_URL", masked_value: "https://api.…", source: "~/.profile" }],
  managed: ["/home/dev/.codex/config.toml"], drifted: false, configuration_drift: { codex: false, claude: false },
  codex_config: config, codex_auth: auth, ...over,
});
const line = (id, name, base, ok, category, over = {}) => ({ line_id: id, display_name: name, base_url: base, models_ok: ok,
  responses_ok: ok, models_detail: ok ? "200 · 2 个模型" : "401 · invalid api key", responses_detail: ok ? "200 · 已完成" : "401 · invalid api key",
  category, ...over });
const passing = { ok: true, model: "gpt-5", current_base_url: "https://main.relay.kovra.test", config, auth, recommended_retry_applied: false,
  lines: [line("main", "主线路", "https://main.relay.kovra.test/v1", true, "OK"),
    line("backup", "备用线路", "https://backup.relay.kovra.test", true, "OK")] };
const failing = { ...passing, ok: false,
  lines: [line("main", "主线路", "https://main.relay.kovra.test/v1", false, "API_KEY_INVALID"),
    line("backup", "备用线路", "https://backup.relay.kovra.test", true, "OK"),
    line("edge", "边缘 <i>线路</i>", "https://edge.relay.kovra.test", false, "SOMETHING_NEW")],
  recommendation: { line_id: "backup", display_name: "备用线路", base_url: "https://backup.relay.kovra.test" } };

const recoveryView = (over = {}) => ({
  scan_token: "scan-1", codex_home: "/home/dev/.codex", provider_origin: "https://main.relay.kovra.test", status: "diagnosed",
  findings: [{ code: "TLS_CHAIN_UNVERIFIED", message: "证书链无法验证", repairable: true, category: "tls" },
    { code: "HISTORY_SCHEMA_OLD", message: "3 段对话使用旧格式", repairable: false, category: "history" }],
  changes: [], verification: [{ name: "TLS 握手", status: "passed", message: "main.relay.kovra.test:443" },
    { name: "WSS 握手", status: "skipped", message: "未配置" }],
  restart_required: false, running_processes: [], can_repair: true,
  backups: [{ id: "tls:20261217", created_at: "2026-12-17T09:00:00Z", path: "/data/codex-recovery/tls-20261217", restorable: true },
    { id: "hist:20261210", created_at: "2026-12-10T09:00:00Z", path: "/data/codex-recovery/hist-20261210", restorable: false }],
  report: "Codex 恢复报告\n密钥：sk-…（已脱敏）", ...over });

const stubs = (over = {}) => ({ get_snapshot: snapshotWith, agents_view: agentsView(), ...over });

test("diagnostics: the checks, a passing run, a 401 line with the recommended line applied", async () => {
  let run = 0;
  let retried = null;
  const { page, context, calls, errors } = await openPage(env, "/diagnostics?from=overview", { stubs: stubs({
    codex_final_diagnostics: () => (++run === 1 ? passing : failing),
    codex_final_diagnostics_retry: (a) => {
      retried = a;
      appliedRelay = "https://backup.relay.kovra.test";
      return { ...passing, current_base_url: "https://backup.relay.kovra.test", recommended_retry_applied: true };
    },
  }) });
  await page.getByRole("heading", { name: "诊断与恢复" }).waitFor();
  // The query is ignored; the frame marks its settings button.
  await page.getByText("发现 1 项需要处理，9 项正常。").waitFor();
  const env1 = page.getByRole("list", { name: "运行环境" });
  assert.equal(await env1.locator("li").count(), 4);
  await env1.getByText("OPENAI_BASE_URL=https://api.…（来源：~/.profile）").waitFor();
  // No desktop app here: the row is muted and offers no install.
  assert.equal(await env1.locator("li").first().getByRole("button").count(), 0);
  await page.getByRole("button", { name: "查看原始证据（已脱敏）" }).first().click();
  await page.getByText('"codex_cli": {').waitFor();

  // A passing run.
  await page.getByRole("button", { name: "开始检测模型请求" }).click();
  await page.getByText("当前 Codex 配置与模型请求通过").waitFor();
  const rows = page.locator(".diag-lines tbody tr");
  assert.equal(await rows.count(), 2);
  // "/v1" and the bare URL are the same line.
  assert.equal(await rows.nth(0).getByText("当前", { exact: true }).count(), 1);
  assert.equal(await rows.nth(1).getByText("当前", { exact: true }).count(), 0);
  assert.equal(await page.getByText("查看建议线路切换").count(), 0);

  // The current line refuses the key: its verdict, the advice, the confirmation.
  await page.getByRole("button", { name: "重新检测模型请求" }).click();
  await page.getByText("当前 Codex 配置或请求需要处理").waitFor();
  await rows.nth(0).getByText("密钥认证失败").waitFor();
  await rows.nth(0).getByRole("button", { name: "更换密钥 →" }).waitFor();
  await rows.nth(2).getByText("检测结果需要确认").waitFor();
  await rows.nth(2).getByText("边缘 <i>线路</i>").waitFor();
  await page.getByText("建议：切换到「备用线路」并重试，它通过了双接口检测。").waitFor();
  assert.deepEqual(await axe(page), []);
  await page.getByRole("button", { name: "查看建议线路切换" }).click();
  const dialog = page.getByRole("dialog", { name: "确认重新配置 Codex" });
  await dialog.getByText("https://backup.relay.kovra.test").waitFor();
  assert.deepEqual(await axe(page), []);
  await dialog.getByRole("button", { name: "备份并应用建议线路" }).click();
  await dialog.waitFor({ state: "detached" });
  // The snapshot now names the backup line: the page starts afresh and keeps
  // the retried result in view.
  await page.getByText("已按确认操作重新应用 Codex 配置并通过再次检测。请新建 Codex 进程或会话，使新配置生效。").waitFor();
  await page.getByText("当前 Codex 配置与模型请求通过").waitFor();
  await page.locator(".detail-list").getByText("https://backup.relay.kovra.test").waitFor();
  assert.equal(retried.expectedLineId, "backup");
  assert.equal(retried.expectedBinding.credential_ref.subject, "sub-1");
  assert.equal(retried.expectedBinding.configuration_fingerprint, "fp-https://main.relay.kovra.test/v1");
  assert.ok(calls.filter(([c]) => c === "agents_view").length >= 2, "the agents view was not reloaded");
  appliedRelay = "https://main.relay.kovra.test/v1";
  assert.deepEqual(errors, []);
  await context.close();
});

test("diagnostics: a key of another account blocks the verification; a binding change starts the page afresh", async () => {
  let subject = "sub-2";
  const { page, context, errors } = await openPage(env, "/diagnostics", { stubs: stubs({
    get_snapshot: (a, real) => {
      const s = snapshotWith(a, real);
      s.settings.agents.codex.applied_binding.credential_ref.subject = subject;
      return s;
    },
    codex_final_diagnostics: passing,
    codex_recovery_scan: recoveryView({ backups: [] }),
    // The repair is what changes the binding: a reload of the page before
    // it (its periodic refresh on a slow machine) still finds the other key.
    codex_recovery_run: () => {
      subject = "sub-1";
      return recoveryView({ status: "verified", backups: [] });
    },
  }) });
  await page.getByText("请先确认 Codex CLI 的已应用密钥与模型。").waitFor();
  assert.ok(await page.getByRole("button", { name: "开始检测模型请求" }).isDisabled());
  await page.getByText("尚未确认 Codex 的已应用密钥").waitFor();
  await page.getByRole("button", { name: "生成脱敏报告" }).click();
  await page.getByLabel("脱敏报告").waitFor();
  // A change through the repair dialog reloads the snapshot, which now holds
  // the account's own key: every section starts afresh.
  await page.getByRole("button", { name: "检查并修复" }).click();
  const dialog = page.getByRole("dialog", { name: "Codex 一键修复" });
  await dialog.getByRole("button", { name: "一键修复" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.getByText("个人密钥 #11").waitFor();
  assert.equal(await page.getByLabel("脱敏报告").count(), 0);
  await page.getByRole("button", { name: "开始检测模型请求" }).click();
  await page.getByText("当前 Codex 配置与模型请求通过").waitFor();
  await page.getByText("受限权限文件").waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("diagnostics: the support report is generated, copied and exported", async () => {
  const { page, context, errors } = await openPage(env, "/diagnostics", { stubs: stubs() });
  await page.getByRole("button", { name: "生成脱敏报告" }).click();
  const report = page.getByLabel("脱敏报告");
  await report.waitFor();
  const text = await report.textContent();
  assert.ok(text.length > 40, text);
  await page.getByRole("button", { name: "重新生成脱敏报告" }).waitFor();
  await page.getByRole("button", { name: "复制脱敏报告" }).click();
  await page.getByText("脱敏报告已复制").waitFor();
  // The copied report is the one now shown.
  const copied = await (await env.post("/__bridge/test/clipboard", "")).json();
  assert.equal(typeof copied, "string");
  assert.equal(await report.textContent(), copied);
  assert.ok(!copied.includes("sk-"), "a key in the copied report");
  // The save window answers a path, then is cancelled, then a folder, which
  // cannot be replaced by the file.
  const target = join(env.work, "Kovra-diagnostics.txt");
  await env.post("/__bridge/test/save", JSON.stringify({ path: target }));
  await page.getByRole("button", { name: "导出脱敏报告" }).click();
  await page.getByText(`最新脱敏报告已保存至：${target}`).waitFor();
  const saved = readFileSync(target, "utf8");
  assert.ok(saved.includes('"app_version"'), saved.slice(0, 200));
  assert.ok(!saved.includes("sk-"), "a key in the exported report");
  await env.post("/__bridge/test/save", "{}");
  await page.getByRole("button", { name: "导出脱敏报告" }).click();
  await page.getByText("已取消导出").waitFor();
  assert.equal(await page.locator(".banner-err").count(), 0);
  await env.post("/__bridge/test/save", JSON.stringify({ path: env.work }));
  await page.getByRole("button", { name: "导出脱敏报告" }).click();
  await page.locator(".banner-err").getByText("未能导出脱敏报告。请复制报告，或在下方手动选择报告内容。").waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("migration route: the direction switch drops the first answer; a paused report; closing goes to diagnostics", async () => {
  let releaseSite;
  const siteHeld = new Promise((r) => { releaseSite = r; });
  let statusCalls = 0;
  const status = (target, over = {}) => ({ target, can_migrate: true, running_processes: [], codex_home: "/home/dev/.codex",
    current_provider: target === "site" ? "openai" : "kovrani", target_provider: target === "site" ? "kovrani" : "openai",
    auth_status: "已找到 API 密钥", ...over });
  const { page, context, calls, errors } = await openPage(env, "/migration", { stubs: stubs({
    migration_recovery_status: async (a) => {
      statusCalls++;
      if (a.target === "site" && statusCalls === 1) { await siteHeld; return status("site", { current_provider: "STALE" }); }
      return status(a.target);
    },
    migration_recover: { scanned_files: 14, threads_recovered: 9, unchanged_threads: 2, files_skipped: 3, issue_count: 3,
      issue_counts: { CONFIG_CHANGED: 1, MISSING_ROLLOUT: 2 },
      issues: [{ code: "CONFIG_CHANGED", message: "config.toml 在迁移中被修改" }, { code: "MISSING_ROLLOUT", message: "rollout-7.jsonl 不存在" }] },
  }) });
  const dialog = page.getByRole("dialog", { name: "Codex 对话迁移" });
  await dialog.getByText("正在检查 Codex 状态…").waitFor();
  await dialog.getByRole("radio", { name: "Kovra → 官方会员" }).check();
  await dialog.getByText("准备就绪。点击“开始迁移”，将旧对话迁移到官方会员。").waitFor();
  releaseSite();
  await page.waitForTimeout(100);
  assert.equal(await dialog.getByText("STALE").count(), 0);
  // Linux has no Codex desktop app: the sentence about Windows stays hidden.
  assert.equal(await dialog.getByText(/Windows 切回官方时/).count(), 0);
  await dialog.getByRole("radio", { name: "其他供应商 → Kovra" }).check();
  await dialog.getByText("准备就绪。点击“开始迁移”，将旧对话迁移到Kovra。").waitFor();
  await dialog.getByRole("button", { name: "开始迁移" }).click();
  await dialog.getByText("迁移已暂停").waitFor();
  await dialog.getByText("配置变化，已暂停：1").waitFor();
  await dialog.getByText("会话文件不存在：2").waitFor();
  await dialog.getByText("以上展示部分原因，统计数量包含全部未处理项。").waitFor();
  await dialog.getByText("已迁移 9 段对话 · 已在目标服务商 2 段 · 未处理 3 个文件").waitFor();
  assert.deepEqual(calls.filter(([c]) => c === "migration_recover").map(([, a]) => a), [{ target: "site" }]);
  assert.deepEqual(await axe(page), []);
  await dialog.getByRole("button", { name: "关闭" }).first().click();
  await page.waitForFunction(() => location.hash === "#/diagnostics");
  assert.deepEqual(errors, []);
  await context.close();
});

test("migration: a running Codex keeps the start disabled; a wrong target is refused", async () => {
  const { page, context, errors } = await openPage(env, "/migration", { stubs: stubs({
    migration_recovery_status: (a) => (a.target === "site"
      ? { target: "site", can_migrate: false, running_processes: [{ pid: 4242, name: "codex" }], codex_home: "/home/dev/.codex",
        target_provider: "kovrani", auth_status: "已找到 API 密钥" }
      : { target: "site", can_migrate: true, running_processes: [] }),
  }) });
  const dialog = page.getByRole("dialog", { name: "Codex 对话迁移" });
  await dialog.getByText("请先保存工作并完全退出 Codex，再点击“重试检查”。").waitFor();
  await dialog.getByText("尚未配置").waitFor();
  assert.ok(await dialog.getByRole("button", { name: "开始迁移" }).isDisabled());
  await dialog.getByRole("radio", { name: "Kovra → 官方会员" }).check();
  await dialog.getByText("迁移目标已变化，请重新检查。").waitFor();
  await dialog.getByText("检查未完成。点击“重试检查”确认当前 Codex 配置和运行状态。").waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("repair dialog: certificate backups, refuses to close while busy, reopen's message as the status line", async () => {
  let releaseRepair;
  const { page, context, errors } = await openPage(env, "/maintenance", { stubs: stubs({
    codex_recovery_scan: recoveryView(),
    codex_recovery_run: () => new Promise((r) => { releaseRepair = () => r(recoveryView({ status: "verified", restart_required: true,
      changes: ["已写入证书配置 /home/dev/.codex/config.toml"] })); }),
    // Where the Codex desktop app exists, the dialog reopens it.
    agents_view: agentsView({ codex_desktop_applicable: true,
      codex_desktop: { installed: true, version: "26.101", path: "/opt/codex", evidence: [], warnings: [] } }),
    codex_recovery_reopen: { status: "running", message: "检测到 Codex 仍在运行，未重新打开。" },
    codex_legacy_repair_scan: () => { throw { code: "IO", message: "state_5.sqlite 无法读取" }; },
    additional_clients_view: [], connection_mode_view: (a) => ({ client: a.client, members: [], status: "active" }),
  }) });
  await page.getByRole("button", { name: "检查修复" }).click();
  const dialog = page.getByRole("dialog", { name: "Codex 一键修复" });
  await dialog.getByText("TLS_CHAIN_UNVERIFIED · 证书链无法验证").waitFor();
  const select = dialog.getByRole("combobox", { name: "选择修复备份" });
  assert.match(await select.locator("option:checked").textContent(), / · 证书配置$/);
  assert.ok(await select.locator("option").nth(1).isDisabled());
  assert.deepEqual(await axe(page), []);

  await dialog.getByRole("button", { name: "一键修复" }).click();
  await dialog.getByRole("button", { name: "正在修复…" }).waitFor();
  await page.keyboard.press("Escape");
  assert.ok(await dialog.getByRole("button", { name: "关闭" }).last().isDisabled());
  assert.equal(await dialog.isVisible(), true);
  releaseRepair();
  await dialog.getByText("等待重启：请保存工作并完全退出 Codex，再从这里打开，继续原来的聊天。").waitFor();
  await dialog.getByText("已写入证书配置 /home/dev/.codex/config.toml").waitFor();

  await dialog.getByRole("button", { name: "安全重新打开 Codex" }).click();
  await dialog.getByText("检测到 Codex 仍在运行，未重新打开。").waitFor();
  // Not launched: the view stays as it was.
  assert.ok(await dialog.getByRole("button", { name: "复制脱敏报告" }).isEnabled());

  // The legacy view: its scan failure leaves the recovery view usable.
  await dialog.getByRole("button", { name: "其他工具：旧连接路由" }).click();
  await dialog.getByText("当前无法检查旧连接，聊天格式检查仍可使用。").waitFor();
  await dialog.getByText("IO · state_5.sqlite 无法读取").waitFor();
  assert.ok(await dialog.getByRole("button", { name: "重新检测" }).isEnabled());
  assert.deepEqual(await axe(page), []);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
  await context.close();
});

test("repair dialog: a refused certificate restore rescans; the legacy view repairs, then restores its newest backup", async () => {
  const legacyView = (over = {}) => ({ scan_token: "legacy-1", codex_home: "/home/dev/.codex",
    endpoint: "https://main.relay.kovra.test/v1", needs_repair: true, session_files: 2, catalog_rows: 3, config_change: true,
    running_processes: [], backups: [{ id: "lr-old", created_at: "2026-12-10T09:00:00Z", status: "restored" },
      { id: "lr-new", created_at: "2026-12-17T09:00:00Z", status: "completed" }], ...over });
  let legacyScans = 0;
  const { page, context, calls, errors } = await openPage(env, "/maintenance", { stubs: stubs({
    codex_recovery_scan: recoveryView(),
    codex_recovery_restore: () => { throw { code: "BACKUP_CHANGED", message: "备份后文件已被其他操作修改" }; },
    codex_legacy_repair_scan: () => legacyView(++legacyScans > 1 ? { needs_repair: false } : {}),
    codex_legacy_repair_run: { status: "completed", session_files: 2, catalog_rows: 3, backup_id: "lr-3" },
    codex_legacy_repair_restore: { status: "restored", backup_id: "lr-new" },
    additional_clients_view: [], connection_mode_view: (a) => ({ client: a.client, members: [], status: "active" }),
  }) });
  const count = (cmd) => calls.filter(([c]) => c === cmd).length;
  await page.getByRole("button", { name: "检查修复" }).click();
  const dialog = page.getByRole("dialog", { name: "Codex 一键修复" });
  await dialog.getByText("TLS_CHAIN_UNVERIFIED · 证书链无法验证").waitFor();
  // No Codex desktop app here: nothing to reopen, the CLI is restarted in a terminal.
  await dialog.getByText("修复后请在终端中重新启动 Codex CLI。").waitFor();
  assert.equal(await dialog.getByRole("button", { name: "安全重新打开 Codex" }).count(), 0);
  assert.equal(await dialog.getByText("只在 Codex 已退出时打开，并传入最新证书配置。").count(), 0);

  // The restore asks first; refused, its error stays and the view is scanned again.
  await dialog.getByRole("button", { name: "还原所选备份" }).click();
  const confirmRestore = dialog.getByRole("group", { name: "确认还原" });
  await confirmRestore.getByText("将还原所选备份中的文件或证书配置。检测到文件已被其他操作修改时会停止还原。").waitFor();
  const scansBefore = count("codex_recovery_scan");
  await confirmRestore.getByRole("button", { name: "确认还原" }).click();
  await dialog.getByRole("alert").getByText(/BACKUP_CHANGED/).first().waitFor();
  await confirmRestore.waitFor({ state: "detached" });
  await dialog.getByText("TLS_CHAIN_UNVERIFIED · 证书链无法验证").waitFor();
  assert.equal(count("codex_recovery_scan"), scansBefore + 1);
  assert.deepEqual(calls.find(([c]) => c === "codex_recovery_restore")[1], { backupId: "tls:20261217" });

  // The legacy view: its repair's result stays above the scan that follows.
  await dialog.getByRole("button", { name: "其他工具：旧连接路由" }).click();
  await dialog.getByText("2 个会话文件 · 3 行索引 · 同步旧对话路由").waitFor();
  const recoveryScans = count("codex_recovery_scan");
  await dialog.getByRole("button", { name: "修复旧连接" }).click();
  await dialog.getByText("旧对话路由已修复").waitFor();
  await dialog.getByText("lr-3").waitFor();
  // The recovery view above starts afresh and scans the changed home.
  await dialog.getByText("TLS_CHAIN_UNVERIFIED · 证书链无法验证").waitFor();
  for (let i = 0; i < 200 && count("codex_recovery_scan") === recoveryScans; i++) await page.waitForTimeout(25);
  assert.equal(count("codex_recovery_scan"), recoveryScans + 1);
  assert.deepEqual(calls.find(([c]) => c === "codex_legacy_repair_run")[1], { scanToken: "legacy-1" });
  assert.ok(await dialog.getByRole("button", { name: "修复旧连接" }).isDisabled());
  assert.equal(await dialog.getByText("未发现需要修复的旧对话路由。").count(), 0);

  // Newest restorable backup first; the restore asks with its time.
  await dialog.getByText("恢复备份（2）").click();
  const select = dialog.getByRole("combobox", { name: "选择恢复备份" });
  assert.equal(await select.inputValue(), "lr-new");
  assert.ok(await select.locator("option[value=lr-old]").isDisabled());
  await dialog.getByRole("button", { name: "恢复备份", exact: true }).click();
  const confirmLegacy = dialog.getByRole("group", { name: "确认恢复" });
  await confirmLegacy.getByText(/^确认恢复 .+ 的备份？这会恢复其中记录的配置和索引，请先退出 Codex。$/).waitFor();
  assert.deepEqual(await axe(page), []);
  await confirmLegacy.getByRole("button", { name: "取消恢复" }).click();
  await confirmLegacy.waitFor({ state: "detached" });
  await dialog.getByRole("button", { name: "恢复备份", exact: true }).click();
  // The page reloads its state after the change; the test ends once it has.
  const reloaded = page.waitForResponse((r) => r.url().endsWith("/get_snapshot"));
  await confirmLegacy.getByRole("button", { name: "确认恢复" }).click();
  await dialog.getByText("备份已恢复").waitFor();
  await reloaded;
  assert.deepEqual(calls.find(([c]) => c === "codex_legacy_repair_restore")[1], { backupId: "lr-new" });
  assert.deepEqual(errors, []);
  await context.close();
});

test("maintenance: the tool query, the official switch and the auxiliary tools", async () => {
  const { page, context, calls, errors } = await openPage(env, "/maintenance?tool=workbuddy", { stubs: stubs({
    additional_clients_view: [{ tool: "workbuddy", detection: { installed: true, version: "3.2.0", path: "/opt/WorkBuddy/workbuddy" },
      configured: false, configuration_path: "/home/dev/.workbuddy/models.json" }],
    connection_mode_view: (a) => ({ client: a.client, members: [], status: a.client === "codex" ? "changed" : "active" }),
    codex_switch_official: { state_saved: true, login_required: true },
  }) });
  const detail = page.getByRole("region", { name: "WorkBuddy 维护详情" });
  await detail.getByText("/home/dev/.workbuddy/models.json").waitFor();
  await detail.getByText("此工具的连接配置保持原有入口；这里仅展示检测、冲突和恢复操作。").waitFor();
  await page.evaluate(() => { location.hash = "#/maintenance?tool=codex_cli"; });
  const cli = page.getByRole("region", { name: "Codex CLI 维护详情" });
  await cli.getByText("当前接入：尚未配置 · 外部配置有变更").waitFor();
  await cli.getByRole("button", { name: "切回官方会员" }).click();
  const quick = page.getByRole("dialog", { name: "切回官方账户" });
  await quick.getByText("请重新打开 Codex，确认已登录你的 ChatGPT 账户；如未登录，请在 Codex 中登录。").waitFor();
  await quick.getByRole("button", { name: "关闭" }).last().click();
  assert.equal(calls.filter(([c]) => c === "codex_switch_official").length, 1);
  await page.getByRole("region", { name: "辅助工具" }).getByRole("button", { name: "迁移对话" }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

// The user edits config.toml while the page is open: leaving route mode reads
// the view again and sends what it reads now, so the restore is not refused
// as stale; the dialog closes once the back end has restored.
test("maintenance: leaving route mode sends the fingerprints read at the confirmation", async () => {
  let files = "cf-1";  // the fingerprint of the client files as they are now
  const { page, context, calls, errors } = await openPage(env, "/maintenance?tool=codex_cli", { stubs: stubs({
    additional_clients_view: [],
    connection_mode_view: (a) => (a.client !== "codex" ? { client: a.client, members: [], status: "active" }
      : { client: "codex", mode: "route", status: "active", default_provider: "p-main", members: ["p-main", "p-night"],
        config_fingerprint: files, state_fingerprint: "sf-1" }),
    restore_connection_mode: (a) => {
      if (a.req.expected_config !== files) throw { code: "CONFIG_AMBIGUOUS", message: "配置已变化，请刷新后重新恢复。" };
      return { client: "codex", mode: "direct", status: "active", members: [], config_fingerprint: "cf-after", state_fingerprint: "sf-2" };
    },
  }) });
  const cli = page.getByRole("region", { name: "Codex CLI 维护详情" });
  await cli.getByText(/^当前接入：(已配置|尚未配置)/).waitFor();
  files = "cf-2";
  await cli.getByRole("button", { name: "恢复原始配置" }).click();
  const dialog = page.getByRole("dialog", { name: "恢复原始配置" });
  await dialog.getByText("将从原始备份恢复，之后的手动修改可能被覆盖。请先结束客户端会话。").waitFor();
  await dialog.getByRole("button", { name: "确认" }).click();
  await Promise.race([dialog.waitFor({ state: "detached" }),
    dialog.getByRole("alert").waitFor().then(async () => assert.fail(await dialog.getByRole("alert").innerText()))]);
  const restores = calls.filter(([c]) => c === "restore_connection_mode").map(([, a]) => a.req);
  assert.equal(restores.length, 1);
  assert.equal(restores[0].expected_config, "cf-2");
  assert.equal(restores[0].accept_conflicts, true);
  assert.deepEqual(restores[0].members, []);
  assert.deepEqual(errors, []);
  await context.close();
});

test("screenshots of the pages and dialogs, light and dark, with axe", async () => {
  const problems = [];
  problems.push(...await shots(env, "diagnostics", "/diagnostics", { stubs: stubs({ codex_final_diagnostics: failing }) }, async (page) => {
    await page.getByRole("button", { name: "开始检测模型请求" }).click();
    await page.getByText("建议：切换到「备用线路」并重试，它通过了双接口检测。").waitFor();
    await page.getByRole("button", { name: "生成脱敏报告" }).click();
    await page.getByLabel("脱敏报告").waitFor();
  }));
  problems.push(...await shots(env, "diagnostics-retry", "/diagnostics", { stubs: stubs({ codex_final_diagnostics: failing }) }, async (page) => {
    await page.getByRole("button", { name: "开始检测模型请求" }).click();
    await page.getByRole("button", { name: "查看建议线路切换" }).click();
    await page.getByRole("dialog", { name: "确认重新配置 Codex" }).getByText("备用线路").waitFor();
  }));
  problems.push(...await shots(env, "diagnostics-empty", "/diagnostics", { stubs: { agents_view: agentsView() } }));
  const clientRows = [
    { tool: "codex_cli", detection: { installed: true, version: "0.170.0", path: "/home/dev/.local/bin/codex" }, configured: true },
    { tool: "gemini", detection: { installed: false }, configured: false },
    { tool: "claude_desktop", detection: { installed: false }, configured: false },
    { tool: "workbuddy", detection: { installed: true, version: "3.2.0" }, configured: false },
    { tool: "antigravity", detection: { installed: false }, configured: false },
  ];
  const maintenanceStubs = stubs({ additional_clients_view: clientRows, connection_mode_view: (a) => ({ client: a.client, members: [], status: "active" }),
    codex_recovery_scan: recoveryView({ status: "verified", restart_required: true }) });
  problems.push(...await shots(env, "maintenance-tools", "/maintenance", { stubs: maintenanceStubs }));
  problems.push(...await shots(env, "repair", "/maintenance", { stubs: maintenanceStubs }, async (page) => {
    await page.getByRole("button", { name: "检查修复" }).click();
    await page.getByRole("dialog", { name: "Codex 一键修复" }).getByText("TLS_CHAIN_UNVERIFIED · 证书链无法验证").waitFor();
  }));
  problems.push(...await shots(env, "migration", "/migration", { stubs: stubs({
    migration_recovery_status: (a) => ({ target: a.target, can_migrate: true, running_processes: [], codex_home: "/home/dev/.codex",
      current_provider: "openai", target_provider: "kovrani", auth_status: "已找到 API 密钥" }),
  }) }, async (page) => {
    await page.getByText("准备就绪。点击“开始迁移”，将旧对话迁移到Kovra。").waitFor();
  }));
  assert.deepEqual(problems, []);
});
