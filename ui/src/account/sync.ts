// Account sync: the page-wide copy of fetch_account for the signed-in
// identity, with its local-storage copy, polling and the top-up return.
import { call, toErrorRecord, type ErrorRecord } from "../bridge";
import type { Snapshot } from "../commands";
import type { Rec } from "../app/routes";

export const POLL_MS = 30000;
export const RETURN_THROTTLE_MS = 1500;
const BANDS = new Set(["healthy", "warn", "critical", "zero"]);

export function identityOf(snap: Snapshot | null): string[] | null {
  if (!snap?.signed_in) return null;
  const s = (snap.settings ?? {}) as Rec;
  const who = snap.account_subject || snap.username;
  if (!s.issuer || !who || !s.client_id) return null;
  return [String(s.issuer), String(who), String(s.client_id)];
}

export function cacheKeyOf(identity: string[]): string {
  return `kovra.account-cache.v1:${JSON.stringify(identity)}`;
}

// A cached account is used only when it has the fields the pages rely on.
export function validCached(value: unknown): Rec | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Rec;
  const ok = typeof v.usd === "number" && Number.isFinite(v.usd) && typeof v.quota?.unlimited === "boolean"
    && typeof v.quota_per_unit === "number" && v.quota_per_unit > 0 && BANDS.has(v.band)
    && !Number.isNaN(Date.parse(String(v.fetched_at)));
  return ok ? v : null;
}

// The top-up address from the site's web address, or an error record.
export function topupUrl(webUrl: string | null | undefined): string | ErrorRecord {
  const invalid: ErrorRecord = { code: "INVALID_ARGUMENT", message: "充值地址无效，请检查站点设置。" };
  let url: URL;
  try {
    url = new URL(String(webUrl ?? ""));
  } catch {
    return invalid;
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") return invalid;
  url.pathname = url.pathname.replace(/\/+$/, "") + "/console/topup";
  url.search = "";
  url.hash = "";
  url.username = "";
  url.password = "";
  return url.toString();
}

export interface SyncState {
  account: Rec | null;
  busy: boolean;
  error: ErrorRecord | null;
  updatedAt: string | null;
  usageStale: boolean;
  usageUpdatedAt: string | null;
  topupState: "idle" | "opened" | "returned";
}

const EMPTY: SyncState = { account: null, busy: false, error: null, updatedAt: null, usageStale: false, usageUpdatedAt: null, topupState: "idle" };

export class AccountSync {
  state: SyncState = EMPTY;
  private identity: string | null = null;
  private request = 0;
  private inFlight: Promise<boolean> | null = null;
  private lastStart = 0;
  private topupPending = false;
  private listeners = new Set<() => void>();
  webUrl: string | null = null;

  subscribe(fn: () => void) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private set(p: Partial<SyncState>) {
    this.state = { ...this.state, ...p };
    for (const fn of [...this.listeners]) fn();
  }

  follow(snap: Snapshot | null) {
    this.webUrl = ((snap?.site ?? {}) as Rec).web_url ?? null;
    const id = identityOf(snap);
    const key = id ? JSON.stringify(id) : null;
    if (key === this.identity) return;
    this.identity = key;
    this.request++;
    this.inFlight = null;
    this.topupPending = false;
    let cached: Rec | null = null;
    if (id) {
      try {
        cached = validCached(JSON.parse(localStorage.getItem(cacheKeyOf(id)) ?? "null"));
      } catch {
        cached = null;
      }
    }
    this.state = { ...EMPTY, account: cached, updatedAt: cached?.fetched_at ?? null };
    this.set({});
    if (id) void this.refresh();
  }

  refresh(): Promise<boolean> {
    if (!this.identity) return Promise.resolve(false);
    if (this.inFlight) return this.inFlight;
    const seq = ++this.request;
    const identity = this.identity;
    this.lastStart = Date.now();
    this.set({ busy: true });
    const run = call<Rec>("fetch_account").then(
      (reply) => {
        if (seq !== this.request || identity !== this.identity) return false;
        try {
          localStorage.setItem(cacheKeyOf(JSON.parse(identity)), JSON.stringify(reply));
        } catch {
          // Storage errors are ignored.
        }
        const previous = this.state.account;
        const hasUsage = reply && reply.usage !== undefined && reply.usage !== null;
        this.set({
          account: hasUsage ? reply : { ...reply, usage: previous?.usage ?? null },
          usageStale: !hasUsage, usageUpdatedAt: hasUsage ? reply.fetched_at ?? null : this.state.usageUpdatedAt,
          updatedAt: reply?.fetched_at ?? null, error: null,
        });
        return true;
      },
      (e) => {
        if (seq !== this.request || identity !== this.identity) return false;
        const err = e && typeof e === "object" && "code" in e ? toErrorRecord(e)
          : { code: "NETWORK_UNREACHABLE", message: e ? String((e as Error).message ?? e) : "账户同步暂不可用，请稍后重试。" };
        this.set({ error: err });
        return false;
      },
    ).finally(() => {
      if (seq === this.request) {
        this.inFlight = null;
        this.set({ busy: false });
      }
    });
    this.inFlight = run;
    return run;
  }

  // The window came back (focus, online or visible).
  async returned() {
    if (document.visibilityState === "hidden" || !navigator.onLine) return;
    if (this.topupPending) {
      if (await this.refresh()) {
        this.topupPending = false;
        this.set({ topupState: "returned" });
      }
      return;
    }
    if (Date.now() - this.lastStart >= RETURN_THROTTLE_MS) void this.refresh();
  }

  tick() {
    if (document.visibilityState === "visible" && document.hasFocus() && navigator.onLine) void this.refresh();
  }

  async openTopup(): Promise<void> {
    if (!this.identity) return;
    const url = topupUrl(this.webUrl);
    if (typeof url !== "string") throw url;
    this.topupPending = true;
    this.set({ topupState: "opened" });
    try {
      await call("open_url", { url });
    } catch (e) {
      this.topupPending = false;
      this.set({ topupState: "idle" });
      throw toErrorRecord(e);
    }
  }
}

export const accountSync = new AccountSync();
