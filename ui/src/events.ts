// Intake of the back end's events: the local event bus, what an "app-event"
// does to the page-wide state, and the drain of waiting resource links.
import { subscribe, type Unsubscribe } from "./bridge";
import { direct, type Snapshot } from "./commands";
import { errorText } from "./i18n";
import { toolLabel } from "./lines/rules";

export type AppEvent = { kind: string; [field: string]: unknown };

// A set of subscriber functions; publish calls them in subscription order.
export class EventBus<T> {
  private subscribers: ((event: T) => void)[] = [];
  subscribe(fn: (event: T) => void): Unsubscribe {
    this.subscribers.push(fn);
    return () => {
      this.subscribers = this.subscribers.filter((s) => s !== fn);
    };
  }
  publish(event: T): void {
    for (const fn of [...this.subscribers]) fn(event);
  }
}

export const appEvents = new EventBus<AppEvent>();

export const LINE_SWITCHED_TOAST = "线路配置已更新，请在工具中启动新会话。";
export const LOGIN_FAILED_TOAST = "登录未完成，请重试。";
export const ERROR_TOAST = "操作未完成，请前往诊断中心查看详情。";
export const RESOURCE_LINK_TOAST = "共享资源导入已移除，请在接入配置中添加 kovra 服务商。";
export const LIBRARY_CHANGED = "kovra-library-changed";
export const CONNECTION_CHANGED = "kovra-connection-changed";

// A line switch names the tools it moved and those that stay on a provider
// of their own: the toast tells the update only for tools that moved.
export function lineSwitchedToast(event: AppEvent): string {
  const names = (v: unknown) => (Array.isArray(v) ? v.filter((t): t is string => typeof t === "string").map(toolLabel) : []);
  const moved = names(event.moved);
  const kept = names(event.kept);
  // An event without the lists (an older sender) keeps the plain text.
  if (!Array.isArray(event.moved)) return LINE_SWITCHED_TOAST;
  const keptText = kept.length > 0 ? `${kept.join("、")} 使用已保存的服务商，线路未变。` : "";
  if (moved.length > 0) return `${LINE_SWITCHED_TOAST}${keptText}`;
  return `默认线路已更新，没有工具随之切换。${keptText || "下次配置工具时将使用此线路。"}`;
}

// What the application context provider does with one "app-event".
export interface AppEventEffect {
  clearSignIn: boolean;
  reload: boolean;
  toast: string | null;
}

export function appEventEffect(event: AppEvent): AppEventEffect {
  switch (event.kind) {
    case "auth_changed":
      return { clearSignIn: true, reload: true, toast: null };
    case "line_switched":
      return { clearSignIn: false, reload: true, toast: lineSwitchedToast(event) };
    case "login_failed":
    case "error": {
      const code = typeof event.code === "string" ? event.code : undefined;
      const fallback = event.kind === "error" ? ERROR_TOAST : LOGIN_FAILED_TOAST;
      return { clearSignIn: false, reload: false, toast: errorText(code) || fallback };
    }
    default:
      return { clearSignIn: false, reload: false, toast: null };
  }
}

// The held snapshot with the sign-in fields cleared, until the reload lands.
export function withoutSignIn(snapshot: Snapshot): Snapshot {
  return {
    ...snapshot,
    signed_in: false,
    account_subject: "",
    username: "",
    display_name: "",
    user_key_read_available: false,
    user_key_write_available: false,
  };
}

// The resource-link intake: the page never imports from a link; it removes
// every waiting link and points the user to the access configuration.
export class ResourceLinkIntake {
  private draining = false;
  private removed = false;
  private unsubscribes: Unsubscribe[] = [];

  constructor(private readonly toast: (text: string) => void) {}

  async start(): Promise<void> {
    const handlers: [string, (payload: unknown) => void][] = [
      ["resource-import-available", () => void this.drain()],
      ["provider-tray-result", (payload) => {
        if (typeof payload === "string") this.toast(payload);
      }],
      ["local-providers-changed", () => window.dispatchEvent(new Event(LIBRARY_CHANGED))],
    ];
    for (const [event, handler] of handlers) {
      try {
        const off = await subscribe(event, handler);
        if (this.removed) off();
        else this.unsubscribes.push(off);
      } catch {
        // A failed subscription is ignored; the drain below still runs.
      }
    }
    await this.drain();
  }

  async drain(): Promise<void> {
    if (this.draining || this.removed) return;
    this.draining = true;
    try {
      while (!this.removed) {
        const link = await direct.pendingResourceLink();
        if (!link) break;
        await direct.dismissResourceLink(link.id);
        this.toast(RESOURCE_LINK_TOAST);
      }
    } catch {
      // Any failure ends this drain; the next event starts another.
    } finally {
      this.draining = false;
    }
  }

  stop(): void {
    this.removed = true;
    for (const off of this.unsubscribes) off();
    this.unsubscribes = [];
  }
}
