// The Codex conversation migration dialog: choose a direction, check Codex's
// state, rewrite the old conversations' routes to the target provider and
// show the report. Only the newest request may change what is shown.
import { useEffect, useRef, useState } from "preact/hooks";
import { toErrorRecord, type ErrorRecord } from "../bridge";
import { migrationRecovery, type Snapshot } from "../commands";
import { OfficialSwitchDialog } from "../access/OfficialSwitch";
import type { Rec } from "../app/routes";
import { ErrorBanner, Modal, Notice, Spinner } from "../app/ui";
import { useAgentsView } from "../setup/store";
import { canStart, reportSummary, targetName, type Target } from "./rules";
import "../diagnostics/diagnostics.css";

type Activity = "none" | "check" | "migrate";

interface Props { snapshot: Snapshot | null; onClose: () => void; onChanged: () => void | Promise<void> }

// What makes the dialog start afresh; the quick official switch opened from
// the overview belongs to the same identity.
export function dialogIdentity(snap: Snapshot | null): string {
  return JSON.stringify([snap?.site?.site_id ?? null, snap?.settings?.issuer ?? null, snap?.settings?.client_id ?? null,
    snap?.account_subject ?? null, snap?.site?.codex_provider_id ?? null]);
}

// The one entry point: the quick official switch with the quick option,
// otherwise the migration dialog.
export function CodexSwitchDialog(props: Props & { quick: boolean }) {
  if (props.quick) return <OfficialSwitchDialog onClose={props.onClose} onChanged={props.onChanged} />;
  return <MigrationDialog snapshot={props.snapshot} onClose={props.onClose} onChanged={props.onChanged} />;
}

export function MigrationDialog(props: Props) {
  return <MigrationBody key={dialogIdentity(props.snapshot)} {...props} />;
}

function MigrationBody({ snapshot, onClose, onChanged }: Props) {
  const [target, setTarget] = useState<Target>("site");
  const [status, setStatus] = useState<Rec | null>(null);
  const [report, setReport] = useState<Rec | null>(null);
  const [activity, setActivity] = useState<Activity>("check");
  const [error, setError] = useState<ErrorRecord | null>(null);
  const counter = useRef(0);
  const inFlight = useRef(false);
  const agents = useAgentsView(snapshot);

  const check = async (want: Target, quiet = false) => {
    if (inFlight.current) return;
    inFlight.current = true;
    const n = ++counter.current;
    setActivity("check");
    if (!quiet) setError(null);
    setStatus(null);
    try {
      const answer = (await migrationRecovery.status(want)) as Rec;
      if (n !== counter.current) return;
      if (answer?.target !== want) {
        if (!quiet) setError({ code: "CONFIG_AMBIGUOUS", message: "迁移目标已变化，请重新检查。" });
      } else {
        setStatus(answer);
      }
    } catch (e) {
      if (n === counter.current && !quiet) setError(toErrorRecord(e));
    } finally {
      if (n === counter.current) {
        inFlight.current = false;
        setActivity("none");
      }
    }
  };

  // A check on opening and after every change of direction; closing
  // advances the counter so late answers are dropped.
  useEffect(() => { void check(target); }, [target]);
  useEffect(() => () => { counter.current++; }, []);

  const choose = (next: Target) => {
    if (next === target || activity === "migrate") return;
    counter.current++;
    inFlight.current = false;
    setStatus(null);
    setReport(null);
    setError(null);
    setActivity("check");
    setTarget(next);
  };

  const migrate = async () => {
    if (inFlight.current || !canStart(status, target)) return;
    inFlight.current = true;
    const n = ++counter.current;
    setActivity("migrate");
    setError(null);
    setReport(null);
    let ok = false;
    try {
      const answer = (await migrationRecovery.recover(target)) as Rec;
      if (n !== counter.current) return;
      setReport(answer ?? {});
      ok = true;
    } catch (e) {
      if (n !== counter.current) return;
      setError(toErrorRecord(e));
      setStatus(null);
    }
    if (ok) {
      try { await onChanged(); } catch { /* the caller's refresh reports its own errors */ }
    }
    if (n !== counter.current) return;
    inFlight.current = false;
    await check(target, true);
  };

  const busy = activity !== "none";
  const name = targetName(target, snapshot);
  const brand = targetName("site", snapshot);
  const running: unknown[] = Array.isArray(status?.running_processes) ? status!.running_processes : [];
  const startable = canStart(status, target) && !busy;
  const summary = report ? reportSummary(report) : null;
  const showWindows = agents.view?.codex_desktop_applicable === true;

  return (
    <Modal open title="Codex 对话迁移" variant="compact" busy={busy} className="migration-dialog" onClose={onClose}
      description="选择迁移方向，切换 Codex 服务商并同步旧会话和历史回放中的路由，保留聊天内容和项目关联。"
      footer={<>
        <button type="button" class="btn-ghost" disabled={busy} onClick={onClose}>关闭</button>
        <button type="button" class="btn-ghost" disabled={busy} onClick={() => void check(target)}>
          {activity === "check" && <Spinner />}重试检查</button>
        <button type="button" class="btn-primary" disabled={!startable} onClick={() => void migrate()}>
          {activity === "migrate" ? <><Spinner />正在迁移…</> : "开始迁移"}</button>
      </>}>
      <fieldset class="direction-choice" disabled={activity === "migrate"}>
        <legend>迁移方向</legend>
        {(["site", "official"] as const).map((t) => {
          const title = t === "site" ? `其他供应商 → ${brand}` : `${brand} → 官方会员`;
          const hint = t === "site" ? `使用助手中已连接的 ${brand} API。` : "使用 Codex 中的 ChatGPT 会员登录。";
          return (
            <label key={t} class={`direction-option${t === target ? " is-chosen" : ""}`}>
              <input type="radio" name="migration-target" value={t} checked={t === target} aria-label={title}
                onChange={() => choose(t)} />
              <span><strong>{title}</strong><span class="small muted">{hint}</span></span>
            </label>
          );
        })}
      </fieldset>
      <ErrorBanner error={error} />
      {activity === "check" && <p class="status-line" role="status"><Spinner />正在检查 Codex 状态…</p>}
      {activity === "migrate" && <p class="status-line" role="status"><Spinner />正在迁移到{name}，请保持 Codex 关闭…</p>}
      {report && summary && (
        <div class="migration-report">
          <Notice tone={summary.tone}>
            <strong>{summary.heading}</strong>
            <div>{summary.counts}</div>
          </Notice>
          <p class="small muted">目标：{name}。已扫描 {Number(report.scanned_files ?? 0)} 个文件。重新打开 Codex，选择一段旧对话发送消息，确认连接正常。</p>
          {Number(report.issue_count ?? 0) > 0 && (
            <>
              <p class="small">未处理原因（{Number(report.issue_count)} 项）：</p>
              {summary.reasons.length > 0 && <ul class="small">{summary.reasons.map((r) => <li key={r}>{r}</li>)}</ul>}
              <details open>
                <summary class="small">原因统计</summary>
                <ul class="small">{summary.tallies.map((t) => <li key={t.code} title={t.code}>{t.text}</li>)}</ul>
              </details>
              {summary.partial && <p class="small muted">以上展示部分原因，统计数量包含全部未处理项。</p>}
            </>
          )}
        </div>
      )}
      {status && (
        <>
          <dl class="detail-list">
            <dt>数据目录</dt><dd class="mono">{String(status.codex_home ?? "")}</dd>
            <dt>当前服务商</dt><dd class="mono">{status.current_provider ? String(status.current_provider) : "尚未配置"}</dd>
            <dt>目标服务商</dt><dd>{name}<span class="muted">（{String(status.target_provider ?? "")}）</span></dd>
            <dt>登录 / 密钥</dt><dd>{String(status.auth_status ?? "")}</dd>
          </dl>
          {running.length > 0 ? <Notice tone="warn">请先保存工作并完全退出 Codex，再点击“重试检查”。</Notice>
            : status.can_migrate === true ? (!report && activity !== "migrate" && <Notice>准备就绪。点击“开始迁移”，将旧对话迁移到{name}。</Notice>)
            : <Notice tone="warn">{status.blocking_reason ? String(status.blocking_reason) : "当前条件尚不满足，请检查目标服务商的配置和登录状态后重试。"}</Notice>}
        </>
      )}
      {target === "official" && !report && (
        <p class="small muted">迁移不会代替会员登录；请先在 Codex 中登录 ChatGPT 会员。已切回官方但旧对话仍超时，也可再次迁移同步旧路由，无需登录助手中的平台账户。</p>
      )}
      {target === "official" && showWindows && (
        <p class="small muted">Windows 切回官方时会启用系统代理支持，使用系统现有代理。完成后请重新打开 Codex；若仍提示 request timed out，请检查系统代理和网络连接。</p>
      )}
      {!status && activity === "none" && <p class="small muted">检查未完成。点击“重试检查”确认当前 Codex 配置和运行状态。</p>}
    </Modal>
  );
}
