// The setup wizard's preview: what it says about Codex's local permissions
// and sub-agents before anything is written.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AppContextProvider } from "../app/context";
import { installBridge, newRoot, removeRoot } from "../app/testing";
import type { Snapshot } from "../commands";
import { buildDraft, initialFlow } from "../setup/flow";
import { SetupProvider, SetupStore } from "../setup/store";
import { PreviewScreen } from "./Wizard";

const snap = { signed_in: true, settings: { agents: {} } } as unknown as Snapshot;
const WARNING = "你将允许 Codex 完全访问本机文件与执行环境。请在确认授权范围后继续。";
let root: HTMLElement;

beforeEach(() => {
  installBridge(() => ({}));
  root = newRoot();
});
afterEach(() => removeRoot(root));

function facts(): Record<string, string> {
  return Object.fromEntries([...root.querySelectorAll(".fact")].map((f) =>
    [f.querySelector("dt")!.textContent!, f.querySelector("dd")!.textContent!]));
}

describe("the preview of a connection", () => {
  it.each([
    ["Codex with full access", "codex", true, true, { "Codex 本地权限": "完全访问", "多智能体": "最多并发 3 个子智能体（不含主线程）" }],
    ["Codex with the standard sandbox", "codex", false, false, { "Codex 本地权限": "标准审批与沙箱", "多智能体": "使用 Codex 默认设置" }],
    ["Claude Code (full access has no bearing)", "claude", true, false, { "Codex 本地权限": undefined, "多智能体": undefined }],
  ])("%s", async (_name, agent, fullAccess, warned, expected) => {
    const store = new SetupStore();
    const draft = { ...buildDraft(snap, agent as "codex" | "claude", false), fullAccess,
      codexMultiAgentEnabled: fullAccess, codexMaxThreads: "3" };
    store.state = { ...initialFlow, step: "preview", draft,
      preview: { preview_id: "p-1", targets: [{ agent, files: [] }], warnings: [], model: "gpt-5", relay_base_url: "https://relay/v1", expires_at: 0 } };
    await act(() => {
      render(<AppContextProvider><SetupProvider store={store}><PreviewScreen snap={snap} /></SetupProvider></AppContextProvider>, root);
    });
    const shown = facts();
    for (const [name, value] of Object.entries(expected)) expect(shown[name]).toBe(value);
    expect(root.textContent!.includes(WARNING)).toBe(warned);
  });
});
