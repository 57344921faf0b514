// The tool centre while it is still detecting: no door to an install of a
// tool that may well be installed.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AppContextProvider } from "../app/context";
import { flush, installBridge, newRoot, removeRoot } from "../app/testing";
import { SetupProvider, SetupStore } from "../setup/store";
import { ToolsPage } from "./Tools";

const snap = { signed_in: true, settings: { agents: {} } };
const gemini = { tool: "gemini", configured: false, changed: false, detection: { installed: true, version: "0.9.0" } };
let root: HTMLElement;
let releaseClients: (() => void) | null;

beforeEach(() => {
  releaseClients = null;
  installBridge(() => ({
    get_snapshot: () => snap,
    agents_view: () => ({ codex: { installed: true, version: "1.0" }, claude: { installed: true, version: "2.0" } }),
    additional_clients_view: () => new Promise((resolve) => { releaseClients = () => resolve([gemini]); }),
    list_local_providers: () => [],
  }));
  root = newRoot();
});
afterEach(() => removeRoot(root));

const buttons = () => [...root.querySelectorAll(".tool-detail button")].map((b) => b.textContent?.trim());

describe("the tool centre's install door", () => {
  it("waits for the detection of a tool that the client rows detect", async () => {
    await act(() => {
      render(<AppContextProvider><SetupProvider store={new SetupStore()}>
        <ToolsPage route="/tools?tool=gemini" go={() => {}} />
      </SetupProvider></AppContextProvider>, root);
    });
    await flush();
    expect(releaseClients).not.toBeNull();
    expect(buttons()).not.toContain("安装工具");
    expect(root.querySelector(".tool-detail-head .pill")?.textContent).toBe("检测中");
    await act(() => { releaseClients!(); });
    await flush();
    expect(buttons()).toContain("更新工具");
    expect(buttons()).not.toContain("安装工具");
    expect(root.querySelector(".tool-detail-head .pill")?.textContent).toBe("已安装");
  });
});
