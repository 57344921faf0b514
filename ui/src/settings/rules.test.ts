import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { BALANCE_HOSTS, DEFAULT_BALANCE_HOSTS } from "./balanceHosts";
import { canSaveModel, pollDelay } from "./Official";
import { balanceEligible, balanceHint, identityKey, initialRemote, passphraseValid, previewSummary, recoveryConfirmations, recoveryIncomplete, recoveryKeysLeft, recoveryLine, resourceKind, RESTORE_BY_TOOL_ROUTE } from "./rules";
import { pageFor } from "../app/routes";
import { notePlatform } from "../app/platform";
import { accessButtons, selectedTool } from "../pages/Maintenance";

describe("pass phrases", () => {
  it.each([
    ["eleven ASCII letters", "a".repeat(11), false],
    ["twelve ASCII letters", "a".repeat(12), true],
    ["four Chinese characters (12 bytes)", "备份口令", true],
    ["three Chinese characters and two letters (11 bytes)", "备份口ab", false],
    ["1024 bytes", "x".repeat(1024), true],
    ["1025 bytes", "x".repeat(1025), false],
    ["342 Chinese characters (1026 bytes)", "密".repeat(342), false],
    ["empty", "", false],
  ])("%s", (_name, pass, valid) => {
    expect(passphraseValid(pass)).toBe(valid);
  });
});

describe("full recovery lines", () => {
  it.each([
    ["codex config/auth restored to pre-connect originals", "已将 Codex 配置和认证文件恢复到接入前的原始版本。"],
    ["claude settings env reverted", "已撤销 Claude Code 的受管环境配置。"],
    ["codex config/auth not restored: no copy from before the first connection",
      "未能恢复 Codex 配置和认证文件：没有首次接入前的副本，文件未做改动，Codex 仍在使用中转接入。可在“诊断与维护”中对 Codex 使用“断开接入”。"],
    ["codex config/auth not restored: its copies from before the first connection disagree: /c/config.toml.kovra-original, /d/0.backup",
      "未能恢复 Codex 配置和认证文件：首次接入前的副本内容不一致，无法确认哪一份完整，文件未做改动，Codex 仍在使用中转接入。请核对这些副本：/c/config.toml.kovra-original, /d/0.backup"],
    ["codex config/auth not restored: its copy from before the first connection is cut short: /c/config.toml.kovra-original",
      "未能恢复 Codex 配置和认证文件：首次接入前的副本不完整（可能已被截断），也没有校验值可以核对，文件未做改动，Codex 仍在使用中转接入。请核对这些副本：/c/config.toml.kovra-original"],
    ["codex config/auth not restored: its copy from before the first connection is lost: /c/auth.json.kovra-original",
      "未能恢复 Codex 配置和认证文件：首次接入前的副本已丢失，文件未做改动，Codex 仍在使用中转接入。可在“诊断与维护”中对 Codex 使用“断开接入”，把接入时修改的配置项恢复为接入前的值。丢失的副本：/c/auth.json.kovra-original"],
    ["codex config/auth not restored: its copy from before the first connection is changed: /c/config.toml.kovra-original",
      "未能恢复 Codex 配置和认证文件：首次接入前的副本已被改动，与记录的校验值不符，文件未做改动，Codex 仍在使用中转接入。可在“诊断与维护”中对 Codex 使用“断开接入”，把接入时修改的配置项恢复为接入前的值。被改动的副本：/c/config.toml.kovra-original"],
    ["codex connection cut short put back from the copies kept in: /d/backups/configuration/1-2-3/codex",
      "上次中断的 Codex 接入已从保留的副本恢复，副本仍保留在：/d/backups/configuration/1-2-3/codex"],
    ["codex connection cut short put back, its notice not cleared; copies kept in: /d/backups/configuration/1-2-3/codex",
      "上次中断的 Codex 接入已从保留的副本恢复，但未能标记为已处理，其提示可能仍会显示；副本仍保留在：/d/backups/configuration/1-2-3/codex"],
    ["preserved user-modified binary /usr/local/bin/codex", "已保留由用户修改的程序：/usr/local/bin/codex"],
    ["removed /home/u/.local/bin/claude", "已移除受管程序：/home/u/.local/bin/claude"],
    ["already absent /opt/codex", "程序已不存在：/opt/codex"],
    ["codex connection cut short kept as it was, its record damaged: /d/backups/configuration/1-2-3/codex",
      "上次中断的 Codex 接入未能回滚（恢复记录已损坏），该次接入前的副本原样保留在：/d/backups/configuration/1-2-3/codex"],
    ["kept files a restore replaced: /d/backups/connection-modes/1-2-3",
      "恢复时被替换的文件已保留在：/d/backups/connection-modes/1-2-3"],
    ["keys this application wrote taken out of kept copies: 3", "已从 3 份保留的副本中删除本应用写入的密钥，副本的其余内容保持不变。"],
    ["kept copy still holds a key this application wrote: /c/config.toml.kovra-backup-20260101-000000-000",
      "这份保留的副本仍含本应用写入的密钥，未能清除，请手动删除该文件或其中的密钥：/c/config.toml.kovra-backup-20260101-000000-000"],
    ["kept copy of codex left with its key while codex is not restored: /c/config.toml.kovra-backup-20260101-000000-000",
      "Codex 未能恢复，这份保留的副本暂未清除本应用写入的密钥；Codex 恢复或断开接入后再次执行本操作即可清除：/c/config.toml.kovra-backup-20260101-000000-000"],
    ["keys this application wrote taken out of kept copies: many", "原生恢复流程返回了额外记录；请在诊断中心检查受管文件状态。"],
    // The first prefix wins, and the exact lines match only exactly.
    ["preserved user-modified binary removed x", "已保留由用户修改的程序：removed x"],
    ["signed out; refresh token revocation sent", "已退出登录，并已请求吊销刷新令牌。"],
    ["all secure store entries of com.kovrani.desktop deleted", "已删除本应用在系统安全存储中的全部条目。"],
    ["secure store entries of com.kovrani.desktop deleted but the keys this application wrote into the copies named, kept to clean them next time",
      "已删除本应用在系统安全存储中的条目，只保留本应用写入上述副本的密钥的记录，供下次执行本操作时清除这些副本。"],
    ["additional client restored gemini", "已将 Gemini CLI 的配置恢复到接入前的原始版本。"],
    ["additional client restored workbuddy", "已将 WorkBuddy 的配置恢复到接入前的原始版本。"],
    ["additional client restored constructor", "原生恢复流程返回了额外记录；请在诊断中心检查受管文件状态。"],
    ["client restored codex", "已将 Codex 的接入配置恢复到接入前的版本。"],
    ["client restored claude", "已将 Claude Code CLI 的接入配置恢复到接入前的版本。"],
    ["client restored toString", "原生恢复流程返回了额外记录；请在诊断中心检查受管文件状态。"],
    ["additional client gemini not restored: its record is in the damaged secure store kept at /d/vault.json.damaged-1",
      "未能恢复 Gemini CLI 的配置：接入前的原始配置记录随损坏的凭据存储一起被移开，无法读取，客户端的文件未做改动，可能仍含本应用写入的密钥。损坏的凭据存储文件保留在：/d/vault.json.damaged-1"],
    ["additional client claude_desktop not restored: no record of its original, its files left as they are",
      "未能恢复 Claude Code 桌面版 的配置：没有找到接入前的原始配置记录，客户端的文件未做改动，可能仍含本应用写入的密钥，请在该客户端中检查并删除。"],
    ["provider binding opencode not restored: no record of its binding, its files left as they are, their original kept at /d/originals/1.json",
      "未能恢复 OpenCode 的配置：本应用的服务商绑定记录已丢失，无法分辨文件中哪些设置是你自己的，客户端的文件未做改动，可能仍含本应用写入的密钥，请在该客户端中检查并删除。首次绑定前的原始文件保留在：/d/originals/1.json"],
    ["claude settings not restored: no record of the connection, its files left as they are",
      "未能撤销 Claude Code 的受管环境配置：没有找到接入记录，无法分辨哪些设置是你自己的，文件未做改动。可在“接入配置”中重新连接一次 Claude Code，再在“诊断与维护”中使用“断开接入”。"],
    ["damaged secure store set aside earlier removed: /d/vault.json.damaged-1",
      "已删除此前因损坏而移开的凭据存储文件（其中含有本应用保存的密钥）：/d/vault.json.damaged-1"],
    ["claude settings env reverted twice", "原生恢复流程返回了额外记录；请在诊断中心检查受管文件状态。"],
    ["codex config/auth not restored: its record is lost; confirm 0a1b to put back its copies from before the first connection: /c/config.toml.kovra-original, /c/auth.json.kovra-original",
      "未能恢复 Codex 配置和认证文件：接入记录已丢失或损坏，无法核对首次接入前的副本是否完整，文件未做改动，Codex 仍在使用中转接入。首次接入前的副本在：/c/config.toml.kovra-original, /c/auth.json.kovra-original。核对无误后，可确认用这些副本恢复。"],
    ["claude settings not restored: its record is lost; confirm 0a1b to put back its copy from before the first connection: /h/.claude/settings.json.kovra-original",
      "未能恢复 Claude Code 的受管环境配置：接入记录已丢失或损坏，无法核对首次接入前的副本是否完整，文件未做改动，Claude Code 仍在使用中转接入。首次接入前的副本在：/h/.claude/settings.json.kovra-original。核对无误后，可确认用这些副本恢复。"],
    ["claude settings restored from its copy from before the first connection: /h/.claude/settings.json.kovra-original",
      "已用确认过的首次接入前副本恢复 Claude Code 的配置：/h/.claude/settings.json.kovra-original"],
    ["<b>unexpected</b>", "原生恢复流程返回了额外记录；请在诊断中心检查受管文件状态。"],
  ])("%s", (line, shown) => {
    expect(recoveryLine(line)).toBe(shown);
  });
});

describe("whether the full recovery is told as completed", () => {
  const restored = "codex config/auth restored to pre-connect originals";
  const signedOut = "signed out; refresh token revocation sent";
  it.each([
    ["every tool put back", [restored, "claude settings env reverted", signedOut], false],
    ["Codex put back from a cut-short connection's copies",
      [restored, "codex connection cut short put back from the copies kept in: /d/p", signedOut], false],
    ["nothing connected", [signedOut], false],
    ["Codex without a copy", ["codex config/auth not restored: no copy from before the first connection", signedOut], true],
    ["Codex's copies disagree", ["codex config/auth not restored: its copies from before the first connection disagree: /a, /b"], true],
    ["a cut-short connection kept as it was", ["codex connection cut short kept as it was, its record damaged: /d/p", signedOut], true],
    ["a binary kept because the user changed it", ["preserved user-modified binary /opt/not restored"], false],
    ["a client whose record went with a damaged store",
      ["additional client gemini not restored: its record is in the damaged secure store kept at /d/vault.json.damaged-1", signedOut], true],
    ["Claude Code without its record", ["claude settings not restored: no record of the connection, its files left as they are", signedOut], true],
    ["Codex's record lost, its copies waiting for a confirmation",
      ["codex config/auth not restored: its record is lost; confirm 0a1b to put back its copies from before the first connection: /c/config.toml.kovra-original", signedOut], true],
    ["a client whose record is gone",
      ["additional client workbuddy not restored: no record of its original, its files left as they are", signedOut], true],
    ["a client whose binding record is gone",
      ["provider binding opencode not restored: no record of its binding, its files left as they are, their original kept at /d/o.json", signedOut], true],
  ])("%s", (_name, lines, incomplete) => {
    expect(recoveryIncomplete(lines)).toBe(incomplete);
  });
});

describe("the confirmations the full recovery asks for", () => {
  it.each([
    ["none", ["codex config/auth restored to pre-connect originals"], []],
    ["both tools, in the answer's order",
      ["codex config/auth not restored: its record is lost; confirm c0de to put back its copies from before the first connection: /c/a, /c/b",
        "claude settings not restored: its record is lost; confirm c1a0 to put back its copy from before the first connection: /h/s"],
      ["c0de", "c1a0"]],
    ["a line that only looks like one", ["codex config/auth not restored: no copy from before the first connection"], []],
  ])("%s", (_name, lines, confirmations) => {
    expect(recoveryConfirmations(lines)).toEqual(confirmations);
  });
});

describe("whether the full recovery left a key in a kept copy", () => {
  it.each([
    ["every copy cleaned", ["keys this application wrote taken out of kept copies: 2", "signed out; refresh token revocation sent"], false],
    ["a copy named", ["kept copy still holds a key this application wrote: /d/backups/connection-modes/1-2-3/0.backup"], true],
    ["a damaged store removed", ["damaged secure store set aside earlier removed: /d/vault.json.damaged-1"], false],
    ["a damaged store left", ["damaged secure store set aside earlier not removed: /d/vault.json.damaged-1"], true],
    ["the record of written keys damaged", ["record of the keys this application wrote is damaged: kept copies may still hold some of them"], true],
  ])("%s", (_name, lines, left) => {
    expect(recoveryKeysLeft(lines)).toBe(left);
  });
});

describe("the per-tool restore button", () => {
  it.each([
    ["with the Codex desktop app", true, "codex"],
    ["with Codex CLI alone", false, "codex_cli"],
  ])("%s leads to the maintenance page on the Codex that offers its restore", (_name, desktop, id) => {
    notePlatform({ codex_desktop_applicable: desktop });
    expect(pageFor(RESTORE_BY_TOOL_ROUTE).page).toBe("maintenance");
    const tool = selectedTool(RESTORE_BY_TOOL_ROUTE);
    expect(tool.id).toBe(id);
    expect(accessButtons(tool, false)).toContain("restore");
  });
});

describe("restore preview summary", () => {
  const entry = (action: string, i: number) => ({ kind: "provider", name: `p${i}`, action });
  it("counts added and skipped entries and lists at most 200", () => {
    const entries = Array.from({ length: 250 }, (_, i) => entry(i % 5 === 0 ? "skip_existing" : "add", i));
    const s = previewSummary(entries);
    expect([s.added, s.skipped, s.rows.length]).toEqual([200, 50, 200]);
    expect(s.more).toBe("共 250 项，预览显示前 200 项。");
  });
  it.each([
    ["all skipped", [entry("skip_existing", 1), entry("skip_incompatible", 2)], 0, 2, null],
    ["exactly 200", Array.from({ length: 200 }, (_, i) => entry("add", i)), 200, 0, null],
    ["no entries", [], 0, 0, null],
    ["not a list", null, 0, 0, null],
  ])("%s", (_name, entries, added, skipped, more) => {
    const s = previewSummary(entries);
    expect([s.added, s.skipped, s.more]).toEqual([added, skipped, more]);
  });
});

describe("restore preview resource names", () => {
  it.each([
    ["servers", "MCP 服务器"], ["prompts", "提示词"], ["projects", "项目"],
    ["服务商", "服务商"], ["技能", "技能"], ["统一网关", "统一网关"], [undefined, ""],
  ])("%s", (kind, shown) => {
    expect(resourceKind(kind)).toBe(shown);
  });
});

describe("the cloud form", () => {
  it("starts as WebDAV with the default object path and region, every other field empty", () => {
    expect(initialRemote()).toEqual({
      kind: "webdav", endpoint: "", object_key: "Kovra/resources.kovra-backup", username: "", password: "",
      access_key_id: "", secret_access_key: "", region: "us-east-1", bucket: "", session_token: "",
    });
  });
});

describe("balance eligibility", () => {
  const hosts = ["api.deepseek.test", "api.stepfun.test"];
  it.each([
    ["https://api.deepseek.test/v1", true],
    ["https://api.deepseek.test:443/v1", true],
    ["https://API.DeepSeek.test/", true],
    ["https://api.deepseek.test:8443/v1", false],
    ["http://api.deepseek.test/v1", false],
    ["https://deepseek.test/v1", false],
    ["https://api.deepseek.test.evil.example/v1", false],
    ["https://user@api.stepfun.test/v1", true],
    ["not a url", false],
    [undefined, false],
  ])("%s", (url, eligible) => {
    expect(balanceEligible(url, hosts)).toBe(eligible);
  });

  it("uses the back end's seven balance hosts", () => {
    // The build-setting table the back end queries, resolved through the
    // build settings' defaults, in the table's order.
    const cmake = readFileSync(resolve(__dirname, "../../../cmake/KovraBuildSettings.cmake"), "utf8");
    const table = readFileSync(resolve(__dirname, "../../../src/core/site/build_settings.cpp"), "utf8");
    const defaults = new Map([...cmake.matchAll(/kovra_host_setting\((KOVRA_\w+)\s+"([^"]+)"/g)].map((m) => [m[1], m[2]]));
    const block = table.slice(table.indexOf("kBalanceHosts"), table.indexOf("}};", table.indexOf("kBalanceHosts")));
    const names = [...block.matchAll(/\{"[\w-]+",\s*KOVRA_BS_(BALANCE_\w+_HOST)/g)].map((m) => `KOVRA_${m[1]}`);
    expect(names).toHaveLength(7);
    expect(DEFAULT_BALANCE_HOSTS).toEqual(names.map((n) => defaults.get(n)));
    expect(BALANCE_HOSTS).toEqual(DEFAULT_BALANCE_HOSTS);
  });
});

describe("balance hint", () => {
  it.each([
    ["r1", "r1", false, "T"],
    ["r0", "r1", false, "T · 配置已变化，需重新查询"],
    ["r1", "r1", true, "T · 上次成功结果，当前查询失败"],
    ["r0", "r1", true, "T · 配置已变化，需重新查询 · 上次成功结果，当前查询失败"],
  ])("result %s, profile %s, failed %s", (result, current, failed, hint) => {
    expect(balanceHint("T", result, current, failed)).toBe(hint);
  });
});

describe("official accounts", () => {
  it.each([[0, 1000], [undefined, 1000], [7, 7000], [-3, 1000], [1.5, 1500]])("interval %s waits %s ms", (interval, ms) => {
    expect(pollDelay(interval)).toBe(ms);
  });
  it.each([
    ["gpt-5", "", false, true],
    [" gpt-5 ", "gpt-5", false, true],
    ["gpt-5", "gpt-5", false, false],
    ["   ", "", false, false],
    ["gpt-5", "", true, false],
  ])("entry %j with %j saved (busy %s)", (entry, saved, busy, enabled) => {
    expect(canSaveModel(entry, saved, busy)).toBe(enabled);
  });
});

describe("identity key", () => {
  const snap = (over: Record<string, unknown>) => ({ settings: { issuer: "https://id.test" }, signed_in: true,
    account_subject: "sub", username: "dev", ...over }) as never;
  it.each([
    [{}, "https://id.test:sub:true"],
    [{ account_subject: "" }, "https://id.test:dev:true"],
    [{ account_subject: null, username: null, signed_in: false }, "https://id.test::false"],
  ])("%j", (over, key) => {
    expect(identityKey(snap(over))).toBe(key);
  });
});
