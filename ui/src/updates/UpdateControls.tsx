// The update controls of the status bar and their "软件更新" dialog, which
// follow and drive the shell's update machine.
import { useEffect, useMemo, useState } from "preact/hooks";
import { subscribe } from "../bridge";
import { updates } from "../commands";
import { Icon } from "../app/icons";
import { Modal, ProgressBar } from "../app/ui";
import { pageActive } from "./gate";
import {
  busyPhase, CHECKABLE_PHASES, downloadProgress, offered, phaseText, POLL_MS, READY_DELAY_MS, SIX_HOURS_MS,
  triggerLabel, UpdateView,
} from "./rules";

export function UpdateControls({ version, setupBusy }: { version: string; setupBusy: boolean }) {
  const [, setTick] = useState(0);
  const bump = () => setTick((n) => n + 1);
  const view = useMemo(() => new UpdateView(updates, bump, version), []);
  const [open, setOpen] = useState(false);
  const [readyShown, setReadyShown] = useState<string | null>(null);
  const s = view.status;

  useEffect(() => {
    const stop = view.start(version);
    let off: (() => void) | null = null;
    let gone = false;
    subscribe("app-update", (payload) => { if (!gone) view.event(payload); }).then(
      (unsubscribe) => { if (gone) unsubscribe(); else off = unsubscribe; }, () => {});
    return () => {
      gone = true;
      stop();
      off?.();
    };
  }, [version]);

  // Automatic checks: every 6 hours, on focus and on visibility changes.
  useEffect(() => {
    const auto = () => {
      if (document.visibilityState === "visible" && CHECKABLE_PHASES.includes(view.status.phase)) void view.action("check", false);
    };
    const timer = setInterval(auto, SIX_HOURS_MS);
    window.addEventListener("focus", auto);
    document.addEventListener("visibilitychange", auto);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", auto);
      document.removeEventListener("visibilitychange", auto);
    };
  }, []);

  // Status polling while the machine works.
  const polling = busyPhase(s.phase);
  useEffect(() => {
    if (!polling) return;
    const timer = setInterval(() => { if (pageActive()) void view.poll(); }, POLL_MS);
    return () => clearInterval(timer);
  }, [polling]);

  // The ready version can be installed once it was shown for 600 ms.
  const readyVersion = open && s.phase === "ready" ? s.available_version ?? "" : null;
  useEffect(() => {
    if (readyVersion === null || readyShown === readyVersion) return;
    const timer = setTimeout(() => setReadyShown(readyVersion), READY_DELAY_MS);
    return () => clearTimeout(timer);
  }, [readyVersion]);

  const busy = view.busy();
  const label = triggerLabel(s);
  const forcedCheck = () => void view.action("check", true);
  const openAndCheck = () => {
    setOpen(true);
    if (!busy) forcedCheck();
  };
  const isOffered = offered(s);
  const installing = s.phase === "installing";
  // A second click of a double click finds the action pending.
  const install = () => void view.action("install");
  const canInstall = s.phase === "ready" && !setupBusy && !view.pending && readyShown === (s.available_version ?? "");
  const progress = downloadProgress(s);
  const text = phaseText(s);

  return (
    <span class="update-controls">
      {label && (
        <button type="button" class={`status-button${s.phase === "error" ? " is-error" : " is-offer"}`} onClick={() => setOpen(true)}>
          <Icon name={s.phase === "error" ? "warning-circle" : "download-simple"} size={14} />{label}
        </button>
      )}
      <button type="button" class="status-button" disabled={busy} onClick={openAndCheck}>
        <Icon name="arrows-clockwise" size={14} spin={s.phase === "checking"} />{s.phase === "checking" ? "正在检查…" : "检查更新"}
      </button>
      <Modal open={open} title="软件更新" busy={installing} onClose={() => setOpen(false)} variant="compact"
        footer={<>
          <button type="button" class="btn-ghost" disabled={installing} onClick={() => setOpen(false)}>{isOffered ? "稍后" : "关闭"}</button>
          {(["idle", "current", "unavailable", "error"] as const).includes(s.phase as never) && (
            <button type="button" class="btn-ghost" disabled={busy} onClick={forcedCheck}>{s.phase === "error" ? "重试检查" : "重新检查"}</button>
          )}
          {(s.phase === "available" || (s.phase === "error" && !!s.available_version)) && (
            <button type="button" class="btn-primary" disabled={busy} onClick={() => void view.action("download")}>
              {s.phase === "error" ? "重新下载" : "下载更新"}
            </button>
          )}
          {s.phase === "ready" && <button type="button" class="btn-primary" disabled={!canInstall} onClick={install}>安装并重启</button>}
        </>}>
        <dl class="facts update-versions">
          <div class="fact"><dt>当前版本</dt><dd>{s.current_version || version}</dd></div>
          {s.available_version && <div class="fact"><dt>新版本</dt><dd>{s.available_version}</dd></div>}
        </dl>
        {text && <p>{text}</p>}
        {s.notes && (
          <section class="update-notes" aria-label="更新说明">
            <h3 class="subsection-title">更新说明</h3>
            <p class="update-notes-text">{s.notes}</p>
          </section>
        )}
        {s.phase === "downloading" && (
          <div class="update-download">
            <div class="progress-meta small"><span>正在下载更新</span><span>{progress.text}</span></div>
            <ProgressBar label="更新下载进度" percent={progress.percent} />
            <p class="small muted">下载会在后台继续，可以稍后安装。</p>
          </div>
        )}
        {s.error && s.phase !== "unavailable" && (
          <div class="banner banner-err" role="alert"><Icon name="warning-circle" size={20} /><div class="banner-body">{s.error}</div></div>
        )}
        {s.phase === "error" && !s.error && (
          <div class="banner banner-err" role="alert"><Icon name="warning-circle" size={20} /><div class="banner-body">更新未完成，请重试。当前版本仍可正常使用。</div></div>
        )}
        {s.phase === "ready" && setupBusy && <p class="small muted">正在安装或配置工具，完成后才能安装更新。</p>}
      </Modal>
    </span>
  );
}
