// The "软件更新" dialog in the page: install waits 600 ms after the ready
// version shows and for tool setups to finish; a download without a total
// shows an indeterminate bar.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { UpdateControls } from "./UpdateControls";

let status: Record<string, unknown>;
let root: HTMLElement;
let calls: string[];

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  Object.defineProperty(window, "__kovra", {
    configurable: true,
    value: {
      invoke: async (cmd: string) => { calls.push(cmd); return status; },
      listen: async () => () => {},
    },
  });
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) { this.setAttribute("open", ""); };
  root = document.createElement("div");
  document.body.append(root);
});

afterEach(() => {
  render(null, root);
  root.remove();
  vi.useRealTimers();
});

const tick = async (ms: number) => { await act(async () => { await vi.advanceTimersByTimeAsync(ms); }); };
const button = (text: string) => [...root.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement | undefined;

describe("the update dialog", () => {
  it.each([[false], [true]])("install waits 600 ms after the ready version shows (setup busy: %s)", async (busy) => {
    status = { phase: "ready", current_version: "1.2.7", available_version: "1.3.0", downloaded: 10, total: 10 };
    await act(async () => { render(<UpdateControls version="1.2.7" setupBusy={busy} />, root); });
    await tick(0);
    await act(async () => { button("更新已就绪")!.click(); });
    await tick(0);
    expect(button("安装并重启")?.disabled).toBe(true);
    await tick(550);
    expect(button("安装并重启")?.disabled).toBe(true);
    await tick(100);
    expect(button("安装并重启")?.disabled).toBe(busy);
    expect(root.textContent?.includes("正在安装或配置工具，完成后才能安装更新。")).toBe(busy);
    expect(calls).not.toContain("check_app_update");
  });

  it("a download without a total shows only the amount and an indeterminate bar", async () => {
    status = { phase: "downloading", current_version: "1.2.7", available_version: "1.3.0", downloaded: 1_048_575, total: 0 };
    await act(async () => { render(<UpdateControls version="1.2.7" setupBusy={false} />, root); });
    await tick(0);
    await act(async () => { button("正在下载更新")!.click(); });
    const bar = root.querySelector("[role='progressbar'][aria-label='更新下载进度']")!;
    expect(bar.hasAttribute("aria-valuenow")).toBe(false);
    expect(bar.classList.contains("progress-indeterminate")).toBe(true);
    expect(root.querySelector(".progress-meta")?.textContent).toBe("正在下载更新1024 KB");
    // The status bar's check is disabled while the machine works.
    expect(button("检查更新")?.disabled).toBe(true);
  });
});
