// The Codex one-click repair dialog: the recovery-centre view (scan, repair,
// restore a repair backup, reopen Codex, copy the redacted report) and,
// folded beneath it, the legacy repair view with its own backups. The two
// views share their busy state; the dialog cannot close while either runs.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { toErrorRecord, type ErrorRecord } from "../bridge";
import { legacyRepair, recoveryCentre } from "../commands";
import { writeClipboard } from "../app/clipboard";
import type { Rec } from "../app/routes";
import { ErrorBanner, Facts, Modal, Notice, Spinner } from "../app/ui";
import {
  afterLaunch, chooseLegacyBackup, chooseRecoveryBackup, displayStatus, FINDING_CATEGORY, label, legacyBackupOption,
  legacyResultNotice, RECOVERY_STATUS, recoveryBackupOption, repairTime, sortedLegacyBackups, VERIFICATION,
} from "./rules";
import "../diagnostics/diagnostics.css";

type Changed = () => void | Promise<void>;
const TONE_TEXT = { ok: "text-ok", danger: "text-err", muted: "muted" } as const;

function list(value: unknown): Rec[] {
  return Array.isArray(value) ? value.filter((v) => v && typeof v === "object") : [];
}
function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.map((v) => String(v)) : [];
}

// `desktopApp`: whether the agents view says the Codex desktop app exists on
// this system; only then is there a Codex to reopen from here.
export function RepairDialog({ onClose, onChanged, desktopApp }: { onClose: () => void; onChanged: Changed; desktopApp: boolean }) {
  const [legacyOpen, setLegacyOpen] = useState(false);
  const [restart, setRestart] = useState(0);
  const [recoveryBusy, setRecoveryBusy] = useState(false);
  const [legacyBusy, setLegacyBusy] = useState(false);
  // A legacy change restarts the recovery view once the change has ended:
  // started while it runs, the new view's first scan would be refused.
  const [restartDue, setRestartDue] = useState(false);
  useEffect(() => {
    if (restartDue && !legacyBusy) {
      setRestartDue(false);
      setRestart((n) => n + 1);
    }
  }, [restartDue, legacyBusy]);
  const busy = recoveryBusy || legacyBusy;
  const close = () => { if (!busy) onClose(); };

  return (
    <Modal open title="Codex 一键修复" description="检测连接、压缩中断和旧聊天格式，保留原来的对话。" variant="compact"
      className="repair-dialog" busy={busy} onClose={close}
      footer={<button type="button" class="btn-ghost" disabled={busy} onClick={close}>关闭</button>}>
      <RecoveryView key={restart} disabled={legacyBusy} onBusy={setRecoveryBusy} onChanged={onChanged} desktopApp={desktopApp} />
      <button type="button" class="btn-link" disabled={busy} aria-expanded={legacyOpen} onClick={() => setLegacyOpen(!legacyOpen)}>
        {legacyOpen ? "收起旧路由工具" : "其他工具：旧连接路由"}</button>
      {legacyOpen && (
        <>
          <hr class="repair-divider" />
          <LegacyView disabled={recoveryBusy} onBusy={setLegacyBusy}
            onChanged={async () => { setRestartDue(true); await onChanged(); }} />
        </>
      )}
    </Modal>
  );
}

// What each view keeps around its actions: the scan shown, the backup chosen
// (kept across scans while it is still offered), the error of the last
// action, the restore being confirmed, and one action at a time. An
// action's answers count only while it is the latest one and the view is
// open: `current(n)` says whether action n still is.
function useRepairActions<K extends string>({ scan, choose, disabled, onBusy }: {
  scan: () => Promise<unknown>; choose: (view: Rec | null, kept: string | null) => string | null;
  disabled: boolean; onBusy: (busy: boolean) => void;
}) {
  const [view, setView] = useState<Rec | null>(null);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [busy, setBusyKind] = useState<K | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const generation = useRef(0);
  const inFlight = useRef(false);
  const selectedRef = useRef<string | null>(null);

  const setBusy = (kind: K | null) => { setBusyKind(kind); onBusy(kind !== null); };
  const select = (id: string | null) => { selectedRef.current = id; setSelected(id); };
  const show = (next: Rec | null) => {
    setView(next);
    select(choose(next, selectedRef.current));
  };
  useEffect(() => () => { generation.current++; onBusy(false); }, []);

  const current = (n: number) => n === generation.current;
  const run = async (kind: K, work: (n: number) => Promise<void>) => {
    if (inFlight.current || disabled) return;
    inFlight.current = true;
    const n = ++generation.current;
    setBusy(kind);
    try {
      await work(n);
    } finally {
      if (current(n)) {
        inFlight.current = false;
        setBusy(null);
      }
    }
  };

  // Scans for action n and shows the answer; a failure goes to `failed`, or
  // nowhere when the error of a failed action stays shown.
  const rescan = async (n: number, failed?: (error: ErrorRecord) => void) => {
    try {
      const next = (await scan()) as Rec;
      if (current(n)) show(next);
    } catch (e) {
      if (current(n) && failed) failed(toErrorRecord(e));
    }
  };

  // A repair or a restore: `done` takes its answer; a failure is shown, and
  // the state it left is scanned again.
  const change = (kind: K, call: () => Promise<unknown>, done: (answer: Rec, n: number) => Promise<void>) =>
    run(kind, async (n) => {
      setError(null);
      try {
        const answer = (await call()) as Rec;
        if (!current(n)) return;
        setConfirming(false);
        await done(answer, n);
      } catch (e) {
        if (!current(n)) return;
        setError(toErrorRecord(e));
        setConfirming(false);
        show(null);
        await rescan(n);
      }
    });

  return { view, setView, show, error, setError, busy, selected, select, confirming, setConfirming, run, current,
    rescan, change };
}

// The backup list of a view, with a placeholder while none is chosen.
function BackupSelect({ label, backups, option, selected, disabled, onSelect }: {
  label: string; backups: Rec[]; option: (backup: Rec) => { id: string; text: string; disabled: boolean };
  selected: string | null; disabled: boolean; onSelect: (id: string | null) => void;
}) {
  return (
    <label class="form-field">
      <span class="form-label">{label}</span>
      <select class="input" value={selected ?? ""} disabled={disabled}
        onChange={(e) => onSelect((e.target as HTMLSelectElement).value || null)}>
        {selected === null && <option value="">暂无可恢复的备份</option>}
        {backups.map((b) => {
          const o = option(b);
          return <option key={o.id} value={o.id} disabled={o.disabled}>{o.text}</option>;
        })}
      </select>
    </label>
  );
}

// The second step of a restore: what it will do, then cancel or confirm.
function ConfirmRestore({ verb, cancelDisabled, confirmDisabled, spinning, onCancel, onConfirm, children }: {
  verb: string; cancelDisabled: boolean; confirmDisabled: boolean; spinning: boolean;
  onCancel: () => void; onConfirm: () => void; children: ComponentChildren;
}) {
  return (
    <div class="repair-confirm" role="group" aria-label={`确认${verb}`}>
      <p class="small">{children}</p>
      <div class="button-row">
        <button type="button" class="btn-ghost" disabled={cancelDisabled} onClick={onCancel}>{`取消${verb}`}</button>
        <button type="button" class="btn-primary" disabled={confirmDisabled} onClick={onConfirm}>
          {spinning && <Spinner />}{`确认${verb}`}</button>
      </div>
    </div>
  );
}

type RecoveryKind = "scan" | "repair" | "restore" | "reopen";

function RecoveryView({ disabled, onBusy, onChanged, desktopApp }: {
  disabled: boolean; onBusy: (busy: boolean) => void; onChanged: Changed; desktopApp: boolean;
}) {
  const { view, setView, show, error, setError, busy, selected, select, confirming, setConfirming, run, current,
    rescan, change } = useRepairActions<RecoveryKind>({ scan: recoveryCentre.scan, choose: chooseRecoveryBackup,
    disabled, onBusy });
  const [statusLine, setStatusLine] = useState("");

  const scan = () => run("scan", async (n) => {
    show(null);
    setError(null);
    setStatusLine("");
    setConfirming(false);
    await rescan(n, setError);
  });
  useEffect(() => { void scan(); }, []);

  // A repair or restore shows the scan it answers with.
  const changeTo = (kind: "repair" | "restore", call: () => Promise<unknown>) =>
    change(kind, () => { setStatusLine(""); return call(); }, async (next) => {
      show(next);
      try { await onChanged(); } catch { /* the caller reports its own refresh */ }
    });

  const running = texts(view?.running_processes);
  const codexRuns = running.length > 0;
  const backups = list(view?.backups);
  const chosen = backups.find((b) => b.id === selected) ?? null;
  const off = disabled || busy !== null;

  const repair = () => {
    if (!view || view.can_repair !== true || !view.scan_token || confirming) return;
    void changeTo("repair", () => recoveryCentre.run(String(view.scan_token)));
  };
  const restore = () => {
    if (!confirming || codexRuns || !chosen || chosen.restorable !== true) return;
    void changeTo("restore", () => recoveryCentre.restore(String(chosen.id)));
  };
  const reopen = () => {
    if (codexRuns) return;
    void run("reopen", async (n) => {
      setError(null);
      try {
        const answer = (await recoveryCentre.reopen()) as Rec;
        if (!current(n)) return;
        setStatusLine(String(answer?.message ?? ""));
        if (answer?.status === "launched") setView((v) => (v ? afterLaunch(v) : v));
      } catch (e) {
        if (current(n)) setError(toErrorRecord(e));
      }
    });
  };
  const copy = async () => {
    const report = view?.report;
    if (typeof report !== "string" || report === "") return;
    try {
      await writeClipboard(report);
      setStatusLine("脱敏报告已复制");
    } catch {
      setStatusLine("无法写入剪贴板，请展开下方报告，手动选择并复制。");
    }
  };

  const status = view ? displayStatus(view) : "";
  const findings = list(view?.findings);
  const changes = texts(view?.changes);
  const verification = list(view?.verification);
  const pathShown = chosen?.path ?? backups[0]?.path;

  return (
    <section class="repair-section" aria-label="Codex 一键修复检测">
      <div class="section-head">
        <h3>Codex 一键修复检测</h3>
        <div class="button-row">
          <button type="button" class="btn-ghost" disabled={off} onClick={() => void scan()}>
            {busy === "scan" && <Spinner />}重新检测</button>
          <button type="button" class="btn-primary" disabled={off || view?.can_repair !== true || confirming} onClick={repair}>
            {busy === "repair" ? <><Spinner />正在修复…</> : "一键修复"}</button>
        </div>
      </div>
      <ErrorBanner error={error} />
      {busy === "scan" && <p class="status-line" role="status"><Spinner />正在检测当前连接和有效聊天历史…</p>}
      {view && (
        <div class="repair-view">
          {!error && busy !== "repair" && busy !== "restore" && (
            <Notice tone={status === "verified" ? "ok" : status === "needs_attention" ? "warn" : "info"}>
              <strong>{label(RECOVERY_STATUS, status)}</strong>
              {view.restart_required === true && <div>等待重启：请保存工作并完全退出 Codex，再从这里打开，继续原来的聊天。</div>}
            </Notice>
          )}
          <Facts rows={[
            ["数据目录", <span class="mono">{String(view.codex_home ?? "")}</span>],
            ["当前服务商", <span class="mono">{view.provider_origin ? String(view.provider_origin) : "未识别"}</span>],
            ["是否需要重启", view.restart_required === true ? "需要重新加载 Codex" : "本次检测未要求重启"],
          ]} />
          <h3>检测结果</h3>
          {findings.length > 0 ? (
            <ul class="repair-list scroll" tabIndex={0} aria-label="检测结果">
              {findings.map((f, i) => (
                <li key={`${f.code}-${i}`} class="small">
                  <strong>{label(FINDING_CATEGORY, f.category)}</strong>{" "}
                  <span class="muted">{f.repairable === true ? "可自动修复" : "检测说明"}</span>{" "}
                  <span>{`${f.code ?? ""} · ${f.message ?? ""}`}</span>
                </li>
              ))}
            </ul>
          ) : <p class="small muted">未检测到需要修改的有效历史或配置问题。</p>}
          <h3>修复内容</h3>
          {changes.length > 0 ? <ul class="repair-list small">{changes.map((c, i) => <li key={i}>{c}</li>)}</ul>
            : <p class="small muted">尚未修改文件或环境变量。只修复可确认的问题，无法确认的记录保留原样。</p>}
          <h3>验证结果</h3>
          {verification.length > 0 ? (
            <ul class="repair-verification small">
              {verification.map((v, i) => {
                const tag = VERIFICATION[String(v.status)] ?? { label: String(v.status ?? ""), tone: "muted" as const };
                return <li key={i}><strong>{String(v.name ?? "")}</strong><span class={TONE_TEXT[tag.tone]}>{tag.label}</span><span>{String(v.message ?? "")}</span></li>;
              })}
            </ul>
          ) : <p class="small muted">尚未完成验证。</p>}
          <p class="small muted">连接检查使用严格 TLS 和 WSS 握手，不生成模型回复。握手通过不代表原聊天已重新加载。</p>
          {desktopApp ? (
            <>
              <div class="button-row">
                <button type="button" class="btn-ghost" disabled={off || codexRuns} onClick={reopen}>
                  {busy === "reopen" && <Spinner />}安全重新打开 Codex</button>
              </div>
              <p class="small muted">{codexRuns ? "检测到 Codex 仍在运行。请先保存工作并退出，再重新检测；不会强制关闭聊天。" : "只在 Codex 已退出时打开，并传入最新证书配置。"}</p>
            </>
          ) : <p class="small muted">{codexRuns ? "检测到 Codex CLI 仍在运行。请先保存工作并退出，再重新检测；不会强制关闭聊天。" : "修复后请在终端中重新启动 Codex CLI。"}</p>}
          <h3>备份位置</h3>
          {backups.length > 0 ? (
            <>
              <BackupSelect label="选择修复备份" backups={backups} option={recoveryBackupOption} selected={selected}
                disabled={off || confirming} onSelect={select} />
              {pathShown && <p class="mono small muted">{String(pathShown)}</p>}
              <div class="button-row">
                <button type="button" class="btn-ghost" disabled={off || codexRuns || !chosen || chosen.restorable !== true || confirming}
                  onClick={() => setConfirming(true)}>还原所选备份</button>
              </div>
              {confirming && (
                <ConfirmRestore verb="还原" cancelDisabled={busy !== null} confirmDisabled={off || codexRuns}
                  spinning={busy === "restore"} onCancel={() => setConfirming(false)} onConfirm={restore}>
                  将还原所选备份中的文件或证书配置。检测到文件已被其他操作修改时会停止还原。
                </ConfirmRestore>
              )}
            </>
          ) : <p class="small muted">修复前会完整备份受影响文件。当前没有修复备份。</p>}
          <div class="button-row">
            <button type="button" class="btn-ghost" disabled={typeof view.report !== "string" || view.report === ""} onClick={() => void copy()}>
              复制脱敏报告</button>
          </div>
          {typeof view.report === "string" && view.report !== "" && (
            <details>
              <summary class="small">查看脱敏报告</summary>
              <pre class="mono diag-pre" tabIndex={0}>{view.report}</pre>
            </details>
          )}
        </div>
      )}
      {statusLine && <p class="small" role="status">{statusLine}</p>}
    </section>
  );
}

type LegacyKind = "scan" | "repair" | "restore";

function LegacyView({ disabled, onBusy, onChanged }: { disabled: boolean; onBusy: (busy: boolean) => void; onChanged: Changed }) {
  const { view, show, error, setError, busy, selected, select, confirming, setConfirming, run, current, rescan,
    change } =
    useRepairActions<LegacyKind>({ scan: legacyRepair.scan, choose: chooseLegacyBackup, disabled, onBusy });
  const [scanFailure, setScanFailure] = useState<ErrorRecord | null>(null);
  const [result, setResult] = useState<Rec | null>(null);

  const scan = () => run("scan", async (n) => {
    show(null);
    setError(null);
    setScanFailure(null);
    setConfirming(false);
    await rescan(n, setScanFailure);
  });
  useEffect(() => { void scan(); }, []);

  // A repair or restore shows its result above the scan that follows it.
  const changeTo = (kind: "repair" | "restore", call: () => Promise<unknown>) =>
    change(kind, () => { setResult(null); return call(); }, async (answer, n) => {
      setResult(answer ?? {});
      show(null);
      await rescan(n);
      if (!current(n)) return;
      try { await onChanged(); } catch { /* the caller reports its own refresh */ }
    });

  const running = texts(view?.running_processes);
  const codexRuns = running.length > 0;
  const backups = sortedLegacyBackups(view);
  const chosen = backups.find((b) => b.id === selected) ?? null;
  const off = disabled || busy !== null;
  const repair = () => {
    if (!view || codexRuns || view.needs_repair !== true || !view.scan_token) return;
    void changeTo("repair", () => legacyRepair.run(String(view.scan_token)));
  };
  const restore = () => {
    if (!confirming || codexRuns || !chosen) return;
    void changeTo("restore", () => legacyRepair.restore(String(chosen.id)));
  };
  const notice = result ? legacyResultNotice(result) : null;

  return (
    <section class="repair-section" aria-label="旧连接（本站 API）">
      <div class="section-head">
        <h3>旧连接（本站 API）</h3>
        <div class="button-row">
          <button type="button" class="btn-ghost" disabled={off} onClick={() => void scan()}>
            {busy === "scan" && <Spinner />}重新扫描</button>
          <button type="button" class="btn-primary" disabled={off || codexRuns || view?.needs_repair !== true || confirming} onClick={repair}>
            {busy === "repair" ? <><Spinner />正在修复连接…</> : "修复旧连接"}</button>
        </div>
      </div>
      <p class="small muted">此处修复助手已连接的本站 API 旧连接。切回官方后旧对话仍提示 request timed out 时，请关闭此窗口，在“迁移对话”中选择官方会员，重新同步旧路由。</p>
      {scanFailure && (
        <details open class="note note-warn">
          <summary>当前无法检查旧连接，聊天格式检查仍可使用。</summary>
          <code class="mono small">{`${scanFailure.code} · ${scanFailure.message ?? ""}`}</code>
        </details>
      )}
      <ErrorBanner error={error} />
      {busy === "scan" && <p class="status-line" role="status"><Spinner />正在检查本机旧对话…</p>}
      {notice && result && (
        <Notice tone="ok">
          <strong>{notice.heading}</strong>
          <div>{notice.text}</div>
          {result.backup_id && <div>备份：<span class="mono">{String(result.backup_id)}</span></div>}
        </Notice>
      )}
      {view && (
        <>
          <Facts rows={[
            ["数据目录", <span class="mono">{String(view.codex_home ?? "")}</span>],
            ["目标线路", <span class="mono">{String(view.endpoint ?? "")}</span>],
            ["待修复", `${Number(view.session_files ?? 0)} 个会话文件 · ${Number(view.catalog_rows ?? 0)} 行索引${view.config_change === true ? " · 同步旧对话路由" : ""}`],
          ]} />
          {codexRuns ? (
            <Notice tone="warn">请先完全退出 Codex，再点击“重新扫描”。<div>{running.join("、")}</div></Notice>
          ) : view.needs_repair === true ? <p class="small muted">修复前自动备份配置和索引，保留聊天内容。此次检查不会发送模型请求。</p>
            : !result && <Notice tone="ok">未发现需要修复的旧对话路由。</Notice>}
          {backups.length > 0 && (
            <details>
              <summary class="small">恢复备份（{backups.length}）</summary>
              <div class="repair-section">
                <BackupSelect label="选择恢复备份" backups={backups} option={legacyBackupOption} selected={selected}
                  disabled={off || confirming} onSelect={select} />
                <div class="button-row">
                  <button type="button" class="btn-ghost" disabled={off || codexRuns || !chosen || confirming}
                    onClick={() => setConfirming(true)}>恢复备份</button>
                </div>
                {confirming && chosen && (
                  <ConfirmRestore verb="恢复" cancelDisabled={busy !== null} confirmDisabled={off || codexRuns}
                    spinning={false} onCancel={() => setConfirming(false)} onConfirm={restore}>
                    确认恢复 {repairTime(chosen.created_at)} 的备份？这会恢复其中记录的配置和索引，请先退出 Codex。
                  </ConfirmRestore>
                )}
                {busy === "restore" && <p class="status-line" role="status"><Spinner />正在恢复备份…</p>}
              </div>
            </details>
          )}
        </>
      )}
      {!view && !error && !scanFailure && !result && busy === null && <p class="small muted">点击“重新扫描”检查本机旧对话。</p>}
    </section>
  );
}
