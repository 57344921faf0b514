import { describe, expect, it } from "vitest";
import type { Snapshot } from "../commands";
import { formatBytes, formatClock, formatDuration, formatTime, maskKey } from "./format";
import { glyphName } from "./icons";
import { activeItem, currentLine, pageFor } from "./routes";
import { errorBannerLines, refusalHeadline } from "./ui";

describe("formatters", () => {
  it.each([
    [-1, "—"], [NaN, "—"], [0, "0 B"], [1023, "1023 B"], [1536, "1.5 KB"], [1048575, "1024 KB"],
    [1048576, "1.0 MB"], [150 * 1024 * 1024, "150 MB"], [5 * 1024 ** 4, "5120 GB"],
  ])("byte size %s → %s", (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    [-5, "—"], [400, "不到 1 秒"], [1500, "2 秒"], [60000, "1 分"], [61000, "1 分 1 秒"],
    [3600000, "1 小时"], [3660000, "1 小时 1 分"],
  ])("duration %s ms → %s", (ms, text) => expect(formatDuration(ms)).toBe(text));

  it.each([[NaN, "0:00"], [59000, "0:59"], [61000, "1:01"], [3661000, "1:01:01"]])("clock %s → %s", (ms, text) =>
    expect(formatClock(ms)).toBe(text));

  it.each([
    [null, "••••••••"], ["abcdefgh", "••••••••"], ["abcdefghi", "abc••••••••fghi"],
    ["sk-" + "x".repeat(36) + "WXYZ", "sk-••••••••WXYZ"],
  ])("key mask %s → %s", (key, text) => expect(maskKey(key)).toBe(text));

  it("time text falls back for empty and unparsable values and reads numbers as seconds", () => {
    expect(formatTime(null)).toBe("时间未知");
    expect(formatTime("")).toBe("时间未知");
    expect(formatTime("not a time")).toBe("时间未知");
    expect(formatTime(0)).toMatch(/1970/);
  });
});

describe("routes", () => {
  it.each([
    ["/overview", "overview", "/tools"], ["/keys?client=codex", "keys", "/keys"], ["/keys/legacy?x=1", "legacy-keys", "/keys"],
    ["/sessions?x", "tools", "/tools"], ["/sessions", "sessions", "/sessions"], ["/maintenance?tool=codex", "maintenance", "settings"],
    ["/diagnostics", "diagnostics", "settings"], ["/settings", "settings", "settings"], ["/tools?tool=gemini", "tools", "/tools"],
    ["/tools/codex/setup", "wizard", "/tools"], ["/tools/claude/setup?x", "tools", "/tools"], ["/lines", "lines", "/lines"],
    ["/account", "account", "/account"], ["/nowhere", "tools", "/tools"], ["/onboarding", "onboarding", "/tools"],
    // The migration dialog stands over the frame under no item of its own: the fallback marks the tools.
    ["/migration", "migration", "/tools"], ["/migration?x", "tools", "/tools"],
  ])("%s opens %s with %s active", (route, page, active) => {
    expect(pageFor(route).page).toBe(page);
    expect(activeItem(route)).toBe(active);
  });

  it("the current line is the pinned one, else the one whose URL matches ignoring trailing slashes", () => {
    const lines = [{ id: "main", display_name: "主", base_url: "https://a.example" }, { id: "hk", display_name: "港", base_url: "https://b.example/" }];
    const snap = (settings: Record<string, unknown>) => ({ site: { lines }, settings }) as unknown as Snapshot;
    expect(currentLine(snap({ pinned_line: "hk" }))?.id).toBe("hk");
    expect(currentLine(snap({ pinned_line: "gone", relay_base_url: "https://b.example" }))?.id).toBe("hk");
    expect(currentLine(snap({ relay_base_url: "https://a.example//" }))?.id).toBe("main");
    expect(currentLine(snap({ relay_base_url: "https://c.example" }))).toBeUndefined();
  });

  it("an icon name outside the set and its aliases draws squares-four", () => {
    expect(glyphName("refresh")).toBe("arrows-clockwise");
    expect(glyphName("no-such-icon")).toBe("squares-four");
  });
});

describe("error banner", () => {
  it.each([
    [{ code: "RATE_LIMITED", message: "", params: { retry_after_seconds: 2.1 } }, "服务器请求过于频繁，请稍后再试。", ["请在 3 秒后重试。"]],
    [{ code: "RATE_LIMITED", message: "x", params: { source: "oauth_token_endpoint", retry_after_seconds: 0 } }, "服务器请求过于频繁，请稍后再试。", ["登录状态刷新受到服务器限制。"]],
    [{ code: "NO_SUCH_CODE", message: "boom" }, "操作未完成，请检查当前状态后重试。", []],
    // A refusal that names what to restore first says that, not the code's text.
    [{ code: "CONFIG_AMBIGUOUS", message: "x", params: { active: ["provider binding opencode"], restore_first: ["OpenCode：接入配置 → …", 3] } },
      "请先恢复以下客户端，再撤销全部配置。", ["OpenCode：接入配置 → …"]],
    [{ code: "NETWORK_UNREACHABLE", message: "线路的 HTTPS 证书未通过验证", params: { reason: "certificate" } }, "服务器的 HTTPS 证书未通过验证。", []],
    [{ code: "NETWORK_UNREACHABLE", message: "Gemini 原生接口连接失败。" }, "无法连接到服务器。", []],
    // A way back refused over the user's change names the client, the file and the way out.
    [{ code: "CONFIG_AMBIGUOUS", message: "WorkBuddy 的配置文件中本应用写入的设置已被改动，未做恢复，文件保持原样：/h/.workbuddy/models.json。",
      params: { client: "WorkBuddy", path: "/h/.workbuddy/models.json", way_out: "请先重新连接 WorkBuddy，再恢复。" } },
      "WorkBuddy 的配置文件中本应用写入的设置已被改动，未做恢复，文件保持原样：/h/.workbuddy/models.json。", ["请先重新连接 WorkBuddy，再恢复。"]],
    [{ code: "CONFIG_AMBIGUOUS", message: "配置已被其他程序修改，未覆盖。" }, "配置文件无法安全解析，未做修改。", []],
  ])("%j", (err, headline, extra) => {
    const lines = errorBannerLines(err);
    expect(lines.headline).toBe(headline);
    expect(lines.extra).toEqual(extra);
    expect(lines.detail).toContain(err.code);
  });

  it.each([
    ["a Gemini file with a comment", { code: "CONFIG_AMBIGUOUS", message: "Gemini 配置不是有效 JSON，已保留原文件。" }, "Gemini 配置不是有效 JSON，已保留原文件。"],
    ["a wrong pass phrase", { code: "CONFIG_AMBIGUOUS", message: "口令不正确，或备份已损坏。" }, "口令不正确，或备份已损坏。"],
    ["another code keeps its own text", { code: "IO", message: "读取失败" }, undefined],
    ["a refusal without a message", { code: "CONFIG_AMBIGUOUS", message: "" }, undefined],
    ["no error", null, undefined],
  ])("a refusal's own reason as the headline: %s", (_name, err, headline) => {
    expect(refusalHeadline(err)).toBe(headline);
  });

  it("keeps a tool's log apart from the short message", () => {
    const log = "Codex CLI npm install failed: https://r.example: npm error code SELF_SIGNED_CERT_IN_CHAIN";
    const lines = errorBannerLines({ code: "DOWNLOAD_FAILED", message: "npm 无法验证软件源的 HTTPS 证书", params: { reason: "SELF_SIGNED_CERT_IN_CHAIN", log } });
    expect(lines.detail).toBe("DOWNLOAD_FAILED · npm 无法验证软件源的 HTTPS 证书");
    expect(lines.log).toBe(log);
    expect(errorBannerLines({ code: "DOWNLOAD_FAILED", message: "x", params: { log: 3 } }).log).toBeNull();
  });
});
