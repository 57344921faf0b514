// The access configuration page: for one client at a time, the providers
// saved for it and which one it really uses; switch, delete and restore,
// stop the client's processes, and add or edit platform providers.
import { useEffect, useRef, useState } from "preact/hooks";
import { toErrorRecord, type ErrorRecord } from "../bridge";
import { additionalClients, core, localProviders, platformProviders } from "../commands";
import { ProviderEditor } from "../access/ProviderEditor";
import { OfficialSwitchDialog } from "../access/OfficialSwitch";
import { ProxyPortNotice } from "../access/ProxyPort";
import {
  addedText, agentKey, cardStatus, chosenClient, KEYRING_REQUIRED, keyringMissing, withoutKeyringRefusal, clientById, CLIENTS, currentProvider, deleteDisabled, distinctWarnings, needsConfirmation,
  offersRestore, overallStatus, pendingProvider, PLATFORM_CONNECTED, platformConnected, refusedWith, RESTORED, restoredText, RESTORE_OUTSIDE_EDIT, RESTORE_STALE, ROUTED,
  routedProvider, STORAGE_KEY, stopText, switchWord, usedWord, visibleProviders,
} from "../access/rules";
import { BrandMark, ToolLogo } from "../app/brand";
import { useAppContext } from "../app/context";
import type { Go } from "../app/routes";
import { Icon } from "../app/icons";
import { GEMINI_TRUST } from "../app/platform";
import { queryParam, type Rec } from "../app/routes";
import { Confirm, EmptyState, ErrorBanner, Notice, PageHeader, Pill, refusalHeadline, Skeleton } from "../app/ui";
import { CONNECTION_CHANGED, LIBRARY_CHANGED } from "../events";
import { agentsCache } from "../setup/agents";
import { useAgentsView } from "../setup/store";
import { cutShort, cutShortHint, TO_MAINTENANCE } from "./toolRows";

type Pending = { kind: "apply" | "delete" | "restore"; item: Rec } | null;

type EditorTarget = "closed" | "new" | Rec;

function storedView(): string | null {
  try {
    return localStorage.getItem(STORAGE_KEY);
  } catch {
    return null;
  }
}

export function AccessPage({ route, go }: { route: string; go: Go }) {
  const { snapshot: snap, reload } = useAppContext();
  const agentsView = useAgentsView(snap);
  const client = chosenClient(queryParam(route, "client"), storedView());
  const info = clientById(client);
  const subject = snap?.account_subject ?? null;
  const issuer = snap?.settings?.issuer ?? null;
  const [items, setItems] = useState<Rec[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [view, setView] = useState<Rec | null>(null);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [success, setSuccess] = useState("");
  const [editor, setEditor] = useState<EditorTarget>("closed");
  const [pending, setPending] = useState<Pending>(null);
  // A restore refused over files edited outside: the provider and the view
  // the refusal was about, until the user confirms or cancels.
  const [outsideEdit, setOutsideEdit] = useState<{ item: Rec; view: Rec } | null>(null);
  const [stopTarget, setStopTarget] = useState<"codex" | "claude" | null>(null);
  const [stopBusy, setStopBusy] = useState(false);
  const stopRef = useRef(false);
  const [desktopRestore, setDesktopRestore] = useState(false);
  const [clientRestore, setClientRestore] = useState(false);
  const [official, setOfficial] = useState(false);
  const loads = useRef(0);
  const shown = useRef(true);

  useEffect(() => () => { shown.current = false; }, []);
  useEffect(() => {
    try {
      localStorage.setItem(STORAGE_KEY, JSON.stringify({ client, section: "direct" }));
    } catch {
      // Storage may be unavailable; the page still shows the client.
    }
  }, [client]);

  const load = async () => {
    const n = ++loads.current;
    setLoading(true);
    try {
      const [list, v] = await Promise.all([
        localProviders.list(client) as Promise<Rec[]>,
        info.kind === "mode" ? (platformProviders.view(client) as Promise<Rec>) : Promise.resolve(null),
      ]);
      if (n !== loads.current || !shown.current) return;
      setItems(Array.isArray(list) ? list : []);
      setLoaded(true);
      setView(v);
    } catch (e) {
      if (n !== loads.current || !shown.current) return;
      setError(toErrorRecord(e));
    } finally {
      if (n === loads.current && shown.current) setLoading(false);
    }
  };

  useEffect(() => {
    setView(null);
    setItems([]);
    setLoaded(false);
    setEditor("closed");
    setError(null);
    setSuccess("");
    setPending(null);
    setOutsideEdit(null);
    void load();
  }, [client, subject, issuer]);

  useEffect(() => {
    const onChange = () => void load();
    window.addEventListener(LIBRARY_CHANGED, onChange);
    return () => window.removeEventListener(LIBRARY_CHANGED, onChange);
  }, [client]);

  if (!snap) return null;

  const afterChange = async () => {
    agentsCache.invalidate();
    window.dispatchEvent(new Event(CONNECTION_CHANGED));
    await Promise.allSettled([load(), reload()]);
  };

  // Runs one action under the page's busy flag, set before the first await.
  const act = async (work: () => Promise<void>, refresh = true): Promise<boolean> => {
    if (busyRef.current) return false;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    let ok = false;
    try {
      await work();
      ok = true;
    } catch (e) {
      setError(toErrorRecord(e));
    } finally {
      if (refresh) await afterChange();
      busyRef.current = false;
      setBusy(false);
    }
    return ok;
  };

  const noKeyring = keyringMissing(client, snap.vault_backend);
  const visible = noKeyring ? withoutKeyringRefusal(visibleProviders(items, client)) : visibleProviders(items, client);
  const agent = (snap.settings?.agents?.[agentKey(client)] ?? null) as Rec | null;
  const binding = (agent?.applied_binding ?? null) as Rec | null;
  const current = currentProvider(client, visible, view, binding);
  const platform = !current && platformConnected(client, agent, view);
  // Codex's file still on the relay after a connection cut short, its record lost.
  const cut = client === "codex" && !current && !platform ? cutShort(agentsView.view, "codex") : null;
  const status = overallStatus(client, visible, view, current, platform, !!cut);
  const routed = current ? null : routedProvider(client, visible, view);
  const waiting = current || routed ? null : pendingProvider(client, visible, view);
  const desktopHistory = client === "claude_desktop" && !!binding;

  const modeRequest = (item: Rec, accept: boolean, seen: Rec | null = view) => ({
    client, mode: "direct", default_provider: item.profile.id, members: [item.profile.id],
    expected_config: seen?.config_fingerprint, expected_state: seen?.state_fingerprint, accept_conflicts: accept,
  });
  const switchRequest = (item: Rec) => ({
    id: item.profile.id, expected_revision: item.profile.revision, expected_config: item.config_fingerprint,
  });

  const doSwitch = async (item: Rec, confirmed: boolean) => {
    if (busyRef.current || noKeyring) return;
    if (!confirmed && needsConfirmation(view, item)) {
      setPending({ kind: "apply", item });
      return;
    }
    const ok = await act(async () => {
      if (info.kind === "mode") {
        if (!view) throw { code: "CONFIG_AMBIGUOUS", message: "配置状态尚未加载" };
        await platformProviders.apply(modeRequest(item, confirmed));
      } else {
        await localProviders.switch(switchRequest(item));
      }
    });
    if (ok) {
      setSuccess(info.kind === "pick" ? addedText(client, item.profile.model)
        : client === "gemini" ? `已应用直连配置，请重新打开客户端。${GEMINI_TRUST}` : "已应用直连配置，请重新打开客户端。");
      setPending(null);
    }
  };

  // Restores a connection-mode client against the view as it is now: the
  // view is read again first, so that a copy older than the files is never
  // what the back end compares. Files edited since the mode wrote them are
  // not replaced here: the refusal opens its own confirmation, and only the
  // view confirmed there (`confirmed`) lets the restore overwrite them; the
  // back end keeps a copy of what it replaces. The text to show once done;
  // null when it asks.
  const restoreMode = async (item: Rec, confirmed: Rec | null): Promise<string | null> => {
    for (let tries = 0; ; tries++) {
      const now = confirmed ?? ((await platformProviders.view(client)) as Rec);
      try {
        if (Array.isArray(now?.members) && now.members.length > 0) return restoredText(await platformProviders.restore(modeRequest(item, confirmed !== null, now)));
        await core.disconnect(client, true);
        return restoredText(null);
      } catch (e) {
        if (refusedWith(e, RESTORE_OUTSIDE_EDIT)) {
          setOutsideEdit({ item, view: now });
          return null;
        }
        // Changed again since it was read (or since the user confirmed):
        // read once more, and ask again when the edit is still there.
        if (refusedWith(e, RESTORE_STALE) && tries === 0) {
          confirmed = null;
          continue;
        }
        throw e;
      }
    }
  };

  const confirmOutsideEdit = async () => {
    if (!outsideEdit) return;
    const asked = outsideEdit;
    setSuccess("");
    let restored: string | null = null;
    await act(async () => { restored = await restoreMode(asked.item, asked.view); });
    // Closed unless the restore asked again about a newer edit.
    setOutsideEdit((shown) => (shown === asked ? null : shown));
    if (restored) setSuccess(restored);
  };

  const confirmPending = async () => {
    if (!pending) return;
    const { kind, item } = pending;
    if (kind === "apply") return doSwitch(item, true);
    setSuccess("");
    let restored: string | null = kind === "restore" ? RESTORED : null;
    const ok = await act(async () => {
      if (kind === "delete") {
        await localProviders.delete(item.profile.id, item.profile.revision);
      } else if (info.kind === "mode") {
        restored = await restoreMode(item, null);
      } else {
        // The client rewrites its own file when it runs (OpenCode adds its
        // "$schema" line), so the fingerprint is read when the user
        // confirms, not when the list was shown; the provider's revision
        // stays the one shown, and the back end still refuses when a field
        // this system wrote was changed.
        const now = ((await localProviders.list(client)) as Rec[]).find((i) => i.profile?.id === item.profile.id);
        await localProviders.restore({ ...switchRequest(item), expected_config: now?.config_fingerprint ?? item.config_fingerprint });
      }
    });
    // Either way the dialog closes: a refusal's reason shows in the page's
    // banner, and confirming again would only repeat it; an edit made
    // outside is asked about in a dialog of its own.
    setPending(null);
    if (ok && restored) setSuccess(restored);
  };

  const stopProcesses = async () => {
    if (!stopTarget || stopRef.current) return;
    stopRef.current = true;
    setStopBusy(true);
    setError(null);
    try {
      const result = (await additionalClients.stopProcesses(stopTarget)) as Rec;
      setSuccess(stopText(result));
      setStopTarget(null);
    } catch (e) {
      setError(toErrorRecord(e));
    } finally {
      stopRef.current = false;
      setStopBusy(false);
    }
  };

  const ownRestore = async (close: () => void) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      if (client === "claude_desktop") await additionalClients.restoreDesktop();
      else if (client === "workbuddy") await additionalClients.restoreWorkbuddy();
      else if (client === "gemini") await additionalClients.restoreGemini();
      else await additionalClients.restoreAntigravity();
      close();
      await afterChange();
    } catch (e) {
      setError(toErrorRecord(e));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const restoreItem = visible.find((i) => i.profile?.id === view?.default_provider) ?? null;
  const stopName = client === "codex" ? "Codex" : "Claude";
  // Where the agents view says the desktop apps have no build (Linux), there
  // is no Claude desktop process to close from its page.
  const desktopApps = agentsView.view?.codex_desktop_applicable === true;
  const pendingName = pending ? String(pending.item.profile.name ?? "") : "";
  const managed = info.kind === "mode" && !!view && Array.isArray(view.members) && view.members.length > 0;
  const editorKey = editor === "closed" ? "" : `${client}|${issuer}|${subject}|${editor === "new" ? "new" : editor.profile.id}`;

  return (
    <div class="access-page">
      <PageHeader title="接入配置" subtitle="使用平台密钥连接客户端。" actions={
        <label class="client-select">
          <span class="form-label">客户端</span>
          <ToolLogo tool={client} size={22} />
          <select class="input" aria-label="接入客户端" value={client} disabled={busy}
            onChange={(e) => go(`/keys?client=${encodeURIComponent((e.target as HTMLSelectElement).value)}&section=direct`)}>
            {CLIENTS.map((c) => <option key={c.id} value={c.id}>{c.label}</option>)}
          </select>
        </label>} />

      <section class="card access-current" aria-label="当前实际接入">
        <ToolLogo tool={client} size={40} />
        <div class="access-current-body">
          <span class="muted">{info.label} · {view?.mode === "route" ? "当前路由模式" : "直连"}</span>
          <strong>{current ? String(current.profile.name) : routed ? String(routed.profile.name) : waiting ? String(waiting.profile.name) : desktopHistory ? "历史桌面配置" : platform ? "平台接入" : cut ? "平台接入 · 接入未完成" : "尚未应用平台配置"}</strong>
          <span class="mono">{current ? String(current.profile.model ?? "") : routed ? String(routed.profile.model ?? "") : (client === "claude_desktop" || platform || waiting) && binding ? String(binding.model ?? "") : cut ? String(cut.base_url ?? "") : "选择一个配置开始"}</span>
        </div>
        <Pill tone={cut ? "warn" : status === "使用中" || status === PLATFORM_CONNECTED || status === ROUTED ? "ok" : "muted"}>{desktopHistory && !current ? "历史配置" : status}</Pill>
      </section>

      {cut && (
        <Notice tone="warn">{cutShortHint(cut)}
          <button type="button" class="btn-link" onClick={() => go("/maintenance")}>{TO_MAINTENANCE}</button></Notice>
      )}

      {waiting && <Notice tone="warn">「{String(waiting.profile.name)}」的修改尚未应用，客户端仍在使用修改前的配置和密钥。点击“启用”应用修改。</Notice>}
      {view && view.mode !== "direct" && <Notice tone="warn">当前仍在使用历史路由配置。点击服务商的“启用”后才会切换为直连。</Notice>}
      {info.kind === "mode" && (
        <ProxyPortNotice views={[view]} onChanged={afterChange}
          onRestore={restoreItem && !busy ? () => void doSwitch(restoreItem, false) : undefined} />
      )}
      <ErrorBanner error={error} headline={refusalHeadline(error)} />
      {success && <Notice tone="ok">{success}</Notice>}
      {noKeyring && <Notice tone="warn">{KEYRING_REQUIRED}</Notice>}
      {distinctWarnings(visible).map((w) => <Notice tone="warn" key={w}>{w}</Notice>)}

      <div class="access-toolbar">
        {client === "codex" && <button type="button" class="btn-ghost" disabled={busy} onClick={() => setOfficial(true)}>切回官方会员</button>}
        {(client === "codex" || client === "claude" || (client === "claude_desktop" && desktopApps)) && (
          <button type="button" class="btn-ghost" onClick={() => setStopTarget(client === "codex" ? "codex" : "claude")}>关闭 {stopName} 进程</button>
        )}
        <button type="button" class="btn-primary" disabled={busy || !snap.signed_in || noKeyring} onClick={() => setEditor("new")}>＋ 添加服务商</button>
      </div>

      {!snap.signed_in && (
        <Notice>登录平台后可添加服务商。 <button type="button" class="btn-link" onClick={() => go("/account")}>前往账户</button></Notice>
      )}
      {desktopHistory && <button type="button" class="btn-ghost access-restore" disabled={busy} onClick={() => setDesktopRestore(true)}>恢复桌面端接入前配置</button>}
      {(client === "workbuddy" || client === "antigravity" ||
        (client === "gemini" && binding?.credential_ref?.source !== "local_provider")) && binding && (
        <button type="button" class="btn-ghost access-restore" disabled={busy} onClick={() => setClientRestore(true)}>恢复接入前配置</button>
      )}

      {loading && !loaded ? <Skeleton rows={3} /> : visible.length > 0 ? (
        <ul class="provider-list" aria-label="已保存的服务商">
          {visible.map((item) => (
            <ProviderCard key={item.profile.id} item={item} client={client} current={current} view={view} snap={snap} busy={busy} blocked={noKeyring}
              loading={loading} onSwitch={() => void doSwitch(item, false)} onEdit={() => setEditor(item)}
              onDelete={() => setPending({ kind: "delete", item })} onRestore={() => setPending({ kind: "restore", item })} />
          ))}
        </ul>
      ) : (
        <EmptyState title="添加第一组平台接入" description="选择平台个人密钥、线路和模型，保存后即可启用。" icon="key" />
      )}

      <Confirm open={pending?.kind === "apply"} title="确认覆盖接入配置" busy={busy} onClose={() => setPending(null)} onConfirm={() => void confirmPending()}>
        <p>客户端配置或环境变量已变化，请确认后应用直连。</p>
      </Confirm>
      <Confirm open={pending?.kind === "delete"} title="删除配置" danger busy={busy} onClose={() => setPending(null)} onConfirm={() => void confirmPending()}>
        <p>确认删除「{pendingName}」？</p>
      </Confirm>
      <Confirm open={pending?.kind === "restore"} title="恢复接入前配置" busy={busy} onClose={() => setPending(null)} onConfirm={() => void confirmPending()}>
        <p>确认恢复「{pendingName}」？</p>
        {managed && <Notice tone="warn">之后的手动修改可能被覆盖</Notice>}
      </Confirm>
      <Confirm open={outsideEdit !== null} title="确认覆盖外部修改" busy={busy} confirmLabel="确认恢复"
        onClose={() => setOutsideEdit(null)} onConfirm={() => void confirmOutsideEdit()}>
        <p>{RESTORE_OUTSIDE_EDIT}</p>
        <p class="muted">恢复会以接入前的配置替换这些修改，被替换的文件会先另存备份。</p>
      </Confirm>
      <Confirm open={stopTarget !== null} title={`关闭 ${stopName} 进程`} danger busy={stopBusy} confirmLabel="关闭进程"
        onClose={() => setStopTarget(null)} onConfirm={() => void stopProcesses()}>
        <p>将关闭可识别的客户端及命令行进程，未保存的工作可能丢失。</p>
      </Confirm>
      <Confirm open={desktopRestore} title="恢复桌面端接入前配置" busy={busy} confirmLabel="确认恢复"
        onClose={() => setDesktopRestore(false)} onConfirm={() => void ownRestore(() => setDesktopRestore(false))}>
        <p>将恢复首次接入前保存的 Claude Desktop 配置。</p>
      </Confirm>
      <Confirm open={clientRestore} title="恢复接入前配置" busy={busy} confirmLabel="确认恢复"
        onClose={() => setClientRestore(false)} onConfirm={() => void ownRestore(() => setClientRestore(false))}>
        <p>将恢复首次接入前保存的客户端配置。</p>
      </Confirm>

      {editor !== "closed" && (
        <ProviderEditor key={editorKey} snap={snap} client={client} item={editor === "new" ? null : editor}
          onClose={() => setEditor("closed")} onSaved={afterChange} onReload={() => reload()} />
      )}
      {official && <OfficialSwitchDialog onClose={() => setOfficial(false)} onChanged={afterChange} />}
    </div>
  );
}

function ProviderCard({ item, client, current, view, snap, busy, blocked, loading, onSwitch, onEdit, onDelete, onRestore }: {
  item: Rec; client: string; current: Rec | null; view: Rec | null; snap: NonNullable<ReturnType<typeof useAppContext>["snapshot"]>;
  busy: boolean; blocked: boolean; loading: boolean; onSwitch: () => void; onEdit: () => void; onDelete: () => void; onRestore: () => void;
}) {
  const p = item.profile as Rec;
  const link = p.platform as Rec | undefined;
  const isCurrent = current?.profile?.id === p.id;
  const st = cardStatus(client, item, current, view);
  const name = String(p.name ?? "");
  const restore = offersRestore(client, item, view);
  const del = !item.gateway_id;
  const models = Array.isArray(link?.models) ? link!.models.length : 0;
  return (
    <li class={`card provider-card${isCurrent ? " provider-current" : ""}`}>
      <div class="provider-logo">{link ? <BrandMark snap={snap} variant="mark" /> : <ToolLogo tool={client} size={32} />}</div>
      <div class="provider-body">
        <div class="provider-title"><strong>{name}</strong> <Pill tone={st.tone}>{st.text}</Pill></div>
        {link?.notes && <div class="muted">{String(link.notes)}</div>}
        <div class="mono provider-url" title={String(p.base_url ?? "")}>{String(p.base_url ?? "")}</div>
        <div class="muted">默认模型 {String(p.model ?? "")} · {String(p.masked_key ?? "")}{link ? ` · ${models} 个模型` : ""}</div>
        {link && link.subject !== snap.account_subject && <div class="form-error">属于其他平台账户，请切回原账户后使用</div>}
      </div>
      <div class="provider-actions">
        <button type="button" class={isCurrent ? "btn-ghost" : "btn-primary"} disabled={isCurrent || busy || blocked || loading || item.key_present === false}
          onClick={onSwitch}>{isCurrent ? usedWord(client) : switchWord(client)}</button>
        {link && <button type="button" class="btn-ghost" disabled={busy} onClick={onEdit}>编辑</button>}
        {(del || restore) && (
          <details class="more-menu">
            <summary class="btn-ghost" aria-label={`更多操作 ${name}`} role="button">更多<Icon name="caret-down" size={14} /></summary>
            <div class="more-menu-list">
              {del && <button type="button" class="btn-quiet" disabled={deleteDisabled(item, current, view, busy)}
                onClick={(e) => { (e.currentTarget.closest("details") as HTMLDetailsElement).open = false; onDelete(); }}>删除配置</button>}
              {restore && <button type="button" class="btn-quiet" disabled={busy}
                onClick={(e) => { (e.currentTarget.closest("details") as HTMLDetailsElement).open = false; onRestore(); }}>恢复接入前配置</button>}
            </div>
          </details>
        )}
      </div>
    </li>
  );
}
