// The key picker: one of the account's personal keys, or the local default
// application or imported key, for a tool to use.
import { useEffect, useState } from "preact/hooks";
import { call } from "../bridge";
import type { Snapshot } from "../commands";
import type { Rec } from "../app/routes";
import { EmptyState, Modal, Notice, Skeleton } from "../app/ui";
import { FilterBar, GroupDisplay, StatusBadge } from "./display";
import { KeyEditor } from "./KeyEditor";
import { filterActive, keyCache, NO_FILTER, scopeOf, useKeyList, type Filters } from "./list";
import { compatibility, parseGroups, quotaText, usability } from "./rules";

export interface KeyChoice { credentialRef: Rec; key: Rec | null; name: string; mask: string; groups: string[] }

export function choiceFor(snap: Snapshot, key: Rec): KeyChoice {
  const g = parseGroups(key.group);
  return {
    credentialRef: { source: "user", issuer: snap.settings?.issuer, subject: snap.account_subject, id: key.id, local_handle: null },
    key, name: key.name, mask: key.key, groups: g.ok ? g.groups : [],
  };
}

export function KeyPicker({ open, snap, onClose, onSelect, current, model, personalOnly }: {
  open: boolean; snap: Snapshot; onClose: () => void; onSelect: (choice: KeyChoice) => void;
  current: KeyChoice | null; model?: string | null; personalOnly?: boolean;
}) {
  const [filters, setFilters] = useState<Filters>(NO_FILTER);
  const [selected, setSelected] = useState<Rec | null>(null);
  const [fallback, setFallback] = useState<KeyChoice | null>(null);
  const [fallbackChosen, setFallbackChosen] = useState(false);
  const [editor, setEditor] = useState<{ keyId: number | null } | null>(null);
  const [created, setCreated] = useState(false);
  const [options, setOptions] = useState<Rec | null>(null);
  const list = useKeyList(snap, open, filters);
  const scope = scopeOf(snap);
  const quotaPer = Number(snap.settings?.quota_per_unit ?? 0);

  useEffect(() => {
    if (!open) return;
    setFilters(NO_FILTER); setEditor(null); setCreated(false); setSelected(null); setFallback(null); setFallbackChosen(false);
    const ref = current?.credentialRef;
    const mine = ref && ref.issuer === snap.settings?.issuer && ref.subject === snap.account_subject;
    if (current && mine && current.key) setSelected(current.key);
    else if (current && !current.key) { setFallback(current); setFallbackChosen(true); }
    else if (!personalOnly && snap.has_cli_key && snap.settings?.cli_key_source !== "user") {
      call<Rec>("default_credential_ref").then((r) => {
        const g = parseGroups(snap.settings?.selection_group);
        setFallback({ credentialRef: r, key: null, name: r?.source === "cli" ? "当前应用专用密钥" : "当前手动导入密钥",
          mask: snap.settings?.cli_key_masked ?? "", groups: g.ok ? g.groups : [] });
      }, () => {});
    }
    keyCache.keyOptions(snap).then(setOptions, () => setOptions(null));
  }, [open, scope]);
  useEffect(() => keyCache.subscribe((s) => { if (s === "stale") { setSelected(null); setFallback(null); } }), []);

  if (!open) return null;
  const failed = !!list.error;
  const selectedUsable = selected && !usability(snap, selected);
  const canUse = !list.loading && !failed && (
    (fallbackChosen && fallback && (fallback.credentialRef?.source !== "user" || snap.user_key_write_available))
    || (!fallbackChosen && selectedUsable && !!snap.account_subject));
  const use = () => {
    if (!canUse) return;
    onSelect(fallbackChosen && fallback ? fallback : choiceFor(snap, selected!));
    onClose();
  };
  const compat = selected && model ? compatibility(selected, model, options) : null;
  const visible = selected && list.rows.some((r) => r.id === selected.id);
  return (
    <>
      <Modal open title="选择用于安装或切换的密钥" description="选择保留在本次草稿中。可保存供此工具下次使用，或在连接时应用。"
        onClose={onClose} variant="wide"
        footer={<>
          <span class="muted small footer-note">确认后可保存或应用</span>
          <button type="button" class="btn-ghost" onClick={onClose}>取消</button>
          <button type="button" class="btn-primary" disabled={!canUse} onClick={use}>使用此密钥</button>
        </>}>
        {fallback && (
          <button type="button" class={`toggle-card${fallbackChosen ? " is-active" : ""}`} aria-pressed={fallbackChosen}
            onClick={() => { setFallbackChosen(true); setSelected(null); }}>
            <strong>{fallback.name}</strong> <span class="mono">{fallback.mask}</span>
            <span class="muted small">{fallback.credentialRef?.source === "user" ? "本机保存的个人密钥；分组与限制将在使用时重新检查。" : "来源独立管理；分组与限制将由原生预检确认。"}</span>
          </button>
        )}
        <div class="section-head">
          <h3 class="subsection-title">个人密钥</h3>
          <button type="button" class="btn-ghost" disabled={!snap.signed_in || !snap.user_key_write_available}
            onClick={() => setEditor({ keyId: null })}>＋ 创建并选择</button>
        </div>
        {!snap.signed_in ? <Notice>登录后可选择个人密钥。默认自动配置会在安装时引导登录。</Notice>
          : !snap.user_key_read_available ? <Notice tone="warn">当前授权不能读取个人密钥，请重新登录授权。</Notice> : (
          <>
            <FilterBar filters={filters} onChange={(f) => { setFilters(f); list.setPage(1); }} groups={list.groups} />
            <p class="muted small">搜索与筛选覆盖账户可见的全部密钥。共 {list.total} 条记录{filterActive(filters) ? "，正在显示匹配结果。" : `，当前第 ${list.page} 页。`}</p>
            {list.error && <Notice tone="warn">{list.error.message}</Notice>}
            {list.loading ? <Skeleton rows={4} /> : list.rows.length === 0 ? (
              <EmptyState title={list.total === 0 ? "暂无个人密钥" : "本页没有匹配的个人密钥"} description="调整筛选条件或翻页，也可创建新的密钥。" />
            ) : (
              <div role="radiogroup" aria-label="个人密钥"><ul class="picker-rows">
                {list.rows.map((k) => {
                  const reason = usability(snap, k);
                  const isSel = !fallbackChosen && selected?.id === k.id;
                  return (
                    <li key={k.id} class={`picker-row${isSel ? " is-active" : ""}`}>
                      <label class="picker-main">
                        <input type="radio" name="picker-key" checked={isSel} disabled={!!reason}
                          onChange={() => { setSelected(k); setFallbackChosen(false); }} />
                        <span class="picker-name"><strong>{k.name || "未命名密钥"}</strong> <StatusBadge k={k} /></span>
                        <span class="mono small">{k.key} · {k.unlimited_quota ? "不限令牌额度" : `${quotaText(k.remain_quota ?? 0, quotaPer)} 剩余`}</span>
                        <GroupDisplay text={k.group} compact />
                        {reason && <span class="text-warn small">{reason}</span>}
                      </label>
                      {isSel && (
                        <div class="picker-detail small">
                          <span>分组与访问限制</span>
                          <button type="button" class="btn-link" disabled={!snap.user_key_write_available} onClick={() => setEditor({ keyId: k.id })}>编辑分组设置</button>
                          <span class="muted">模型限制：{k.model_limits_enabled ? k.model_limits || "未启用" : "未启用"} · 跨分组重试：{k.cross_group_retry ? "已启用" : "未启用"}</span>
                        </div>
                      )}
                    </li>
                  );
                })}
              </ul></div>
            )}
            <div class="pager">
              <button type="button" class="btn-ghost" disabled={list.loading || list.page <= 1} onClick={() => list.setPage(list.page - 1)}>上一页</button>
              <span class="small">第 {list.page} / {list.pages} 页 · 本页显示 {list.rows.length} 条</span>
              <button type="button" class="btn-ghost" disabled={list.loading || list.page * 20 >= list.total} onClick={() => list.setPage(list.page + 1)}>下一页</button>
            </div>
          </>
        )}
        {created && <Notice tone="ok">密钥已创建并加入本次选择。取消配置不会自动删除该密钥。</Notice>}
        {selected && !visible && !fallbackChosen && <p class="small">本次已选择：{selected.name} · {selected.key}。可翻页查看其他密钥。</p>}
        {compat && (
          <Notice tone={compat.kind === "incompatible" ? "warn" : "info"}>
            {compat.text}{compat.kind === "incompatible" ? " 可以先选择此密钥，再更改模型或使用自动选择。" : ""}
          </Notice>
        )}
        {selected && !snap.account_subject && <Notice tone="warn">缺少账户身份信息，请刷新登录状态后再选择个人密钥。</Notice>}
      </Modal>
      {editor && (
        <KeyEditor open snap={snap} keyId={editor.keyId} createAndSelect={editor.keyId === null} onClose={() => setEditor(null)}
          onSaved={(k) => { setSelected(k); setFallbackChosen(false); if (editor.keyId === null) setCreated(true); }} />
      )}
    </>
  );
}
