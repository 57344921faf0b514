import { afterEach, describe, expect, it } from "vitest";
import type { Snapshot } from "../commands";
import { AccountSync, cacheKeyOf } from "./sync";

const snap = (signed: boolean) => ({
  signed_in: signed, account_subject: "sub", username: "u", settings: { issuer: "https://i", client_id: "c" }, site: { web_url: "https://pay.example/" },
}) as unknown as Snapshot;
const account = (over: Record<string, unknown> = {}) => ({
  usd: 3, quota: { quota: 1, unlimited: false }, quota_per_unit: 500000, band: "warn", fetched_at: "2026-01-01T00:00:00Z", usage: { scope: "account", total_quota_used: 10 }, ...over,
});

function bridge(replies: (() => unknown)[]) {
  const calls: string[] = [];
  window.__kovra = {
    async invoke(cmd) {
      calls.push(cmd);
      const next = replies.shift();
      if (!next) throw { code: "NETWORK_UNREACHABLE", message: "down" };
      return next();
    },
    async listen() { return () => {}; },
  };
  return calls;
}

afterEach(() => { delete window.__kovra; localStorage.clear(); });

describe("account sync", () => {
  it("shows the cached balance of this identity at once, then the reply; a reply without usage keeps the old usage", async () => {
    localStorage.setItem(cacheKeyOf(["https://i", "sub", "c"]), JSON.stringify(account({ usd: 7 })));
    let release: (v: unknown) => void = () => {};
    bridge([() => new Promise((r) => { release = r; }), () => account({ usd: 9, usage: null, fetched_at: "2026-01-02T00:00:00Z" })]);
    const sync = new AccountSync();
    sync.follow(snap(true));
    expect(sync.state.account?.usd).toBe(7);
    release(account({ usd: 8 }));
    await sync.refresh();
    expect(sync.state.account?.usd).toBe(8);
    await sync.refresh();
    expect(sync.state).toMatchObject({ usageStale: true, account: { usd: 9, usage: { total_quota_used: 10 } } });
  });

  it("an unusable cached value is ignored; signed out nothing is fetched", async () => {
    localStorage.setItem(cacheKeyOf(["https://i", "sub", "c"]), JSON.stringify(account({ quota_per_unit: 0 })));
    const calls = bridge([]);
    const sync = new AccountSync();
    sync.follow(snap(false));
    expect(await sync.refresh()).toBe(false);
    expect(calls).toEqual([]);
    sync.follow(snap(true));
    expect(sync.state.account).toBeNull();
    await Promise.resolve();
    await sync.refresh();
    expect(sync.state.error).toEqual({ code: "NETWORK_UNREACHABLE", message: "down" });
  });

  it("a failed top-up opening clears the marker and passes the error on", async () => {
    const calls = bridge([() => account(), () => { throw { code: "INTERNAL", message: "no browser" }; }]);
    const sync = new AccountSync();
    sync.follow(snap(true));
    await sync.refresh();
    await expect(sync.openTopup()).rejects.toMatchObject({ message: "no browser" });
    expect(sync.state.topupState).toBe("idle");
    expect(calls).toEqual(["fetch_account", "open_url"]);
  });
});
