// The key editor's group-priority editor and the key picker as the user
// meets them, against a bridge that answers from a table: which groups a
// key keeps, what an update sends, and what the picker hands back.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Rec } from "../app/routes";
import { type Answer, flush, installBridge, newRoot, removeRoot, type TestBridge } from "../app/testing";
import type { Snapshot } from "../commands";
import { GroupPriority } from "./GroupPriority";
import { KeyEditor } from "./KeyEditor";
import { type KeyChoice, KeyPicker } from "./KeyPicker";
import { keyCache } from "./list";
import { UNREADABLE_GROUP } from "./rules";

let answers: Record<string, Answer>;
let bridge: TestBridge;
let root: HTMLElement;

const snap = (over: Rec = {}) => ({
  signed_in: true, account_subject: "u-1", user_key_read_available: true, user_key_write_available: true,
  site: { site_id: "kovrani" }, settings: { issuer: "https://issuer.example", quota_per_unit: 0 }, ...over,
}) as unknown as Snapshot;

const key = (over: Rec = {}) => ({
  id: 7, name: "日常开发", key: "sk-abcdefghijklmnop", status: 1, group: '["a","b"]', cross_group_retry: true,
  expired_time: -1, remain_quota: 0, unlimited_quota: true, model_limits_enabled: false, model_limits: "",
  allow_ips: null, editable_fingerprint: "fp-1", ...over,
});

// The relay's catalogue: "auto" is put first as the automatic group.
const catalogue = { a: { models: ["gpt-5"] }, b: { models: ["claude-sonnet-4-5"] } };
const platformOptions = (over: Rec = {}) => ({
  available: true, schema_version: 1, scope: "personal_keys", models: ["gpt-5", "claude-sonnet-4-5"],
  groups: [{ id: "a", description: "默认", ratio: 1, models: ["gpt-5"] }, { id: "b", description: null, ratio: 2, models: ["claude-sonnet-4-5"] },
    { id: "c", description: "备用", ratio: null, models: ["claude-sonnet-4-5"] }],
  policy: { allow_empty_group: false, auto_group: null, retry_with_multiple_groups: true, retry_with_auto_group: false },
  capabilities: { groups_read: true, groups_write: true, models_read: true }, unavailable_reason: null, source: "platform",
  ...over,
});

beforeEach(() => {
  answers = {
    get_user_key: () => key(),
    get_user_key_options: () => ({ available: false, unavailable_reason: "deployment_unsupported" }),
    fetch_models: () => catalogue,
    update_user_key: (a) => ({ ...key(), ...(a.req as Rec) }),
  };
  bridge = installBridge(() => answers, true);
  keyCache.invalidate();
  root = newRoot();
});

afterEach(() => removeRoot(root));

const button = (text: string, scope: ParentNode = root) =>
  [...scope.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;
const select = (label: string) => root.querySelector(`select[aria-label="${label}"]`) as HTMLSelectElement
  ?? [...root.querySelectorAll("label")].find((l) => l.textContent?.includes(label))?.querySelector("select") as HTMLSelectElement;
const optionTexts = (s: HTMLSelectElement) => [...s.options].map((o) => o.textContent);
const called = (cmd: string) => bridge.calls.filter(([c]) => c === cmd).map(([, a]) => a);
async function choose(s: HTMLSelectElement, value: string) {
  await act(() => { s.value = value; s.dispatchEvent(new Event("change", { bubbles: true })); });
  await flush();
}

describe("the key editor's groups from the relay's catalogue", () => {
  it("keeps an existing key's several groups until one is chosen, then saves that group without retry", async () => {
    let saved: Rec | null = null;
    await act(() => { render(<KeyEditor open snap={snap()} keyId={7} onClose={() => {}} onSaved={(k) => { saved = k; }} />, root); });
    await flush();
    const groups = select("选择分组");
    expect(optionTexts(groups)).toEqual(["保留当前多分组：a → b", "auto · 自动选择可用线路与分组", "a", "b"]);
    expect(groups.value).toBe('["a","b"]');
    expect(root.textContent).toContain("当前使用多个分组。选择下方任一分组将替换为单分组，并关闭跨分组重试；不选择则保留原策略。");
    expect(root.textContent).toContain("已加载平台分组，保存时由平台校验可用权限。当前跨分组重试已保留；切换分组后会关闭。");

    await choose(groups, "b");
    await act(() => { button("保存更改").click(); });
    await flush();
    await act(() => { button("确认并保存").click(); });
    await flush();
    const [update] = called("update_user_key");
    expect((update.req as Rec).group).toBe("b");
    expect((update.req as Rec).cross_group_retry).toBe(false);
    expect((update.req as Rec).expected_fingerprint).toBe("fp-1");
    expect(saved!.group).toBe("b");
  });

  it.each([
    ["one group the catalogue does not list", key({ group: "vip" }), "vip · 当前分组（目录未列出）", null],
    ["no group", key({ group: "" }), "保留当前平台默认分组", null],
    ["a policy that cannot be read", key({ group: '["a","a"]' }), "保留现有分组策略", "现有分组策略无法解析，未作修改。选择平台分组会替换整套旧策略。"],
  ])("keeps %s as the first choice", async (_name, record, first, warning) => {
    answers.get_user_key = () => record;
    await act(() => { render(<KeyEditor open snap={snap()} keyId={7} onClose={() => {}} onSaved={() => {}} />, root); });
    await flush();
    const groups = select("选择分组");
    expect(optionTexts(groups)[0]).toBe(first);
    expect(groups.value).toBe(record.group);
    if (warning) expect(root.textContent).toContain(warning);
    // Leaving the select as it is sends the key's own group text back.
    await act(() => { button("保存更改").click(); });
    await flush();
    await act(() => { button("确认并保存").click(); });
    await flush();
    expect((called("update_user_key")[0].req as Rec).group).toBe(record.group);
  });

  it("offers a new key the automatic group first, with an empty choice after it", async () => {
    await act(() => { render(<KeyEditor open snap={snap()} keyId={null} onClose={() => {}} onSaved={() => {}} />, root); });
    await flush();
    const groups = select("选择分组");
    expect(groups.value).toBe("auto");
    expect(optionTexts(groups)).toEqual(["请选择分组…", "auto · 自动选择可用线路与分组", "a", "b"]);
    expect(root.textContent).toContain("已加载平台分组，创建时由平台校验可用权限。");
  });
});

describe("the ordered group list", () => {
  const mountList = async (props: Partial<Parameters<typeof GroupPriority>[0]>) => {
    const changes: Rec[] = [];
    await act(() => {
      render(<GroupPriority value={'["a","b"]'} retry options={platformOptions()} isNew={false} platformDefault={false} disabled={false}
        onChange={(c) => changes.push(c)} onError={() => {}} {...props} />, root);
    });
    return changes;
  };

  it("moves, drags, removes and adds groups, and turns retry off for a list the policy does not retry", async () => {
    const changes = await mountList({});
    const entries = () => [...root.querySelectorAll("li.group-entry")].map((li) => li.textContent);
    expect(entries()[0]).toContain("默认 分组倍率 1×");
    await act(() => { button("↓", root.querySelector("li")!).click(); });
    expect(changes.at(-1)).toEqual({ group: '["b","a"]', cross_group_retry: true });
    expect(root.querySelector("[aria-live]")!.textContent).toBe("a 已移动到优先级 2");

    const [first, second] = root.querySelectorAll("li.group-entry");
    await act(() => {
      first.dispatchEvent(new Event("dragstart", { bubbles: true }));
      second.dispatchEvent(new Event("drop", { bubbles: true, cancelable: true }));
    });
    expect(changes.at(-1)).toEqual({ group: '["b","a"]', cross_group_retry: true });

    await act(() => { (root.querySelector('button[aria-label="移除分组 b"]') as HTMLButtonElement).click(); });
    expect(changes.at(-1)).toEqual({ group: "a", cross_group_retry: false });
    expect(optionTexts(select("添加分组"))).toEqual(["添加分组…", "c · 备用"]);
    await choose(select("添加分组"), "c");
    expect(changes.at(-1)).toEqual({ group: '["a","b","c"]', cross_group_retry: true });
  });

  it.each([
    ["options without the platform's editing", platformOptions({ source: "model_catalog_fallback", capabilities: { groups_read: false, groups_write: false } }), "当前分组保持不变；平台未提供高级策略编辑信息。"],
    ["options the platform has none of", platformOptions({ available: false, unavailable_reason: "scope_missing" }), "已保留当前分组。如需修改，请前往官网密钥管理。"],
    ["no options at all", null, "分组信息暂不可用。如需修改，请前往官网密钥管理。"],
  ])("keeps the groups read-only with %s", async (_name, options, note) => {
    await mountList({ options });
    expect(root.textContent).toContain(note);
    expect(root.querySelector("select[aria-label=\"添加分组\"]")).toBeNull();
    expect([...root.querySelectorAll("li button")].every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
  });

  it("shows why a policy it cannot read is kept", async () => {
    await mountList({ value: "[broken" });
    expect(root.textContent).toContain(UNREADABLE_GROUP);
    expect(root.querySelectorAll("li.group-entry")).toHaveLength(0);
  });
});

describe("the key picker", () => {
  const page = (rows: Rec[]) => ({ items: rows, total: rows.length, page: 1, page_size: 20 });

  it("names the first group that lists the model and hands back the chosen personal key", async () => {
    answers.list_user_keys = () => page([key({ group: '["a","c"]' }), key({ id: 8, name: "备用", group: "a" })]);
    answers.get_user_key_options = () => platformOptions();
    let chosen: KeyChoice | null = null;
    await act(() => {
      render(<KeyPicker open snap={snap()} current={null} model="claude-sonnet-4-5" personalOnly onClose={() => {}}
        onSelect={(c) => { chosen = c; }} />, root);
    });
    await flush();
    const radios = [...root.querySelectorAll('input[type="radio"]')] as HTMLInputElement[];
    expect(radios).toHaveLength(2);
    expect(button("使用此密钥").disabled).toBe(true);
    await act(() => { radios[0].click(); });
    await flush();
    expect(root.textContent).toContain("首个候选分组：c。仍需验证工具协议和平台接入。");
    await act(() => { radios[1].click(); });
    await flush();
    expect(root.textContent).toContain("当前分组的模型目录未包含该模型。 可以先选择此密钥，再更改模型或使用自动选择。");
    await act(() => { button("使用此密钥").click(); });
    expect(chosen!.credentialRef).toEqual({ source: "user", issuer: "https://issuer.example", subject: "u-1", id: 8, local_handle: null });
    expect(chosen!.groups).toEqual(["a"]);
  });

  it("offers the local application key as the default choice", async () => {
    answers.list_user_keys = () => page([]);
    answers.default_credential_ref = () => ({ source: "cli", issuer: null, subject: null, id: null, local_handle: "cli-1" });
    let chosen: KeyChoice | null = null;
    await act(() => {
      render(<KeyPicker open snap={snap({ has_cli_key: true, settings: { issuer: "https://issuer.example", cli_key_source: "cli", cli_key_masked: "sk-…wxyz", selection_group: "auto" } })}
        current={null} onClose={() => {}} onSelect={(c) => { chosen = c; }} />, root);
    });
    await flush();
    const card = root.querySelector("button.toggle-card") as HTMLButtonElement;
    expect(card.textContent).toContain("当前应用专用密钥");
    expect(card.textContent).toContain("来源独立管理；分组与限制将由原生预检确认。");
    expect(root.textContent).toContain("暂无个人密钥");
    await act(() => { card.click(); });
    await act(() => { button("使用此密钥").click(); });
    expect(chosen!.credentialRef.local_handle).toBe("cli-1");
    expect(chosen!.groups).toEqual(["auto"]);
  });
});
