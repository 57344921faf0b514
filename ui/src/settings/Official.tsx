// Official subscription accounts (ChatGPT and GitHub Copilot by device
// authorisation, or the current Codex CLI login) and the balances of saved
// providers that point at a provider's official API. Tokens stay in the back
// end; the page sees account views only.
import { useEffect, useRef, useState } from "preact/hooks";
import { toErrorRecord, type ErrorRecord } from "../bridge";
import { direct, localProviders, officialAccounts } from "../commands";
import { formatTime } from "../app/format";
import { Icon } from "../app/icons";
import type { Rec } from "../app/routes";
import { Card, Confirm, ErrorBanner, Field, Modal, Notice } from "../app/ui";
import { balanceEligible, balanceHint } from "./rules";

export interface Device {
  handle: string;
  kind: string;
  user_code: string;
  verification_url: string;
  interval: number;
  expires_at: number;
}

export const EXPIRED: ErrorRecord = { code: "CONFIG_AMBIGUOUS", message: "设备授权已过期，请重新开始。" };

// The wait before the next poll of a device flow, in milliseconds.
export function pollDelay(interval: unknown): number {
  const seconds = typeof interval === "number" && Number.isFinite(interval) ? interval : 0;
  return Math.max(1, seconds) * 1000;
}

// "保存模型" needs a non-empty trimmed entry that differs, untrimmed, from the
// saved model.
export function canSaveModel(entry: string, saved: string, busy: boolean): boolean {
  return !busy && entry.trim() !== "" && entry !== saved;
}

function timeOfDay(unixSeconds: number): string {
  const d = new Date(unixSeconds * 1000);
  if (Number.isNaN(d.getTime())) return "—";
  return d.toLocaleTimeString("zh-CN", { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
}

type Target = "import" | Rec | null;

export function OfficialAccountsCard() {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const inFlight = useRef(false);
  const alive = useRef(true);
  const [accounts, setAccounts] = useState<Rec[]>([]);
  const [models, setModels] = useState<Record<string, string>>({});
  const [pending, setPending] = useState<Device | null>(null);
  const pendingRef = useRef<Device | null>(null);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [success, setSuccess] = useState("");
  const [target, setTarget] = useState<Target>(null);
  const generation = useRef(0);

  const setFlow = (flow: Device | null) => {
    pendingRef.current = flow;
    setPending(flow);
  };
  const loadList = async () => {
    const list = await officialAccounts.list() as Rec[];
    if (!alive.current) return;
    const rows = Array.isArray(list) ? list : [];
    setAccounts(rows);
    setModels(Object.fromEntries(rows.map((a) => [String(a.id), String(a.model ?? "")])));
  };
  const runAction = async (work: () => Promise<unknown>, successText = "") => {
    if (inFlight.current) return false;
    inFlight.current = true;
    setBusy(true);
    setError(null);
    setSuccess("");
    let ok = false;
    try {
      await work();
      await loadList();
      if (alive.current) setSuccess(successText);
      ok = true;
    } catch (e) {
      if (alive.current) setError(toErrorRecord(e));
    } finally {
      inFlight.current = false;
      if (alive.current) setBusy(false);
    }
    return ok;
  };
  const cancelFlow = async () => {
    generation.current++;
    const flow = pendingRef.current;
    setFlow(null);
    if (flow) await officialAccounts.cancel(flow.handle);
  };
  const start = (kind: "codex" | "copilot") => runAction(async () => {
    await cancelFlow();
    const flow = await officialAccounts.start(kind) as Device;
    if (!alive.current) {
      void officialAccounts.cancel(flow.handle).catch(() => {});
      return;
    }
    setFlow(flow);
  });

  // Polls the pending flow on its own timer; the user is in the browser, so
  // it keeps running while the window is unfocused.
  useEffect(() => {
    if (!pending) return;
    const gen = generation.current;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let stopped = false;
    const current = () => !stopped && alive.current && gen === generation.current && pendingRef.current === pending;
    const poll = async () => {
      if (!current()) return;
      if (Date.now() / 1000 >= pending.expires_at) {
        setError(EXPIRED);
        void cancelFlow().catch(() => {});
        return;
      }
      try {
        const answer = await officialAccounts.poll(pending.handle) as Rec;
        if (!current()) return;
        if (answer?.account) {
          setFlow(null);
          setSuccess("官方账户已保存，请填写可用模型，再到本地代理中选择路由。");
          await loadList().catch((e) => { if (alive.current) setError(toErrorRecord(e)); });
          return;
        }
        timer = setTimeout(() => void poll(), pollDelay(answer?.interval));
      } catch (e) {
        if (current()) setError(toErrorRecord(e));
      }
    };
    timer = setTimeout(() => void poll(), pollDelay(pending.interval));
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, [pending]);

  // Leaving the page cancels a pending flow in the back end.
  useEffect(() => () => {
    alive.current = false;
    generation.current++;
    const flow = pendingRef.current;
    pendingRef.current = null;
    if (flow) void officialAccounts.cancel(flow.handle).catch(() => {});
  }, []);

  const openDialog = () => {
    setOpen(true);
    void runAction(async () => {});
  };
  const closeDialog = () => void runAction(async () => {
    await cancelFlow();
    setOpen(false);
  });
  const confirmTarget = async () => {
    const t = target;
    if (!t) return;
    const ok = t === "import"
      ? await runAction(() => officialAccounts.importCodex(), "已导入当前 Codex 账户，请设置可用模型。")
      : await runAction(() => officialAccounts.remove(String(t.id)), "已移除本机账户记录。");
    if (ok && alive.current) setTarget(null);
  };
  const flowBlocks = busy || pending !== null;

  return (
    <Card title="官方订阅账户" className="settings-card">
      <p class="muted">管理 ChatGPT 与 GitHub Copilot 设备授权，选择账户和模型接入 Kovra 本地代理。令牌由后端保管。</p>
      <div class="button-row">
        <button type="button" class="btn-ghost" onClick={openDialog}><Icon name="user-circle" size={16} />管理官方账户</button>
      </div>
      <Modal open={open} title="官方订阅账户" variant="wide" busy={busy} onClose={closeDialog}
        footer={<>
          <button type="button" class="btn-ghost" disabled={busy} onClick={closeDialog}>关闭账户管理</button>
          <button type="button" class="btn-ghost" disabled={busy} onClick={() => void runAction(async () => {})}>
            <Icon name="arrows-clockwise" size={16} spin={busy} />刷新列表
          </button>
        </>}>
        <ErrorBanner error={error} />
        {success && <Notice tone="ok">{success}</Notice>}
        <Notice>设备授权需要你本人在官方网页完成。Kovra 不会读取浏览器密码。订阅、模型权限与配额以官方为准；删除仅清除本机记录，不撤销官方授权。修改账户模型或删除账户前请停止本地代理。</Notice>
        <div class="button-row">
          <button type="button" class="btn-primary" disabled={flowBlocks} onClick={() => void start("codex")}>添加 ChatGPT 账户</button>
          <button type="button" class="btn-ghost" disabled={flowBlocks} onClick={() => void start("copilot")}>添加 GitHub Copilot</button>
          <button type="button" class="btn-ghost" disabled={flowBlocks} onClick={() => setTarget("import")}>导入当前 Codex 登录</button>
        </div>
        {pending && (
          <section class="device-panel" aria-label="在官方页面输入设备码">
            <h3 class="subsection-title">在官方页面输入设备码</h3>
            <code class="device-code mono">{pending.user_code}</code>
            <code class="mono small device-url">{pending.verification_url}</code>
            <p class="small muted">有效期至 {timeOfDay(pending.expires_at)}。授权完成后自动保存；出现网络或授权错误时请取消后重新开始。</p>
            <div class="button-row">
              <button type="button" class="btn-primary" disabled={busy} onClick={() => void runAction(() => officialAccounts.open(pending.kind))}>
                <Icon name="arrow-square-out" size={16} />打开官方授权页面
              </button>
              <button type="button" class="btn-ghost" disabled={busy} onClick={() => void runAction(cancelFlow)}>取消本次授权</button>
            </div>
          </section>
        )}
        {accounts.length === 0 ? <p class="muted">尚未保存官方账户。</p> : accounts.map((a) => {
          const id = String(a.id);
          const entry = models[id] ?? "";
          const saved = String(a.model ?? "");
          const copilot = a.kind === "copilot";
          return (
            <section class="official-account" key={id} aria-label={`${copilot ? "GitHub Copilot" : "ChatGPT"} · ${a.label ?? ""}`}>
              <div class="detail-head">
                <h3 class="subsection-title">{copilot ? "GitHub Copilot" : "ChatGPT"} · {String(a.label ?? "")}</h3>
                <span class="pill pill-muted">{a.imported ? "跟随 CLI 登录" : "独立设备授权"}</span>
              </div>
              {a.workspace && <p class="small muted">工作区：{String(a.workspace)}</p>}
              <div class="model-row">
                <Field label="上游模型 ID">
                  <input class="input" maxLength={160} placeholder="填写你的订阅可用模型 ID" value={entry} disabled={busy} spellcheck={false}
                    onInput={(e) => { const v = (e.target as HTMLInputElement).value; setModels((m) => ({ ...m, [id]: v })); }} />
                </Field>
                <div class="button-row">
                  <button type="button" class="btn-primary" disabled={!canSaveModel(entry, saved, busy)}
                    onClick={() => void runAction(() => officialAccounts.model(id, entry.trim()), "模型已保存。请到本地代理中添加账户路由。")}>保存模型</button>
                  <button type="button" class="btn-danger" disabled={busy} onClick={() => setTarget(a)}>移除账户</button>
                </div>
              </div>
              <p class="small muted">
                {copilot
                  ? "Copilot 使用 Chat 接口，可由代理转换为其他客户端协议；模型需支持 Chat Completions。"
                  : "ChatGPT 会员目前仅接入原生 Codex Responses 流式请求，完整保留原生协议状态；跨协议请选其他服务商。"}
                {a.imported ? " 此记录只跟随当前 Codex CLI 凭据，不轮换其 refresh token；过期请在 CLI 登录刷新，或改用独立设备授权。" : ""}
              </p>
            </section>
          );
        })}
      </Modal>
      <Confirm open={target !== null} busy={busy} onClose={() => setTarget(null)} onConfirm={() => void confirmTarget()}
        title={target === "import" ? "导入当前 Codex 登录？" : "移除官方账户？"}>
        <p>{target === "import"
          ? "读取本机 Codex 的 auth.json，将当前 ChatGPT 身份接入本机 Vault。Kovra 不修改该文件，也不会使用导入账户轮换 CLI 令牌。"
          : "将移除本机令牌记录；现有代理路由需要重新选择。官方订阅与授权保持有效。"}</p>
      </Confirm>
    </Card>
  );
}

export function BalancesCard() {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const inFlight = useRef(false);
  const alive = useRef(true);
  const [providers, setProviders] = useState<Rec[]>([]);
  const [results, setResults] = useState<Record<string, Rec>>({});
  const [errors, setErrors] = useState<Record<string, ErrorRecord>>({});
  const [listError, setListError] = useState<ErrorRecord | null>(null);
  useEffect(() => () => { alive.current = false; }, []);

  const openDialog = async () => {
    setOpen(true);
    setBusy(true);
    setListError(null);
    try {
      const list = await localProviders.list() as Rec[];
      if (!alive.current) return;
      setProviders((Array.isArray(list) ? list : []).map((item) => item?.profile ?? item)
        .filter((p: Rec) => p && balanceEligible(p.base_url)));
    } catch (e) {
      if (alive.current) setListError(toErrorRecord(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  const query = async (list: Rec[]) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    try {
      for (const p of list) {
        const id = String(p.id);
        try {
          const r = await direct.queryProviderBalance(id, String(p.revision)) as Rec;
          if (!alive.current) return;
          setResults((m) => ({ ...m, [id]: r }));
          setErrors((m) => { const { [id]: _gone, ...rest } = m; return rest; });
        } catch (e) {
          if (!alive.current) return;
          setErrors((m) => ({ ...m, [id]: toErrorRecord(e) }));
        }
      }
    } finally {
      inFlight.current = false;
      if (alive.current) setBusy(false);
    }
  };

  return (
    <Card title="服务商余额" className="settings-card">
      <p class="muted">手动查询 DeepSeek、阶跃星辰、硅基流动、OpenRouter 和 Novita 的官方余额接口，分币种展示。</p>
      <div class="button-row">
        <button type="button" class="btn-ghost" onClick={() => void openDialog()}><Icon name="pulse" size={16} />查看服务商余额</button>
      </div>
      <Modal open={open} title="服务商余额" variant="wide" busy={busy} onClose={() => setOpen(false)}
        footer={<>
          <button type="button" class="btn-ghost" disabled={busy} onClick={() => setOpen(false)}>关闭</button>
          <button type="button" class="btn-primary" disabled={busy || providers.length === 0} onClick={() => void query(providers)}>查询列表中的余额</button>
        </>}>
        <ErrorBanner error={listError} />
        <Notice>点击查询后使用该服务商保存在 Vault 中的 API 密钥请求其官方接口。余额不是密钥有效期，不同账户和币种不相加。未支持的中转商请在其网站查看。</Notice>
        {providers.length === 0 && !busy && <p class="muted">尚无可查询的官方服务商配置。</p>}
        {providers.map((p) => {
          const id = String(p.id);
          const result = results[id];
          const err = errors[id];
          const inner = (result?.result ?? {}) as Rec;
          const data = Array.isArray(inner.data) ? inner.data as Rec[] : [];
          return (
            <section class="balance-provider" key={id} aria-label={`${p.name} · ${p.agent}`}>
              <div class="section-head">
                <h3 class="subsection-title">{String(p.name)} · {String(p.agent)}</h3>
                <button type="button" class="btn-ghost" disabled={busy} onClick={() => void query([p])}>查询余额</button>
              </div>
              <ErrorBanner error={err} />
              {result && (
                <>
                  <p class="small muted">{balanceHint(formatTime(result.checked_at), result.provider_revision, p.revision, !!err)}</p>
                  {inner.error && <Notice tone="warn">{String(inner.error)}</Notice>}
                  <ul class="balance-lines">
                    {data.map((d, i) => (
                      <li key={i}>
                        {d.planName ? `${d.planName}：` : ""}
                        <strong>{d.remaining !== undefined && d.remaining !== null ? String(d.remaining) : "未报告"}{d.unit ? ` ${d.unit}` : ""}</strong>
                        {d.used !== undefined && d.used !== null && <span class="muted"> · 已用 {String(d.used)}</span>}
                      </li>
                    ))}
                  </ul>
                </>
              )}
            </section>
          );
        })}
      </Modal>
    </Card>
  );
}
