// The install status view (headline, clock, download bar) and the
// collapsed install records of the current task.
import { useEffect, useState } from "preact/hooks";
import { formatBytes, formatClock } from "../app/format";
import { Icon } from "../app/icons";
import { ProgressBar } from "../app/ui";
import { resolveStage, timeline, type StageStep } from "./flow";
import { useSetup } from "./store";

const TONE_ICON = { acc: "circle-notch", warn: "hand-pointing", ok: "check-circle", err: "x-circle" } as const;

export function InstallStatus() {
  const setup = useSetup();
  const [now, setNow] = useState(Date.now());
  const state = setup.state;
  const running = state.phase === "installing";
  useEffect(() => {
    if (!running) return;
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [running]);
  const tl = timeline(state, now);
  const h = tl.headline;
  return (
    <>
      {h && (
        <div class={`install-status tone-${h.tone}`}>
          <div class="install-headline">
            <Icon name={TONE_ICON[h.tone]} size={22} spin={h.tone === "acc"} />
            <div>
              <strong>{h.message}</strong>
              {h.hint && <p class="muted small">{h.hint}</p>}
            </div>
            {h.tone === "acc" && tl.elapsedMs !== null && <span class="mono small">已用时 {formatClock(tl.elapsedMs)}</span>}
          </div>
          {tl.download ? (
            <>
              <ProgressBar label="安装下载进度" percent={tl.download.percent} />
              <div class="progress-meta small">
                <span>{formatBytes(tl.download.downloaded)} / {formatBytes(tl.download.total)}</span>
                <span>{tl.download.percent}%</span>
              </div>
            </>
          ) : tl.indeterminate ? <ProgressBar label="安装进行中" percent={null} />
            : h.tone === "ok" ? <ProgressBar label="安装下载进度" percent={100} /> : null}
        </div>
      )}
      <InstallRecords />
    </>
  );
}

export function InstallRecords() {
  const setup = useSetup();
  const state = setup.state;
  if (state.activity.length === 0) return null;
  const tool = state.draft?.tool ?? "codex";
  let context: StageStep = "prepare";
  const rows = state.activity.map((a) => {
    const r = resolveStage(tool, a.stage, context);
    context = r.step;
    return { ...a, message: r.message };
  });
  return (
    <details class="install-records">
      <summary>查看详细记录 · {rows.length} 条</summary>
      <ul aria-label="安装记录">
        {rows.map((r, i) => (
          <li key={i}>
            <span class="mono">{new Date(r.at).toLocaleTimeString("zh-CN", { hour12: false })}</span> {r.message}
            {tool === "claude" && <span class="mono muted"> {r.stage}</span>}
          </li>
        ))}
      </ul>
    </details>
  );
}
