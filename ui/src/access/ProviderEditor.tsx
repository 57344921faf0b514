// The platform provider editor: a side panel in which the user picks a
// personal key, a relay line and a model for one client, optionally adjusts
// name, notes, address, protocol and client options, and saves. Saving only
// stores the provider; the client changes when the user switches to it.
import { useEffect, useRef, useState } from "preact/hooks";
import { toErrorRecord, type ErrorRecord } from "../bridge";
import { core, platformProviders, type Snapshot } from "../commands";
import { BrandMark } from "../app/brand";
import { brandName, siteLines, type Rec } from "../app/routes";
import { ErrorBanner, Field, Modal, Notice } from "../app/ui";
import { KeyPicker, type KeyChoice } from "../keys/KeyPicker";
import { KeysPage } from "../pages/Keys";
import {
  advancedValid, canSave, clientById, FORMAT_LABELS, filterModels, formatsFor, normalizeAddress, pickDefault, savedModels,
  shownModels,
} from "./rules";

const NO_MODELS = "所选密钥和线路没有可选模型，请检查权限或更换线路。";
const ADDRESS_LOCKED = ["claude_desktop", "workbuddy", "antigravity"];

function initialKey(item: Rec | null): KeyChoice | null {
  const link = item?.profile?.platform as Rec | undefined;
  if (!link) return null;
  return {
    credentialRef: { source: "user", issuer: link.issuer, subject: link.subject, id: link.key_id, local_handle: null },
    // Enough of the key record for the picker to preselect it by id.
    key: { id: link.key_id, name: `平台个人密钥 #${link.key_id}`, key: String(item!.profile.masked_key ?? ""), status: 1,
      expired_time: -1, unlimited_quota: true },
    name: `平台个人密钥 #${link.key_id}`, mask: String(item!.profile.masked_key ?? ""), groups: [],
  };
}

export function ProviderEditor({ snap, client, item, onClose, onSaved, onReload }: {
  snap: Snapshot; client: string; item: Rec | null; onClose: () => void; onSaved: () => Promise<void>; onReload: () => Promise<void>;
}) {
  const site = (snap.site ?? {}) as Rec;
  const profile = (item?.profile ?? null) as Rec | null;
  const link = (profile?.platform ?? null) as Rec | null;
  const formats = formatsFor(client);
  const brand = site.site_id === "kovrani" ? "kovra" : brandName(snap);
  const info = clientById(client);
  const [format, setFormat] = useState<string>(profile?.api_format || formats[0]);
  const [address, setAddress] = useState<string>(() => profile
    ? normalizeAddress(String(profile.base_url ?? ""), profile.api_format || formats[0])
    : normalizeAddress(String(site.relay_base_url ?? ""), formats[0]));
  const [advanced, setAdvanced] = useState<Rec>(() => ({ ...((link?.advanced ?? {}) as Rec) }));
  const [name, setName] = useState<string>(profile?.name ?? `${brand} · ${info.label}`);
  // A new provider's name follows its default model until the user types
  // one, so that two providers of one client read apart.
  const [nameTyped, setNameTyped] = useState(false);
  const [notes, setNotes] = useState<string>(String(link?.notes ?? ""));
  const [key, setKey] = useState<KeyChoice | null>(() => initialKey(item));
  const [line, setLine] = useState<string>(String(link?.line_id ?? ""));
  const [models, setModels] = useState<string[]>(Array.isArray(link?.models) ? (link!.models as string[]) : []);
  const [defaultModel, setDefaultModel] = useState<string>(String(profile?.model ?? ""));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [search, setSearch] = useState("");
  const [picker, setPicker] = useState(false);
  const [manage, setManage] = useState(false);
  const fetches = useRef(0);
  const inFlight = useRef(false);
  const open = useRef(true);
  const lines = siteLines(snap);

  useEffect(() => {
    if (profile || nameTyped) return;
    setName(defaultModel ? `${brand} · ${info.label} · ${defaultModel}` : `${brand} · ${info.label}`);
  }, [defaultModel]);
  const signedIn = snap.signed_in;

  const clearModels = () => {
    fetches.current++;
    setModels([]);
    setDefaultModel("");
    setError(null);
  };

  const fetchModels = async (choice: KeyChoice | null, lineId: string, base: string, fmt: string, previous: string) => {
    if (!choice || inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    setError(null);
    const n = ++fetches.current;
    try {
      const list = await platformProviders.models(choice.credentialRef, lineId, base, fmt);
      if (!open.current || n !== fetches.current) return;
      const kept = filterModels(client, Array.isArray(list) ? list : []);
      setModels(kept);
      setDefaultModel(pickDefault(client, kept, previous, site.codex_default_model, fmt));
      if (kept.length === 0) setError({ code: "GROUP_OR_MODEL_UNAVAILABLE", message: NO_MODELS });
    } catch (e) {
      if (!open.current || n !== fetches.current) return;
      setModels([]);
      setDefaultModel("");
      setError(toErrorRecord(e));
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  };

  const lineBase = (id: string) => String((id ? lines.find((l) => l.id === id)?.base_url : null) ?? site.relay_base_url ?? "");
  const chooseKey = (choice: KeyChoice) => {
    setPicker(false);
    clearModels();
    setKey(choice);
    void fetchModels(choice, line, address, format, "");
  };
  const chooseLine = (id: string) => {
    const next = normalizeAddress(lineBase(id), format);
    setLine(id);
    setAddress(next);
    clearModels();
    void fetchModels(key, id, next, format, "");
  };
  const chooseFormat = (fmt: string) => {
    const next = normalizeAddress(lineBase(line), fmt);
    setFormat(fmt);
    setAddress(next);
    clearModels();
    void fetchModels(key, line, next, fmt, "");
  };
  const close = () => {
    if (inFlight.current) return;
    open.current = false;
    onClose();
  };
  const setAdv = (field: string, value: unknown) => setAdvanced((a) => ({ ...a, [field]: value === "" ? null : value }));
  const setNumber = (field: string, text: string) => setAdv(field, text.trim() === "" ? null : Number(text));

  const save = async () => {
    if (!key || inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    setError(null);
    try {
      await platformProviders.save({
        id: profile?.id ?? null, expected_revision: profile?.revision ?? null, agent: client, name: name.trim(), notes,
        credential: key.credentialRef, line_id: line, models: savedModels(defaultModel, advanced), default_model: defaultModel,
        api_base_url: address, api_format: format, advanced,
      });
      await onSaved();
      if (open.current) {
        open.current = false;
        onClose();
      }
    } catch (e) {
      if (open.current) setError(toErrorRecord(e));
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  };

  const saveEnabled = canSave({ inFlight: busy, signedIn, name, key, models, defaultModel, address, advanced, client });
  const valid = advancedValid(client, advanced);
  const modelChoice = (field: string, label: string, empty: string) => (
    <Field label={label}>
      <select class="input" value={String(advanced[field] ?? "")} disabled={busy} onChange={(e) => setAdv(field, (e.target as HTMLSelectElement).value)}>
        <option value="">{empty}</option>
        {models.map((m) => <option key={m} value={m}>{m}</option>)}
      </select>
    </Field>
  );
  const choice = (field: string, label: string, options: [string, string][]) => (
    <Field label={label}>
      <select class="input" value={String(advanced[field] ?? "")} disabled={busy} onChange={(e) => setAdv(field, (e.target as HTMLSelectElement).value)}>
        <option value="">沿用客户端设置</option>
        {options.map(([v, t]) => <option key={v} value={v}>{t}</option>)}
      </select>
    </Field>
  );
  const number = (field: string, label: string, placeholder?: string) => (
    <Field label={label}>
      <input class="input" type="number" min={1} step={1} value={advanced[field] ?? ""} placeholder={placeholder} disabled={busy}
        onInput={(e) => setNumber(field, (e.target as HTMLInputElement).value)} />
    </Field>
  );

  return (
    <>
      <Modal open title={profile ? "编辑平台服务商" : "添加平台服务商"} variant="drawer" busy={busy} onClose={close}
        className="provider-editor" footer={<>
          <span class="form-hint editor-hint">保存后再启用，当前连接不会自动改变。</span>
          <button type="button" class="btn-ghost" disabled={busy} onClick={close}>取消</button>
          <button type="button" class="btn-primary" disabled={!saveEnabled} onClick={() => void save()}>{busy ? "处理中…" : "保存服务商"}</button>
        </>}>
        <div class="editor-body">
          <ErrorBanner error={error} />
          {info.kind === "pick" && <Notice>保存并启用后，将供应商添加到客户端；请在客户端中选择对应模型。</Notice>}
          <div class="editor-brand">
            <BrandMark snap={snap} variant="mark" />
            <strong>{brand}</strong>
            {site.web_url && (
              <button type="button" class="btn-link" onClick={() => core.openUrl(String(site.web_url)).catch((e) => setError(toErrorRecord(e)))}>
                {String(site.web_url)}
              </button>
            )}
          </div>
          {!signedIn && <Notice tone="warn">请先在账户页登录，再选择平台个人密钥。</Notice>}
          <p class="form-hint">选择个人密钥后自动获取模型，确认默认模型即可保存。</p>

          <div class="editor-section">
            <div class="section-head">
              <h3 class="subsection-title">个人密钥</h3>
              <button type="button" class="btn-link" disabled={busy || !signedIn} onClick={() => setManage(true)}>管理密钥</button>
            </div>
            <button type="button" class="key-choice" disabled={busy || !signedIn} onClick={() => setPicker(true)}>
              <span class="key-choice-text">
                <strong>{key?.name || "选择或新建个人密钥"}</strong>
                <span class="mono muted">{key?.mask || "无需复制或粘贴 API Key"}</span>
              </span>
              <span class="key-choice-go">选择密钥 ›</span>
            </button>
          </div>

          <Field label="API 线路">
            <select class="input" value={line} disabled={busy} onChange={(e) => chooseLine((e.target as HTMLSelectElement).value)}>
              <option value="">平台默认线路</option>
              {lines.map((l) => <option key={l.id} value={l.id}>{l.display_name}</option>)}
            </select>
          </Field>

          <div class="editor-section">
            <div class="section-head">
              <h3 class="subsection-title">模型</h3>
              <button type="button" class="btn-link" disabled={busy || !key}
                onClick={() => void fetchModels(key, line, address, format, defaultModel)}>{busy ? "正在获取模型…" : "重新获取模型"}</button>
            </div>
            {models.length > 8 && (
              <input class="input" type="search" aria-label="搜索模型" placeholder="搜索可用模型" value={search}
                onInput={(e) => setSearch((e.target as HTMLInputElement).value)} />
            )}
            <Field label="默认模型" hint={models.length > 0 ? `已获取 ${models.length} 个可用模型。` : "模型获取不发送对话请求，不产生对话费用。"}>
              <select class="input" value={defaultModel} disabled={busy || models.length === 0} onChange={(e) => setDefaultModel((e.target as HTMLSelectElement).value)}>
                <option value="">{busy ? "正在获取模型…" : "请先选择密钥获取模型"}</option>
                {shownModels(models, search, defaultModel).map((m) => <option key={m} value={m}>{m}</option>)}
              </select>
            </Field>
          </div>

          <details class="editor-more" open={!!profile}>
            <summary>名称与备注（可选）</summary>
            <Field label="服务商名称">
              <input class="input" type="text" maxLength={120} value={name} disabled={busy} onInput={(e) => { setNameTyped(true); setName((e.target as HTMLInputElement).value); }} />
            </Field>
            <Field label="备注（可选）">
              <textarea class="input" rows={2} maxLength={1000} placeholder="例如：日常开发、团队项目" value={notes} disabled={busy}
                onInput={(e) => setNotes((e.target as HTMLTextAreaElement).value)} />
            </Field>
          </details>

          {(client === "grokbuild" || client === "kimi") && (
            <Field label="模型最大上下文（tokens，必填）" hint="请填写服务商提供的模型实际上下文长度。">
              <input class="input" type="number" min={1} step={1} value={advanced.model_context_window ?? ""} disabled={busy}
                onInput={(e) => setNumber("model_context_window", (e.target as HTMLInputElement).value)} />
            </Field>
          )}

          <details class="editor-more">
            <summary>API 地址与协议</summary>
            <Field label="API 协议格式">
              <select class="input" value={format} disabled={busy} onChange={(e) => chooseFormat((e.target as HTMLSelectElement).value)}>
                {formats.map((f) => <option key={f} value={f}>{FORMAT_LABELS[f]}</option>)}
              </select>
            </Field>
            <Field label="API 请求地址" hint={<>
              {client === "claude_desktop" && <span>Claude Desktop 使用所选线路的地址，请通过线路选择更改。</span>}
              <span>{format.startsWith("openai") ? "OpenAI 格式默认包含 /v1。" : format === "gemini_native" ? "Gemini 使用原生 API 地址。" : "Anthropic 格式使用根地址，不添加 /v1。"}修改地址后请重新获取模型，更换域名请切换线路。</span>
            </>}>
              <input type="text" class="input mono" value={address} disabled={busy} readOnly={ADDRESS_LOCKED.includes(client)}
                onInput={(e) => { setAddress((e.target as HTMLInputElement).value); clearModels(); }} />
            </Field>
          </details>

          <details class="editor-more">
            <summary>高级选项</summary>
            <p class="form-hint">留空或选择“沿用客户端设置”时保留现有设置；保存后需启用配置才会写入客户端。</p>
            {client === "codex" ? (
              <div class="form-grid">
                <Field label="推理强度">
                  <select class="input" value={String(advanced.reasoning_effort ?? "")} disabled={busy} onChange={(e) => setAdv("reasoning_effort", (e.target as HTMLSelectElement).value)}>
                    <option value="">沿用客户端设置</option>
                    {["none", "minimal", "low", "medium", "high", "xhigh"].map((v) => <option key={v} value={v}>{v}</option>)}
                  </select>
                </Field>
                {modelChoice("review_model", "审核模型（/review）", "沿用客户端设置")}
                {choice("approval_policy", "自动审批策略", [["untrusted", "不可信操作先询问"], ["on-request", "按需申请批准"], ["never", "不请求批准"]])}
                {choice("sandbox_mode", "沙箱权限", [["read-only", "只读"], ["workspace-write", "允许工作区写入"], ["danger-full-access", "完全访问"]])}
                {number("model_context_window", "最大上下文（tokens）", "沿用客户端设置")}
                {number("model_auto_compact_token_limit", "上下文自动压缩阈值（tokens）", "沿用客户端设置")}
                <p class="form-hint wide">上下文须符合上游模型的实际能力，自动压缩阈值不能超过最大上下文；审核模型与命令审批策略分别设置。</p>
                {!valid && <div class="wide"><Notice tone="warn">请输入正整数，自动压缩阈值不能超过最大上下文。</Notice></div>}
              </div>
            ) : client === "claude" ? (
              <div class="form-grid">
                {modelChoice("claude_opus_model", "Opus 模型", "使用默认模型")}
                {modelChoice("claude_sonnet_model", "Sonnet 模型", "使用默认模型")}
                {modelChoice("claude_haiku_model", "Haiku 模型", "使用默认模型")}
                {choice("claude_permission_mode", "权限模式", [["default", "默认询问"], ["acceptEdits", "自动批准编辑"], ["plan", "计划模式"], ["bypassPermissions", "跳过权限询问"]])}
                <p class="form-hint wide">上下文和压缩由 Claude Code 管理，本页仅提供它支持的模型别名和权限设置。</p>
              </div>
            ) : (
              <p class="muted">此客户端沿用默认模型和原生设置；当前无额外可写入的高级选项。</p>
            )}
          </details>
        </div>
      </Modal>
      <KeyPicker open={picker} snap={snap} current={key} personalOnly onClose={() => setPicker(false)} onSelect={chooseKey} />
      <Modal open={manage} title="管理平台个人密钥" variant="wide" onClose={() => { setManage(false); void onReload(); }}
        footer={<button type="button" class="btn-primary" onClick={() => { setManage(false); void onReload(); }}>完成</button>}>
        <KeysPage />
      </Modal>
    </>
  );
}
