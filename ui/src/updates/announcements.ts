// The platform announcements of the signed-in account: fetching (shared,
// spaced at least 5 minutes apart), acknowledging, and which unread items may
// open by themselves. What counts as read is kept by the back end per scope.

export interface Announcement {
  id: string;
  title: string;
  content: string;
  published_at?: string | null;
}

export interface AnnouncementView {
  scope: string;
  items: Announcement[];
  unread_ids: string[];
}

export const REFRESH_MS = 300_000;
export const AUTO_DELAY_MS = 200;
export const COOL_DOWN_MS = 60_000;

export interface AnnouncementCommands {
  get(): Promise<unknown>;
  acknowledge(scope: string, ids: string[]): Promise<unknown>;
}

function asView(value: unknown): AnnouncementView | null {
  if (value === null || typeof value !== "object") return null;
  const v = value as AnnouncementView;
  if (typeof v.scope !== "string" || !Array.isArray(v.items)) return null;
  return { scope: v.scope, items: v.items, unread_ids: Array.isArray(v.unread_ids) ? v.unread_ids : [] };
}

export class AnnouncementState {
  view: AnnouncementView | null = null;
  loading = false;
  failed = false;
  private lastFetch = Number.NEGATIVE_INFINITY;
  private fetchGen = 0;
  private ackGen = 0;
  private acking = new Set<string>();
  private flight: Promise<void> | null = null;
  private removed = false;
  // For the page's life, whatever the account.
  readonly shown = new Set<string>();
  coolUntil = 0;

  constructor(private readonly commands: AnnouncementCommands, private readonly changed: () => void,
    private readonly now: () => number = () => Date.now()) {}

  // A new context (sign-in, sign-out, another site): everything starts afresh
  // and a fetch starts at once.
  reset(): Promise<void> {
    this.fetchGen++;
    this.view = null;
    this.failed = false;
    this.loading = false;
    this.lastFetch = Number.NEGATIVE_INFINITY;
    this.acking.clear();
    this.flight = null;
    this.changed();
    return this.fetch();
  }

  remove() {
    this.removed = true;
    this.fetchGen++;
  }

  fetch(): Promise<void> {
    if (this.flight) return this.flight;
    const gen = this.fetchGen;
    const ack = this.ackGen;
    this.lastFetch = this.now();
    this.loading = true;
    this.changed();
    const flight = this.commands.get().then((value) => {
      if (gen !== this.fetchGen || ack !== this.ackGen) return;
      const view = asView(value);
      if (view) {
        this.view = view;
        this.failed = false;
      }
    }, () => {
      if (gen === this.fetchGen) this.failed = true;
    }).finally(() => {
      if (gen !== this.fetchGen) return;
      this.flight = null;
      this.loading = false;
      this.changed();
    });
    this.flight = flight;
    return flight;
  }

  // Skipped while a fetch runs or within 5 minutes of the last one.
  refresh(): Promise<void> | null {
    if (this.removed || this.flight || this.now() - this.lastFetch < REFRESH_MS) return null;
    return this.fetch();
  }

  acknowledge(scope: string, ids: string[]): Promise<void> | null {
    const fresh = [...new Set(ids)].filter((id) => !this.acking.has(id));
    if (fresh.length === 0) return null;
    for (const id of fresh) this.acking.add(id);
    const gen = this.fetchGen;
    const ack = ++this.ackGen;
    return this.commands.acknowledge(scope, fresh).then((value) => {
      const view = asView(value);
      if (view && gen === this.fetchGen && ack === this.ackGen && view.scope === scope) {
        this.view = view;
        this.changed();
      }
    }, () => {
      // The ids stay unread and may show again after a later fetch.
    }).finally(() => {
      if (gen === this.fetchGen) for (const id of fresh) this.acking.delete(id);
    });
  }

  // Unread items not yet shown during this page life.
  candidates(): Announcement[] {
    const view = this.view;
    if (!view) return [];
    const unread = new Set(view.unread_ids);
    return view.items.filter((item) => unread.has(item.id) && !this.shown.has(item.id));
  }

  // How long an automatic opening waits from now.
  autoDelay(): number {
    return Math.max(AUTO_DELAY_MS, this.coolUntil - this.now());
  }

  closed(shownIds: string[]) {
    for (const id of shownIds) this.shown.add(id);
    this.coolUntil = this.now() + COOL_DOWN_MS;
  }
}

// A date as zh-CN text, or nothing for a missing or invalid one.
export function publishedText(value: unknown): string | null {
  if (typeof value !== "string" && typeof value !== "number") return null;
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return null;
  return d.toLocaleDateString("zh-CN", { year: "numeric", month: "2-digit", day: "2-digit" });
}
