import { beforeEach, describe, expect, it } from "vitest";
import type { Snapshot } from "../commands";
import { notePlatform } from "../app/platform";
import {
  buildDraft, initialFlow, previewRequest, runRequest, multiAgentError, multiAgentRequest, pollDelay, reduce, resolveStage, resultSummary, timeline, viewShowsInstalled, type FlowState,
} from "./flow";

const base = (): FlowState => reduce(initialFlow, { type: "start", draft: buildDraft({ settings: {}, signed_in: false } as unknown as Snapshot, "codex", false), view: null });

describe("multi-agent count rule", () => {
  it.each([
    [false, "abc", null], [true, "0", "请填写大于 0 的整数。"], [true, "1.5", "请填写大于 0 的整数。"], [true, "-3", "请填写大于 0 的整数。"],
    [true, "x", "请填写大于 0 的整数。"], [true, "", "请填写大于 0 的整数。"], [true, "4294967295", null],
    [true, "4294967296", "数量超出 Codex 支持范围，请填写较小的正整数。"], [true, "8", null],
  ])("enabled %s count %j → %s", (enabled, count, message) => expect(multiAgentError(enabled, count)).toBe(message));

  it("builds the request value or fails with INVALID_ARGUMENT", () => {
    expect(multiAgentRequest(false, "junk")).toEqual({ enabled: false, max_threads: 8 });
    expect(multiAgentRequest(true, "12")).toEqual({ enabled: true, max_threads: 12 });
    expect(() => multiAgentRequest(true, "0")).toThrow();
    try { multiAgentRequest(true, "0"); } catch (e) { expect((e as { code: string }).code).toBe("INVALID_ARGUMENT"); }
  });
});

describe("stage table", () => {
  it.each([
    ["codex", "checking", "prepare", "正在检测 Codex CLI"],
    ["claude", "checking", "prepare", "正在检查电脑上已有的组件"],
    ["claude", "npm-install-npmjs", "prepare", "正在下载并安装 Claude Code"],
    ["codex", "verified", "node", "安装包校验通过，正在后台安装 Node.js"],
    ["claude", "verified", "node", "安装包校验通过，正在安装 Node.js"],
    ["codex", "verified", "codex", "Codex CLI 安装完成，版本验证通过"],
    ["claude", "verified", "codex", "Claude Code 安装完成，版本验证通过"],
    ["codex", "no-such-stage", "desktop", "正在处理"],
  ] as const)("%s %s in %s → %s", (tool, stage, context, message) => {
    expect(resolveStage(tool, stage, context).message).toBe(message);
  });

  it("context stages keep the current step; unknown stages keep it too", () => {
    expect(resolveStage("codex", "checking-node", "codex").step).toBe("codex");
    expect(resolveStage("codex", "whatever", "node").step).toBe("node");
    expect(resolveStage("claude", "checking-node", "prepare").hint).toBe("Claude Code 需要 Node.js 才能运行。");
  });
});

describe("reducer", () => {
  it("progress counts only while installing or manual, dedups stages and keeps bytes for download stages", () => {
    let s = base();
    for (const phase of ["idle", "applying", "complete"] as const) {
      const p = { ...s, phase };
      expect(reduce(p, { type: "progress", stage: "download", downloaded: 1, total: 2, at: "t" })).toBe(p);
    }
    s = { ...s, phase: "installing" };
    s = reduce(s, { type: "progress", stage: "download", downloaded: 10, total: 100, at: "t1" });
    s = reduce(s, { type: "progress", stage: "download", downloaded: 50, total: 100, at: "t2" });
    expect(s.activity).toEqual([{ stage: "download", at: "t1" }]);
    expect(s.bytes).toEqual({ downloaded: 50, total: 100 });
    expect(s.progress).toBe(50);
    s = reduce(s, { type: "progress", stage: "npm-install-npmjs", downloaded: 5, total: 10, at: "t3" });
    expect(s.bytes).toBeNull();
    s = reduce(s, { type: "progress", stage: "manual-handoff", at: "t4" });
    expect(s.phase).toBe("manual");
    expect(s.progress).toBeNull();
  });

  it("draft changes are refused while busy and clear preview, result and error otherwise", () => {
    const s = { ...base(), preview: { x: 1 }, error: { code: "X", message: "" }, phase: "failed" as const };
    expect(reduce({ ...s, busy: true }, { type: "draft", patch: { model: "m" } }).draft?.model).not.toBe("m");
    const next = reduce(s, { type: "draft", patch: { model: "m" } });
    expect(next).toMatchObject({ phase: "idle", preview: null, error: null });
    expect(next.draft?.model).toBe("m");
  });
});

describe("timeline", () => {
  beforeEach(() => notePlatform({ codex_desktop_applicable: true }));
  it("running with a download shows the bar; manual shows the Node.js headline; failed and installed their own", () => {
    let s: FlowState = { ...base(), phase: "installing", startedAt: new Date(0).toISOString() };
    expect(timeline(s, 5000).headline?.message).toBe("正在启动安装程序");
    expect(timeline(s, 5000).indeterminate).toBe(true);
    s = reduce(s, { type: "progress", stage: "node-install", at: "a" });
    s = reduce(s, { type: "progress", stage: "download", downloaded: 512, total: 1024, at: "b" });
    const tl = timeline(s, 5000);
    expect(tl.headline?.message).toBe("正在下载 Node.js 安装包");
    expect(tl.download).toEqual({ downloaded: 512, total: 1024, percent: 50 });
    expect(tl.elapsedMs).toBe(5000);
    expect(timeline({ ...s, phase: "manual" }, 0).headline).toMatchObject({ tone: "warn", attention: true });
    expect(timeline({ ...s, phase: "failed" }, 0).headline?.message).toBe("安装没有完成");
    const done = { ...s, phase: "installed" as const, finishedAt: new Date(61000).toISOString(), activity: [{ stage: "checking", at: "x" }],
      installed: { version: "1.2.3", desktop: { installed: true }, cli: { path: "/x", version: "1" } } };
    expect(timeline(done, 0).headline).toMatchObject({ message: "Codex App 安装完成", hint: "版本 1.2.3 · 共用时 1 分 1 秒。", tone: "ok" });
  });

  it("re-detection polls back off 3 s, 3 s, 3 s, 6 s, 12 s, 24 s, then 30 s", () => {
    expect([1, 2, 3, 4, 5, 6, 7].map(pollDelay)).toEqual([3000, 3000, 6000, 12000, 24000, 30000, 30000]);
  });
});

describe("result summary", () => {
  const ok = (agent: string) => ({ agent, status: "success", rollback: "not_needed", configuration_written: true, verified: true });
  it.each([
    [[{ ...ok("codex"), rollback: "failed" }, ok("claude")], "回滚失败，需要处理", "danger"],
    [[ok("codex")], "配置已保存", "ok"],
    [[ok("codex"), ok("claude")], "配置与验证完成", "ok"],
    [[ok("codex"), { agent: "claude", status: "failed", rollback: "restored" }], "部分工具配置完成", "warn"],
    [[{ agent: "claude", status: "failed", rollback: "restored" }], "验证未通过，已回滚", "warn"],
    [[{ ...ok("claude"), verified: false }], "配置未完成", "danger"],
    [[], "配置未完成", "danger"],
  ])("%j", (targets, label, tone) => expect(resultSummary({ targets })).toEqual({ label, tone }));
});

describe("draft construction", () => {
  const snap = (over: Record<string, unknown>) => ({
    signed_in: true, account_subject: "sub", settings: { issuer: "https://i", agents: {}, ...over }, desktop_config: { current: { config: { codex: { default_model: "pub-model" } } } },
  }) as unknown as Snapshot;
  it("takes the saved key only for this account and the model in its order", () => {
    const ref = { source: "user", issuer: "https://i", subject: "sub", id: 7 };
    const d = buildDraft(snap({ configuration_keys: { codex: ref } }), "codex", true);
    expect(d).toMatchObject({ credential: ref, keyLabel: "已保存的个人密钥 #7", model: "pub-model", mode: "switch", codexMaxThreads: "8" });
    expect(buildDraft(snap({ configuration_keys: { codex: { ...ref, subject: "other" } } }), "codex", false).credential).toBeNull();
    expect(buildDraft(snap({ selection_model: "sel" }), "codex", false).model).toBe("sel");
    expect(buildDraft(snap({ agents: { codex: { model: "agent", applied_binding: { model: "bound" } } } }), "codex", false).model).toBe("bound");
    expect(buildDraft(snap({ agents: { codex: { codex_multi_agent: { enabled: true, max_threads: 3 } } } }), "codex", false).codexMaxThreads).toBe("3");
  });
});

describe("Codex detection where the desktop app does not apply", () => {
  it.each([
    [{ codex_desktop_applicable: true, codex_desktop: { installed: true }, codex: { installed: false } }, true],
    // A view that does not say the app exists is not taken for one that does.
    [{ codex_desktop: { installed: true }, codex: { installed: false } }, false],
    [{ codex_desktop: { installed: false }, codex: { installed: true } }, true],
    [{ codex_desktop_applicable: false, codex_desktop: { installed: false }, codex: { installed: true } }, true],
    [{ codex_desktop_applicable: false, codex_desktop: { installed: true }, codex: { installed: false } }, false],
  ])("%j shows installed: %s", (view, installed) => {
    expect(viewShowsInstalled("codex", view)).toBe(installed);
  });
});

describe("Codex set up for its command-line tool where the desktop app does not apply", () => {
  const draft = (targets: string[]) => ({ ...buildDraft({ settings: {} } as unknown as Snapshot, "codex", true), targets, model: "m" });
  it.each([
    [["codex"], { codex_desktop_applicable: false }, true],
    [["codex", "claude"], { codex_desktop_applicable: false }, true],
    [["codex"], { codex_desktop_applicable: true }, false],
    [["codex"], null, false],
    [["claude"], { codex_desktop_applicable: false }, false],
  ])("%j with %j: cli only %s", (targets, view, cliOnly) => {
    for (const req of [runRequest(draft(targets), view), previewRequest(draft(targets), view)]) {
      expect(req.codex_cli_only === true).toBe(cliOnly);
    }
  });
});
