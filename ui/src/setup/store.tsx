// SetupProvider: the page-wide store of the one install-or-connect task. It
// lives above the router so a task keeps running across pages.
import { createContext, type ComponentChildren } from "preact";
import { useContext, useEffect, useMemo, useState } from "preact/hooks";
import { call, toErrorRecord, type ErrorRecord } from "../bridge";
import type { Snapshot } from "../commands";
import type { Rec } from "../app/routes";
import type { AppEvent } from "../events";
import { agentsCache, cacheKey } from "./agents";
import { notePlatform } from "../app/platform";
import {
  buildDraft, countsAsInstalled, flowTitle, initialFlow, LOGIN_CODES, multiAgentError, pollDelay, previewRequest, reduce,
  runRequest, synthesizeInstall, toolName, viewShowsInstalled, type Action, type Draft, type FlowState, type Step, type Tool,
} from "./flow";
import { maskKey } from "../app/format";

type Reload = () => Promise<void>;

function normalise(e: unknown): ErrorRecord {
  if (e && typeof e === "object" && "code" in e) return toErrorRecord(e);
  return { code: "INTERNAL", message: "操作未完成，请重新检测后重试。" };
}

export interface AdditionalInstall { tool: string; busy: boolean; error: ErrorRecord | null; complete: boolean }

export class SetupStore {
  state: FlowState = initialFlow;
  additional: AdditionalInstall | null = null;
  private listeners = new Set<() => void>();
  private running = false;
  private op = 0;
  private loginSeq = 0;
  private pendingLogin: { seq: number; reload: Reload } | null = null;
  private reloadCb: Reload | null = null;
  private key: string | null = null;
  private accountGeneration = 0;
  private loginRoute = "main";
  private pollTimer: ReturnType<typeof setTimeout> | null = null;
  private polls = 0;

  subscribe(fn: () => void) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private emit() {
    for (const fn of [...this.listeners]) fn();
  }
  private dispatch(action: Action) {
    const before = this.state.phase;
    this.state = reduce(this.state, action);
    if (this.state.phase !== before) this.phaseChanged();
    this.emit();
  }
  private patch(p: Partial<FlowState>) {
    this.dispatch({ type: "patch", patch: p });
  }

  get busy() {
    return this.running || this.state.busy || this.state.phase === "login";
  }
  get href() {
    return `/tools/${this.state.draft?.tool ?? "codex"}/setup`;
  }
  get progress() {
    return this.state.bytes ? this.state.progress : null;
  }
  title(now = Date.now()) {
    return flowTitle(this.state, now);
  }

  begin(tool: Tool, snap: Snapshot, view: Rec) {
    if (this.state.draft || this.running) return;
    const installed = viewShowsInstalled(tool, view);
    this.key = cacheKey(snap);
    this.dispatch({ type: "start", draft: buildDraft(snap, tool, installed), view });
  }
  updateDraft(patch: Partial<Draft>) {
    if (this.state.phase === "login" || this.running) return;
    this.dispatch({ type: "draft", patch });
  }
  setStep(step: Step) {
    if (this.running) return;
    this.patch({ step, error: null });
  }
  setError(error: ErrorRecord | null) {
    this.patch({ error });
  }
  setLoginRoute(route: string) {
    this.loginRoute = route;
  }

  private installCommand(tool: Tool) {
    return call<Rec>(tool === "codex" ? "install_codex" : "install_claude");
  }
  private accept(tool: Tool, result: Rec) {
    if (!countsAsInstalled(tool, result)) {
      throw { code: "INSTALL_FAILED", message: `尚未确认 ${toolName(tool)} 已安装，请完成安装后重新检测。` };
    }
    this.patch({ installed: result });
  }

  // Fetches the task's agents view afresh after a change.
  private async viewForced(): Promise<Rec> {
    const generation = this.accountGeneration;
    let view: Rec;
    if (this.key) {
      agentsCache.invalidate(this.key);
      view = await agentsCache.fetch(this.key, true);
    } else {
      agentsCache.invalidate();
      view = await call<Rec>("agents_view", { forceRefresh: true });
      notePlatform(view);
    }
    if (generation !== this.accountGeneration) throw { code: "CONFIG_AMBIGUOUS", message: "账户已变化，请重新检测。" };
    return view;
  }

  private async refresh(reload: Reload | null) {
    try {
      this.patch({ view: await this.viewForced() });
    } catch (e) {
      this.patch({ error: { code: normalise(e).code, message: `操作已完成，但本机状态刷新失败：${normalise(e).message}` } });
    }
    if (reload) {
      try {
        await reload();
      } catch (e) {
        this.patch({ error: { code: normalise(e).code, message: `操作已完成，但账户状态刷新失败：${normalise(e).message}` } });
      }
    }
  }

  private startInstall(stage: string) {
    this.patch({
      busy: true, phase: "installing", stage, progress: null, bytes: null, error: null, activity: [],
      startedAt: new Date().toISOString(), finishedAt: null,
    });
  }
  // Takes a new operation number and starts the install timeline.
  private startInstallOp(reload: Reload, stage: string): { tool: Tool; op: number } {
    const op = ++this.op;
    this.running = true;
    this.reloadCb = reload;
    this.startInstall(stage);
    return { tool: this.state.draft!.tool, op };
  }

  private finishInstalled(tool: Tool) {
    this.patch({ phase: "installed", stage: tool === "codex" ? "desktop-installed" : "verified", progress: 100, finishedAt: new Date().toISOString() });
  }

  async install(reload: Reload) {
    if (this.running || !this.state.draft) return;
    const { tool, op } = this.startInstallOp(reload, "checking");
    try {
      let result: Rec;
      try {
        result = await this.installCommand(tool);
      } finally {
        if (this.key) agentsCache.invalidate(this.key);
        else agentsCache.invalidate();
      }
      this.accept(tool, result);
      if (op !== this.op) return;
      this.finishInstalled(tool);
      this.patch({ bytes: null, error: null });
      this.reloadCb = null;
      await this.refresh(reload);
    } catch (e) {
      if (op === this.op) this.failed(e, null);
    } finally {
      this.settle(op);
    }
  }

  // Ends an operation when it is still the current one.
  private settle(op: number) {
    if (op !== this.op) return;
    this.running = false;
    this.patch({ busy: false });
  }

  // An operation failed. `fromInstall` null keeps the step (install only).
  private failed(e: unknown, fromInstall: boolean | null) {
    const err = normalise(e);
    this.pendingLogin = null;
    const manual = err.code === "NODE_INSTALL_REQUIRED";
    const step = fromInstall === null ? this.state.step : fromInstall || manual ? "environment" : "result";
    this.patch({
      bytes: null, finishedAt: new Date().toISOString(), phase: manual ? "manual" : "failed",
      stage: manual ? "manual-handoff" : this.state.stage, step, error: err,
    });
  }

  async run(reload: Reload) {
    if (this.running || !this.state.draft) return;
    const draft = this.state.draft;
    const tool = draft.tool;
    if (draft.targets.includes("codex") && draft.mode !== "install-only") {
      const err = multiAgentError(draft.codexMultiAgentEnabled, draft.codexMaxThreads);
      if (err) {
        this.patch({ error: { code: "INVALID_ARGUMENT", message: err }, phase: "failed", step: "selection" });
        return;
      }
    }
    if (this.state.phase !== "login") this.pendingLogin = null;
    const op = ++this.op;
    this.running = true;
    this.reloadCb = reload;
    let inInstall = false;
    try {
      this.patch({ busy: true, error: null, result: null, preview: null });
      const installedNow = countsAsInstalled(tool, this.state.installed);
      if (!installedNow && !viewShowsInstalled(tool, this.state.view)) {
        inInstall = true;
        this.patch({ phase: "installing", stage: "checking", step: "environment", progress: null, bytes: null, activity: [], startedAt: new Date().toISOString(), finishedAt: null });
        this.accept(tool, await this.installCommand(tool));
        inInstall = false;
      } else if (!installedNow && this.state.view) {
        this.accept(tool, synthesizeInstall(tool, this.state.view, this.state.installed));
      }
      if (op !== this.op) return;
      if (draft.mode === "install-only") {
        this.finishInstalled(tool);
      } else {
        this.patch({ phase: "applying", stage: "configuring", step: "result" });
        const reply = await call<Rec>("configure_agent", { req: runRequest(this.state.draft ?? draft, this.state.view) });
        if (op !== this.op) return;
        const key = reply?.key ?? null;
        this.state = { ...this.state, draft: {
          ...(this.state.draft ?? draft), credential: reply?.preview?.credential_ref ?? draft.credential,
          model: reply?.preview?.model ?? draft.model, key, keyLabel: key?.name ?? draft.keyLabel,
          keyMask: key?.key ? maskKey(key.key) : draft.keyMask,
        } };
        this.patch({ result: reply?.result ?? null, phase: "complete", progress: 100 });
      }
      this.reloadCb = null;
      this.pendingLogin = null;
      this.patch({ finishedAt: new Date().toISOString() });
      await this.refresh(reload);
    } catch (e) {
      if (op !== this.op) return;
      const err = normalise(e);
      if (LOGIN_CODES.has(err.code) && !this.pendingLogin) {
        const seq = ++this.loginSeq;
        this.pendingLogin = { seq, reload };
        this.running = false;
        this.patch({ phase: "login", busy: false, error: null });
        call("login", { route: this.loginRoute }).catch((le) => {
          if (this.pendingLogin?.seq !== seq) return;
          this.pendingLogin = null;
          this.patch({ phase: "failed", step: "result", error: normalise(le) });
        });
        return;
      }
      this.failed(err, inInstall);
    } finally {
      if (op === this.op && this.state.phase !== "login") {
        this.running = false;
        this.patch({ busy: false });
      }
    }
  }

  async recheck(reload: Reload) {
    if (this.running || !this.state.draft) return;
    const { tool, op } = this.startInstallOp(reload, "recheck");
    let continueRun = false;
    try {
      const view = await this.viewForced();
      if (op !== this.op) return;
      this.patch({ view });
      let result: Rec | null = null;
      if (viewShowsInstalled(tool, view)) result = synthesizeInstall(tool, view, this.state.installed);
      else if (view.node?.version && view.npm?.version) result = await this.installCommand(tool);
      if (result) {
        this.accept(tool, result);
        if (this.state.draft?.mode === "install-only") {
          this.finishInstalled(tool);
          await this.refresh(reload);
        } else continueRun = true;
      } else {
        this.patch({ phase: "manual", stage: "manual-handoff", bytes: null, finishedAt: new Date().toISOString() });
      }
    } catch (e) {
      if (op === this.op) this.failed(e, true);
    } finally {
      this.settle(op);
    }
    if (continueRun && op === this.op) await this.run(reload);
  }

  async preview() {
    const d = this.state.draft;
    if (this.running || !d || !d.credential || !d.model.trim() || d.mode === "install-only") return;
    const op = ++this.op;
    this.running = true;
    try {
      this.patch({ busy: true, phase: "validating", preview: null, result: null, error: null });
      const preview = await call<Rec>("preview_agent_config", { req: previewRequest(d, this.state.view) });
      if (op === this.op) this.patch({ preview, step: "preview", phase: "preview" });
    } catch (e) {
      if (op === this.op) this.patch({ phase: "failed", preview: null, error: normalise(e) });
    } finally {
      this.settle(op);
    }
  }

  async apply(reload: Reload) {
    if (this.running || !this.state.preview) return;
    const op = ++this.op;
    this.running = true;
    try {
      this.patch({ busy: true, phase: "applying", step: "result", error: null });
      const result = await call<Rec>("apply_agent_config", { previewId: this.state.preview.preview_id });
      if (op !== this.op) return;
      this.patch({ result, preview: null, phase: "complete" });
      await this.refresh(reload);
    } catch (e) {
      if (op === this.op) this.patch({ phase: "failed", preview: null, error: normalise(e) });
    } finally {
      this.settle(op);
    }
  }

  reset() {
    if (this.running) return;
    if (this.state.phase === "login") call("cancel_login").catch(() => {});
    this.drop();
  }
  private drop() {
    this.op++;
    this.loginSeq++;
    this.pendingLogin = null;
    this.reloadCb = null;
    this.key = null;
    this.dispatch({ type: "reset" });
  }

  async installAdditional(tool: string, reload: Reload) {
    if (this.additional?.busy || this.running) return;
    this.additional = { tool, busy: true, error: null, complete: false };
    this.emit();
    try {
      await call("additional_client_install", { tool });
      agentsCache.invalidate();
      this.additional = { tool, busy: false, error: null, complete: true };
      this.emit();
      await reload().catch(() => {});
    } catch (e) {
      this.additional = { tool, busy: false, error: normalise(e), complete: false };
      this.emit();
    }
  }

  handleEvent = (event: AppEvent) => {
    switch (event.kind) {
      case "auth_changed": {
        this.accountGeneration++;
        this.key = null;
        agentsCache.resetAll();
        const pending = this.pendingLogin;
        if (pending && event.signed_in === true) {
          setTimeout(() => {
            if (this.pendingLogin?.seq === pending.seq) {
              this.pendingLogin = null;
              void this.run(pending.reload);
            }
          }, 0);
        } else if (!pending && !this.running && this.state.draft) this.drop();
        break;
      }
      case "install_progress":
        this.dispatch({
          type: "progress", stage: String(event.stage ?? ""), downloaded: Number(event.downloaded ?? 0),
          total: Number(event.total ?? 0), at: new Date().toISOString(),
        });
        break;
      case "login_failed":
        if (this.pendingLogin) {
          this.pendingLogin = null;
          this.patch({ phase: "failed", step: "result", busy: false, error: { code: String(event.code ?? "INTERNAL"), message: String(event.message ?? "") } });
        }
        break;
    }
  };

  // Automatic re-detection while a manual installation is waiting.
  private phaseChanged() {
    if (this.pollTimer) clearTimeout(this.pollTimer);
    this.pollTimer = null;
    this.polls = 0;
    if (this.state.phase === "manual" && this.reloadCb) this.schedulePoll(3000);
  }
  private schedulePoll(ms: number) {
    this.pollTimer = setTimeout(() => void this.poll(), ms);
  }
  private async poll() {
    const d = this.state.draft;
    const reload = this.reloadCb;
    if (this.state.phase !== "manual" || !d || !reload) return;
    if (this.running) {
      this.schedulePoll(pollDelay(this.polls));
      return;
    }
    this.polls++;
    try {
      const view = await this.viewForced();
      const installed = viewShowsInstalled(d.tool, view);
      const toolsReady = (d.tool === "claude" || this.state.stage === "manual-handoff") && view.node?.version && view.npm?.version;
      if (installed || toolsReady) {
        this.patch({ view, ...(installed ? { installed: synthesizeInstall(d.tool, view, this.state.installed) } : {}) });
        setTimeout(() => void this.run(reload), 0);
        return;
      }
    } catch {
      // Ignored: the next poll tries again.
    }
    if (this.state.phase === "manual") this.schedulePoll(pollDelay(this.polls));
  }
}

const SetupContext = createContext<SetupStore | null>(null);

export function SetupProvider({ children, store }: { children: ComponentChildren; store?: SetupStore }) {
  const value = useMemo(() => store ?? new SetupStore(), [store]);
  return <SetupContext.Provider value={value}>{children}</SetupContext.Provider>;
}

// The store, re-rendering the caller on every change.
export function useSetup(): SetupStore {
  const store = useContext(SetupContext);
  if (!store) throw new Error("SetupProvider missing");
  const [, setTick] = useState(0);
  useEffect(() => store.subscribe(() => setTick((n) => n + 1)), [store]);
  return store;
}

// The agents view of the snapshot's identity through the shared cache.
export function useAgentsView(snap: Snapshot | null) {
  const key = snap ? cacheKey(snap) : "";
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!snap) return;
    const off = agentsCache.subscribe(key, () => setTick((n) => n + 1));
    agentsCache.fetch(key).catch(() => {});
    return off;
  }, [key]);
  const entry = snap ? agentsCache.entry(key) : null;
  const revision = entry?.revision ?? 0;
  useEffect(() => {
    if (snap && revision > 0) agentsCache.fetch(key).catch(() => {});
  }, [revision]);
  return {
    view: entry?.view ?? null, error: entry?.error ?? null, loading: entry?.loading ?? false,
    refresh: (forced = true) => agentsCache.fetch(key, forced),
  };
}
