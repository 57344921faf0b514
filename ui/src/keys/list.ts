// The per-account cache of key pages and key options shared by every key
// view, the mutation guard, and the list hook with search and filters.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, toErrorRecord, type ErrorRecord } from "../bridge";
import type { Snapshot } from "../commands";
import type { Rec } from "../app/routes";
import { maskKey } from "../app/format";
import { keyStatus, parseGroups } from "./rules";

export const PAGE_SIZE = 20;
export const TTL_MS = 30000;
export const MAX_PAGES = 20;

export function scopeOf(snap: Snapshot | null): string {
  const s = (snap?.settings ?? {}) as Rec;
  return JSON.stringify([s.issuer ?? null, s.client_id ?? null, snap?.account_subject ?? null, snap?.username ?? null,
    snap?.signed_in ?? false, snap?.user_key_read_available ?? false, snap?.user_key_write_available ?? false]);
}

// Keys reach the page masked; the full text is never kept.
export function maskPage(page: Rec): Rec {
  return { ...page, items: (page.items ?? []).map((k: Rec) => ({ ...k, key: maskKey(k.key) })) };
}

type Slot = { value?: Rec; expiry?: number; flight?: Promise<Rec> };

export class KeyCache {
  scope = "";
  generation = 0;
  revision = 0;
  mutations = 0;
  private pages = new Map<number, Slot>();
  private options: Slot = {};
  private listeners = new Set<(signal: "stale" | "reload") => void>();

  constructor(private readonly now: () => number = () => Date.now()) {}

  private usable(snap: Snapshot | null) {
    return !!(snap?.account_subject && snap.settings?.issuer && snap.settings?.client_id);
  }
  private follow(snap: Snapshot | null) {
    const scope = scopeOf(snap);
    if (scope !== this.scope) {
      this.scope = scope;
      this.generation++;
      this.pages.clear();
      this.options = {};
    }
  }

  page(snap: Snapshot | null, page: number): Promise<Rec> {
    this.follow(snap);
    const fetcher = () => call<Rec>("list_user_keys", { page, pageSize: PAGE_SIZE }).then(maskPage);
    if (!this.usable(snap)) return fetcher();
    const slot = this.pages.get(page);
    if (slot?.flight) return slot.flight;
    if (slot?.value && slot.expiry! > this.now()) return Promise.resolve(slot.value);
    const generation = this.generation;
    const flight = fetcher().then((value) => {
      if (generation === this.generation) {
        this.pages.delete(page);
        this.pages.set(page, { value, expiry: this.now() + TTL_MS });
        while (this.pages.size > MAX_PAGES) this.pages.delete(this.pages.keys().next().value!);
      }
      return value;
    }, (e) => {
      if (this.pages.get(page)?.flight === flight) this.pages.delete(page);
      throw e;
    });
    this.pages.set(page, { flight });
    return flight;
  }

  keyOptions(snap: Snapshot | null): Promise<Rec> {
    this.follow(snap);
    const fetcher = () => call<Rec>("get_user_key_options");
    if (!this.usable(snap)) return fetcher();
    if (this.options.flight) return this.options.flight;
    if (this.options.value && this.options.expiry! > this.now()) return Promise.resolve(this.options.value);
    const generation = this.generation;
    const flight = fetcher().then((value) => {
      if (generation === this.generation) this.options = { value, expiry: this.now() + TTL_MS };
      return value;
    }, (e) => {
      this.options = {};
      throw e;
    });
    this.options = { flight };
    return flight;
  }

  invalidate() {
    this.generation++;
    this.pages.clear();
    this.options = {};
  }

  // The mutation guard: blanks every list while a change runs, then reloads.
  async guard<T>(work: () => Promise<T>): Promise<T> {
    this.mutations++;
    this.revision++;
    this.invalidate();
    this.signal("stale");
    try {
      return await work();
    } finally {
      this.mutations--;
      this.invalidate();
      this.signal("reload");
    }
  }

  refresh() {
    if (this.mutations > 0) return;
    this.invalidate();
    this.signal("reload");
  }

  signal(s: "stale" | "reload") {
    for (const fn of [...this.listeners]) fn(s);
  }
  subscribe(fn: (signal: "stale" | "reload") => void) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}

export const keyCache = new KeyCache();

export interface Filters { search: string; status: string; group: string }
export const NO_FILTER: Filters = { search: "", status: "all", group: "" };

export function filterActive(f: Filters) {
  return f.search.trim() !== "" || f.status !== "all" || f.group !== "";
}

// The rows shown for one page: protected keys never; with a filter, the
// window of the full list the page number selects, then the matches.
export function visibleRows(all: Rec[], page: number, f: Filters, nowSec?: number): Rec[] {
  const mine = all.filter((k) => keyStatus(k, nowSec) !== "protected");
  if (!filterActive(f)) return mine;
  const window = all.slice((page - 1) * PAGE_SIZE, page * PAGE_SIZE).filter((k) => keyStatus(k, nowSec) !== "protected");
  const search = f.search.trim().toLowerCase();
  return window.filter((k) => {
    if (search && !String(k.name ?? "").toLowerCase().includes(search)) return false;
    if (f.status !== "all" && keyStatus(k, nowSec) !== f.status) return false;
    if (f.group) {
      const g = parseGroups(k.group);
      if (!g.ok || !g.groups.includes(f.group)) return false;
    }
    return true;
  });
}

export function groupChoices(keys: Rec[]): string[] {
  const seen: string[] = [];
  for (const k of keys) {
    const g = parseGroups(k.group);
    if (g.ok) for (const name of g.groups) if (!seen.includes(name)) seen.push(name);
  }
  return seen;
}

export function useKeyList(snap: Snapshot | null, enabled: boolean, filters: Filters) {
  const [page, setPage] = useState(1);
  const [data, setData] = useState<{ items: Rec[]; total: number } | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [loadedAt, setLoadedAt] = useState<number | null>(null);
  const [tick, setTick] = useState(0);
  const seq = useRef(0);
  const scope = scopeOf(snap);
  const active = filterActive(filters);
  useEffect(() => { setPage(1); setData(null); setLoadedAt(null); }, [scope]);
  useEffect(() => keyCache.subscribe((s) => {
    seq.current++;
    if (s === "stale") { setData(null); setLoadedAt(null); setLoading(true); } else setTick((n) => n + 1);
  }), []);
  useEffect(() => {
    if (!enabled || !snap?.signed_in || !snap.user_key_read_available) return;
    const n = ++seq.current;
    setLoading(true);
    setError(null);
    (async () => {
      const first = await keyCache.page(snap, active ? 1 : page);
      if (!active) return { items: first.items ?? [], total: first.total ?? 0 };
      const pages = Math.max(1, Math.ceil((first.total ?? 0) / PAGE_SIZE));
      const rest = await Promise.all(Array.from({ length: pages - 1 }, (_, i) => keyCache.page(snap, i + 2)));
      const all = [first, ...rest].flatMap((p) => p.items ?? []);
      if (rest.some((p) => p.total !== first.total)) {
        throw { code: "API_ERROR", message: "密钥列表在搜索期间发生变化，请刷新后重试。" };
      }
      return { items: all, total: first.total ?? 0 };
    })().then((value) => {
      if (n !== seq.current) return;
      setData(value);
      setLoadedAt(Date.now());
    }, (e) => {
      if (n === seq.current) setError(toErrorRecord(e));
    }).finally(() => {
      if (n === seq.current) setLoading(false);
    });
  }, [enabled, scope, page, active, tick]);
  const total = data?.total ?? 0;
  const pages = Math.max(1, Math.ceil(total / PAGE_SIZE));
  const all = data?.items ?? [];
  return {
    page, setPage, pages, total, loading, error, loadedAt, all,
    rows: data ? visibleRows(all, page, filters) : [],
    groups: groupChoices(active ? all.slice((page - 1) * PAGE_SIZE, page * PAGE_SIZE) : all),
    refresh: () => keyCache.refresh(),
  };
}
