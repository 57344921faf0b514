// The account page: balance, usage, statistics, top-up, the low-balance
// threshold, sign-in and sign-out.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, toErrorRecord, type ErrorRecord } from "../bridge";
import type { Snapshot } from "../commands";
import { codexName } from "../app/platform";
import { BANDS, usageAmount, usageLabels } from "../account/display";
import { useAccountSync } from "../account/useSync";
import { useAppContext } from "../app/context";
import type { Go } from "../app/routes";
import { formatCount, formatRate, formatTime, formatUsd } from "../app/format";
import { Icon } from "../app/icons";
import { brandName, type Rec } from "../app/routes";
import { Card, EmptyState, ErrorBanner, Notice, PageHeader, Spinner } from "../app/ui";
import { SignInEntrySelect } from "../keys/SignInEntry";

export function SyncStatusLine() {
  const sync = useAccountSync();
  const { account, busy, updatedAt } = sync.state;
  return (
    <div class="sync-line small muted">
      {busy ? <Spinner size={12} /> : <span class="status-dot ok" aria-hidden="true" />}
      <span>{busy && !account ? "正在读取账户数据" : account ? "自动同步已开启" : "等待同步"}</span>
      {updatedAt && <span>上次同步 {formatTime(updatedAt)}</span>}
      <span>前台每 30 秒更新 · 返回窗口立即刷新</span>
    </div>
  );
}

export const PERIODS: [string, string][] = [["today", "今天"], ["7d", "近 7 天"], ["30d", "近 30 天"]];

export function analyticsMismatch(reply: Rec, period: string, offset: number): ErrorRecord | null {
  if (reply?.scope === "account" && reply?.period === period && reply?.timezone_offset_minutes === offset) return null;
  return { code: "ANALYTICS_SCOPE_MISMATCH", message: "统计结果与所选时间范围不一致，请重新刷新。" };
}

export function statisticsHint(code: string): string | null {
  if (/UNSUPPORTED|UNAVAILABLE|NOT_FOUND|NOT_IMPLEMENTED|404/.test(code)) return "平台暂未开放账户用量统计，请稍后再试。";
  if (/FORBIDDEN|SCOPE_REQUIRED|SCOPE_DENIED|INSUFFICIENT_SCOPE|PERMISSION|403/.test(code)) return "当前账户暂无权限读取此统计，请重新登录或联系平台管理员。";
  return null;
}

function localDay() {
  const d = new Date();
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

function Statistics({ snap }: { snap: Snapshot }) {
  const [period, setPeriod] = useState("today");
  const [data, setData] = useState<Rec | null>(null);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [busy, setBusy] = useState(false);
  const [day, setDay] = useState(localDay());
  const [offset, setOffset] = useState(-new Date().getTimezoneOffset());
  const seq = useRef(0);
  const lastStart = useRef(0);
  const key = JSON.stringify([snap.site?.site_id, snap.settings?.issuer, snap.account_subject || snap.username, snap.settings?.client_id, snap.signed_in, period, offset, day]);
  const refresh = async () => {
    if (!snap.signed_in) return;
    const nowOffset = -new Date().getTimezoneOffset();
    if (localDay() !== day || nowOffset !== offset) {
      setDay(localDay());
      setOffset(nowOffset);
      return;
    }
    const n = ++seq.current;
    lastStart.current = Date.now();
    setBusy(true);
    try {
      const reply = await call<Rec>("fetch_account_analytics", { period, timezoneOffsetMinutes: offset });
      if (n !== seq.current) return;
      const mismatch = analyticsMismatch(reply, period, offset);
      if (mismatch) throw mismatch;
      setData(reply);
      setError(null);
    } catch (e) {
      if (n !== seq.current) return;
      setError(e && typeof e === "object" && "code" in e ? toErrorRecord(e) : { code: "NETWORK_UNREACHABLE", message: "用量统计暂时无法连接，请稍后重试。" });
    } finally {
      if (n === seq.current) setBusy(false);
    }
  };
  useEffect(() => {
    seq.current++;
    setData(null);
    setError(null);
    setBusy(false);
    const t = setTimeout(() => void refresh(), 0);
    return () => clearTimeout(t);
  }, [key]);
  useEffect(() => {
    const id = setInterval(() => {
      if (document.visibilityState === "visible" && document.hasFocus() && navigator.onLine) void refresh();
    }, 60000);
    const back = () => {
      if (document.visibilityState === "hidden" || !navigator.onLine || Date.now() - lastStart.current < 45000) return;
      void refresh();
    };
    window.addEventListener("focus", back);
    return () => { clearInterval(id); window.removeEventListener("focus", back); };
  }, [key]);
  const label = PERIODS.find(([p]) => p === period)![1];
  const noData = busy ? "正在获取统计…" : "暂无数据";
  const hint = error ? statisticsHint(error.code) : null;
  return (
    <Card className="stats" title="用量统计" right={
      <div class="stats-tools">
        <label class="sr-only" for="stats-period">统计时间范围</label>
        <select id="stats-period" class="input" aria-label="统计时间范围" value={period} onChange={(e) => setPeriod((e.target as HTMLSelectElement).value)}>
          {PERIODS.map(([p, l]) => <option key={p} value={p}>{l}</option>)}
        </select>
        <button type="button" class="btn-ghost" disabled={busy} onClick={() => void refresh()}>
          <Icon name="arrows-clockwise" size={16} spin={busy} />刷新统计
        </button>
      </div>}>
      <div class="stat-cells" aria-label="所选时段账户统计">
        <div class="stat-cell" title="平台所选时段成功调用的 Token 统计；输入包含缓存读取和写入。">
          <span class="muted small">Token 用量</span>
          <strong>{formatCount(data?.total_tokens)}</strong>
          <span class="small muted">{data ? `输入 ${formatCount(data.input_tokens)} · 输出 ${formatCount(data.output_tokens)}` : noData}</span>
        </div>
        <div class="stat-cell" title={data ? `成功 ${data.successful_requests} 次 · 失败 ${data.failed_requests} 次 · 共 ${data.total_requests} 次` : "暂无请求统计"}>
          <span class="muted small">调用成功率</span>
          <strong>{formatRate(data?.success_rate)}</strong>
          <span class="small muted">{data ? data.total_requests > 0 ? `成功 ${formatCount(data.successful_requests)} · 失败 ${formatCount(data.failed_requests)}` : "所选时段暂无请求" : noData}</span>
        </div>
        <div class="stat-cell" title={data ? `缓存读取 ${data.cached_input_tokens} Token ÷ 总输入 ${data.cache_rate_denominator} Token（包含缓存写入 ${data.cache_write_tokens}）` : "暂无缓存统计"}>
          <span class="muted small">缓存命中率</span>
          <strong>{formatRate(data?.cache_hit_rate)}</strong>
          <span class="small muted">{data ? data.cache_rate_denominator > 0 ? `缓存读取 ${formatCount(data.cached_input_tokens)} Token` : "所选时段暂无输入 Token" : noData}</span>
        </div>
      </div>
      <p class="small muted">{label} · 当前账户全部密钥 · 按本机时区统计{data ? ` · 更新于 ${formatTime(data.generated_at)}` : ""}</p>
      {data && error && <Notice tone="warn">统计待更新，当前显示该时段上次成功获取的数据。</Notice>}
      {hint && <Notice tone="warn">{hint}</Notice>}
      <ErrorBanner error={error} />
    </Card>
  );
}

export function thresholdError(text: string): string | null {
  const value = Number(text);
  if (text.trim() === "" || !Number.isFinite(value) || value < 0) return "请输入大于或等于 0 的有效金额。";
  return null;
}

export function AccountPage({ go }: { go: Go }) {
  const { snapshot: snap, reload } = useAppContext();
  const sync = useAccountSync();
  const [route, setRoute] = useState("main");
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [threshold, setThreshold] = useState("");
  const [thresholdMsg, setThresholdMsg] = useState<{ ok: boolean; text: string } | null>(null);
  const raw = snap?.settings?.notify?.threshold_raw_units;
  const q = snap?.settings?.quota_per_unit;
  useEffect(() => {
    setThreshold(typeof raw === "number" && typeof q === "number" && q > 0 ? (raw / q).toFixed(2) : "");
  }, [raw, q]);
  useEffect(() => { setError(null); setRunning(null); }, [snap?.account_subject, snap?.signed_in]);
  if (!snap) return null;
  const act = async (name: string, work: () => Promise<unknown>) => {
    if (running) return;
    setRunning(name);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(toErrorRecord(e));
    } finally {
      setRunning(null);
    }
  };
  const signIn = () => act("login", async () => { await call("login", { route }); await reload(); });
  const { account, busy, error: syncError, usageStale, usageUpdatedAt, topupState } = sync.state;
  const labels = usageLabels(account?.usage);
  const band = account ? BANDS[account.band] : null;
  const brand = brandName(snap);
  const saveThreshold = () => act("threshold", async () => {
    const err = thresholdError(threshold);
    if (err) { setThresholdMsg({ ok: false, text: err }); return; }
    await call("update_settings", { patch: { threshold_usd: Number(threshold) } });
    await reload();
    setThresholdMsg({ ok: true, text: "提醒金额已保存。" });
  });
  return (
    <div class="account-page">
      <PageHeader title="余额与用量"
        subtitle={`${brandName(snap)}${snap.signed_in ? ` · ${snap.display_name || snap.username || "当前账户"}` : ""}`}
        actions={<>
          <button type="button" class="btn-ghost" onClick={() => go("/keys/legacy")}>管理密钥</button>
          <button type="button" class="btn-ghost" disabled={busy || !snap.signed_in} onClick={() => { void sync.refresh(); void reload(); }}>
            <Icon name="arrows-clockwise" size={16} spin={busy} />刷新状态
          </button>
          {snap.signed_in
            ? <button type="button" class="btn-ghost" disabled={!!running} onClick={() => act("logout", async () => { await call("logout"); await reload(); })}>退出</button>
            : <button type="button" class="btn-primary" disabled={!!running} onClick={() => void signIn()}>登录</button>}
        </>} />
      {snap.signed_in && <SyncStatusLine />}
      <ErrorBanner error={error} />
      <ErrorBanner error={syncError} />
      {syncError?.code === "TOKEN_EXCHANGE_FAILED" && (
        <Notice tone="warn">账户刷新未完成。请到设置页重新授权；现有本地账户记录会保留。
          <button type="button" class="btn-link" onClick={() => go("/settings")}>重新授权</button></Notice>
      )}
      {snap.signed_in ? (
        <>
          <div class="account-grid">
            <Card title="可用余额" className="figure-card">
              <div class="figure" data-testid="balance">
                {account && typeof account.usd === "number" ? formatUsd(account.usd) : busy ? <><Spinner /> 正在获取</> : "—"}
              </div>
              {account && (
                <p class="small">
                  <span class={`status-dot ${band?.tone ?? "ok"}`} aria-hidden="true" /> {account.quota?.unlimited ? "不限额度" : band?.label ?? ""} · 额度以平台实时结算为准
                </p>
              )}
            </Card>
            <Card title={labels.amount} className="figure-card">
              <div class="figure">{usageAmount(account)}</div>
              <p class="small muted">{usageStale ? account?.usage ? "用量待更新 · 保留上次数据" : "平台暂未返回用量数据" : labels.note}</p>
              {usageStale && usageUpdatedAt && <p class="small muted">用量上次更新于 {formatTime(usageUpdatedAt)}；余额与用量分别同步。</p>}
            </Card>
          </div>
          <Statistics snap={snap} />
          <div class="account-grid">
            <Card title="在线充值">
              <p class="small">前往 {brand} 官方收银台选择金额和支付方式，返回后自动更新余额。</p>
              <button type="button" class="btn-primary" disabled={running === "topup"} onClick={() => act("topup", () => sync.openTopup())}>
                {running === "topup" && <Spinner />}在线充值
              </button>
              {topupState === "opened" && (
                <p class="small">已打开官方充值页面。完成支付后返回客户端，余额将自动刷新。
                  <button type="button" class="btn-link" disabled={busy} onClick={() => void sync.refresh()}>立即查询余额</button></p>
              )}
              {topupState === "returned" && <p class="small">余额已重新查询，到账情况以平台记录为准。</p>}
            </Card>
            <Card title="余额提醒">
              <div class="threshold-row">
                <label class="form-field">
                  <span class="form-label">余额低于此值时通知</span>
                  <input class="input" type="number" min={0} step="0.01" value={threshold} disabled={running === "threshold"}
                    onInput={(e) => { setThreshold((e.target as HTMLInputElement).value); setThresholdMsg(null); }} />
                </label>
                <button type="button" class="btn-ghost" disabled={running === "threshold"} onClick={() => void saveThreshold()}>保存</button>
              </div>
              {thresholdMsg && <p class={`small ${thresholdMsg.ok ? "text-ok" : "text-err"}`} role={thresholdMsg.ok ? "status" : "alert"}>{thresholdMsg.text}</p>}
              {snap.settings?.notify?.enabled === false && (
                <p class="small muted">余额提醒当前已关闭。<button type="button" class="btn-link" onClick={() => go("/settings")}>前往设置开启</button></p>
              )}
            </Card>
          </div>
        </>
      ) : (
        <Card>
          <EmptyState icon="user-circle" title="尚未登录" description={`登录 ${brand} 账户，自动同步余额与用量，一键连接 ${codexName()} 和 Claude Code。`}
            action={<div class="signin-box">
              <SignInEntrySelect snap={snap} value={route} onChange={setRoute} disabled={!!running} />
              <button type="button" class="btn-primary" disabled={!!running} onClick={() => void signIn()}>使用系统浏览器登录</button>
            </div>} />
        </Card>
      )}
    </div>
  );
}
