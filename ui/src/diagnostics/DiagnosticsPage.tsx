// The diagnostics page: the local tools and the applied Codex configuration
// checked item by item, the relay lines verified with real requests, the
// recommended line applied after confirmation, the repair and migration
// dialogs, and the redacted support report to copy or export.
import { useEffect, useRef, useState } from "preact/hooks";
import { toErrorRecord, type ErrorRecord } from "../bridge";
import { core, diagnostics } from "../commands";
import { useAppContext } from "../app/context";
import type { Go } from "../app/routes";
import { Icon } from "../app/icons";
import type { Rec } from "../app/routes";
import { codexName } from "../app/platform";
import { Card, EmptyState, ErrorBanner, Modal, Notice, PageHeader, Pill, Skeleton, Spinner } from "../app/ui";
import { MigrationDialog } from "../migration/MigrationDialog";
import { RepairDialog } from "../repair/RepairDialog";
import { agentsCache } from "../setup/agents";
import {
  appliedBinding, appliedKeyText, bindingConfirmed, bindingIdentity, codexAppVerifiable, configurationRows, drift,
  environmentRows, recommendationOffered, resultMatches, resultPassed, sameBaseUrl, shortTime, summary,
  vaultText, verdict, verifyBlocker, type CheckRow,
} from "./rules";
import "./diagnostics.css";

const DOT: Record<string, string> = { ok: "ok", danger: "err", warn: "warn" };
export const TONE_TEXT: Record<string, string> = { ok: "text-ok", warn: "text-warn", danger: "text-err", muted: "muted" };

function CheckList({ rows, label, go }: { rows: CheckRow[]; label: string; go: Go }) {
  return (
    <ul class="check-rows" aria-label={label}>
      {rows.map((r) => (
        <li key={r.label} class="check-row">
          <span class={`status-dot ${DOT[r.tone] ?? ""}`} aria-hidden="true" />
          <div class="check-row-main">
            <div class="check-row-head">
              <span class="check-row-label">{r.label}</span>
              <span class={`mono check-row-value ${TONE_TEXT[r.tone]}`}>{r.value}</span>
            </div>
            {r.detail && <div class="small muted">{r.detail}</div>}
            {r.lines?.map((l) => <div key={l} class="small muted mono">{l}</div>)}
          </div>
          {r.action && r.route && (
            <button type="button" class="btn-ghost btn-small" onClick={() => go(r.route!)}>{r.action}</button>
          )}
        </li>
      ))}
    </ul>
  );
}

// The result of an applied recommended line, handed over the reset that the
// new binding causes so that its confirmation stays in view.
interface Carried { result: Rec; at: Date }

// The migration dialog, held above the page's fresh start: a move changes
// Codex's binding, and its result stays in view until the user closes it.
interface Migration { open: () => void; changes: number }

export function DiagnosticsPage({ go }: { go: Go }) {
  const { snapshot: snap, reload } = useAppContext();
  const carried = useRef<Carried | null>(null);
  const [migrationOpen, setMigrationOpen] = useState(false);
  // Each move reloads the page's agents view, then the snapshot.
  const [changes, setChanges] = useState(0);
  const migrated = async () => {
    agentsCache.invalidate();
    setChanges((n) => n + 1);
    await reload();
  };
  // A new binding identity starts the page afresh.
  return (
    <>
      <DiagnosticsBody key={bindingIdentity(snap)} go={go} carried={carried}
        migration={{ open: () => setMigrationOpen(true), changes }} />
      {migrationOpen && <MigrationDialog snapshot={snap} onClose={() => setMigrationOpen(false)} onChanged={migrated} />}
    </>
  );
}

function DiagnosticsBody({ go, carried, migration }: { go: Go; carried: { current: Carried | null }; migration: Migration }) {
  const { snapshot: snap, reload } = useAppContext();
  const [handed] = useState(() => {
    const c = carried.current;
    carried.current = null;
    return c;
  });
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);

  const [view, setView] = useState<Rec | null>(null);
  const [viewAt, setViewAt] = useState<Date | null>(null);
  const [viewLoading, setViewLoading] = useState(true);
  const [viewError, setViewError] = useState<ErrorRecord | null>(null);
  const [result, setResult] = useState<Rec | null>(handed?.result ?? null);
  const [resultAt, setResultAt] = useState<Date | null>(handed?.at ?? null);
  const [verifying, setVerifying] = useState(false);
  const [verifyError, setVerifyError] = useState<ErrorRecord | null>(null);
  const [applying, setApplying] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [report, setReport] = useState<string | null>(null);
  const [reportAt, setReportAt] = useState<Date | null>(null);
  const [generating, setGenerating] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [reportError, setReportError] = useState<ErrorRecord | null>(null);
  const [reportStatus, setReportStatus] = useState("");
  const [evidenceOpen, setEvidenceOpen] = useState(false);
  const [repairOpen, setRepairOpen] = useState(false);
  const viewRequest = useRef(0);

  const loadView = async () => {
    const n = ++viewRequest.current;
    setViewLoading(true);
    try {
      const next = (await core.agents(false)) as Rec;
      if (!alive.current || n !== viewRequest.current) return;
      setView(next);
      setViewAt(new Date());
      setViewError(null);
    } catch (e) {
      // A failed reload keeps the view shown before.
      if (alive.current && n === viewRequest.current) setViewError(toErrorRecord(e));
    } finally {
      if (alive.current && n === viewRequest.current) setViewLoading(false);
    }
  };
  useEffect(() => { void loadView(); }, [migration.changes]);

  const confirmed = bindingConfirmed(snap);
  const binding = appliedBinding(snap);
  const verifiable = codexAppVerifiable(snap, view);
  const offered = recommendationOffered(snap, view, result);
  const passed = resultPassed(snap, result);
  const matches = resultMatches(snap, result);

  const verify = async () => {
    if (!verifiable || verifying || applying) return;
    setVerifying(true);
    setResult(null);
    setResultAt(null);
    setVerifyError(null);
    setConfirmOpen(false);
    try {
      const r = (await core.codexFinalDiagnostics()) as Rec;
      if (!alive.current) return;
      setResult(r);
      setResultAt(new Date());
    } catch (e) {
      if (alive.current) setVerifyError(toErrorRecord(e));
    } finally {
      if (alive.current) setVerifying(false);
    }
  };

  const applyRecommended = async () => {
    if (!offered || !confirmed || applying || !result?.recommendation || !binding) return;
    setApplying(true);
    try {
      const r = (await diagnostics.retryRecommendedLine(String(result.recommendation.line_id), binding)) as Rec;
      if (!alive.current) return;
      const at = new Date();
      setResult(r);
      setResultAt(at);
      setConfirmOpen(false);
      setApplying(false);
      carried.current = { result: r, at };
      await reload();
      // Still this page: the binding kept its identity, nothing to hand over.
      if (alive.current) {
        carried.current = null;
        await loadView();
      }
    } catch (e) {
      if (!alive.current) return;
      setVerifyError(toErrorRecord(e));
      setConfirmOpen(false);
      setApplying(false);
    }
  };

  const generate = async () => {
    if (generating || exporting) return;
    setGenerating(true);
    setReport(null);
    setReportAt(null);
    setReportError(null);
    setReportStatus("");
    try {
      const text = await core.supportReport();
      if (!alive.current) return;
      setReport(typeof text === "string" ? text : String(text ?? ""));
      setReportAt(new Date());
    } catch (e) {
      if (alive.current) setReportError(toErrorRecord(e));
    } finally {
      if (alive.current) setGenerating(false);
    }
  };

  // The back end copies the latest redacted report (the page has no
  // clipboard of its own in the application) and answers the text it copied,
  // which replaces the one shown.
  const copy = async () => {
    if (report === null) return;
    setReportError(null);
    setReportStatus("");
    try {
      const text = await diagnostics.copySupportReport();
      if (!alive.current) return;
      if (typeof text === "string") {
        setReport(text);
        setReportAt(new Date());
      }
      setReportStatus("脱敏报告已复制");
    } catch {
      if (alive.current) setReportError({ code: "IO", message: "无法写入剪贴板。请导出脱敏报告，或在下方报告中手动选择并复制。" });
    }
  };

  const exportReport = async () => {
    if (exporting) return;
    setExporting(true);
    setReportError(null);
    setReportStatus("");
    try {
      const path = await diagnostics.exportSupportReport();
      if (!alive.current) return;
      setReportStatus(path === null || path === undefined ? "已取消导出" : `最新脱敏报告已保存至：${path}`);
    } catch {
      if (alive.current) setReportError({ code: "IO", message: "未能导出脱敏报告。请复制报告，或在下方手动选择报告内容。" });
    } finally {
      if (alive.current) setExporting(false);
    }
  };

  // A change made through the repair dialog.
  const changed = async () => {
    agentsCache.invalidate();
    await loadView();
    if (alive.current) await reload();
  };

  const envRows = view ? environmentRows(view) : [];
  const configRows = view ? configurationRows(snap, view, result) : [];
  const counts = view ? summary([...envRows, ...configRows], view) : null;
  const blocker = verifyBlocker(snap, view);
  const lines: Rec[] = Array.isArray(result?.lines) ? result!.lines : [];
  const drifted = view ? [drift(view, "codex") ? codexName() : null, drift(view, "claude") ? "Claude Code" : null].filter(Boolean) : [];
  const managed: unknown[] = Array.isArray(view?.managed) ? view!.managed : [];
  const dialogsDisabled = verifying || applying;

  return (
    <div class="page-diagnostics">
      <PageHeader title="诊断与恢复" subtitle="逐项查看证据，定位修复操作。所有报告先脱敏。"
        actions={<button type="button" class="btn-ghost" disabled={viewLoading || applying} onClick={() => void loadView()}>
          <Icon name="arrows-clockwise" size={16} spin={viewLoading} />重新检测</button>} />

      <Card title="工具检测与配置维护">
        <p class="small muted">工具安装与启动在「工具」页面，检测详情、冲突、旧对话修复和恢复操作集中在独立维护页。</p>
        <div class="button-row">
          <button type="button" class="btn-ghost" onClick={() => go("/maintenance")}>打开诊断与维护</button>
        </div>
      </Card>

      {counts && (
        <div class={`diag-summary ${counts.problems > 0 ? "is-warn" : "is-ok"}`} role="status">
          <Icon name={counts.problems > 0 ? "warning-circle" : "check-circle"} size={20} />
          <span>{counts.text}</span>
        </div>
      )}
      <ErrorBanner error={viewError} />

      <Card title="运行环境">
        {view ? (
          <>
            <CheckList rows={envRows} label="运行环境" go={go} />
            <button type="button" class="btn-link" aria-expanded={evidenceOpen} onClick={() => setEvidenceOpen(!evidenceOpen)}>
              查看原始证据（已脱敏）</button>
            {evidenceOpen && (
              <div class="diag-evidence">
                <p class="small muted">Codex CLI、Node.js 与 npm 用于 CLI 安装与更新；Codex App 的安装状态单独检测。</p>
                <pre class="mono diag-pre" tabIndex={0}>{JSON.stringify({
                  codex_app: view.codex_desktop ?? null, codex_cli: view.codex ?? null, claude: view.claude ?? null,
                  node: view.node ?? null, npm: view.npm ?? null, env_conflicts: view.env_conflicts ?? null,
                }, null, 2)}</pre>
              </div>
            )}
            <p class="small muted">检测于 {shortTime(viewAt)}</p>
          </>
        ) : viewLoading ? <Skeleton rows={6} /> : (
          <EmptyState icon="stethoscope" title="运行环境检测未完成" description="重新检测以读取本机工具、目录及环境变量信息。" />
        )}
      </Card>

      <div class="diag-pair">
        <Card title="Codex 一键修复">
          <p class="small muted">检查连接证书、压缩中断和有效聊天历史，先诊断再修复。本机历史检查无需登录平台。</p>
          <div class="button-row">
            <button type="button" class="btn-ghost" disabled={dialogsDisabled} onClick={() => setRepairOpen(true)}>
              <Icon name="shield-check" size={16} />检查并修复</button>
          </div>
        </Card>
        <Card title="Codex 对话迁移">
          <p class="small muted">切换 API 或官方会员时，同步旧对话和历史回放中的路由。已切回官方但旧对话仍超时，也可选择官方会员再次迁移，保留聊天内容和项目关联。</p>
          <div class="button-row">
            <button type="button" class="btn-ghost" disabled={dialogsDisabled} onClick={migration.open}>
              <Icon name="arrows-left-right" size={16} />迁移对话</button>
          </div>
        </Card>
      </div>

      <Card title="连接配置检查">
        {!view ? <p class="small muted">等待运行环境检测。</p>
          : managed.length === 0 ? (
            <div><strong>尚无受管文件记录</strong><p class="small muted">完成一次工具配置后，这里会比对受管文件与上次应用记录。</p></div>
          ) : drifted.length > 0 ? (
            <div>
              <strong class="text-warn">{drifted.join("、")} 的连接设置被修改</strong>
              <p class="small muted">线路或认证与已应用设置不一致，请检查对应工具的连接配置。</p>
              <button type="button" class="btn-link" onClick={() => go("/tools")}>查看配置与备份 →</button>
            </div>
          ) : (
            <div><strong>连接设置与上次应用一致</strong><p class="small muted">已检查受管连接设置。模型、推理、权限和界面设置的正常调整不会触发提醒。</p></div>
          )}
      </Card>

      <Card title="接口验证" className="diag-verify">
        <div class="button-row">
          <button type="button" class={result ? "btn-ghost" : "btn-primary"} disabled={!verifiable || verifying || applying}
            onClick={() => void verify()}>
            {verifying ? <><Spinner />正在检测模型请求…</> : result ? "重新检测模型请求" : "开始检测模型请求"}
          </button>
        </div>
        <p class="small muted">对受信任线路分别请求模型目录与 Responses 接口，可能消耗少量额度。结果仅代表本次请求，不会更改工具配置。</p>
        {blocker && (
          <Notice tone="warn">{blocker}{" "}
            <button type="button" class="btn-link" onClick={() => go("/tools/codex/setup")}>前往配置</button>
          </Notice>
        )}
        <ErrorBanner error={verifyError} />
        {!result && verifiable && !verifying && (
          <EmptyState icon="pulse" title="模型接口尚未验证"
            description="运行环境正常、线路可达与模型请求成功是不同的检测结果。开始检测后可查看逐条线路的认证、模型及请求证据。" />
        )}
        {result && (
          <>
            <div class="diag-result-head">
              <Pill tone={passed ? "ok" : "warn"}>{passed ? "当前 Codex 配置与模型请求通过" : "当前 Codex 配置或请求需要处理"}</Pill>
              <span class="small muted">本次请求模型：{String(result.model ?? "")} · 完成于 {shortTime(resultAt)}</span>
            </div>
            {!matches && (
              <Notice tone="warn">本次检测的模型或线路与已应用配置不一致，不能据此确认当前配置可用。请查看配置并重新检测。{" "}
                <button type="button" class="btn-link" onClick={() => go("/tools/codex/setup")}>查看配置</button>
              </Notice>
            )}
            {lines.length > 0 ? (
              <div class="table-wrap">
                <table class="key-table diag-lines">
                  <thead><tr><th>线路</th><th>模型目录</th><th>模型请求</th><th>结论</th><th><span class="sr-only">下一步</span></th></tr></thead>
                  <tbody>
                    {lines.map((line, i) => {
                      const v = verdict(line.category);
                      return (
                        <tr key={`${line.line_id}-${i}`}>
                          <td>
                            <div class="diag-line-name">{String(line.display_name ?? line.line_id ?? "")}
                              {sameBaseUrl(line.base_url, result.current_base_url) && <span class="region">当前</span>}</div>
                            <div class="mono small muted">{String(line.base_url ?? "")}</div>
                          </td>
                          <td>{line.models_ok ? "通过" : "失败"}</td>
                          <td>{line.responses_ok ? "通过" : "请求未通过"}</td>
                          <td>
                            <span class={TONE_TEXT[v.tone]}>{v.label}</span>
                            <details class="diag-raw">
                              <summary>查看原始证据（已脱敏）</summary>
                              <div class="mono small">类别：{String(line.category ?? "")}</div>
                              <div class="mono small">模型目录：{String(line.models_detail ?? "")}</div>
                              <div class="mono small">模型请求：{String(line.responses_detail ?? "")}</div>
                            </details>
                          </td>
                          <td class="row-actions">
                            <button type="button" class="btn-ghost btn-small" onClick={() => go(v.route)}>{v.action} →</button>
                          </td>
                        </tr>
                      );
                    })}
                  </tbody>
                </table>
              </div>
            ) : <Notice tone="warn">当前未返回可检测的受信任线路。请检查中转线路配置。</Notice>}
            {offered && (
              <div class="note diag-advice">
                <Icon name="lightbulb" size={18} />
                <div>
                  <div>建议：切换到「{String(result.recommendation.display_name ?? "")}」并重试，它通过了双接口检测。</div>
                  <div class="mono small">{String(result.recommendation.base_url ?? "")}</div>
                  <button type="button" class="btn-link" onClick={() => setConfirmOpen(true)}>查看建议线路切换</button>
                </div>
              </div>
            )}
            {result.recommended_retry_applied === true && (
              <Notice tone={passed ? "ok" : "warn"}>
                {passed ? "已按确认操作重新应用 Codex 配置并通过再次检测。" : "已重新应用 Codex 配置，请核对最新配置与上方检测结果。"}
                请新建 Codex 进程或会话，使新配置生效。
              </Notice>
            )}
          </>
        )}
      </Card>

      <Card title="本地配置与凭据">
        {confirmed && binding ? (
          <>
            <dl class="detail-list">
              <dt>已应用密钥</dt><dd>{appliedKeyText(binding.credential_ref, snap)}</dd>
              <dt>已应用模型</dt><dd class="mono">{String(binding.model ?? "")}</dd>
              <dt>已应用线路</dt><dd class="mono">{String(binding.relay_base_url ?? "")}</dd>
              <dt>上次应用验证</dt><dd>{binding.verified_at ? shortTime(binding.verified_at) : "尚无验证时间"}</dd>
              <dt>凭据存储</dt><dd>{vaultText(snap?.vault_backend)}</dd>
            </dl>
            {view && <CheckList rows={configRows} label="Codex 配置" go={go} />}
            <div class="button-row">
              <button type="button" class="btn-link" onClick={() => go("/keys")}>编辑分组与模型限制 →</button>
              <button type="button" class="btn-link" onClick={() => go("/tools/codex/setup")}>更换密钥 →</button>
              <button type="button" class="btn-link" onClick={() => go("/tools")}>恢复原始配置 →</button>
            </div>
          </>
        ) : (
          <EmptyState icon="key" title="尚未确认 Codex 的已应用密钥"
            description="先在工具配置中选择密钥、模型和线路，再验证实际应用的配置。默认密钥不能代表工具正在使用的密钥。"
            action={<button type="button" class="btn-primary" onClick={() => go("/tools/codex/setup")}>配置 Codex</button>} />
        )}
      </Card>

      <Card title="支持报告">
        <p class="small muted">报告由本机服务生成并脱敏，包含应用版本、运行环境与配置证据，不含密钥原文。分享前可展开检查；报告不会自动发送。导出时通过系统保存窗口写入最新脱敏报告。</p>
        <ErrorBanner error={reportError} />
        <div class="button-row">
          <button type="button" class="btn-ghost" disabled={generating || exporting} onClick={() => void generate()}>
            {generating ? <><Spinner />正在生成…</> : report !== null ? "重新生成脱敏报告" : "生成脱敏报告"}
          </button>
          {report !== null && <>
            <button type="button" class="btn-ghost" onClick={() => void copy()}>复制脱敏报告</button>
            <button type="button" class="btn-ghost" disabled={exporting} onClick={() => void exportReport()}>
              {exporting ? <><Spinner />正在导出…</> : "导出脱敏报告"}</button>
            <span class="small muted">生成于 {shortTime(reportAt)}</span>
          </>}
        </div>
        {report !== null && <pre class="mono diag-pre diag-report" tabIndex={0} aria-label="脱敏报告">{report}</pre>}
        {reportStatus && <p class="small" role="status">{reportStatus}</p>}
      </Card>

      {offered && confirmOpen && result?.recommendation && (
        <Modal open title="确认重新配置 Codex" variant="compact" busy={applying} onClose={() => { if (!applying) setConfirmOpen(false); }}
          footer={<>
            <button type="button" class="btn-ghost" disabled={applying} onClick={() => setConfirmOpen(false)}>取消</button>
            <button type="button" class="btn-primary" disabled={applying} onClick={() => void applyRecommended()}>
              {applying ? <><Spinner />备份并应用建议线路</> : "备份并应用建议线路"}</button>
          </>}>
          <p>这会修改本地文件。将继续使用 Codex 已应用的密钥与模型，并切换到以下建议线路：</p>
          <dl class="detail-list">
            <dt>目标工具</dt><dd>{codexName()}</dd>
            <dt>建议线路</dt><dd>{String(result.recommendation.display_name ?? "")}</dd>
            <dt>目标地址</dt><dd class="mono">{String(result.recommendation.base_url ?? "")}</dd>
            <dt>模型</dt><dd class="mono">{String(binding?.model ?? "")}</dd>
          </dl>
          <Notice tone="warn">应用会备份本次操作前的配置，重新写入 Codex 的 config.toml 与 auth.json，并进行配置及模型请求验证。失败时会尝试恢复并报告结果。请新建进程或会话使用新配置。</Notice>
        </Modal>
      )}
      {repairOpen && <RepairDialog onClose={() => setRepairOpen(false)} onChanged={changed} desktopApp={view?.codex_desktop_applicable === true} />}
    </div>
  );
}

