// The automatic opening of unread announcements in the page: it waits for a
// quiet moment (window focused, no other modal dialog) and for the
// cool-down, shows all unread items in one dialog and acknowledges them.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AnnouncementsButton } from "./AnnouncementsButton";

const view = { scope: "acct:1", items: [{ id: "a", title: "维护通知", content: "<b>今晚</b>维护" }, { id: "b", title: "", content: "新模型" }], unread_ids: ["a", "b"] };

let focused = false;
let root: HTMLElement;
let calls: [string, Record<string, unknown>][];
let hold: Promise<void> | null = null;

beforeEach(() => {
  vi.useFakeTimers();
  focused = false;
  vi.spyOn(document, "hasFocus").mockImplementation(() => focused);
  vi.spyOn(document, "visibilityState", "get").mockReturnValue("visible");
  calls = [];
  Object.defineProperty(window, "__kovra", {
    configurable: true,
    value: {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        calls.push([cmd, args]);
        if (cmd === "get_announcements") {
          if (hold) await hold;
          return view;
        }
        if (cmd === "acknowledge_announcements") return { ...view, unread_ids: [] };
        return null;
      },
      listen: async () => () => {},
    },
  });
  // jsdom has no modal dialogs; open and close set the attribute.
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) { this.setAttribute("open", ""); };
  root = document.createElement("div");
  document.body.append(root);
});

afterEach(() => {
  hold = null;
  render(null, root);
  root.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const tick = async (ms: number) => { await act(async () => { await vi.advanceTimersByTimeAsync(ms); }); };
const focusWindow = async (value: boolean) => {
  focused = value;
  await act(async () => { window.dispatchEvent(new Event(value ? "focus" : "blur")); });
};
const dialog = () => root.querySelector("dialog[aria-label='平台公告']");

describe("automatic announcements", () => {
  it("wait for focus and for other dialogs to close, then show all unread once", async () => {
    await act(async () => { render(<AnnouncementsButton contextKey="k1" setupBusy={false} />, root); });
    await tick(1000);
    expect(dialog()).toBeNull();
    expect(root.querySelector("button[aria-label='公告']")?.getAttribute("title")).toBe("有未读平台公告");

    // Another modal dialog is open when the window gains focus.
    const other = document.createElement("dialog");
    other.setAttribute("open", "");
    document.body.append(other);
    await focusWindow(true);
    await tick(1000);
    expect(dialog()).toBeNull();

    other.remove();
    await tick(0);
    await tick(150);
    expect(dialog()).toBeNull();
    await tick(100);
    expect(dialog()).not.toBeNull();
    const headings = [...dialog()!.querySelectorAll("h3")].map((h) => h.textContent);
    expect(headings).toEqual(["维护通知", "平台公告"]);
    // Untrusted content stays text.
    expect(dialog()!.querySelector("b")).toBeNull();
    expect(dialog()!.textContent).toContain("<b>今晚</b>维护");

    await act(async () => { (dialog()!.querySelector(".overlay-footer .btn-primary") as HTMLButtonElement).click(); });
    await tick(0);
    expect(dialog()).toBeNull();
    expect(calls.filter(([c]) => c === "acknowledge_announcements")).toEqual([["acknowledge_announcements", { scope: "acct:1", ids: ["a", "b"] }]]);
    await tick(120_000);
    expect(dialog()).toBeNull();
  });

  it("the button does nothing while another dialog is open, and opens all items otherwise", async () => {
    focused = true;
    await act(async () => { render(<AnnouncementsButton contextKey="k1" setupBusy={true} />, root); });
    await tick(1000);
    expect(dialog()).toBeNull();
    const other = document.createElement("div");
    other.setAttribute("role", "dialog");
    other.setAttribute("aria-modal", "true");
    document.body.append(other);
    const button = root.querySelector("button[aria-label='公告']") as HTMLButtonElement;
    await act(async () => { button.click(); });
    expect(dialog()).toBeNull();
    other.remove();
    await act(async () => { button.click(); });
    expect(dialog()?.querySelectorAll("article")).toHaveLength(2);
  });

  it("a dialog opened before the first view fills with it and acknowledges nothing", async () => {
    focused = true;
    let release!: () => void;
    hold = new Promise((r) => { release = r; });
    await act(async () => { render(<AnnouncementsButton contextKey="k1" setupBusy={false} />, root); });
    await act(async () => { (root.querySelector("button[aria-label='公告']") as HTMLButtonElement).click(); });
    expect(dialog()?.textContent).toContain("正在读取公告…");
    await act(async () => { release(); });
    await tick(0);
    expect(dialog()?.querySelectorAll("article")).toHaveLength(2);
    await act(async () => { (dialog()!.querySelector(".overlay-footer .btn-primary") as HTMLButtonElement).click(); });
    await tick(120_000);
    expect(dialog()).toBeNull();
    expect(calls.filter(([c]) => c === "acknowledge_announcements")).toEqual([]);
  });
});
