// The keys page: the account's personal keys, the application keys minted
// for this device and a key imported by hand.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, toErrorRecord, type ErrorRecord } from "../bridge";
import type { Snapshot } from "../commands";
import { useAppContext } from "../app/context";
import { formatTime, maskKey } from "../app/format";
import type { Rec } from "../app/routes";
import { Card, Confirm, EmptyState, ErrorBanner, Field, Modal, Notice, PageHeader, Skeleton } from "../app/ui";
import { FilterBar, GroupDisplay, StatusBadge } from "../keys/display";
import { KeyEditor } from "../keys/KeyEditor";
import { keyCache, NO_FILTER, scopeOf, useKeyList, type Filters } from "../keys/list";
import { keyStatus, keyTime, quotaText, STATUS_LABEL, usability } from "../keys/rules";
import { SignInEntrySelect } from "../keys/SignInEntry";

type Tab = "personal" | "application" | "imported";
type Action = { kind: "delete" | "toggle" | "default" | "mint" | "revoke"; key?: Rec };

const IMPACT = "此更改会影响所有使用该密钥的客户端。删除、撤销或停用后，其他客户端可能无法继续请求；本机配置文件不会自动移除。";

// The local bindings that use a key, as shown before a change to it.
export function keyBindings(snap: Snapshot, key: Rec, providers: Rec[], application: boolean): string[] {
  const s = snap.settings ?? {};
  const out: string[] = [];
  const id = application ? key.key_id : key.id;
  if (!application) {
    for (const p of providers) {
      const link = p.profile?.platform ?? p.platform ?? {};
      if (link.key_id === id && link.issuer === s.issuer && link.subject === snap.account_subject) out.push(`服务商「${p.profile?.name ?? p.name ?? ""}」`);
    }
  }
  for (const [tool, agent] of Object.entries((s.agents ?? {}) as Rec)) {
    const ref = (agent as Rec)?.applied_binding?.credential_ref;
    if (ref && ref.source === (application ? "cli" : "user") && ref.id === id && ref.issuer === s.issuer && ref.subject === snap.account_subject) {
      out.push(tool === "claude_code" ? "Claude Code" : tool === "codex" ? "Codex" : tool);
    }
  }
  return out;
}

export function KeysPage() {
  const { snapshot: snap, reload } = useAppContext();
  const [tab, setTab] = useState<Tab>("personal");
  const [filters, setFilters] = useState<Filters>(NO_FILTER);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [success, setSuccess] = useState("");
  const [busy, setBusy] = useState(false);
  const [detail, setDetail] = useState<number | null>(null);
  const [editor, setEditor] = useState<{ keyId: number | null } | null>(null);
  const [confirm, setConfirm] = useState<Action | null>(null);
  const [providers, setProviders] = useState<{ list: Rec[]; loading: boolean; failed: ErrorRecord | null }>({ list: [], loading: false, failed: null });
  const [appKeys, setAppKeys] = useState<Rec[] | null>(null);
  const [appLoading, setAppLoading] = useState(false);
  const [importing, setImporting] = useState(false);
  const [route, setRoute] = useState("main");
  const importField = useRef<HTMLInputElement>(null);
  const list = useKeyList(snap, tab === "personal", filters);
  const scope = scopeOf(snap);
  useEffect(() => {
    setBusy(false); setDetail(null); setEditor(null); setConfirm(null); setFilters(NO_FILTER); setAppKeys(null);
    setSuccess(""); setError(null); setImporting(false);
  }, [scope]);
  const loadApp = async () => {
    if (!snap?.signed_in || !snap.key_minting_available) return;
    setAppLoading(true);
    try {
      const items = await call<Rec[]>("list_keys");
      setAppKeys((items ?? []).map((k) => ({ ...k, masked_key: maskKey(k.masked_key ?? k.key), key: undefined, secret: undefined })));
    } catch (e) {
      setError(toErrorRecord(e));
      setAppKeys([]);
    } finally {
      setAppLoading(false);
    }
  };
  useEffect(() => { if (tab === "application" && appKeys === null) void loadApp(); }, [tab, scope]);
  if (!snap) return null;
  const s = snap.settings ?? {};
  const quotaPer = Number(s.quota_per_unit ?? 0);
  const write = snap.user_key_write_available;
  const stale = !!list.error;
  const detailKey = detail !== null && !list.loading && !stale ? list.all.find((k) => k.id === detail) ?? null : null;

  const openConfirm = (a: Action) => {
    setConfirm(a);
    if (a.kind === "delete" || a.kind === "toggle") {
      setProviders({ list: [], loading: true, failed: null });
      call<Rec[]>("list_local_providers", {}).then((l) => setProviders({ list: Array.isArray(l) ? l : [], loading: false, failed: null }),
        (e) => setProviders({ list: [], loading: false, failed: toErrorRecord(e) }));
    } else setProviders({ list: [], loading: false, failed: null });
  };
  const run = async () => {
    if (!confirm || busy || providers.loading || providers.failed) return;
    const a = confirm;
    const at = scope;
    setBusy(true);
    setError(null);
    setSuccess("");
    try {
      const guarded = a.kind === "delete" || a.kind === "toggle";
      const work = async () => {
        if (a.kind === "delete") { await call("delete_user_key", { keyId: a.key!.id }); setDetail(null); }
        if (a.kind === "toggle") {
          const fresh = await call<Rec>("get_user_key", { keyId: a.key!.id });
          const target = a.key!.status === 1 ? 2 : 1;
          if (fresh.status !== target) await call("update_user_key", { req: { ...fresh, status: target }, statusOnly: true });
        }
        if (a.kind === "default") { await call("select_user_key", { keyId: a.key!.id }); setSuccess("默认密钥已更新。已安装工具的配置没有因此更改。"); }
        if (a.kind === "mint") { await call("mint_key", { deviceLabel: snap.site?.product_name ?? "Kovra Desktop" }); setSuccess("应用专用密钥已创建并设为本机默认。请通过工具配置工作流应用。"); }
        if (a.kind === "revoke") await call("revoke_key", { keyId: a.key!.key_id });
      };
      if (guarded) await keyCache.guard(work); else await work();
      if (at !== scopeOf(snap)) return;
      setConfirm(null);
      await reload().catch(() => {});
      if (!guarded) list.refresh();
      if (tab === "application") void loadApp();
    } catch (e) {
      setError(toErrorRecord(e));
    } finally {
      setBusy(false);
    }
  };
  const copy = async (k: Rec) => {
    setBusy(true);
    setError(null);
    try {
      await call("copy_user_key", { keyId: k.id });
      setSuccess("密钥已复制到系统剪贴板，请仅粘贴到可信应用。原文未返回界面。");
    } catch (e) {
      setError(toErrorRecord(e));
    } finally {
      setBusy(false);
    }
  };
  const submitImport = async (e: Event) => {
    e.preventDefault();
    const field = importField.current;
    const value = field?.value.trim() ?? "";
    if (field) field.value = "";
    if (!value) { setError({ code: "API_KEY_INVALID", message: "请输入需要验证并导入的密钥。" }); return; }
    setBusy(true);
    setError(null);
    try {
      await call("adopt_key", { key: value });
      setImporting(false);
      setSuccess("密钥已由原生服务验证并存入凭据库，仅作为下次配置默认。工具配置尚未修改。");
      await reload().catch(() => {});
    } catch (err) {
      setError(toErrorRecord(err));
    } finally {
      setBusy(false);
    }
  };
  const isDefault = (k: Rec) => s.cli_key_source === "user" && s.cli_key_id === k.id;
  const confirmKey = confirm?.key;
  const bindings = confirmKey ? keyBindings(snap, confirmKey, providers.list, confirm?.kind === "revoke") : [];
  const confirmTitle = !confirm ? "" : confirm.kind === "delete" ? "确认删除密钥" : confirm.kind === "toggle" ? `确认${confirmKey?.status === 1 ? "停用" : "启用"}密钥`
    : confirm.kind === "default" ? "设为下次配置的默认密钥" : confirm.kind === "mint" ? "创建应用专用密钥" : "确认撤销应用专用密钥";

  return (
    <div class="keys-page">
      <PageHeader title="平台密钥" subtitle="用于工具配置的 API 密钥。选择、保存与应用相互独立。" actions={<>
        <button type="button" class="btn-ghost" disabled={list.loading || appLoading}
          onClick={() => (tab === "application" ? void loadApp() : list.refresh())}>刷新</button>
        {tab === "personal" && <button type="button" class="btn-primary" disabled={!snap.signed_in || !write} onClick={() => setEditor({ keyId: null })}>新建密钥</button>}
        {tab === "application" && <button type="button" class="btn-primary" disabled={!snap.signed_in || !snap.key_minting_available} onClick={() => openConfirm({ kind: "mint" })}>创建应用专用密钥</button>}
        {tab === "imported" && <button type="button" class="btn-primary" onClick={() => setImporting(true)}>导入密钥</button>}
      </>} />
      <div class="tab-row">
        <div class="tabs" role="tablist" aria-label="密钥来源">
          {([["personal", "个人密钥"], ["application", "应用专用"], ["imported", "手动导入"]] as [Tab, string][]).map(([id, label]) => (
            <button type="button" role="tab" key={id} aria-selected={tab === id} class={`tab${tab === id ? " is-active" : ""}`}
              onClick={() => { setTab(id); setError(null); }}>{label}</button>
          ))}
        </div>
        <button type="button" class="btn-ghost" disabled>配置接入</button>
      </div>
      <ErrorBanner error={error} />
      {success && <Notice tone="ok">{success}</Notice>}
      {tab === "personal" && (!snap.signed_in ? (
        <Card><EmptyState icon="key" title="登录后管理个人密钥" description="账户授权与工具安装相互独立。登录后可以读取、创建并选择自己的密钥。"
          action={<div class="signin-box">
            <SignInEntrySelect snap={snap} value={route} onChange={setRoute} />
            <button type="button" class="btn-primary" onClick={async () => { try { await call("login", { route }); await reload(); } catch (e) { setError(toErrorRecord(e)); } }}>登录账户</button>
          </div>} /></Card>
      ) : !snap.user_key_read_available ? (
        <Card><EmptyState title="当前授权不能读取个人密钥" description="需要受信任原生应用的密钥读取授权。请前往设置检查账户与授权。" /></Card>
      ) : (
        <Card className="key-list">
          {!write && <Notice tone="warn">当前仅可查看密钥。创建、编辑、复制和选择用于配置需要密钥写入授权。</Notice>}
          <FilterBar filters={filters} onChange={(f) => { setFilters(f); list.setPage(1); }} groups={list.groups}
            count={`服务器共 ${list.total} 条记录 · 第 ${list.page} / ${list.pages} 页`} />
          {list.error && <><ErrorBanner error={list.error} /><Notice tone="warn">刷新失败。已有列表可能过时，请重试；此状态不代表密钥已删除。</Notice></>}
          <div class="list-meta">
            <span class="small muted">本页显示 {list.rows.length} 条{list.loadedAt ? ` · 更新于 ${formatTime(new Date(list.loadedAt).toISOString())}` : ""}。搜索会覆盖账户可见的全部密钥；应用受保护记录在「应用专用」中管理。</span>
            <nav class="pager" aria-label="密钥列表分页">
              <button type="button" class="btn-ghost" disabled={list.loading || list.page <= 1} onClick={() => list.setPage(list.page - 1)}>上一页</button>
              <span class="small">第 {list.page} / {list.pages} 页</span>
              <button type="button" class="btn-ghost" disabled={list.loading || list.page * 20 >= list.total} onClick={() => list.setPage(list.page + 1)}>下一页</button>
            </nav>
          </div>
          {list.loading ? <Skeleton rows={6} /> : list.rows.length === 0 ? (
            <EmptyState title={list.error ? "暂时无法读取密钥" : list.total === 0 ? "暂无个人密钥" : "本页没有匹配的个人密钥"}
              description={list.error ? "请重试读取密钥列表。" : list.total === 0 ? "创建一枚密钥，为工具配置分组与访问限制。" : "可清除筛选查看其他记录。"} />
          ) : (
            <div class="table-wrap">
              <table class="key-table">
                <thead><tr><th>名称</th><th>密钥</th><th>分组优先级</th><th>剩余额度</th><th>已用</th><th>状态</th><th>过期时间</th><th>最近使用</th><th><span class="sr-only">操作</span></th></tr></thead>
                <tbody>
                  {list.rows.map((k) => {
                    const reason = usability(snap, k);
                    return (
                      <tr key={k.id}>
                        <td><button type="button" class="btn-link" onClick={() => setDetail(k.id)}>{k.name || "未命名密钥"}</button>
                          {isDefault(k) && <span class="pill pill-ok">下次配置默认</span>}</td>
                        <td class="mono">{k.key}</td>
                        <td><GroupDisplay text={k.group} compact /></td>
                        <td>{k.unlimited_quota ? "不限额度" : quotaText(k.remain_quota ?? 0, quotaPer)}</td>
                        <td>{quotaText(k.used_quota ?? 0, quotaPer)}</td>
                        <td><StatusBadge k={k} /></td>
                        <td>{keyTime(k.expired_time, "永不过期")}</td>
                        <td>{keyTime(k.accessed_time)}</td>
                        <td class="row-actions">
                          <button type="button" class="btn-ghost" disabled={stale || !!reason}
                            title={stale ? "请先成功刷新密钥列表" : reason ?? "仅选择本次配置使用的密钥"} onClick={() => setDetail(null)}>用于配置</button>
                          <button type="button" class="btn-ghost" disabled={stale || !write || keyStatus(k) === "protected"} onClick={() => setEditor({ keyId: k.id })}>编辑</button>
                        </td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            </div>
          )}
        </Card>
      ))}
      {tab === "application" && (
        <Card>
          <Notice>应用专用密钥具有独立的生命周期和应用绑定政策，不能通过个人密钥编辑器修改。创建会更新本机默认凭据，撤销会使正在使用它的客户端失效。</Notice>
          {!snap.signed_in || !snap.key_minting_available ? (
            <EmptyState title="应用专用密钥暂不可用" description="此能力需要平台开放相应授权。个人密钥与导入密钥可正常使用。" />
          ) : appLoading ? <Skeleton rows={4} /> : (appKeys ?? []).length === 0 ? (
            <EmptyState title="暂无应用专用密钥" description="如平台支持，可创建一枚应用专用密钥。" />
          ) : (
            <div class="table-wrap"><table class="key-table">
              <thead><tr><th>名称</th><th>密钥（遮罩）</th><th>分组策略</th><th>状态</th><th>创建时间</th><th>操作</th></tr></thead>
              <tbody>{appKeys!.map((k) => (
                <tr key={k.key_id}>
                  <td>{k.name}{s.cli_key_source === "cli" && s.cli_key_id === k.key_id && <span class="pill pill-ok">下次配置默认</span>}</td>
                  <td class="mono">{k.masked_key}</td><td><GroupDisplay text={k.group} /></td>
                  <td>{k.status === 1 ? "可用" : "不可用"}</td><td>{keyTime(k.created_time)}</td>
                  <td><button type="button" class="btn-danger" disabled={busy} onClick={() => openConfirm({ kind: "revoke", key: k })}>撤销</button></td>
                </tr>))}</tbody>
            </table></div>
          )}
        </Card>
      )}
      {tab === "imported" && (
        <Card title="由原生凭据库保管">
          <Notice>导入密钥只在原生服务中验证和存储。没有授权管理记录时，无法在这里编辑其分组、额度或限制。</Notice>
          {s.cli_key_source === "external" && snap.has_cli_key ? (
            <div class="box"><strong>当前导入密钥</strong> <span class="pill pill-ok">下次配置默认</span>
              <p class="mono">{s.cli_key_masked}</p><p class="small muted">使用工具管理中的配置流程选择此凭据，预览后再应用。</p></div>
          ) : <EmptyState title="还没有导入的密钥" description="粘贴一枚已有密钥，本机服务验证后保存为下次配置的默认凭据。工具配置不会自动改变。" />}
          <p class="small muted">替换默认导入密钥不会自动改写已安装工具，也不会撤销平台上的原密钥。</p>
        </Card>
      )}
      {detailKey && (
        <Modal open title="密钥详情" variant="drawer" onClose={() => setDetail(null)}>
          <div class="detail-head"><strong>{detailKey.name || "未命名密钥"}</strong> <StatusBadge k={detailKey} /> <span class="mono">{detailKey.key}</span></div>
          <h3 class="subsection-title">分组优先级</h3>
          <GroupDisplay text={detailKey.group} />
          <dl class="facts">
            {([
              ["跨分组重试", detailKey.cross_group_retry ? "已启用" : "未启用"],
              ["剩余额度", detailKey.unlimited_quota ? "不限额度" : quotaText(detailKey.remain_quota ?? 0, quotaPer)],
              ["已用额度", quotaText(detailKey.used_quota ?? 0, quotaPer)],
              ["创建时间", keyTime(detailKey.created_time)], ["过期时间", keyTime(detailKey.expired_time, "永不过期")],
              ["最近使用", keyTime(detailKey.accessed_time)],
              ["模型限制", detailKey.model_limits_enabled ? detailKey.model_limits || "已启用，未返回模型列表" : "未启用"],
              ["允许的 IP", detailKey.allow_ips || "未设置"],
            ] as [string, string][]).map(([k, v]) => <div class="fact" key={k}><dt>{k}</dt><dd>{v}</dd></div>)}
          </dl>
          {detailKey.unlimited_quota && <p class="small muted">不限额度仍受账户余额及平台政策限制。</p>}
          {keyStatus(detailKey) !== "available" && <Notice tone="warn">{STATUS_LABEL[keyStatus(detailKey)]}，不能用于新的配置操作。</Notice>}
          <p class="small muted">默认密钥只用于下次配置预选，不代表已应用到工具。</p>
          <div class="button-row">
            <button type="button" class="btn-ghost" disabled>配置接入</button>
            <button type="button" class="btn-ghost" disabled={busy || !!usability(snap, detailKey)} onClick={() => void copy(detailKey)}>复制密钥</button>
            <button type="button" class="btn-ghost" disabled={!write} onClick={() => setEditor({ keyId: detailKey.id })}>编辑</button>
            <button type="button" class="btn-ghost" disabled={busy || !!usability(snap, detailKey)} onClick={() => openConfirm({ kind: "default", key: detailKey })}>设为默认</button>
            <button type="button" class="btn-ghost" disabled={busy || !write} onClick={() => openConfirm({ kind: "toggle", key: detailKey })}>{detailKey.status === 1 ? "停用" : "启用"}</button>
            <button type="button" class="btn-danger push-right" disabled={busy || !write} onClick={() => openConfirm({ kind: "delete", key: detailKey })}>删除</button>
          </div>
        </Modal>
      )}
      <Confirm open={!!confirm} title={confirmTitle} danger={confirm?.kind === "delete" || confirm?.kind === "revoke"}
        confirmLabel={confirm?.kind === "default" ? "设为默认" : "确认操作"} busy={busy || providers.loading || !!providers.failed}
        onClose={() => setConfirm(null)} onConfirm={() => void run()}>
        {confirm?.kind === "default" || confirm?.kind === "mint" ? <p>此操作会更新本机默认凭据，仅用于下次配置预选。已安装工具不会自动切换。</p> : (
          <>
            <p>{IMPACT}</p>
            <p>已确认的本机绑定：{bindings.length ? bindings.join("、") : "暂无可确认的绑定；仍可能被其他客户端使用。"}</p>
            {confirm?.kind !== "revoke" && confirmKey && isDefault(confirmKey) && <Notice tone="warn">此密钥是当前本机默认密钥，删除后需要重新选择。</Notice>}
          </>
        )}
        <ErrorBanner error={error ?? providers.failed} />
        {providers.failed && <button type="button" class="btn-ghost" onClick={() => confirm && openConfirm(confirm)}>重新读取受影响配置</button>}
      </Confirm>
      <Modal open={importing} title="验证并导入密钥" description="导入会更新本机默认凭据，不会自动应用到工具。" variant="compact"
        onClose={() => { if (importField.current) importField.current.value = ""; setImporting(false); }} busy={busy}
        footer={<>
          <button type="button" class="btn-ghost" disabled={busy} onClick={() => { if (importField.current) importField.current.value = ""; setImporting(false); }}>取消</button>
          <button type="submit" form="import-form" class="btn-primary" disabled={busy}>{busy ? "正在验证…" : "验证并导入"}</button>
        </>}>
        <form id="import-form" onSubmit={(e) => void submitImport(e)}>
          <ErrorBanner error={error} />
          <Field label="API 密钥">
            <input ref={importField} class="input mono" type="password" autoComplete="off" spellcheck={false} placeholder="请输入平台密钥" />
          </Field>
          <Notice>此输入仅用于一次原生验证，不保存到浏览器或表单缓存。关闭或提交后清空输入。</Notice>
        </form>
      </Modal>
      {editor && <KeyEditor open snap={snap} keyId={editor.keyId} onClose={() => setEditor(null)}
        onSaved={(k) => { if (detail === k.id) setDetail(k.id); setSuccess("密钥已保存；工具配置仍需单独确认并应用。"); }} />}
    </div>
  );
}
