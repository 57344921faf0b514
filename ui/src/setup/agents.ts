// The page-side cache of the agents view, keyed by the signed-in identity,
// fresh for 15 seconds, at most 6 identities.
import { call, toErrorRecord, type ErrorRecord } from "../bridge";
import type { Snapshot } from "../commands";
import type { Rec } from "../app/routes";
import { notePlatform } from "../app/platform";

export const FRESH_MS = 15000;
export const MAX_ENTRIES = 6;

interface Flight { generation: number; forced: boolean; promise: Promise<Rec> }
export interface Entry {
  view: Rec | null; error: ErrorRecord | null; loading: boolean; fetchedAt: number; revision: number;
  generation: number; subscribers: Set<() => void>; flight: Flight | null; queued: Promise<Rec> | null;
}

export function cacheKey(snap: Snapshot): string {
  const s = (snap.settings ?? {}) as Rec;
  return JSON.stringify([s.issuer ?? null, s.client_id ?? null, snap.account_subject ?? null, snap.signed_in,
    (snap.site as Rec | null)?.codex_provider_id ?? null, s.relay_base_url ?? null]);
}

const CHANGED: ErrorRecord = { code: "CONFIG_AMBIGUOUS", message: "环境状态已变化，请重新检测。" };

export class AgentsCache {
  entries = new Map<string, Entry>();
  constructor(private readonly fetcher: (force: boolean) => Promise<Rec> = (f) => call<Rec>("agents_view", { forceRefresh: f }),
    private readonly now: () => number = () => Date.now()) {}

  entry(key: string): Entry {
    let e = this.entries.get(key);
    if (!e) {
      e = { view: null, error: null, loading: false, fetchedAt: 0, revision: 0, generation: 0, subscribers: new Set(), flight: null, queued: null };
      this.entries.set(key, e);
      for (const [k, other] of this.entries) {
        if (this.entries.size <= MAX_ENTRIES) break;
        if (k !== key && other.subscribers.size === 0 && !other.flight) this.entries.delete(k);
      }
    }
    return e;
  }

  private notify(e: Entry) {
    for (const fn of [...e.subscribers]) fn();
  }

  fetch(key: string, forced = false): Promise<Rec> {
    const e = this.entry(key);
    if (e.flight && e.flight.generation === e.generation) {
      if (!forced || e.flight.forced) return e.flight.promise;
      if (!e.queued) {
        const generation = e.generation;
        e.queued = e.flight.promise.catch(() => undefined).then(() => {
          e.queued = null;
          if (e.generation !== generation) throw CHANGED;
          return this.fetch(key, true);
        });
      }
      return e.queued;
    }
    if (!forced && e.view && this.now() - e.fetchedAt < FRESH_MS) return Promise.resolve(e.view);
    const generation = e.generation;
    e.loading = true;
    e.error = null;
    this.notify(e);
    const promise = this.fetcher(forced).then(
      (view) => {
        if (e.generation !== generation) throw CHANGED;
        notePlatform(view);
        e.view = view;
        e.error = null;
        e.fetchedAt = this.now();
        return view;
      },
      (err) => {
        const record = toErrorRecord(err);
        if (e.generation === generation) e.error = record;
        throw record;
      },
    ).finally(() => {
      if (e.flight?.promise === promise) {
        e.flight = null;
        e.loading = false;
        this.notify(e);
      }
    });
    e.flight = { generation, forced, promise };
    return promise;
  }

  invalidate(key?: string) {
    for (const [k, e] of this.entries) {
      if (key !== undefined && k !== key) continue;
      e.generation++;
      e.queued = null;
      e.fetchedAt = 0;
      e.revision++;
      this.notify(e);
    }
  }

  resetAll() {
    for (const e of this.entries.values()) {
      e.generation++;
      e.queued = null;
      e.fetchedAt = 0;
      e.revision++;
      e.view = null;
      e.error = null;
      e.loading = false;
      e.flight = null;
      this.notify(e);
    }
  }

  subscribe(key: string, fn: () => void): () => void {
    const e = this.entry(key);
    e.subscribers.add(fn);
    return () => e.subscribers.delete(fn);
  }
}

export const agentsCache = new AgentsCache();
