// The dialogs that take Codex or a client back out of the relay: the
// overview's quick switch to the official membership, the maintenance
// page's confirmations and the access page's restore of a provider, against
// a bridge that answers from a table.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AppContextProvider } from "../app/context";
import { notePlatform } from "../app/platform";
import { type Answer, flush, installBridge, newRoot, removeRoot, type TestBridge } from "../app/testing";
import { agentsCache } from "../setup/agents";
import { SetupProvider } from "../setup/store";
import { AccessPage } from "./Access";
import { DESKTOP_RESTORE_TEXT, DISCONNECT_REWRITE_TEXT, MaintenancePage } from "./Maintenance";
import { OverviewPage, ToolsPage } from "./Tools";

let answers: Record<string, Answer>;
let bridge: TestBridge;
let root: HTMLElement;

const baseSnapshot = (over: Record<string, unknown> = {}) => ({
  version: "1.2.7", signed_in: true, account_subject: "u-1", username: "dev", display_name: null,
  site: { site_id: "kovrani", codex_provider_id: "kovra", lines: [] },
  settings: { issuer: "https://issuer.example", client_id: "cid", agents: { codex: { connected: true } } },
  ...over,
});
const agentsView = { codex_desktop_applicable: true, codex_desktop: { installed: true, version: "0.153.4" }, claude: { installed: true, version: "2.1.0" }, configuration_drift: {} };

// A promise the test settles by hand.
function held<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => { resolve = r; });
  return { promise, resolve };
}

beforeEach(() => {
  answers = {
    get_snapshot: () => baseSnapshot(),
    agents_view: () => agentsView,
    additional_clients_view: () => [],
    connection_mode_view: (a) => ({ client: a.client, members: [], default_provider: "", config_fingerprint: "c", state_fingerprint: "s", status: "none" }),
    codex_switch_official: () => ({ login_required: true, state_saved: true }),
  };
  bridge = installBridge(() => answers);
  agentsCache.entries.clear();
  root = newRoot();
});

afterEach(() => removeRoot(root));

const buttons = (scope: ParentNode, text: string) =>
  [...scope.querySelectorAll("button")].filter((b) => b.textContent?.trim() === text) as HTMLButtonElement[];
const dialog = (title: string) => root.querySelector(`dialog[aria-label="${title}"]`) as HTMLDialogElement | null;
const called = (cmd: string) => bridge.calls.filter(([c]) => c === cmd).map(([, a]) => a);

async function mount(page: preact.JSX.Element) {
  await act(() => { render(<AppContextProvider><SetupProvider>{page}</SetupProvider></AppContextProvider>, root); });
  await flush();
}

describe("overview: the Codex row's switch back to the official membership", () => {
  it("waits for the agents view, runs the switch once and refreshes what it changed", async () => {
    const view = held<unknown>();
    answers.agents_view = () => view.promise;
    await mount(<OverviewPage go={() => {}} />);
    const codex = root.querySelector("[data-testid=row-codex]")!;
    expect(buttons(codex, "切回官方会员").map((b) => b.disabled)).toEqual([true]);
    expect(buttons(root.querySelector("[data-testid=row-claude]")!, "切回官方会员")).toEqual([]);

    await act(async () => { view.resolve(agentsView); });
    answers.agents_view = () => agentsView;
    await flush();
    expect(buttons(codex, "切回官方会员")[0].disabled).toBe(false);
    const viewsBefore = called("agents_view").length;
    const snapshotsBefore = called("get_snapshot").length;

    await act(() => { buttons(codex, "切回官方会员")[0].click(); });
    await flush();
    const quick = dialog("切回官方账户")!;
    expect(quick).not.toBeNull();
    expect(called("codex_switch_official")).toEqual([{}]);
    expect(quick.textContent).toContain("全局配置已切换到官方服务");
    expect(quick.textContent).toContain("请重新打开 Codex，确认已登录你的 ChatGPT 账户；如未登录，请在 Codex 中登录。");
    // The change refreshes the agents view past its cache and the snapshot.
    expect(called("agents_view").slice(viewsBefore)).toContainEqual({ forceRefresh: true });
    expect(called("get_snapshot").length).toBeGreaterThan(snapshotsBefore);

    await act(() => { buttons(quick, "关闭")[0].click(); });
    expect(dialog("切回官方账户")).toBeNull();
    expect(called("codex_switch_official")).toHaveLength(1);
  });

  it("goes away when the signed-in account changes under it", async () => {
    const pending = held<unknown>();
    answers.codex_switch_official = () => pending.promise;
    await mount(<OverviewPage go={() => {}} />);
    await act(() => { buttons(root, "切回官方会员")[0].click(); });
    await flush();
    expect(dialog("切回官方账户")?.textContent).toContain("正在切换 Codex 配置…");

    answers.get_snapshot = () => baseSnapshot({ account_subject: "u-2" });
    await act(async () => { bridge.emit?.({ kind: "auth_changed" }); });
    await flush();
    expect(dialog("切回官方账户")).toBeNull();
    // A late answer for the old account changes nothing on the page.
    await act(async () => { pending.resolve({ login_required: false, state_saved: true }); });
    await flush();
    expect(dialog("切回官方账户")).toBeNull();
  });
});

describe("maintenance: access confirmations", () => {
  it.each([
    // Outside route mode a disconnect puts back what the connection replaced.
    ["codex", "断开接入", "断开接入", DISCONNECT_REWRITE_TEXT],
    ["codex", "恢复原始配置", "恢复原始配置", "将从原始备份恢复，之后的手动修改可能被覆盖。请先结束客户端会话。"],
    ["workbuddy", "恢复原始配置", "恢复原始配置", DESKTOP_RESTORE_TEXT],
  ])("%s %s: the dialog's body reads its warning, then the refusal", async (tool, label, title, text) => {
    answers.additional_clients_view = () => [{ tool: "workbuddy", detection: { installed: true }, configured: true, model: "m" }];
    const refusal = () => { throw { code: "CONFIG_AMBIGUOUS", message: "配置已被修改" }; };
    answers.disconnect_agent = refusal;
    answers.restore_agent_original = refusal;
    answers.restore_workbuddy = refusal;
    await mount(<MaintenancePage route={`/maintenance?tool=${tool}`} go={() => {}} />);
    await act(() => { buttons(root, label)[0].click(); });
    const confirm = dialog(title)!;
    const body = confirm.querySelector(".overlay-body")!;
    expect(body.textContent).toBe(text);
    expect(buttons(confirm, "取消")).toHaveLength(1);

    await act(() => { buttons(confirm, "确认")[0].click(); });
    await flush();
    expect(dialog(title)).not.toBeNull();
    expect(body.firstElementChild?.textContent).toBe(text);
    expect(body.querySelector("[role=alert]")?.textContent).toContain("配置已被修改");
  });

  it("codex 恢复原始配置: what the restore put back from a cut-short connection's copies stays on the page as a success", async () => {
    const said = "已从首次接入前的副本恢复 Codex 配置（config.toml 取自 /d/0.backup）。上次中断的接入已一并处理，该次接入前的副本仍保留在 /d。";
    answers.restore_agent_original = () => ({ message: said, points: [] });
    await mount(<MaintenancePage route="/maintenance?tool=codex" go={() => {}} />);
    expect(root.textContent).not.toContain(said);
    await act(() => { buttons(root, "恢复原始配置")[0].click(); });
    await act(() => { buttons(dialog("恢复原始配置")!, "确认")[0].click(); });
    await flush();
    expect(dialog("恢复原始配置")).toBeNull();
    const note = [...root.querySelectorAll(".note")].find((n) => n.textContent === said);
    expect(note).toBeDefined();
    expect(note!.classList.contains("note-ok")).toBe(true);
  });
});

describe("maintenance: leaving route mode over an edit", () => {
  it.each([
    ["says where the replaced files are kept", { message: "已恢复接入前配置。被替换的文件已另存在 /d/backups/connection-modes/1-2-3：0.backup（/h/.codex/config.toml）。" },
      "已恢复接入前配置。被替换的文件已另存在 /d/backups/connection-modes/1-2-3：0.backup（/h/.codex/config.toml）。"],
    ["adds nothing when nothing edited was replaced", { status: "saved" }, null],
  ])("%s", async (_name, reply, told) => {
    answers.connection_mode_view = (a) => ({ client: a.client, members: a.client === "codex" ? ["p-1"] : [], default_provider: "p-1",
      config_fingerprint: "c", state_fingerprint: "s", status: "changed" });
    answers.restore_connection_mode = () => reply;
    await mount(<MaintenancePage route="/maintenance?tool=codex" go={() => {}} />);
    await act(() => { buttons(root, "恢复原始配置")[0].click(); });
    await act(() => { buttons(dialog("恢复原始配置")!, "确认")[0].click(); });
    await flush();
    expect(called("restore_connection_mode")).toHaveLength(1);
    expect(dialog("恢复原始配置")).toBeNull();
    const notes = [...root.querySelectorAll(".note-ok")].map((n) => n.textContent);
    expect(notes).toEqual(told ? [told] : []);
  });
});

describe("tools: Gemini CLI's way back", () => {
  const gemini = { tool: "gemini", detection: { installed: true, version: "0.9.0" }, configured: true, changed: false, model: "gemini-2.5-pro" };
  const withBinding = (source: string) => () => baseSnapshot({
    settings: { issuer: "https://issuer.example", client_id: "cid", agents: { gemini: { connected: true, applied_binding: {
      credential_ref: { source, local_handle: source === "local_provider" ? "p1" : null }, model: "gemini-2.5-pro", relay_base_url: "https://r",
    } } } },
  });

  it.each([
    ["connected from the tool centre", "user", 1],
    ["bound to a saved provider, restored from its card instead", "local_provider", 0],
  ])("%s", async (_name, source, offered) => {
    answers.get_snapshot = withBinding(source);
    answers.additional_clients_view = () => [gemini];
    answers.restore_gemini = () => null;
    await mount(<ToolsPage route="/tools?tool=gemini" go={() => {}} />);
    expect(buttons(root, "恢复接入前配置")).toHaveLength(offered);
    if (!offered) return;
    await act(() => { buttons(root, "恢复接入前配置")[0].click(); });
    const confirm = dialog("恢复 Gemini CLI 原始配置")!;
    expect(called("restore_gemini")).toEqual([]);
    await act(() => { buttons(confirm, "恢复配置")[0].click(); });
    await flush();
    expect(called("restore_gemini")).toHaveLength(1);
    expect(dialog("恢复 Gemini CLI 原始配置")).toBeNull();
  });
});

describe("tools: Antigravity's own configuration", () => {
  // Linux: no desktop build of Antigravity, its files where they are.
  beforeEach(() => { answers.agents_view = () => ({ ...agentsView, codex_desktop_applicable: false }); });
  afterEach(() => notePlatform({ codex_desktop_applicable: true }));
  const antigravity = (configured: boolean) => ({
    tool: "antigravity", detection: { installed: false }, configured, changed: false, model: configured ? "gemini-2.5-pro" : null,
    configuration_path: "/etc/antigravity/admin_settings.json",
  });

  it("configures from the tool centre, names its file, and restores after a confirmation", async () => {
    answers.additional_clients_view = () => [antigravity(true)];
    answers.restore_antigravity = () => null;
    answers.list_user_keys = () => ({ items: [], total: 0 });
    await mount(<ToolsPage route="/tools?tool=antigravity" go={() => {}} />);

    await act(() => { buttons(root, "配置 Antigravity")[0].click(); });
    await flush();
    const configure = dialog("配置 Antigravity Desktop")!;
    expect(configure.textContent).toContain("配置文件：/etc/antigravity/admin_settings.json");
    await act(() => { buttons(configure, "关闭")[0].click(); });

    const viewsBefore = called("additional_clients_view").length;
    await act(() => { buttons(root, "恢复接入前配置")[0].click(); });
    const confirm = dialog("恢复 Antigravity 原始配置")!;
    // No Antigravity runs here to be restarted.
    expect(confirm.querySelector(".overlay-body")!.textContent).toBe("恢复首次接入前的配置；如果配置已被其他程序修改，将停止恢复。");
    expect(called("restore_antigravity")).toEqual([]);
    await act(() => { buttons(confirm, "恢复配置")[0].click(); });
    await flush();
    expect(called("restore_antigravity")).toHaveLength(1);
    expect(dialog("恢复 Antigravity 原始配置")).toBeNull();
    expect(called("additional_clients_view").slice(viewsBefore)).toContainEqual({ force: true });
  });

  it("offers no restore before anything was configured, and no configuration of a program absent with no files", async () => {
    answers.additional_clients_view = () => [antigravity(false)];
    await mount(<ToolsPage route="/tools?tool=antigravity" go={() => {}} />);
    expect(buttons(root, "恢复接入前配置")).toEqual([]);
    expect(buttons(root, "配置 Antigravity")).toEqual([]);
  });
});

describe("access page: the restore of a provider's connection", () => {
  const provider = { status: "active", env_conflicts: [], warnings: [], key_present: true, config_fingerprint: "cfg-1",
    profile: { id: "p-1", revision: "r-1", agent: "gemini", name: "甲-日常", base_url: "https://relay.example", model: "gemini-2.5-pro" } };
  const open = () => root.querySelector('dialog[aria-label="恢复接入前配置"][open]') as HTMLDialogElement | null;

  it.each([
    ["that worked says so", null, "已恢复接入前配置，请重新打开客户端。"],
    ["that was refused closes with its reason on the page",
      { code: "CONFIG_AMBIGUOUS", message: "服务商连接字段已被外部修改，未覆盖。" }, "服务商连接字段已被外部修改，未覆盖。"],
  ])("a restore %s", async (_what, refusal, told) => {
    answers.list_local_providers = () => [provider];
    answers.restore_local_client = () => { if (refusal) throw refusal; return null; };
    await mount(<AccessPage route="/keys?client=gemini" go={() => {}} />);
    await act(() => { buttons(root, "恢复接入前配置")[0].click(); });
    await flush();
    expect(open()?.textContent).toContain("确认恢复「甲-日常」？");
    await act(() => { buttons(open()!, "确认")[0].click(); });
    await flush();
    expect(called("restore_local_client")).toEqual([{ req: { id: "p-1", expected_revision: "r-1", expected_config: "cfg-1" } }]);
    expect(open()).toBeNull();
    expect(root.textContent).toContain(told);
  });
});
