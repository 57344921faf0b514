// The update view's rules: the status it shows, its texts by phase, the
// download's size and progress, and the order in which answers are taken.

export type Phase = "idle" | "checking" | "current" | "available" | "downloading" | "ready" | "installing" | "unavailable" | "error";

export interface UpdateStatus {
  phase: Phase;
  current_version: string;
  available_version?: string | null;
  notes?: string | null;
  downloaded: number;
  total?: number | null;
  error?: string | null;
  last_checked_at?: string | null;
}

export const FALLBACK_ERROR = "更新服务暂时无法连接，请重试。";
export const SIX_HOURS_MS = 21_600_000;
export const POLL_MS = 2000;
export const READY_DELAY_MS = 600;

export function initialStatus(version: string): UpdateStatus {
  return { phase: "idle", current_version: version, downloaded: 0 };
}

// A payload from the back end as a status; anything malformed is ignored.
export function asStatus(value: unknown): UpdateStatus | null {
  if (value === null || typeof value !== "object") return null;
  const s = value as UpdateStatus;
  return typeof s.phase === "string" ? { ...s, downloaded: typeof s.downloaded === "number" ? s.downloaded : 0 } : null;
}

export const BUSY_PHASES: readonly Phase[] = ["checking", "downloading", "installing"];
export const CHECKABLE_PHASES: readonly Phase[] = ["idle", "current", "error"];

export function busyPhase(phase: Phase): boolean {
  return BUSY_PHASES.includes(phase);
}

export function offered(s: UpdateStatus): boolean {
  return !!s.available_version && ["available", "downloading", "ready", "installing"].includes(s.phase);
}

// The status bar's button for an offered update or a failure, if any.
export function triggerLabel(s: UpdateStatus): string | null {
  if (offered(s)) {
    switch (s.phase) {
      case "ready": return "更新已就绪";
      case "downloading": return "正在下载更新";
      case "installing": return "正在安装更新";
      default: return "发现新版本";
    }
  }
  if (s.phase === "error") return s.available_version ? "更新未完成" : "更新检查失败";
  return null;
}

export function phaseText(s: UpdateStatus): string | null {
  switch (s.phase) {
    case "idle": return "检查是否有可用更新。";
    case "checking": return "正在检查更新…";
    case "current": return "当前已是最新版本。";
    case "available": return "发现新版本，可先下载，稍后安装。";
    case "unavailable": return s.error || "当前安装方式暂不支持在线更新。请先安装本站提供的正式版。";
    case "ready": return "更新已下载并校验。点击“安装并重启”后，助手将关闭并完成更新。";
    case "installing": return "正在启动安装程序，助手即将重启…";
    default: return null;
  }
}

// Below 1 MiB in whole kilobytes, above in megabytes with one decimal.
export function updateSize(bytes: number): string {
  const b = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (b < 1_048_576) return `${Math.round(b / 1024)} KB`;
  return `${(b / 1_048_576).toFixed(1)} MB`;
}

// The amount line and the bar's percentage (null: indeterminate).
export function downloadProgress(s: UpdateStatus): { text: string; percent: number | null } {
  const total = typeof s.total === "number" && Number.isFinite(s.total) ? s.total : 0;
  if (total > 0) {
    const percent = Math.round(Math.min(100, Math.max(0, (s.downloaded / total) * 100)));
    return { text: `${percent}% · ${updateSize(s.downloaded)} / ${updateSize(total)}`, percent };
  }
  return { text: updateSize(s.downloaded), percent: null };
}

// The text of a failure: its message when it has one.
export function failureText(e: unknown): string {
  const message = e !== null && typeof e === "object" ? (e as { message?: unknown }).message : undefined;
  return typeof message === "string" && message ? message : FALLBACK_ERROR;
}

export interface UpdateCommands {
  status(): Promise<unknown>;
  check(force: boolean): Promise<unknown>;
  download(): Promise<unknown>;
  install(): Promise<unknown>;
}

// The view's state machine over the commands and the "app-update" events.
// Every answer is taken only while the view is mounted in the generation it
// was asked in and no event or newer action came in between.
export class UpdateView {
  status: UpdateStatus;
  pending = false;
  private mount = 0;
  private events = 0;
  private actions = 0;
  private reading = false;

  constructor(private readonly commands: UpdateCommands, private readonly changed: () => void, version: string) {
    this.status = initialStatus(version);
  }

  private set(status: UpdateStatus) {
    this.status = status;
    this.changed();
  }

  // Starts afresh (again for every new version); returns the stop.
  start(version: string): () => void {
    const mount = ++this.mount;
    this.pending = false;
    this.set(initialStatus(version));
    const events = this.events;
    this.reading = true;
    this.commands.status().then((value) => {
      const status = asStatus(value);
      if (mount !== this.mount) return;
      if (status && events === this.events) this.set(status);
      if (CHECKABLE_PHASES.includes(this.status.phase)) void this.action("check", false);
    }, (e) => {
      if (mount !== this.mount || events !== this.events) return;
      this.set({ ...this.status, phase: "error", error: failureText(e) });
    }).finally(() => {
      if (mount === this.mount) this.reading = false;
    });
    return () => { this.mount++; };
  }

  event(payload: unknown) {
    const status = asStatus(payload);
    if (!status) return;
    this.events++;
    this.set(status);
  }

  // One read of the status while checking, downloading or installing;
  // never two at once, failures ignored.
  async poll(): Promise<void> {
    if (this.reading || !busyPhase(this.status.phase)) return;
    const mount = this.mount;
    const events = this.events;
    this.reading = true;
    try {
      const status = asStatus(await this.commands.status());
      if (status && mount === this.mount && events === this.events) this.set(status);
    } catch {
      // The next poll or event corrects the status.
    } finally {
      if (mount === this.mount) this.reading = false;
    }
  }

  async action(kind: "check" | "download" | "install", force = true): Promise<void> {
    if (this.pending) return;
    const mount = this.mount;
    const events = this.events;
    const action = ++this.actions;
    this.pending = true;
    this.changed();
    const current = () => mount === this.mount && events === this.events && action === this.actions;
    try {
      const answer = kind === "check" ? await this.commands.check(force)
        : kind === "download" ? await this.commands.download() : await this.commands.install();
      const status = asStatus(answer);
      if (status && current()) this.set(status);
    } catch (e) {
      if (current()) {
        const phase: Phase = this.status.phase === "ready" ? "ready" : "error";
        this.set({ ...this.status, phase, error: failureText(e) });
      }
    } finally {
      if (mount === this.mount) {
        this.pending = false;
        this.changed();
      }
    }
  }

  busy(): boolean {
    return this.pending || busyPhase(this.status.phase);
  }
}
