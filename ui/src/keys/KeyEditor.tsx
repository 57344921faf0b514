// The key editor: creates or edits a personal key, guarded against
// duplicate creation and against overwriting a key changed elsewhere.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, toErrorRecord, type ErrorRecord } from "../bridge";
import type { Snapshot } from "../commands";
import { maskKey } from "../app/format";
import type { Rec } from "../app/routes";
import { Confirm, ErrorBanner, Field, Modal, Notice, Skeleton } from "../app/ui";
import { keyCache, scopeOf } from "./list";
import { GroupPriority, retryEligible } from "./GroupPriority";
import { nameError, parseGroups } from "./rules";

const EDITABLE = ["name", "expired_time", "remain_quota", "unlimited_quota", "model_limits_enabled", "model_limits", "allow_ips", "group", "cross_group_retry"];

export function newForm(): Rec {
  return { name: "", expired_time: -1, remain_quota: 0, unlimited_quota: true, model_limits_enabled: false, model_limits: "", allow_ips: null, group: "", cross_group_retry: false };
}
export function editable(key: Rec): Rec {
  return Object.fromEntries(EDITABLE.map((f) => [f, key[f] ?? newForm()[f]]));
}

// Key options built from the relay's model catalogue when the platform has none.
export function catalogueOptions(catalogue: Rec, autoGroup: string | null): Rec {
  const groups: Rec[] = [];
  for (const [name, entry] of Object.entries(catalogue ?? {})) {
    if (!name.trim()) continue;
    const e = (entry ?? {}) as Rec;
    const models = [...new Set([...(e.models ?? []), ...(e.image_generation_models ?? []), ...(e.video_generation_models ?? [])])];
    groups.push({ id: name, description: null, ratio: null, models });
  }
  if (autoGroup && !groups.some((g) => g.id === autoGroup)) groups.unshift({ id: autoGroup, description: "自动选择可用线路与分组", ratio: null, models: null });
  const available = groups.length > 0;
  return {
    available, schema_version: 1, scope: "personal_keys", models: null, groups,
    policy: { allow_empty_group: false, auto_group: autoGroup, retry_with_multiple_groups: false, retry_with_auto_group: false },
    capabilities: { groups_read: available, groups_write: false, models_read: false },
    unavailable_reason: available ? null : "model_catalog_empty", source: "model_catalog_fallback",
  };
}

export { retryEligible } from "./GroupPriority";

export function quotaFromText(text: string, q: number): number {
  return Math.round(Number(text) * q);
}

export interface FieldErrors { name?: string; quota?: string; expiry?: string; group?: string; models?: string }

export function validate(form: Rec, quotaTextValue: string, ctx: { unconfirmed: boolean; isNew: boolean; options: Rec | null }): FieldErrors {
  const e: FieldErrors = {};
  const n = nameError(form.name);
  if (n) e.name = n;
  if (!form.unlimited_quota && (!Number.isSafeInteger(form.remain_quota) || form.remain_quota < 0 || quotaTextValue.trim() === "")) {
    e.quota = "请输入有效的非负额度，且不超过整数精度范围。";
  }
  if (form.expired_time !== -1 && !(Number.isFinite(form.expired_time) && form.expired_time > 0)) e.expiry = "请选择有效的过期时间。";
  if (ctx.unconfirmed) e.group = "暂时无法确认密钥权限，请重新授权或稍后重试。";
  else if (ctx.isNew && ctx.options?.available && !ctx.options?.policy?.allow_empty_group) {
    const g = parseGroups(form.group);
    if (g.ok && g.groups.length === 0) e.group = "请选择至少一个平台提供的分组。";
  }
  if (form.model_limits_enabled && !String(form.model_limits ?? "").split(",").some((m: string) => m.trim())) {
    e.models = "启用模型限制后，请至少选择一个模型。";
  }
  return e;
}

function localInput(sec: number): string {
  const d = new Date(sec * 1000);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function KeyEditor({ open, snap, keyId, onClose, onSaved, createAndSelect }: {
  open: boolean; snap: Snapshot; keyId: number | null; onClose: () => void; onSaved: (key: Rec) => void; createAndSelect?: boolean;
}) {
  const q = (snap.settings?.quota_per_unit ?? 0) > 0 ? Number(snap.settings!.quota_per_unit) : 1;
  const [record, setRecord] = useState<Rec | null>(null);
  const [form, setForm] = useState<Rec>(newForm());
  const [baseline, setBaseline] = useState(JSON.stringify(newForm()));
  const [quotaText, setQuotaText] = useState("0");
  const [options, setOptions] = useState<Rec | null>(null);
  const [optionsLoading, setOptionsLoading] = useState(false);
  const [optionsError, setOptionsError] = useState<ErrorRecord | null>(null);
  const [retry, setRetry] = useState(0);
  const [keyLoading, setKeyLoading] = useState(false);
  const [errors, setErrors] = useState<FieldErrors>({});
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [saving, setSaving] = useState(false);
  const [conflict, setConflict] = useState<Rec | null>(null);
  const [createdId, setCreatedId] = useState<number | null>(null);
  const [ambiguous, setAmbiguous] = useState(false);
  const [discard, setDiscard] = useState(false);
  const [policy, setPolicy] = useState(false);
  const [modelSearch, setModelSearch] = useState("");
  const openRef = useRef(open);
  openRef.current = open;
  const scope = scopeOf(snap);
  const siteId = (snap.site as Rec | null)?.site_id;
  const autoGroup = siteId === "kovrani" || siteId === "tikovra" ? "auto" : null;

  useEffect(() => {
    if (!open) return;
    setRecord(null); setForm(newForm()); setBaseline(JSON.stringify(newForm())); setQuotaText("0");
    setErrors({}); setError(null); setConflict(null); setCreatedId(null); setAmbiguous(false); setModelSearch("");
    if (keyId === null) return;
    setKeyLoading(true);
    call<Rec>("get_user_key", { keyId }).then((k) => {
      const masked: Rec = { ...k, key: maskKey(k.key) };
      setRecord(masked);
      setForm(editable(masked));
      setBaseline(JSON.stringify(editable(masked)));
      setQuotaText(String((masked.remain_quota ?? 0) / q));
    }, (e) => setError(toErrorRecord(e))).finally(() => setKeyLoading(false));
  }, [open, keyId, scope]);

  useEffect(() => {
    if (!open) return;
    setOptionsLoading(true);
    setOptionsError(null);
    (async () => {
      const platform = await keyCache.keyOptions(snap);
      if (platform?.unavailable_reason === "deployment_unsupported") {
        const fallback = catalogueOptions(await call<Rec>("fetch_models"), autoGroup);
        if (fallback.groups.length > 0) return fallback;
      }
      return platform;
    })().then((o) => {
      setOptions(o);
      if (keyId === null && autoGroup && o?.groups?.some((g: Rec) => g.id === "auto")) {
        setForm((f) => (f.group === "" ? { ...f, group: "auto" } : f));
        setBaseline((b) => { const base = JSON.parse(b); return base.group === "" ? JSON.stringify({ ...base, group: "auto" }) : b; });
      }
    }, (e) => {
      const rec = e && typeof e === "object" && "code" in e ? toErrorRecord(e) : { code: "NETWORK", message: "平台分组加载失败，请重试。" };
      setOptionsError(rec);
    }).finally(() => setOptionsLoading(false));
  }, [open, keyId, scope, retry]);

  if (!open) return null;
  const isNew = keyId === null;
  const readOnly = !snap.user_key_write_available;
  const platformDefault = !record && options?.available === false && options?.unavailable_reason === "deployment_unsupported";
  const fallback = !record && options?.source === "model_catalog_fallback";
  const unconfirmed = !record && !platformDefault && !fallback && (!options || !options.available || !options.capabilities?.groups_write);
  const changed = JSON.stringify(form) !== baseline;
  const fieldsDisabled = readOnly || saving || createdId !== null || (!isNew && !record);
  const buttonLabel = saving ? "正在保存…" : createdId !== null ? "重新读取已创建密钥" : isNew && createAndSelect ? "创建并选择" : !isNew ? "保存更改" : "创建密钥";
  const buttonDisabled = keyLoading || optionsLoading || saving || readOnly || (unconfirmed && createdId === null) || !!conflict || ambiguous || (!isNew && !record);
  const set = (patch: Rec) => setForm((f) => ({ ...f, ...patch }));

  const save = async () => {
    if (keyLoading || optionsLoading || saving || readOnly || ambiguous || (!isNew && !record)) return;
    setSaving(true);
    setError(null);
    const saveScope = scope;
    try {
      const saved = await keyCache.guard(async () => {
        if (!isNew) {
          const fresh = await call<Rec>("get_user_key", { keyId });
          if (JSON.stringify(editable(fresh)) !== JSON.stringify(editable(record!))) {
            setConflict({ ...fresh, key: maskKey(fresh.key) });
            return null;
          }
          return call<Rec>("update_user_key", {
            req: { ...editable(record!), ...form, id: record!.id, status: record!.status, expected_fingerprint: record!.editable_fingerprint },
            statusOnly: false,
          });
        }
        const key = createdId !== null ? await call<Rec>("get_user_key", { keyId: createdId })
          : await call<Rec>("create_user_key", { req: { ...form, name: form.name.trim() } });
        setCreatedId(key.id);
        return key;
      });
      if (saved && saveScope === scopeOf(snap) && openRef.current) {
        onSaved({ ...saved, key: maskKey(saved.key) });
        onClose();
      }
    } catch (e) {
      const rec = toErrorRecord(e);
      const created = (rec.params as Rec | undefined)?.created_key_id;
      if (typeof created === "number") setCreatedId(created);
      else if (isNew && createdId === null) setAmbiguous(true);
      setError(rec);
    } finally {
      setSaving(false);
    }
  };
  const press = () => {
    if (createdId !== null) return void save();
    const found = validate(form, quotaText, { unconfirmed, isNew, options });
    setErrors(found);
    if (Object.keys(found).length) return;
    if (!isNew) setPolicy(true);
    else void save();
  };
  const close = () => {
    if (saving) return;
    if (changed && createdId === null) setDiscard(true);
    else onClose();
  };
  const groups = parseGroups(form.group);
  const models: string[] = options?.models ?? [];
  const chosenModels = String(form.model_limits ?? "").split(",").map((m: string) => m.trim()).filter(Boolean);
  return (
    <>
      <Modal open title={isNew ? "新建密钥" : "编辑密钥"} description={isNew ? "填个名称即可创建，创建后可复制密钥使用。" : "修改名称、分组、额度或使用范围。"}
        onClose={close} busy={saving} variant="drawer"
        footer={<>
          <button type="button" class="btn-ghost" disabled={saving} onClick={close}>取消</button>
          <button type="button" class="btn-primary" disabled={buttonDisabled} onClick={press}>{buttonLabel}</button>
        </>}>
        {keyLoading ? <Skeleton rows={7} /> : (
          <div class="key-editor">
            <ErrorBanner error={error} />
            {readOnly && <Notice tone="warn">当前仅可查看密钥。创建和编辑需要重新授权密钥写入权限。</Notice>}
            {ambiguous && <Notice tone="warn">如果创建请求的响应不明确，请先关闭并刷新列表确认结果，再决定是否重试，避免重复创建。</Notice>}
            {createdId !== null && <Notice>密钥已创建。取消本次配置不会删除它；重新读取不会重复创建。</Notice>}
            {conflict && (
              <Notice tone="warn">密钥已被其他客户端修改，尚未覆盖服务端设置。
                <button type="button" class="btn-link" onClick={() => {
                  setRecord(conflict); setForm(editable(conflict)); setBaseline(JSON.stringify(editable(conflict)));
                  setQuotaText(String((conflict.remain_quota ?? 0) / q)); setConflict(null); setError(null);
                }}>载入最新设置并重新编辑</button>
              </Notice>
            )}
            <Field label="密钥名称" error={errors.name}>
              <input class="input" autoFocus maxLength={50} value={form.name} placeholder="例如：工作用 Codex" disabled={fieldsDisabled}
                onInput={(e) => set({ name: (e.target as HTMLInputElement).value })} />
            </Field>
            <section class="editor-section">
              <h3 class="subsection-title">分组</h3>
              {optionsLoading ? <p class="muted small">正在加载平台分组…</p> : optionsError ? (
                <div><p class="text-err small">平台分组加载失败</p><ErrorBanner error={optionsError} />
                  <button type="button" class="btn-ghost" onClick={() => setRetry((n) => n + 1)}>重试加载分组</button></div>
              ) : (
                <GroupPriority value={form.group} retry={form.cross_group_retry} options={options} isNew={isNew}
                  platformDefault={platformDefault} disabled={fieldsDisabled} onChange={set}
                  onError={(message) => setErrors((x) => ({ ...x, group: message }))} />
              )}
              {errors.group && <span class="form-error" role="alert">{errors.group}</span>}
            </section>
            <section class="editor-section">
              <h3 class="subsection-title">额度设置</h3>
              <label class="check"><input type="checkbox" checked={form.unlimited_quota} disabled={fieldsDisabled}
                onChange={(e) => set({ unlimited_quota: (e.target as HTMLInputElement).checked })} />不限令牌额度</label>
              <p class="muted small">仍受账户余额及平台政策限制；已用额度由平台记录。</p>
              {!form.unlimited_quota && (
                <Field label={(snap.settings?.quota_per_unit ?? 0) > 0 ? "剩余额度（USD）" : "剩余额度（原始单位）"} error={errors.quota}
                  hint={(snap.settings?.quota_per_unit ?? 0) > 0 ? `按平台提供的换算比例：${q.toLocaleString("zh-CN")} 原始单位 / 显示单位。` : undefined}>
                  <input class="input" type="number" min={0} step="0.01" value={quotaText} disabled={fieldsDisabled}
                    onInput={(e) => { const t = (e.target as HTMLInputElement).value; setQuotaText(t); set({ remain_quota: quotaFromText(t, q) }); }} />
                </Field>
              )}
            </section>
            <details class="editor-section" open={!!(errors.expiry || errors.models)}>
              <summary>高级设置 <span class="muted small">有效期、模型与 IP 限制</span></summary>
              <label class="check"><input type="checkbox" checked={form.expired_time === -1} disabled={fieldsDisabled}
                onChange={(e) => set({ expired_time: (e.target as HTMLInputElement).checked ? -1 : Math.floor(Date.now() / 1000) + 2592000 })} />永不过期</label>
              {form.expired_time !== -1 && (
                <Field label="过期时间（本机时区）" error={errors.expiry}>
                  <input class="input" type="datetime-local" value={localInput(form.expired_time)} disabled={fieldsDisabled}
                    onInput={(e) => set({ expired_time: Math.floor(new Date((e.target as HTMLInputElement).value).getTime() / 1000) })} />
                </Field>
              )}
              {options?.available && groups.ok && retryEligible(groups.groups, options.policy) && (
                <label class="check"><input type="checkbox" checked={form.cross_group_retry} disabled={fieldsDisabled}
                  onChange={(e) => set({ cross_group_retry: (e.target as HTMLInputElement).checked })} />跨分组重试</label>
              )}
              <label class="check"><input type="checkbox" checked={form.model_limits_enabled}
                disabled={fieldsDisabled || !(options?.available && options?.capabilities?.models_read)}
                onChange={(e) => set({ model_limits_enabled: (e.target as HTMLInputElement).checked })} />启用模型限制</label>
              {!(options?.available && options?.capabilities?.models_read) && <p class="muted small">平台暂未提供模型选项，保留现有设置。</p>}
              {form.model_limits_enabled && (
                <div class="model-limits">
                  <div class="chips">{chosenModels.map((m) => (
                    <span class="chip mono" key={m}>{m}
                      <button type="button" class="icon-button" aria-label={`移除模型 ${m}`} disabled={fieldsDisabled}
                        onClick={() => set({ model_limits: chosenModels.filter((x) => x !== m).join(",") })}>×</button></span>))}
                  </div>
                  <input class="input" aria-label="搜索模型标识" placeholder="搜索完整模型标识" value={modelSearch}
                    onInput={(e) => setModelSearch((e.target as HTMLInputElement).value)} />
                  <div class="checklist">
                    {models.filter((m) => m.includes(modelSearch)).map((m) => (
                      <label class="check mono" key={m}><input type="checkbox" checked={chosenModels.includes(m)} disabled={fieldsDisabled}
                        onChange={(e) => set({ model_limits: ((e.target as HTMLInputElement).checked ? [...chosenModels, m] : chosenModels.filter((x) => x !== m)).join(",") })} />{m}</label>
                    ))}
                    {!models.some((m) => m.includes(modelSearch)) && <p class="muted small">未找到匹配的模型。</p>}
                  </div>
                  {errors.models && <span class="form-error" role="alert">{errors.models}</span>}
                </div>
              )}
              <Field label="允许的 IP" hint="每行一个 IP 地址或 CIDR 网段，留空表示不设置额外 IP 限制。">
                <textarea class="input mono" rows={3} value={form.allow_ips ?? ""} disabled={fieldsDisabled}
                  onInput={(e) => set({ allow_ips: (e.target as HTMLTextAreaElement).value || null })} />
              </Field>
            </details>
            {record && <p class="muted small">保存后，所有使用此密钥的客户端都会采用新的分组、额度和限制。</p>}
          </div>
        )}
      </Modal>
      <Confirm open={discard} title="放弃未保存的修改？" confirmLabel="放弃修改" onClose={() => setDiscard(false)}
        onConfirm={() => { setDiscard(false); onClose(); }}>本次表单修改尚未保存。已完成的服务端创建或编辑不会被撤销。</Confirm>
      <Confirm open={policy} title="确认修改共享密钥策略" confirmLabel="确认并保存" busy={saving} onClose={() => setPolicy(false)}
        onConfirm={() => { setPolicy(false); void save(); }}>此更改会影响所有使用该密钥的客户端。保存不会自动写入本机工具配置。</Confirm>
    </>
  );
}
