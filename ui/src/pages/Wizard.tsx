// The setup wizard for Codex App and Claude Code: a view over the task of
// SetupProvider (key, line and model; install; preview; result).
import { useEffect, useState } from "preact/hooks";
import { call, toErrorRecord, type ErrorRecord } from "../bridge";
import type { Snapshot } from "../commands";
import { ToolLogo } from "../app/brand";
import { useAppContext } from "../app/context";
import type { Go } from "../app/routes";
import { formatTime, maskKey, trimSlashes } from "../app/format";
import { Icon } from "../app/icons";
import { autoKeyName, brandName, siteLines, type Rec } from "../app/routes";
import { Card, ErrorBanner, Facts, Field, Notice, Pill, ProgressBar, Skeleton, Spinner } from "../app/ui";
import { KeyEditor } from "../keys/KeyEditor";
import { KeyPicker, type KeyChoice } from "../keys/KeyPicker";
import { parseGroups, READ_ONLY_REASON, STATUS_LABEL, keyStatus } from "../keys/rules";
import { SignInEntrySelect } from "../keys/SignInEntry";
import { agentsCache, cacheKey } from "../setup/agents";
import { codexDesktopExists, codexName, launchCommand, launchedText } from "../app/platform";
import { buildDraft, countsAsInstalled, draftModel, multiAgentError, resultSummary, targetSucceeded, toolName, viewShowsInstalled, type Tool } from "../setup/flow";
import { InstallStatus } from "../setup/InstallStatus";
import { useSetup } from "../setup/store";

const CODEX_DOWNLOAD = "https://developers.openai.com/codex/app";
const NODE_DOWNLOAD = "https://nodejs.org/zh-cn/download";

export function keyWarning(snap: Snapshot, key: Rec | null): string | null {
  if (!key) return null;
  if (!snap.user_key_write_available) return READ_ONLY_REASON;
  const s = keyStatus(key);
  return s === "available" ? null : `${STATUS_LABEL[s]}，暂不能用于配置。`;
}

export function groupPriorityText(key: Rec | null): string {
  if (!key) return "由原生服务验证，未提供可编辑元数据";
  const g = parseGroups(key.group);
  if (!g.ok) return "现有分组格式无法解析，已保留服务器原值";
  return g.groups.length ? g.groups.map((x, i) => `${i + 1}. ${x}`).join(" → ") : "由服务器策略决定";
}

export function configVersionText(v: unknown): string {
  return typeof v === "number" && v > 0 ? `v${v}` : "兼容配置";
}

export function MultiAgent({ enabled, count, disabled, onChange }: { enabled: boolean; count: string; disabled?: boolean; onChange: (e: boolean, c: string) => void }) {
  const error = multiAgentError(enabled, count);
  return (
    <div class="multi-agent">
      <label class="check"><input type="checkbox" checked={enabled} disabled={disabled} onChange={(e) => onChange((e.target as HTMLInputElement).checked, count)} />自定义多智能体并发</label>
      {enabled && (
        <Field label="最多并发子智能体" error={error}>
          <input class="input" type="number" min={1} max={4294967295} step={1} value={count} disabled={disabled} aria-invalid={!!error}
            onInput={(e) => onChange(enabled, (e.target as HTMLInputElement).value)} />
        </Field>
      )}
      <p class="small muted">不勾选则使用 Codex 默认设置。数量为并发子智能体上限，不含主线程，由 Codex 按任务需要调度。</p>
    </div>
  );
}

function ConfigNotice({ snap, busy }: { snap: Snapshot; busy: boolean }) {
  const { reload } = useAppContext();
  const [running, setRunning] = useState(false);
  const [failed, setFailed] = useState<ErrorRecord | null>(null);
  const dc = snap.desktop_config ?? {};
  const version = dc.current?.config_version;
  const compat = dc.status === "compatibility" || version === 0;
  const detail = failed ?? (!compat ? dc.error : null);
  const title = compat ? "使用兼容配置" : dc.current ? `平台配置 ${configVersionText(version)}` : "平台配置尚未就绪";
  const text = compat
    ? dc.error?.params?.status === 404 ? "平台配置接口暂未开放，沿用兼容配置；现有工具配置不会自动改写。" : "连接时检查平台更新；内置兼容配置不会自动改写现有工具配置。"
    : dc.current ? `${dc.status === "cached" ? "正在使用已缓存的配置。" : "已获取平台发布的配置。"}连接或重新配置时应用，现有工具配置不会自动改写。`
    : "连接前需要获取平台配置，可先安装工具；现有配置会保留。";
  const refresh = async () => {
    setRunning(true);
    setFailed(null);
    try {
      await call("refresh_desktop_config", { force: true });
      await reload();
    } catch (e) {
      setFailed(toErrorRecord(e));
    } finally {
      setRunning(false);
    }
  };
  return (
    <div class="config-notice">
      <div>
        <strong>{title}</strong>
        <p class="small muted">{text}</p>
        {failed && <p class="small text-warn">刷新未完成，请稍后重试。</p>}
        {detail && <details open class="small"><summary>配置检查详情</summary><code class="mono">{detail.code} · {detail.message}</code></details>}
      </div>
      <button type="button" class="btn-ghost" disabled={running || busy} onClick={() => void refresh()}>
        {running ? <><Spinner />正在刷新配置</> : "刷新平台配置"}
      </button>
    </div>
  );
}

function CodexVersionNote({ cli }: { cli: Rec | null | undefined }) {
  if (!cli) return null;
  const u = cli.update ?? {};
  let lines: string[];
  if (u.status === "check_skipped") lines = [`Codex CLI ${cli.version} 已可用，最新版本检查未完成。`, "可稍后重新运行安装与更新检查。"];
  else if (u.status === "updated") lines = [`Codex CLI 已从 ${u.installed_version} 更新到 ${cli.version}，版本验证通过。`];
  else if (u.status === "newer_installed") lines = [`Codex CLI ${cli.version} 高于官方 latest，保留当前版本。`];
  else lines = [`Codex CLI ${cli.version} 已是最新版本。`];
  return (
    <div class="version-note" aria-label="Codex 组件版本">
      {lines.map((l) => <p class="small" key={l}>{l}</p>)}
      {u.detail && <details class="small"><summary>版本检查详情</summary><pre>{u.detail}</pre></details>}
    </div>
  );
}

export function WizardPage({ tool, go }: { tool: Tool; go: Go }) {
  const { snapshot: snap, reload } = useAppContext();
  const setup = useSetup();
  const [loadError, setLoadError] = useState<ErrorRecord | null>(null);
  const [retry, setRetry] = useState(0);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [editorKey, setEditorKey] = useState<number | null>(null);
  const [settingsBusy, setSettingsBusy] = useState(false);
  const [actionError, setActionError] = useState<ErrorRecord | null>(null);
  const [keyBusy, setKeyBusy] = useState(false);
  const [keyNote, setKeyNote] = useState("");
  const [loginRoute, setLoginRoute] = useState("main");
  const [launching, setLaunching] = useState(false);
  const [launched, setLaunched] = useState(false);
  const [launchError, setLaunchError] = useState<ErrorRecord | null>(null);
  const state = setup.state;
  const draft = state.draft;

  useEffect(() => setup.setLoginRoute(loginRoute), [loginRoute]);
  useEffect(() => {
    if (!snap || state.draft) return;
    const key = cacheKey(snap);
    agentsCache.fetch(key, retry > 0).then((view) => setup.begin(tool, snap, view), (e) => setLoadError(toErrorRecord(e)));
  }, [retry, !!state.draft]);
  // An automatic model follows the snapshot while the task is idle.
  useEffect(() => {
    if (!snap || !draft || draft.tool !== tool || setup.busy || state.phase !== "idle" || !draft.modelAutomatic) return;
    const model = draftModel(snap, tool);
    if (model !== draft.model) setup.updateDraft({ model, claudeModels: { ...draft.claudeModels, default: model } });
  }, [snap, draft?.model, state.phase]);
  if (!snap) return null;

  const brand = brandName(snap);
  const name = toolName(tool);
  const header = (
    <div class="wizard-top">
      <button type="button" class="btn-link" onClick={() => go("/overview")}><Icon name="arrow-left" size={16} />返回工具</button>
    </div>
  );
  if (!draft) {
    return (
      <div class="wizard">
        {header}
        <ErrorBanner error={loadError} />
        {loadError ? <button type="button" class="btn-primary" onClick={() => { setLoadError(null); setRetry((n) => n + 1); }}>重新检测</button> : <Skeleton rows={4} />}
      </div>
    );
  }
  if (draft.tool !== tool) {
    return (
      <div class="wizard">
        {header}
        <Card>
          <Notice tone="warn">{toolName(draft.tool)} 的任务仍在保留。</Notice>
          <div class="button-row">
            <button type="button" class="btn-primary" onClick={() => go(setup.href)}>继续当前任务</button>
            <button type="button" class="btn-ghost" disabled={setup.busy} onClick={() => setup.reset()}>开始新任务</button>
          </div>
        </Card>
      </div>
    );
  }

  const installed = countsAsInstalled(tool, state.installed) || viewShowsInstalled(tool, state.view);
  const installOnly = draft.mode === "install-only";
  const installScreen = state.phase === "installing" || state.phase === "manual" || (state.phase === "failed" && state.step === "environment");
  const resultScreen = state.step === "result" || state.phase === "login" || (state.phase === "installed" && installOnly);
  const countError = tool === "codex" && !installOnly ? multiAgentError(draft.codexMultiAgentEnabled, draft.codexMaxThreads) : null;
  const warning = keyWarning(snap, draft.key);
  const primaryEnabled = !setup.busy && !settingsBusy && !keyBusy && !countError
    && (installOnly || (!warning && (draft.modelAutomatic || draft.model.trim() !== "")));
  const lines = siteLines(snap);
  const current = lines.find((l) => l.id === (draft.lineId ?? snap.settings?.pinned_line))
    ?? lines.find((l) => trimSlashes(l.base_url) === trimSlashes(snap.settings?.relay_base_url));

  const primary = async () => {
    if (settingsBusy || keyBusy || setup.busy) return;
    setSettingsBusy(true);
    setActionError(null);
    try {
      if (!snap.settings?.disclosure_accepted) {
        await call("update_settings", { patch: { disclosure_accepted: true } });
        await reload();
      }
    } catch (e) {
      setActionError(e && typeof e === "object" && "code" in e ? toErrorRecord(e) : { code: "INTERNAL", message: "未能保存设置，请稍后重试。" });
      setSettingsBusy(false);
      return;
    }
    setSettingsBusy(false);
    if (installOnly) await setup.install(reload);
    else await setup.run(reload);
  };
  const saveKeyChoice = async () => {
    setKeyBusy(true);
    setActionError(null);
    try {
      await call("save_credential_selection", { targetTools: draft.targets, credentialRef: draft.credential });
      setKeyNote(`${name} 的密钥选择已保存，下次配置将直接使用。`);
      await reload();
    } catch (e) {
      setActionError(toErrorRecord(e));
    } finally {
      setKeyBusy(false);
    }
  };
  const launch = async () => {
    if (launching) return;
    setLaunching(true);
    setLaunchError(null);
    try {
      const { command, args } = launchCommand(tool);
      await call(command, args);
      setLaunched(true);
    } catch (e) {
      setLaunchError(toErrorRecord(e));
    } finally {
      setLaunching(false);
    }
  };
  const openDownload = async () => {
    const nodeNeeded = state.error?.code === "NODE_INSTALL_REQUIRED" || state.stage === "manual-handoff";
    const url = tool === "codex" && !nodeNeeded && codexDesktopExists() ? CODEX_DOWNLOAD : state.view?.node_download_page || NODE_DOWNLOAD;
    try {
      await call("open_url", { url });
    } catch (e) {
      setup.setError(toErrorRecord(e));
    }
  };
  const shownError = actionError ?? loadError ?? (resultScreen ? null : state.error);
  const pickerChoice: KeyChoice | null = draft.credential ? { credentialRef: draft.credential, key: draft.key, name: draft.keyLabel, mask: draft.keyMask, groups: [] } : null;

  let body;
  if (resultScreen) {
    body = <ResultScreen tool={tool} snap={snap} go={go} launch={launch} launched={launched} launching={launching} launchError={launchError} />;
  } else if (installScreen) {
    const manual = state.phase === "manual";
    const failed = state.phase === "failed";
    body = (
      <Card className="wizard-card">
        <h2>{manual ? "还需完成系统安装" : failed ? "安装需要处理" : `正在准备 ${name}`}</h2>
        <p class="muted">{manual ? "完成已打开的安装程序后，这里会自动继续。" : failed ? "处理提示的问题后可继续，已完成的部分会保留。"
          : tool === "codex" ? `正在安装 ${codexName()} 所需组件，完成后继续保存配置。` : "后台安装所需组件并检查 CLI 更新，完成后继续连接。可以先浏览其他页面，请保持助手打开。"}</p>
        <InstallStatus />
        <CodexVersionNote cli={state.installed?.cli} />
        {(manual || failed) && (
          <div class="button-row">
            <button type="button" class="btn-primary" disabled={setup.busy}
              onClick={() => void ((tool === "codex" && manual) || installOnly ? setup.recheck(reload) : setup.run(reload))}>重新检测并继续</button>
            <button type="button" class="btn-ghost" onClick={() => void openDownload()}><Icon name="arrow-square-out" size={16} />打开下载页</button>
          </div>
        )}
      </Card>
    );
  } else if (tool === "claude" && state.step === "preview" && state.preview) {
    body = <PreviewScreen snap={snap} />;
  } else {
    body = (
      <Card className="wizard-card">
        <div class="wizard-head">
          <ToolLogo tool={tool} size={44} />
          <div>
            <h2>{name}</h2>
            <p class="muted">{installOnly ? "先装好工具，随时接入。" : tool === "codex" ? "选择密钥、线路和模型，保存后重启应用即可。" : `一键接入 ${brand}，准备好就能开始。`}</p>
          </div>
          <Pill tone={installed ? "ok" : "muted"}>{installed ? "已安装" : "将自动安装"}</Pill>
        </div>
        {!installOnly && !snap.signed_in && <SignInEntrySelect snap={snap} value={loginRoute} onChange={setLoginRoute} disabled={setup.busy} />}
        {tool === "claude" && !installOnly && (
          <Facts rows={[
            ["账户", snap.signed_in ? snap.display_name || snap.username || "已登录" : "开始后登录"],
            ["模型", draft.modelAutomatic ? (draft.model ? `${draft.model} · 自动匹配` : "自动选择可用模型") : draft.model || "请填写模型 ID"],
            ["线路", current?.display_name ?? "当前默认线路"],
          ]} />
        )}
        {!installOnly && (
          <div class="key-box">
            <div>
              <strong>{draft.credential ? draft.keyLabel || "已选密钥" : "自动创建并保存 auto 分组密钥"}</strong>
              <p class="small muted">{draft.keyMask || (tool === "codex" ? "保存配置后会记住本次密钥选择。" : "按保存的密钥编号直接使用，连接成功后记住本次选择。")}</p>
              {!draft.credential && <p class="small muted">首次创建 {autoKeyName(snap)}，重名时自动编号；以后直接使用本机保存的密钥。</p>}
            </div>
            <div class="button-row">
              <button type="button" class="btn-ghost" disabled={keyBusy} onClick={() => setPickerOpen(true)}><Icon name="key" size={16} />选择或创建密钥</button>
              {draft.credential && tool === "claude" && (
                <>
                  <button type="button" class="btn-ghost" disabled={keyBusy || !!warning} onClick={() => void saveKeyChoice()}>{keyBusy ? "正在保存…" : "保存密钥选择"}</button>
                  <button type="button" class="btn-link" onClick={() => {
                    const fresh = buildDraft(snap, tool, installed);
                    setup.updateDraft({ credential: fresh.credential, key: null, keyLabel: fresh.keyLabel, keyMask: fresh.keyMask });
                  }}>取消本次选择</button>
                </>
              )}
              {draft.credential && draft.key && (
                <button type="button" class="btn-ghost" disabled={keyBusy || !snap.user_key_write_available} onClick={() => setEditorKey(draft.key!.id)}>编辑密钥</button>
              )}
            </div>
          </div>
        )}
        {keyNote && <Notice tone="ok">{keyNote}</Notice>}
        {warning && <Notice tone="warn">{warning}</Notice>}
        {tool === "codex" && !installOnly && (
          <div class="form-grid">
            <Field label="API 线路">
              <select class="input" value={draft.lineId ?? ""} onChange={(e) => setup.updateDraft({ lineId: (e.target as HTMLSelectElement).value || null })}>
                <option value="">自动选择可用线路</option>
                {lines.map((l) => <option key={l.id} value={l.id}>{l.display_name}</option>)}
              </select>
            </Field>
            <div>
              <label class="check"><input type="checkbox" checked={draft.modelAutomatic} onChange={(e) => setup.updateDraft({ modelAutomatic: (e.target as HTMLInputElement).checked })} />自动选择可用模型</label>
              {!draft.modelAutomatic && (
                <Field label="模型 ID"><input class="input mono" value={draft.model} onInput={(e) => setup.updateDraft({ model: (e.target as HTMLInputElement).value })} /></Field>
              )}
            </div>
            <MultiAgent enabled={draft.codexMultiAgentEnabled} count={draft.codexMaxThreads} disabled={setup.busy || keyBusy}
              onChange={(en, c) => setup.updateDraft({ codexMultiAgentEnabled: en, codexMaxThreads: c })} />
          </div>
        )}
        <div class="action-row">
          <p class="small muted">
            {installOnly ? "点击安装即同意下载并安装所需组件，无需登录，不修改工具配置。" : tool === "codex" ? `保存后请完全退出并重新打开 ${codexName()}。界面默认使用中文。`
              : `点击连接即同意将所选工具接入 ${brand}。配置修改前自动备份；登录使用系统浏览器，连接会发送少量验证请求。`}
            {tool === "codex" && !installOnly && draft.fullAccess && <span class="text-warn"> 已启用完全访问权限。</span>}
          </p>
          <button type="button" class="btn-primary btn-large" disabled={!primaryEnabled} onClick={() => void primary()}>
            {installOnly ? "开始安装" : tool === "codex" ? installed ? "保存配置" : "安装并配置" : installed ? `连接 ${brand}` : "安装并连接"}
          </button>
        </div>
        <details class="more-options">
          <summary>{tool === "codex" ? "更多设置" : "调整连接选项"}</summary>
          {!installed && (
            <label class="check"><input type="checkbox" checked={installOnly}
              onChange={(e) => setup.updateDraft({ mode: (e.target as HTMLInputElement).checked ? "install-only" : "install-and-configure" })} />仅安装工具，稍后配置</label>
          )}
          {!installOnly && (
            <>
              {tool === "claude" && (
                <>
                  <Field label="中转线路">
                    <select class="input" value={draft.lineId ?? ""} onChange={(e) => setup.updateDraft({ lineId: (e.target as HTMLSelectElement).value || null })}>
                      <option value="">当前默认线路</option>
                      {lines.map((l) => <option key={l.id} value={l.id}>{l.display_name}</option>)}
                    </select>
                  </Field>
                  <label class="check"><input type="checkbox" checked={draft.modelAutomatic} onChange={(e) => setup.updateDraft({ modelAutomatic: (e.target as HTMLInputElement).checked })} />自动选择可用模型</label>
                  {!draft.modelAutomatic && (
                    <Field label="模型 ID"><input class="input mono" value={draft.model}
                      onInput={(e) => { const m = (e.target as HTMLInputElement).value; setup.updateDraft({ model: m, claudeModels: { ...draft.claudeModels, default: m } }); }} /></Field>
                  )}
                </>
              )}
              <label class="check"><input type="checkbox" checked={draft.makeDefault} onChange={(e) => setup.updateDraft({ makeDefault: (e.target as HTMLInputElement).checked })} />
                {tool === "codex" ? "保存后设为默认密钥" : "连接成功后设为默认密钥"}</label>
              {tool === "codex" && (
                <label class="check"><input type="checkbox" checked={draft.fullAccess} onChange={(e) => setup.updateDraft({ fullAccess: (e.target as HTMLInputElement).checked })} />允许 Codex 完全访问文件与执行环境</label>
              )}
              {tool === "claude" && installed && draft.credential && !draft.modelAutomatic && (
                <button type="button" class="btn-ghost" disabled={!primaryEnabled} onClick={() => void setup.preview()}>预览配置变更</button>
              )}
            </>
          )}
        </details>
      </Card>
    );
  }
  return (
    <div class="wizard">
      {header}
      <ConfigNotice snap={snap} busy={setup.busy} />
      <ErrorBanner error={shownError} />
      {body}
      <KeyPicker open={pickerOpen} snap={snap} current={pickerChoice} model={draft.modelAutomatic ? "" : draft.model}
        onClose={() => setPickerOpen(false)}
        onSelect={(c) => { setKeyNote(""); setup.updateDraft({ credential: c.credentialRef, key: c.key, keyLabel: c.name, keyMask: c.mask }); }} />
      {editorKey !== null && <KeyEditor open snap={snap} keyId={editorKey} onClose={() => setEditorKey(null)}
        onSaved={(k) => setup.updateDraft({ key: k, keyLabel: k.name, keyMask: maskKey(k.key) })} />}
    </div>
  );
}

export function PreviewScreen({ snap }: { snap: Snapshot }) {
  const { reload } = useAppContext();
  const setup = useSetup();
  const p = setup.state.preview!;
  const d = setup.state.draft!;
  const targets: string[] = p.targets?.map((t: Rec) => t.agent ?? t) ?? d.targets;
  const codexTarget = targets.includes("codex");
  return (
    <Card className="wizard-card">
      <h2>预览变更</h2>
      <p class="muted">以下文件将被修改。应用前会先创建备份；验证失败时自动恢复。</p>
      <Facts rows={[
        ["目标工具", targets.map(toolName).join("、")],
        ...(p.desktop_config ? [["配置来源", configVersionText(p.desktop_config.config_version)] as [string, string]] : []),
        ["密钥", <>{d.keyLabel || "自动选择"} <span class="key-mask">{d.keyMask}</span></>],
        ["分组优先级", groupPriorityText(d.key)],
        ["模型", p.model ?? ""],
        ["线路", p.relay_base_url ?? ""],
        ["本地默认密钥", d.makeDefault ? "验证成功后设为默认" : "保持现有默认"],
        ...(codexTarget ? [
          ["Codex 本地权限", d.fullAccess ? "完全访问" : "标准审批与沙箱"] as [string, string],
          ["多智能体", d.codexMultiAgentEnabled ? `最多并发 ${d.codexMaxThreads} 个子智能体（不含主线程）` : "使用 Codex 默认设置"] as [string, string],
        ] : []),
        ...(d.targets.includes("claude") ? [["Claude 默认模型", d.claudeModels.default] as [string, string]] : []),
      ]} />
      <h3 class="subsection-title">受影响文件</h3>
      <ul class="file-list">
        {(p.targets ?? []).flatMap((t: Rec) => (t.files ?? []).map((f: Rec) => (
          <li key={`${t.agent}:${f.path}`}>
            <span class="mono">{f.path}</span> <Pill tone="muted">{f.creates_file ? "将创建" : "将写入"}</Pill>
            <details><summary>查看差异</summary>
              <div class="diff"><div><h4>变更前（敏感值已遮罩）</h4><pre>{f.before || "文件不存在"}</pre></div>
                <div><h4>变更后（敏感值已遮罩）</h4><pre>{f.after}</pre></div></div>
            </details>
          </li>
        )))}
      </ul>
      {(p.warnings ?? []).map((w: string) => <Notice tone="warn" key={w}>{w}</Notice>)}
      {codexTarget && d.fullAccess && <Notice tone="warn">你将允许 Codex 完全访问本机文件与执行环境。请在确认授权范围后继续。</Notice>}
      <Notice>写入后会验证配置并发送一次小规模模型请求，可能产生少量用量。文件更新由新进程或新会话读取；已运行的会话不会自动切换。预览有效期至 {formatTime(p.expires_at)}，过期或配置变化后需重新预览。</Notice>
      <div class="button-row">
        <button type="button" class="btn-ghost" disabled={setup.busy} onClick={() => setup.setStep("selection")}>← 返回修改</button>
        <button type="button" class="btn-primary" disabled={setup.busy} onClick={() => void setup.apply(reload)}>备份并应用</button>
      </div>
      <span class="sr-only">{snap.version}</span>
    </Card>
  );
}

function ResultScreen({ tool, snap, go, launch, launched, launching, launchError }: {
  tool: Tool; snap: Snapshot; go: Go; launch: () => Promise<void>; launched: boolean; launching: boolean; launchError: ErrorRecord | null;
}) {
  const { reload } = useAppContext();
  const setup = useSetup();
  const state = setup.state;
  const draft = state.draft!;
  const name = toolName(tool);
  const brand = brandName(snap);
  const back = () => { setup.reset(); go("/overview"); };
  if (state.phase === "login") {
    return (
      <Card className="wizard-card result">
        <Icon name="browser" size={32} />
        <h2>在浏览器中登录</h2>
        <p class="muted">登录并授权后，会自动继续连接 {name}。</p>
        <button type="button" class="btn-ghost" onClick={() => setup.reset()}>取消等待</button>
      </Card>
    );
  }
  if (setup.busy) {
    return (
      <Card className="wizard-card result">
        <Spinner size={28} />
        <h2>{tool === "codex" ? `正在保存 ${codexName()} 配置` : `正在连接 ${name}`}</h2>
        <p class="muted">{tool === "codex" ? "正在写入所选密钥、线路和模型，请稍候。" : "正在备份、写入配置并验证，请稍候。"}</p>
        <ProgressBar label="配置进行中" percent={null} />
      </Card>
    );
  }
  const installOnlyDone = state.phase === "installed" && draft.mode === "install-only" && (countsAsInstalled(tool, state.installed) || viewShowsInstalled(tool, state.view));
  const summary = state.result ? resultSummary(state.result) : { label: "连接未完成", tone: "danger" as const };
  const ready = installOnlyDone || summary.tone === "ok";
  const targets: Rec[] = state.result?.targets ?? [];
  const launchable = targets.filter(targetSucceeded).map((t) => t.agent as string);
  const records = (state.result || state.installed) && (
    <details class="records">
      <summary>查看备份与验证记录</summary>
      {state.installed && <p class="small">已安装 {name} {state.installed.version ?? ""} <span class="mono">{state.installed.path ?? ""}</span></p>}
      {targets.map((t) => (
        <div key={t.agent} class="record">
          <strong>{toolName(t.agent)}</strong>
          <Facts rows={[
            [t.desktop_config?.config_version > 0 ? "已应用的平台配置" : "已应用的配置", configVersionText(t.desktop_config?.config_version)],
            ["配置文件", t.configuration_written ? "已写入" : "未写入"], ["连接验证", t.verified ? "通过" : "未通过"], ["备份", t.backup_id || "无新增备份"],
          ]} />
          {t.diagnostics_report && <pre class="small">{t.diagnostics_report}</pre>}
        </div>
      ))}
      {!installOnlyDone && <p class="small muted">验证请求可能产生少量用量。备份保留在本机，可通过诊断与维护查看。</p>}
      <button type="button" class="btn-link" onClick={() => go("/maintenance")}>打开诊断与维护</button>
    </details>
  );
  if (tool === "codex" && !installOnlyDone && (!state.result || targets.every((t) => t.agent === "codex"))) {
    return (
      <Card className="wizard-card result">
        <Icon name={ready ? "check-circle" : "warning-circle"} size={32} className={ready ? "text-ok" : "text-warn"} />
        <h2>{ready ? "配置已保存" : "配置未完成"}</h2>
        <p class="muted">{ready ? `配置已保存，重启 ${codexName()} 后生效。` : "请查看错误详情，调整后重新保存。"}</p>
        {ready && <MigrationHint go={go} />}
        <ErrorBanner error={state.error} />
        <ErrorBanner error={launchError} />
        {targets.map((t) => t.error && <ErrorBanner key={t.agent} error={typeof t.error === "string" ? { code: "INTERNAL", message: t.error } : t.error} />)}
        <div class="button-row">
          {ready ? <button type="button" class="btn-primary" disabled={launching} onClick={() => void launch()}>{codexDesktopExists() ? "打开 Codex App" : "启动 Codex CLI"}</button>
            : <button type="button" class="btn-primary" onClick={() => void setup.run(reload)}>重新保存</button>}
          <button type="button" class="btn-ghost" onClick={() => setup.setStep("selection")}>修改配置</button>
          <button type="button" class="btn-ghost" onClick={back}>返回工具</button>
        </div>
        {launched && <Notice tone="ok">{codexDesktopExists() ? "Codex App 已打开；如已在运行，请完全退出后重新打开。" : "终端已打开，可在新窗口中使用。"}</Notice>}
        {records}
      </Card>
    );
  }
  const toolInstalled = countsAsInstalled(tool, state.installed) || viewShowsInstalled(tool, state.view);
  return (
    <Card className="wizard-card result">
      <Icon name={ready ? "check-circle" : "warning-circle"} size={32} className={ready ? "text-ok" : "text-warn"} />
      <h2>{installOnlyDone ? "安装完成" : ready ? "已准备好" : summary.label}</h2>
      <p class="muted">{installOnlyDone ? `${name} 已安装。现在连接 ${brand}，或返回首页稍后设置。` : ready ? `${name} 已连接 ${brand}，现在就可以开始。`
        : toolInstalled ? "工具已安装。处理连接问题后，重试无需重新安装。" : "查看下方提示后重试，已完成的部分会保留。"}</p>
      {tool === "codex" && ready && !installOnlyDone && <MigrationHint go={go} />}
      <ErrorBanner error={state.error} />
      <ErrorBanner error={launchError} />
      <CodexVersionNote cli={state.installed?.cli} />
      {targets.filter((t) => !targetSucceeded(t)).map((t) => (
        <div key={t.agent}>
          {t.error && <ErrorBanner error={typeof t.error === "string" ? { code: "INTERNAL", message: t.error } : t.error} />}
          <Notice tone={t.rollback === "failed" ? "warn" : "info"}>{toolName(t.agent)}：{t.rollback === "failed" ? "自动恢复失败。请先停止使用该工具，检查配置与备份后再继续。"
            : t.rollback === "restored" ? "验证未通过，已恢复操作前配置。" : "连接尚未验证通过。"}</Notice>
        </div>
      ))}
      <div class="button-row">
        {launchable.map((a) => (
          <button type="button" class="btn-primary" key={a} disabled={launching} onClick={() => void launch()}>{a !== "codex" ? "启动 Claude Code" : codexDesktopExists() ? "打开 Codex App" : "启动 Codex CLI"}</button>
        ))}
        {!ready && <button type="button" class="btn-primary" onClick={() => void setup.run(reload)}>重试连接</button>}
        {installOnlyDone ? <button type="button" class="btn-primary" onClick={() => { setup.updateDraft({ mode: "switch" }); setup.setStep("selection"); }}>连接 {brand}</button>
          : !ready && <button type="button" class="btn-ghost" onClick={() => setup.setStep("selection")}>调整连接选项</button>}
        <button type="button" class="btn-ghost" onClick={back}>返回工具</button>
      </div>
      {launched && <Notice tone="ok">{tool === "codex" && codexDesktopExists() ? launchedText("codex") : "终端已打开，可在新窗口中使用。"}</Notice>}
      {records}
    </Card>
  );
}

// Codex keeps each conversation under the provider it was started with: after
// a change of provider (to the platform from another one or from the
// official login) the old conversations move over only through the migration.
function MigrationHint({ go }: { go: (route: string) => void }) {
  return (
    <Notice>请保存工作后完全退出并重开 Codex，以读取新配置。切换服务商后，可将原有对话迁移到当前 API。
      <button type="button" class="btn-link" onClick={() => go("/migration")}>Codex 对话迁移</button></Notice>
  );
}
