// The lines page: measure each relay line from this computer and switch the
// connected tools to another line after a preview and confirmation.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, toErrorRecord, type ErrorRecord } from "../bridge";
import type { Snapshot } from "../commands";
import { useAppContext } from "../app/context";
import type { Go } from "../app/routes";
import { trimSlashes } from "../app/format";
import { Icon } from "../app/icons";
import { siteLines, type Rec, type SiteLine } from "../app/routes";
import { Card, EmptyState, ErrorBanner, Modal, Notice, PageHeader, Pill, Spinner } from "../app/ui";
import {
  acceptReply, connectedTools, credentialText, failedResult, fastestLine, keptText, keptTools, measureTime, regionBadge, resultStatus,
  scopeSnapshot, setupRoute, switchTargetOk, targetComplete, targetStatusText, toolLabel,
} from "../lines/rules";
import { agentsCache } from "../setup/agents";
import { codexName } from "../app/platform";

export function LinesPage({ go }: { go: Go }) {
  const { snapshot: snap, reload } = useAppContext();
  const lines = siteLines(snap);
  const linesKey = JSON.stringify(lines.map((l) => [l.id, l.base_url]));
  const identity = JSON.stringify([snap?.settings?.issuer, snap?.account_subject, snap?.signed_in]);
  const [results, setResults] = useState<Record<string, Rec>>({});
  const [measuring, setMeasuring] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [pending, setPending] = useState<{ line: SiteLine; scope: string; preview: Rec } | null>(null);
  const [outcome, setOutcome] = useState<{ line: SiteLine; result: Rec } | null>(null);
  const alive = useRef({ linesKey, op: 0, identity });
  useEffect(() => { alive.current.linesKey = linesKey; setResults({}); setMeasuring(new Set()); }, [linesKey]);
  useEffect(() => {
    alive.current.identity = identity;
    alive.current.op++;
    setBusy(null); setError(null); setPending(null); setOutcome(null);
  }, [identity]);
  useEffect(() => () => { alive.current.linesKey = "left"; alive.current.op++; }, []);
  if (!snap) return null;

  const measure = async (line: SiteLine) => {
    if (measuring.has(line.id)) return;
    const key = alive.current.linesKey;
    setMeasuring((s) => new Set(s).add(line.id));
    let result: Rec;
    try {
      result = acceptReply(line, await call<Rec>("measure_line_connection", { lineId: line.id }));
    } catch (e) {
      result = failedResult(line, toErrorRecord(e).message || "无法完成连接测速，请稍后重试。");
    }
    if (alive.current.linesKey === key) setResults((r) => ({ ...r, [line.id]: result }));
    setMeasuring((s) => { const n = new Set(s); n.delete(line.id); return n; });
  };
  const measureAll = () => Promise.all(lines.map(measure));
  const fastest = fastestLine(results, measuring);
  const tools = connectedTools(snap);
  const relay = trimSlashes(snap.settings?.relay_base_url);

  const doSwitch = async (line: SiteLine, preview: Rec, scope: string) => {
    if (scopeSnapshot(snap) !== scope || (preview.targets ?? []).some((t: Rec) => !targetComplete(t))) return;
    const op = ++alive.current.op;
    const who = alive.current.identity;
    setBusy("switch");
    setError(null);
    setOutcome(null);
    try {
      const result = await call<Rec>("switch_line", { lineId: preview.line_id, expectedScope: preview.scope_fingerprint });
      if (who !== alive.current.identity) return;
      if (op === alive.current.op) { setOutcome({ line, result }); setPending(null); }
      await reload().catch(() => {});
    } catch (e) {
      if (who !== alive.current.identity) return;
      if (op === alive.current.op) { setError(toErrorRecord(e)); setPending(null); }
      await reload().catch(() => {});
    } finally {
      agentsCache.invalidate();
      if (op === alive.current.op) setBusy(null);
    }
  };
  const startSwitch = async (line: SiteLine) => {
    if (busy) return;
    const op = ++alive.current.op;
    const who = alive.current.identity;
    setBusy("preview");
    setError(null);
    const scope = scopeSnapshot(snap);
    try {
      const preview = await call<Rec>("preview_line_switch", { lineId: line.id });
      if (preview?.line_id !== line.id || !preview?.scope_fingerprint) {
        throw { code: "CONFIG_AMBIGUOUS", message: "无法确认线路预览的影响范围，请重新读取。" };
      }
      if (op !== alive.current.op || who !== alive.current.identity) return;
      setBusy(null);
      if ((preview.targets ?? []).length > 0) setPending({ line, scope, preview });
      else await doSwitch(line, preview, scope);
    } catch (e) {
      if (op === alive.current.op) { setError(toErrorRecord(e)); setBusy(null); }
    }
  };

  const targets: Rec[] = outcome?.result?.targets ?? [];
  const allOk = targets.every(switchTargetOk);
  return (
    <div class="lines-page">
      <PageHeader title="中转线路" subtitle="测试真实连接延迟，选择工具使用的线路。" actions={
        <button type="button" class="btn-primary" disabled={measuring.size > 0 || lines.length === 0} onClick={() => void measureAll()}>
          <Icon name="pulse" size={16} />{measuring.size > 0 ? "正在测速…" : "一键测速"}
        </button>} />
      <ErrorBanner error={error} />
      {busy === "preview" && <Notice><Spinner /> 正在读取当前工具配置…</Notice>}
      {outcome && (
        <Card title={allOk ? "线路更新完成" : "线路更新未全部完成"} className="switch-result">
          {allOk ? (
            <Notice tone="ok">已切换到“{outcome.line.display_name}”。{targets.length > 0 ? `请重开 ${codexName()} 或启动 Claude Code 的新会话。` : "下次配置工具时将使用此线路。"}</Notice>
          ) : (
            <>
              <Notice tone="warn">{targets.filter(switchTargetOk).length} 个工具成功，{targets.filter((t) => !switchTargetOk(t)).length} 个工具未完成。默认线路未更新，请检查工具配置。</Notice>
              <ul class="target-list">
                {targets.map((t) => (
                  <li key={t.agent}>
                    <strong>{toolLabel(t.agent)}</strong> <Pill tone={switchTargetOk(t) ? "ok" : "danger"}>{targetStatusText(t)}</Pill>
                    {switchTargetOk(t)
                      ? <button type="button" class="btn-link" onClick={() => go("/tools")}>查看工具</button>
                      : <button type="button" class="btn-link" onClick={() => go("/diagnostics")}>检查并恢复</button>}
                  </li>
                ))}
              </ul>
            </>
          )}
          <KeptTools snap={snap} names={outcome.result?.skipped} />
          {targets.some((t) => t.rollback === "failed") && <Notice tone="warn">部分配置恢复失败，请在诊断与维护中检查并恢复操作前配置。</Notice>}
        </Card>
      )}
      <Notice>直接测量本机到线路的连接与 HTTPS 延迟，无需密钥，不消耗 API 余额。</Notice>
      {lines.length === 0 ? (
        <Card><EmptyState title="暂无可用线路" description="站点尚未提供可用线路配置。" /></Card>
      ) : (
        <Card className="line-grid">
          <div class="line-row line-head">
            <span>线路 / 地址</span><span>HTTPS 响应</span><span>TCP 连接 / 测速记录</span><span>操作</span>
          </div>
          {lines.map((line) => {
            const isMeasuring = measuring.has(line.id);
            const r = isMeasuring ? undefined : results[line.id];
            const st = resultStatus(r, isMeasuring);
            const isDefault = trimSlashes(line.base_url) === relay;
            const inUse = isDefault && tools.every((t) => t.binding && trimSlashes(t.binding.relay_base_url) === trimSlashes(line.base_url));
            const okSamples = (r?.samples ?? []).filter((s: Rec) => s.ok).length;
            return (
              <div class={`line-row${isDefault ? " is-default" : ""}`} key={line.id} data-testid={`line-${line.id}`}>
                <div class="line-name">
                  <div class="line-title">
                    <span class="region">{regionBadge(line.id)}</span>
                    <strong>{line.display_name}</strong>
                    {isDefault && <Pill tone="ok">当前默认</Pill>}
                    {fastest === line.id && <Pill tone="warn">本次最快</Pill>}
                  </div>
                  <span class="mono small muted">{line.base_url}</span>
                  {line.description && <span class="small muted">{line.description}</span>}
                  {r?.error && <span class="small text-err">{r.error}</span>}
                </div>
                <div class={`line-https ${st.tone === "err" ? "text-err" : st.tone === "ok" ? "text-ok" : ""}`}>
                  {isMeasuring ? <Spinner /> : <strong class="latency">{typeof r?.http_ms === "number" ? `${Math.round(r.http_ms)} ms` : "—"}</strong>}
                  <span class="small">{st.text}</span>
                  {r && typeof r.http_ms === "number" && <LatencyBar ms={r.http_ms} tone={st.tone} />}
                </div>
                <div class="line-tcp small">
                  <span>{typeof r?.tcp_ms === "number" ? `${Math.round(r.tcp_ms)} ms` : "—"}</span>
                  <span class="muted">{r ? `成功请求 ${okSamples} / ${(r.samples ?? []).length}` : "—"}</span>
                  <span class="muted">{isMeasuring ? "结果即将更新" : r ? `测于 ${measureTime(r.at)}` : "点击测速获取实际延迟"}</span>
                </div>
                <div class="row-actions">
                  <button type="button" class="btn-ghost" aria-label={`${line.display_name}测速`} disabled={isMeasuring} onClick={() => void measure(line)}>
                    {isMeasuring ? "测速中" : "测速"}
                  </button>
                  <button type="button" class={inUse ? "btn-ghost" : "btn-primary"} disabled={inUse || !!busy} onClick={() => void startSwitch(line)}>
                    {inUse ? "正在使用" : isDefault ? "应用到全部工具" : "设为默认线路"}
                  </button>
                </div>
              </div>
            );
          })}
        </Card>
      )}
      <p class="small muted">每条线路实测 3 次，显示成功请求的中位数。HTTPS 延迟包含连接、TLS 与状态接口响应；实际模型出字速度还受模型负载影响。</p>
      {tools.length > 0 && (
        <details class="card connected-tools">
          <summary>已连接工具的线路 <span class="muted">{tools.length} 个工具</span></summary>
          <ul class="target-list">
            {tools.map((t) => (
              <li key={t.agent}>
                <strong>{toolLabel(t.agent)}</strong>
                <span class="small">{credentialText(t.binding?.credential_ref)} · {t.binding?.model || "未记录模型"}</span>
                <span class="mono small muted">{t.binding?.relay_base_url || "缺少已应用记录"}</span>
                {!t.binding && <button type="button" class="btn-link" onClick={() => go(setupRoute(t.agent))}>确认工具配置</button>}
              </li>
            ))}
          </ul>
        </details>
      )}
      {pending && <SwitchDialog snap={snap} pending={pending} currentScope={scopeSnapshot(snap)} busy={busy === "switch"} go={go}
        onClose={() => setPending(null)} onConfirm={() => void doSwitch(pending.line, pending.preview, pending.scope)} />}
    </div>
  );
}

function LatencyBar({ ms, tone }: { ms: number; tone: string }) {
  const width = Math.max(4, Math.min(100, (ms / 1500) * 100));
  return <span class={`latency-bar tone-${tone}`} aria-hidden="true"><span style={{ width: `${width}%` }} /></span>;
}

// Connected tools the switch leaves where they are: each with the line it
// stays on and why.
function KeptTools({ snap, names }: { snap: Snapshot | null; names: unknown }) {
  const kept = keptTools(snap, names);
  if (kept.length === 0) return null;
  return (
    <Notice>
      <ul class="kept-list">{kept.map((k) => <li key={k.agent}>{keptText(k)}</li>)}</ul>
      {kept.some((k) => k.own) && <span>如需改用此线路，请在接入配置中编辑对应的服务商。</span>}
    </Notice>
  );
}

function SwitchDialog({ snap, pending, currentScope, busy, go, onClose, onConfirm }: {
  snap: Snapshot; pending: { line: SiteLine; scope: string; preview: Rec }; currentScope: string; busy: boolean; go: Go; onClose: () => void; onConfirm: () => void;
}) {
  const targets: Rec[] = pending.preview.targets ?? [];
  const stale = currentScope !== pending.scope;
  const incomplete = targets.some((t) => !targetComplete(t));
  return (
    <Modal open title="切换线路" description={`${codexName()} 重开后、Claude Code 新会话中使用此线路。`} onClose={onClose} busy={busy}
      footer={<>
        <button type="button" class="btn-ghost" disabled={busy} onClick={onClose}>取消</button>
        <button type="button" class="btn-primary" disabled={busy || incomplete || stale} onClick={onConfirm}>{busy ? "正在切换…" : "备份并切换线路"}</button>
      </>}>
      <p><strong>{pending.line.display_name}</strong> <span class="mono small">{pending.preview.relay_base_url}</span></p>
      {stale && <Notice tone="warn">工具配置已发生变化，请关闭此窗口后重新确认。</Notice>}
      {incomplete && <Notice tone="warn">部分工具缺少已应用凭据记录，请先确认工具配置。</Notice>}
      <KeptTools snap={snap} names={pending.preview.skipped} />
      <ul class="target-list">
        {targets.map((t) => (
          <li key={t.agent}>
            <strong>{toolLabel(t.agent)}</strong>
            <span class="small">{credentialText(t.credential_ref)} · {t.model || "未记录模型"}</span>
            <span class="small muted">原线路：<span class="mono">{t.relay_base_url || "缺少已应用记录"}</span></span>
            {!targetComplete(t) && <button type="button" class="btn-link" onClick={() => { onClose(); go(setupRoute(t.agent)); }}>确认工具配置</button>}
          </li>
        ))}
      </ul>
      <p class="small muted">各工具的密钥和模型保持不变。系统自动备份，验证失败时恢复操作前配置。</p>
    </Modal>
  );
}
