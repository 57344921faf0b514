// The overview (one row per tool, the additional clients and the account
// strip), the tool centre and the welcome page.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, toErrorRecord, type ErrorRecord } from "../bridge";
import type { Snapshot } from "../commands";
import { additionalClients, core } from "../commands";
import { balanceText, usageAmount, usageLabels } from "../account/display";
import { useAccountSync } from "../account/useSync";
import { BrandMark, ToolLogo } from "../app/brand";
import { useAppContext } from "../app/context";
import type { Go } from "../app/routes";
import { Icon } from "../app/icons";
import { brandName, lineByUrl, productName, queryParam, siteLines, type Rec } from "../app/routes";
import { Card, Confirm, EmptyState, ErrorBanner, Field, Modal, Notice, PageHeader, Pill, refusalHeadline, Skeleton, Spinner, type Tone } from "../app/ui";
import { agentsCache } from "../setup/agents";
import { codexDetection, resultSummary, toolName } from "../setup/flow";
import {
  codexDesktopExists, GEMINI_TRUST, GEMINI_TRUST_SHORT, launchCommand, launchedText, NOT_APPLICABLE, NOT_APPLICABLE_HINT, notApplicable,
} from "../app/platform";
import { InstallStatus } from "../setup/InstallStatus";
import { AuxiliaryTools } from "../repair/AuxiliaryTools";
import { OfficialSwitchDialog } from "../access/OfficialSwitch";
import { ProxyPortNotice, routedWhileStopped } from "../access/ProxyPort";
import { dialogIdentity } from "../migration/MigrationDialog";
import { useAgentsView, useSetup } from "../setup/store";
import { SyncStatusLine } from "./Account";
import { connectionText, cutShort, cutShortHint, TO_MAINTENANCE, toolRow, withAccessConnections } from "./toolRows";

const ADDITIONAL = [
  { id: "antigravity", name: "Antigravity Desktop", hint: "桌面端 · Enterprise Gateway" },
  { id: "workbuddy", name: "WorkBuddy", hint: "桌面端 · 自定义 API" },
  { id: "claude_desktop", name: "Claude Desktop", hint: "桌面端 · 网关接入" },
  { id: "gemini", name: "Gemini CLI", hint: "Google 命令端" },
  { id: "codex_cli", name: "Codex CLI", hint: "命令端 · 与 App 共用配置" },
];

// Without the Codex desktop app the Codex row above is Codex CLI, so the
// list names the app in its place, as not applicable.
// The apps that cannot run here come last.
function additionalRows(desktopKnown: boolean, views: Rec[] | null) {
  if (!desktopKnown || codexDesktopExists()) return ADDITIONAL;
  const rows = ADDITIONAL.map((c) => (c.id === "codex_cli" ? { id: "codex_app", name: "Codex App", hint: NOT_APPLICABLE_HINT } : c));
  const absent = (id: string) => notApplicable(id, views?.find((v) => v.tool === id)?.detection);
  return [...rows.filter((c) => !absent(c.id)), ...rows.filter((c) => absent(c.id))];
}

function asError(e: unknown, fallback?: string): ErrorRecord {
  if (e && typeof e === "object" && "code" in e) return toErrorRecord(e);
  return { code: "INTERNAL", message: fallback ?? String(e) };
}

export function useLaunch() {
  const [launching, setLaunching] = useState(false);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const { toast } = useAppContext();
  const launch = async (agent: "codex" | "claude") => {
    if (launching) return false;
    setLaunching(true);
    setError(null);
    try {
      const { command, args } = launchCommand(agent);
      await call(command, args);
      toast(launchedText(agent));
      return true;
    } catch (e) {
      setError(asError(e));
      return false;
    } finally {
      setLaunching(false);
    }
  };
  return { launching, error, launch, setError };
}

// The connection modes of Codex and Claude Code, read again whenever the
// applied agents change: the overview warns of a routed tool whose proxy
// port another program holds, as the tool centre and the access page do.
function useModeViews(snap: Snapshot | null) {
  const [modes, setModes] = useState<Record<string, Rec | null>>({});
  const seq = useRef(0);
  const load = async () => {
    const n = ++seq.current;
    const [codex, claude] = await Promise.allSettled(["codex", "claude"].map((client) =>
      call<Rec>("connection_mode_view", { client })));
    if (n !== seq.current) return;
    setModes({ codex: codex.status === "fulfilled" ? codex.value : null, claude: claude.status === "fulfilled" ? claude.value : null });
  };
  useEffect(() => { void load(); }, [snap?.settings?.issuer, snap?.account_subject, JSON.stringify(snap?.settings?.agents ?? {})]);
  return { modes, load };
}

export function OverviewPage({ go }: { go: Go }) {
  const { snapshot: snap, reload } = useAppContext();
  const setup = useSetup();
  const agents = useAgentsView(snap);
  const modes = useModeViews(snap);
  const sync = useAccountSync();
  const { launching, error: launchError, launch } = useLaunch();
  const [refreshCount, setRefreshCount] = useState(0);
  // The quick official switch belongs to the identity it was opened for and
  // goes away when that changes.
  const identity = dialogIdentity(snap);
  const [officialFor, setOfficialFor] = useState<string | null>(null);
  useEffect(() => {
    if (officialFor !== null && officialFor !== identity) setOfficialFor(null);
  }, [identity]);
  if (!snap) return null;

  const openWizard = (tool: "codex" | "claude") => {
    if (setup.busy) return;
    if (setup.state.draft) setup.reset();
    go(`/tools/${tool}/setup`);
  };
  const refresh = () => {
    setRefreshCount((n) => n + 1);
    agents.refresh(true).catch(() => {});
    void modes.load();
    void sync.refresh();
  };
  const changed = async () => {
    agentsCache.invalidate();
    await Promise.allSettled([agents.refresh(true), modes.load(), reload()]);
  };
  const summary = setup.state.result ? resultSummary(setup.state.result) : null;
  const account = sync.state.account;
  const labels = usageLabels(account?.usage);
  return (
    <div class="overview">
      <PageHeader title="工具" actions={
        <button type="button" class="btn-ghost" disabled={agents.loading} onClick={refresh}>
          <Icon name="arrows-clockwise" size={16} spin={agents.loading} />刷新状态
        </button>} />
      <ErrorBanner error={launchError ?? agents.error} />
      <ProxyPortNotice views={[modes.modes.codex, modes.modes.claude]} onChanged={changed}
        onRestore={() => go(`/keys?client=${routedWhileStopped([modes.modes.codex]) ? "codex" : "claude"}`)} />
      {setup.busy ? (
        <div class="note task-note" role="status">
          <Spinner /><span>{setup.title()}</span>
          <button type="button" class="btn-link" onClick={() => go(setup.href)}>查看进度</button>
        </div>
      ) : summary && (
        <div class="note task-note">
          <Pill tone={summary.tone}>{summary.label}</Pill>
          <button type="button" class="btn-link" onClick={() => go(setup.href)}>查看结果</button>
        </div>
      )}
      <Card title="编程工具" className="tool-list">
        <div class="tool-table" role="table" aria-label="编程工具">
          <div class="tool-row tool-head" role="row">
            <span role="columnheader">工具 / 版本</span><span role="columnheader">状态</span>
            <span role="columnheader">接入配置</span><span role="columnheader">操作</span>
          </div>
          {(["codex", "claude"] as const).map((tool) => {
            const row = toolRow(tool, snap, agents.view);
            return (
              <div class="tool-row" role="row" key={tool} data-testid={`row-${tool}`}>
                <span role="cell" class="tool-cell-name">
                  <ToolLogo tool={tool} size={32} />
                  <span>
                    <strong>{toolName(tool)}</strong>
                    <span class="muted small">{row.version}</span>
                    {tool === "codex" && (
                      <button type="button" class="btn-link row-link" disabled={setup.busy || launching || !agents.view}
                        onClick={() => setOfficialFor(identity)}>切回官方会员</button>
                    )}
                  </span>
                </span>
                <span role="cell"><Pill tone={row.pill.tone}>{row.pill.text}</Pill></span>
                <span role="cell" class="small">
                  <span class="conn-model">{row.model}</span>
                  <span class="muted">{row.line}</span>
                </span>
                <span role="cell" class="row-actions">
                  <button type="button" class={row.ready ? "btn-primary" : "btn-ghost"} aria-label={row.main.aria}
                    disabled={setup.busy || launching}
                    onClick={() => (row.main.action === "launch" ? void launch(tool) : openWizard(tool))}>
                    {row.main.label}
                  </button>
                  {row.secondary === "configure" && (
                    <button type="button" class="btn-ghost" disabled={setup.busy || launching} onClick={() => openWizard(tool)}>配置</button>
                  )}
                  {row.secondary === "check" && (
                    <button type="button" class="btn-ghost" onClick={() => go("/diagnostics")}>检查</button>
                  )}
                  {row.secondary === "recover" && (
                    <button type="button" class="btn-ghost" aria-label={`前往恢复 ${toolName(tool)}`} onClick={() => go("/maintenance")}>前往恢复</button>
                  )}
                </span>
              </div>
            );
          })}
          <AdditionalRows key={`${(snap.site as Rec | null)?.site_id}|${snap.settings?.issuer}|${snap.account_subject}`}
            snap={snap} force={refreshCount > 0} disabled={setup.busy || launching} reload={reload} desktopKnown={!!agents.view}
            codexCut={cutShort(agents.view, "codex") !== null} />
        </div>
        <p class="muted small footnote">{agents.view && !codexDesktopExists()
          ? "Linux 上没有 Codex App 等桌面版，Codex 以 Codex CLI 接入，默认中文。"
          : "桌面端和命令端分别管理；Codex App 与 Codex CLI 共用配置，默认中文。"}</p>
      </Card>
      <Card title="账户概况" className="account-strip">
        {snap.signed_in ? (
          <div class="strip-row">
            <div class="strip-figure"><span class="muted small">余额</span><strong>{balanceText(account, sync.state.busy && !account)}</strong></div>
            <div class="strip-figure"><span class="muted small">{labels.amount}</span><strong>{usageAmount(account)}</strong></div>
            <button type="button" class="btn-primary" onClick={() => go("/account")}>充值</button>
            <div class="strip-meta">
              <SyncStatusLine />
              {account?.usage?.scope === "api_keys" && <span class="muted small">{labels.note}</span>}
            </div>
          </div>
        ) : (
          <div class="strip-row">
            <span>尚未登录 {brandName(snap)} 账户</span>
            <button type="button" class="btn-primary" onClick={() => go("/account")}>登录</button>
          </div>
        )}
      </Card>
      <AuxiliaryTools framed snapshot={snap} disabled={setup.busy || launching} changed={changed} />
      {officialFor === identity && <OfficialSwitchDialog onClose={() => setOfficialFor(null)} onChanged={changed} />}
    </div>
  );
}

function AdditionalRows({ snap, force, disabled, reload, desktopKnown, codexCut }: {
  snap: Snapshot; force: boolean; disabled: boolean; reload: () => Promise<void>; desktopKnown: boolean;
  // Codex's file runs on the relay after a connection cut short, its record lost.
  codexCut: boolean;
}) {
  const [loaded, setLoaded] = useState<{ rows: Rec[]; agents: string } | null>(null);
  const [error, setError] = useState<ErrorRecord | null>(null);
  // The client being started: its button says so until it has started,
  // which takes seconds while the launcher finds the program.
  const [starting, setStarting] = useState<string | null>(null);
  const launching = starting !== null;
  const { toast } = useAppContext();
  const [dialog, setDialog] = useState<string | null>(null);
  const seq = useRef(0);
  const agentsKey = JSON.stringify(["codex", "gemini", "claude_desktop", "workbuddy", "antigravity"].map((k) => snap.settings?.agents?.[k] ?? null));
  // The rows tell a state only while they answer for the clients' entries
  // as they are now: after a save, until the view read after it arrives, a
  // row is still being detected rather than "not connected".
  const views = loaded?.rows ?? null;
  const known = loaded !== null && loaded.agents === agentsKey;
  const load = async (forced: boolean) => {
    const n = ++seq.current;
    const agents = agentsKey;
    try {
      const [reply, providers] = await Promise.all([call<Rec[]>("additional_clients_view", { force: forced }),
        call<Rec[]>("list_local_providers", { agent: "gemini" }).catch(() => [])]);
      const rows = withAccessConnections(Array.isArray(reply) ? reply : [], Array.isArray(providers) ? providers : []);
      if (n === seq.current) setLoaded({ rows, agents });
    } catch (e) {
      if (n === seq.current) setError(asError(e, "客户端操作未完成，请重试。"));
    }
  };
  useEffect(() => { void load(force); }, [agentsKey, force]);
  const launch = async (tool: string) => {
    if (launching) return;
    setStarting(tool);
    try {
      await call("additional_client_launch", { tool });
      const name = ADDITIONAL.find((c) => c.id === tool)?.name ?? tool;
      toast(tool === "claude_desktop" || tool === "workbuddy" ? `${name} 已打开。` : `${name} 终端已打开。`);
    } catch (e) {
      setError(asError(e, "客户端操作未完成，请重试。"));
    } finally {
      setStarting(null);
    }
  };
  return (
    <>
      {error && (
        <div class="tool-row-error" role="row">
          <div role="cell" class="tool-row-error-cell">
            <ErrorBanner error={error} />
            <button type="button" class="btn-ghost" onClick={() => { setError(null); void load(true); }}>重新检测客户端</button>
          </div>
        </div>
      )}
      {additionalRows(desktopKnown, views).map((client) => {
        const view = views?.find((v) => v.tool === client.id) ?? null;
        const installed = view?.detection?.installed === true;
        // A desktop app that cannot run here: said so, with no door to it;
        // its files are still configured where they are found.
        if (desktopKnown && notApplicable(client.id, view?.detection)) {
          const configured = view?.configured === true;
          return (
            <div class="tool-row" role="row" key={client.id} data-testid={`row-${client.id}`}>
              <span role="cell" class="tool-cell-name">
                <ToolLogo tool={client.id === "codex_app" ? "codex" : client.id} size={32} />
                <span><strong>{client.name}</strong><span class="muted small">{NOT_APPLICABLE_HINT}</span></span>
              </span>
              <span role="cell"><Pill tone={configured && view?.changed ? "warn" : "muted"}>
                {configured ? view?.changed ? "配置有变更" : "已配置" : NOT_APPLICABLE}</Pill></span>
              <span role="cell" class="small muted">{configured ? view?.model || "自动选择模型" : "—"}</span>
              <span role="cell" class="row-actions">
                {configured && (
                  <button type="button" class="btn-ghost" disabled={disabled || launching} onClick={() => setDialog(client.id)}>配置</button>
                )}
              </span>
            </div>
          );
        }
        const ready = installed && view?.configured === true && view?.changed !== true;
        let pill: { text: string; tone: Tone };
        if (!known) pill = { text: "检测中", tone: "muted" };
        else if (client.id === "codex_cli" && codexCut && view?.configured !== true) pill = { text: "接入中断", tone: "warn" };
        else if (installed && view?.changed) pill = { text: "配置有变更", tone: "warn" };
        else if (ready) pill = { text: client.id === "antigravity" ? "已配置" : "已连接", tone: "ok" };
        else if (installed) pill = { text: "待连接", tone: "muted" };
        else pill = { text: "未安装", tone: "muted" };
        let label = "安装并连接";
        let isLaunch = false;
        if (!known) label = "设置";
        else if (client.id === "antigravity") label = "配置 API";
        else if (ready) { label = client.id === "claude_desktop" || client.id === "workbuddy" ? "打开" : "启动"; isLaunch = true; }
        else if (installed) label = "连接";
        else if (client.id === "workbuddy") label = "配置 API";
        return (
          <div class="tool-row" role="row" key={client.id} data-testid={`row-${client.id}`}>
            <span role="cell" class="tool-cell-name">
              <ToolLogo tool={client.id} size={32} />
              <span><strong>{client.name}</strong><span class="muted small">{view?.detection?.version || client.hint}</span>
                {client.id === "gemini" && view?.configured === true && <span class="small text-warn" title={GEMINI_TRUST}>{GEMINI_TRUST_SHORT}</span>}</span>
            </span>
            <span role="cell"><Pill tone={pill.tone}>{pill.text}</Pill></span>
            <span role="cell" class="small">
              <span class="conn-model">{view?.model || "自动选择模型"}</span>
              <span class="muted">{lineByUrl(snap, view?.relay_base_url)?.display_name ?? "默认线路"}</span>
            </span>
            <span role="cell" class="row-actions">
              <button type="button" class="btn-ghost" disabled={disabled || launching}
                onClick={() => (isLaunch ? void launch(client.id) : setDialog(client.id))}>
                {starting === client.id ? <><Spinner />正在启动…</> : label}</button>
              {known && ready && client.id !== "antigravity" && (
                <button type="button" class="btn-ghost" disabled={disabled || launching} onClick={() => setDialog(client.id)}>配置</button>
              )}
            </span>
          </div>
        );
      })}
      {dialog && (
        <ConfigureClientDialog tool={dialog} name={ADDITIONAL.find((c) => c.id === dialog)!.name} snap={snap}
          installed={views?.find((v) => v.tool === dialog)?.detection?.installed === true}
          configurationPath={views?.find((v) => v.tool === dialog)?.configuration_path ?? null}
          onClose={() => setDialog(null)}
          onChanged={() => { agentsCache.invalidate(); void load(true); void reload(); }} />
      )}
    </>
  );
}

// The Claude Desktop gateway offers only Claude family models.
export function isClaudeDesktopModel(id: string): boolean {
  return /^(?:anthropic\/)?claude-(?:sonnet|opus|haiku|fable)-[a-z0-9.-]+$/i.test(id);
}

const CLIENT_HINT: Record<string, string> = {
  antigravity: "按 Antigravity Desktop 当前版本的 Enterprise Gateway 配置方式接入，目前支持 Gemini 文本模型；独立 IDE 及其他版本的配置位置可能不同。保存后请完全退出并重开 Antigravity；实际功能取决于线路对网关协议的支持。",
  workbuddy: "添加本站模型到 WorkBuddy，保留其他模型。完成后在 WorkBuddy 模型列表中选择本站模型；未安装时可先保存配置。",
  codex_cli: "与 Codex App 共用配置，默认使用中文。修改线路和模型会同时影响两者。",
  claude_desktop: "使用 Claude Desktop 官方第三方网关模式。保存后请完全退出并重开 Claude Desktop。",
  gemini: "使用 Gemini 原生 API。保存后请重开终端；项目内的配置可能优先于用户配置。",
};

function ConfigureClientDialog({ tool, name, snap, installed, configurationPath, onClose, onChanged }: {
  tool: string; name: string; snap: Snapshot; installed: boolean; configurationPath?: string | null;
  onClose: () => void; onChanged: () => void;
}) {
  const [line, setLine] = useState<string>(snap.settings?.pinned_line ?? "");
  const [model, setModel] = useState("");
  const [keyId, setKeyId] = useState("");
  const [keys, setKeys] = useState<Rec[]>([]);
  const [running, setRunning] = useState(false);
  const [status, setStatus] = useState("");
  const [note, setNote] = useState("");
  const [error, setError] = useState<ErrorRecord | null>(null);
  useEffect(() => {
    if (!snap.signed_in) return;
    call<Rec>("list_user_keys", { page: 1, pageSize: 100 }).then(
      (page) => setKeys((page?.items ?? []).filter((k: Rec) => k.status === 1 && (k.application_binding_id ?? 0) === 0)), () => {});
  }, []);
  const [models, setModels] = useState<string[]>([]);
  useEffect(() => {
    if (tool !== "claude_desktop" || !keyId) { setModels([]); return; }
    const credential = { source: "user", issuer: snap.settings?.issuer, subject: snap.account_subject ?? "", id: Number(keyId), local_handle: null };
    call<string[]>("platform_provider_models", { credential, lineId: line, apiFormat: "anthropic" }).then((list) => {
      const kept = (Array.isArray(list) ? list : []).filter(isClaudeDesktopModel);
      setModels(kept);
      setModel((m) => (kept.includes(m) ? m : ""));
    }, (e) => setError(asError(e)));
  }, [keyId, line]);
  const save = async () => {
    if (running) return;
    setRunning(true);
    setError(null);
    try {
      if (!installed && tool !== "workbuddy" && tool !== "antigravity" && !notApplicable(tool, null)) {
        setStatus("正在安装官方客户端…");
        await call("additional_client_install", { tool });
      }
      setStatus("正在验证线路并保存配置…");
      const credential = keyId ? { source: "user", issuer: snap.settings?.issuer, subject: snap.account_subject ?? "", id: Number(keyId), local_handle: null } : null;
      const req: Rec = { tool, credential_ref: credential, model: model.trim() || null, relay_line_id: line || null };
      if (tool === "codex_cli") {
        const m = snap.settings?.agents?.codex?.codex_multi_agent ?? {};
        req.codex_multi_agent = { enabled: m.enabled === true, max_threads: m.enabled ? m.max_threads : 8 };
      }
      const result = await call<Rec>("additional_client_configure", { req });
      setNote(`${result?.message ?? ""} 模型：${result?.model ?? ""}`);
      onChanged();
    } catch (e) {
      setError(asError(e, "客户端操作未完成，请重试。"));
    } finally {
      setRunning(false);
      setStatus("");
    }
  };
  return (
    <Modal open title={tool === "claude_desktop" ? "配置 Claude Desktop" : `配置 ${name}`} onClose={onClose} busy={running}
      variant={tool === "claude_desktop" ? "wide" : "compact"}
      footer={<>
        {tool === "claude_desktop" && <span class="muted small footer-note">应用后请完全退出并重新打开客户端。</span>}
        <button type="button" class="btn-ghost" disabled={running} onClick={onClose}>关闭</button>
        <button type="button" class="btn-primary" disabled={running} onClick={() => void save()}>
          {running ? "处理中…" : note ? "重新配置" : "保存并应用"}
        </button>
      </>}>
      <ErrorBanner error={error} headline={refusalHeadline(error)} />
      {note && <Notice tone="ok">{note}</Notice>}
      {note && tool === "gemini" && <Notice tone="warn">{GEMINI_TRUST}</Notice>}
      {status && <Notice>{status}</Notice>}
      <Field label="密钥">
        <select class="input" value={keyId} onChange={(e) => setKeyId((e.target as HTMLSelectElement).value)}>
          <option value="">自动选择（使用已保存密钥或 auto 分组）</option>
          {keys.map((k) => <option key={k.id} value={String(k.id)}>{k.name || "未命名密钥"}</option>)}
        </select>
      </Field>
      <Field label="API 线路">
        <select class="input" value={line} onChange={(e) => setLine((e.target as HTMLSelectElement).value)}>
          <option value="">自动选择可用线路</option>
          {siteLines(snap).map((l) => <option key={l.id} value={l.id}>{l.display_name}</option>)}
        </select>
      </Field>
      {tool === "claude_desktop" ? (
        <Field label="默认模型">
          <select class="input" value={model} onChange={(e) => setModel((e.target as HTMLSelectElement).value)}>
            <option value="">自动选择可用模型</option>
            {models.map((m) => <option key={m} value={m}>{m}</option>)}
          </select>
        </Field>
      ) : (
        <Field label="模型">
          <input class="input" value={model} placeholder="留空自动选择可用模型" onInput={(e) => setModel((e.target as HTMLInputElement).value)} />
        </Field>
      )}
      {(tool === "workbuddy" || tool === "antigravity") && configurationPath && (
        <p class="small">配置文件：<span class="mono">{configurationPath}</span></p>
      )}
      <p class="muted small">{CLIENT_HINT[tool]}</p>
    </Modal>
  );
}

// --- tool centre -------------------------------------------------------------

const TOOLS = [
  { id: "codex", name: "Codex App", hint: "桌面应用", purpose: "通过桌面界面使用 Codex，管理项目与对话。" },
  { id: "claude", name: "Claude Code", hint: "命令行工具", purpose: "在终端中使用 Claude Code，阅读代码、编辑文件和执行开发任务。" },
  { id: "codex_cli", name: "Codex CLI", hint: "与 App 共用接入", purpose: "在终端中使用 Codex；与 Codex App 共用 API 接入配置。" },
  { id: "gemini", name: "Gemini CLI", hint: "Google 命令行工具", purpose: "在终端中使用 Gemini CLI。" },
  { id: "claude_desktop", name: "Claude Desktop", hint: "官方第三方网关", purpose: "Claude 的桌面应用，与 Claude Code 分别安装和配置。" },
  { id: "workbuddy", name: "WorkBuddy", hint: "桌面端自定义 API", purpose: "检测本机 WorkBuddy 桌面应用，并管理助手支持的自定义 API 接入。" },
  { id: "antigravity", name: "Antigravity Desktop", hint: "桌面端 Enterprise Gateway", purpose: "配置 Antigravity Desktop 的 Enterprise Gateway。" },
];

// Without the Codex desktop app the CLI's entry does not point to the app.
function toolEntry(t: typeof TOOLS[number]) {
  if (t.id !== "codex_cli" || codexDesktopExists()) return t;
  return { ...t, hint: "命令行工具", purpose: "在终端中使用 Codex。" };
}

// Without the Codex desktop app, Codex is its command-line tool.
export function selectedTool(route: string): string {
  const q = queryParam(route, "tool");
  if (q && TOOLS.some((t) => t.id === q)) return q;
  const m = /tools\/(codex|claude)\/setup/.exec(location.hash);
  const tool = m ? m[1] : "codex";
  return tool === "codex" && !codexDesktopExists() ? "codex_cli" : tool;
}

export function ToolsPage({ route, go }: { route: string; go: Go }) {
  const { snapshot: snap, reload } = useAppContext();
  const setup = useSetup();
  const agents = useAgentsView(snap);
  const [clients, setClients] = useState<Rec[] | null>(null);
  const [clientsFailed, setClientsFailed] = useState(false);
  const [modes, setModes] = useState<Record<string, Rec | null>>({});
  const [providers, setProviders] = useState<Rec[]>([]);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [configuring, setConfiguring] = useState(false);
  const [restoring, setRestoring] = useState<"ask" | "busy" | null>(null);
  const seq = useRef(0);
  const selected = selectedTool(route);
  const load = async (force: boolean) => {
    const n = ++seq.current;
    const results = await Promise.allSettled([
      call<Rec[]>("additional_clients_view", { force }),
      call<Rec>("connection_mode_view", { client: "codex" }),
      call<Rec>("connection_mode_view", { client: "claude" }),
      call<Rec[]>("list_local_providers", {}),
    ]);
    if (n !== seq.current) return;
    const [c, mc, ml, lp] = results;
    const saved = lp.status === "fulfilled" && Array.isArray(lp.value) ? lp.value : [];
    setProviders(saved);
    setClients(c.status === "fulfilled" && Array.isArray(c.value) ? withAccessConnections(c.value, saved) : []);
    setClientsFailed(c.status === "rejected");
    setModes({ codex: mc.status === "fulfilled" ? mc.value : null, claude: ml.status === "fulfilled" ? ml.value : null });
    const firstFail = results.find((r) => r.status === "rejected") as PromiseRejectedResult | undefined;
    setError(firstFail ? asError(firstFail.reason) : null);
  };
  useEffect(() => { void load(false); }, [snap?.settings?.issuer, snap?.account_subject, JSON.stringify(snap?.settings?.agents ?? {}), setup.additional?.complete]);
  if (!snap) return null;
  const busy = refreshing || setup.busy || !!setup.additional?.busy;
  const recheck = async () => {
    setRefreshing(true);
    await Promise.allSettled([agents.refresh(true), load(true), reload()]);
    setRefreshing(false);
  };
  const tool = toolEntry(TOOLS.find((t) => t.id === selected)!);
  const main = tool.id === "codex" || tool.id === "claude";
  // Codex and Claude Code are detected by the agents view, the other tools
  // by the client rows: until their answer, no door to an install.
  const detecting = (id: string) => (id === "codex" || id === "claude" ? !agents.view : clients === null);
  const detection: Rec | null = tool.id === "codex" ? codexDetection(agents.view) ?? null
    : tool.id === "claude" ? agents.view?.claude ?? null
    : clients?.find((c) => c.tool === tool.id)?.detection ?? null;
  const detectionText = (d: Rec | null, loading: boolean, id: string) =>
    !d && loading ? "检测中" : agents.view && notApplicable(id, d) ? NOT_APPLICABLE
    : d?.installed ? d.version || "已安装" : d ? "未检测到" : clientsFailed ? "检测失败" : "检测未完成";
  const agentKey = tool.id === "claude" ? "claude_code" : tool.id === "codex_cli" ? "codex" : tool.id;
  const agent: Rec = snap.settings?.agents?.[agentKey] ?? {};
  const clientView = clients?.find((c) => c.tool === tool.id) ?? null;
  const modeView = tool.id === "claude" ? modes.claude : tool.id === "codex" || tool.id === "codex_cli" ? modes.codex : null;
  const changed = main || tool.id === "codex_cli"
    ? (agents.view?.configuration_drift?.[tool.id === "claude" ? "claude" : "codex"] === true) || modeView?.status === "changed"
    : clientView?.changed === true;
  const configured = main ? agent.connected === true : clientView?.configured === true;
  // Codex and Claude Code are told once their connection modes were read:
  // until then a routed tool would read as connected directly.
  const modesKnown = !(main || tool.id === "codex_cli") || "codex" in modes;
  // Codex's file still on the relay after a connection cut short, its record lost.
  const cut = tool.id === "codex" || tool.id === "codex_cli" ? cutShort(agents.view, "codex") : null;
  const connection = connectionText({ known: modesKnown, cut: !!cut, changed, configured, mode: modeView });
  const binding: Rec | null = agent.applied_binding ?? null;
  const install = () => {
    if (busy || !agents.view) return;
    if (main) {
      setup.reset();
      setup.begin(tool.id as "codex" | "claude", snap, agents.view);
      setup.updateDraft({ mode: "install-only" });
      void setup.install(reload).then(recheck);
    } else {
      void setup.installAdditional(tool.id, reload).then(recheck);
    }
  };
  const absent = !!agents.view && notApplicable(tool.id, detection);
  const maintenance = `/maintenance?tool=${tool.id === "codex" && absent ? "codex_cli" : tool.id}`;
  const taskHere = setup.state.draft && (setup.state.draft.tool === tool.id || (setup.state.draft.tool === "codex" && tool.id === "codex_cli"))
    && (setup.state.activity.length > 0 || setup.state.error);
  return (
    <div class="tool-centre">
      <PageHeader title="工具" subtitle="安装、更新并查看每个工具的接入状态。" actions={
        <button type="button" class="btn-ghost" disabled={busy || agents.loading} onClick={() => void recheck()}>
          <Icon name="arrows-clockwise" size={16} spin={refreshing} />{refreshing ? "正在检测…" : "重新检测"}
        </button>} />
      <ErrorBanner error={error} />
      <ProxyPortNotice views={[modes.codex, modes.claude]} onChanged={recheck}
        onRestore={() => go(`/keys?client=${modes.codex?.mode === "route" && modes.codex?.status === "stopped" ? "codex" : "claude"}`)} />
      {setup.busy && (
        <div class="note task-note" role="status"><Spinner /><span>{setup.title()}</span>
          <button type="button" class="btn-link" onClick={() => go(setup.href)}>查看完整进度</button></div>
      )}
      <div class="tool-centre-grid">
        <nav class="tool-picker card" aria-label="工具列表">
          {TOOLS.map((t) => {
            const d = t.id === "codex" ? codexDetection(agents.view) ?? null : t.id === "claude" ? agents.view?.claude ?? null
              : clients?.find((c) => c.tool === t.id)?.detection ?? null;
            return (
              <a key={t.id} href={`#/tools?tool=${t.id}`} class={`tool-pick${t.id === selected ? " is-active" : ""}`}
                aria-current={t.id === selected ? "page" : undefined}
                onClick={(e) => { e.preventDefault(); go(`/tools?tool=${t.id}`); }}>
                <ToolLogo tool={t.id} size={28} />
                <span><strong>{t.name}</strong><span class="muted small">{detectionText(d, detecting(t.id), t.id)}</span></span>
              </a>
            );
          })}
        </nav>
        <div class="tool-detail">
          <Card>
            <div class="tool-detail-head">
              <ToolLogo tool={tool.id} size={40} />
              <div><h2>{tool.name}</h2><span class="muted small">{tool.hint}</span></div>
              <Pill tone={detection?.installed && !absent ? "ok" : "muted"}>{detection?.installed && !absent ? "已安装" : detectionText(detection, detecting(tool.id), tool.id)}</Pill>
            </div>
            <p>{tool.purpose}</p>
            {detecting(tool.id) ? <Skeleton rows={2} /> : absent ? (
              <>
                <h3 class="subsection-title">安装与更新</h3>
                <p class="small">Linux 上没有 {tool.name} 桌面版，无需安装。</p>
                {tool.id === "codex" && (
                  <button type="button" class="btn-ghost" onClick={() => go("/tools?tool=codex_cli")}>查看 Codex CLI</button>
                )}
              </>
            ) : (
              <>
                <h3 class="subsection-title">安装与更新</h3>
                <p class="small">{detection?.installed ? `已安装版本：${detection.version || "安装记录未提供版本号"}` : "检测不到不一定代表未安装。安装完成后，请重新检测。"}</p>
                {tool.id === "workbuddy" || tool.id === "antigravity" ? (
                  <button type="button" class="btn-ghost" disabled={busy} onClick={() => void recheck()}>重新检测安装</button>
                ) : (
                  <button type="button" class="btn-primary" disabled={busy || agents.loading} onClick={install}>
                    {setup.busy ? "正在安装…" : detection?.installed ? "更新工具" : "安装工具"}
                  </button>
                )}
                {tool.id === "workbuddy" && <p class="muted small">WorkBuddy 需要手动安装。已安装但未显示时，点击「重新检测安装」；支持 Windows 安装记录、开始菜单快捷方式和常用目录中的 WorkBuddy / WorkBuddyAI。</p>}
              </>
            )}
          </Card>
          {taskHere && (
            <Card>
              <ErrorBanner error={setup.state.error} />
              <InstallStatus />
              {setup.state.phase === "manual" && (
                <button type="button" class="btn-primary" disabled={setup.busy} onClick={() => void setup.recheck(reload)}>重新检测并继续安装</button>
              )}
            </Card>
          )}
          {setup.additional && setup.additional.tool === tool.id && (
            <Notice tone={setup.additional.error ? "warn" : "info"}>
              {tool.name}：{setup.additional.busy ? "正在安装，可继续浏览其他页面…" : setup.additional.complete ? "安装接口执行完成，请重新检测版本。" : "安装需要重试。"}
              {setup.additional.error && <ErrorBanner error={setup.additional.error} />}
            </Notice>
          )}
          {!(absent && tool.id === "codex") && <Card title="当前接入">
            <p><Pill tone={changed || cut ? "warn" : configured ? "ok" : "muted"}>{connection}</Pill></p>
            <dl class="facts">
              <div class="fact"><dt>服务商</dt><dd>{configured ? binding?.credential_ref?.source === "local_provider"
                ? `${providers.find((p) => p.profile?.id === binding.credential_ref.local_handle)?.profile?.name ?? "服务商"}${modeView?.mode === "route" ? "（路由）" : ""}`
                : "平台接入" : cut ? "平台接入" : "—"}</dd></div>
              <div class="fact"><dt>模型</dt><dd>{binding?.model || clientView?.model || agent.model || (cut ? "接入未完成" : "—")}</dd></div>
              <div class="fact"><dt>地址 / 线路</dt><dd class="mono">{binding?.relay_base_url || clientView?.relay_base_url || (typeof cut?.base_url === "string" && cut.base_url) || "—"}</dd></div>
            </dl>
            {cut && (
              <Notice tone="warn">{cutShortHint(cut)}
                <button type="button" class="btn-link" onClick={() => go(maintenance)}>{TO_MAINTENANCE}</button></Notice>
            )}
            <p class="muted small">安装与 API 配置分别管理。需要调整服务商、密钥、线路或模型时，请从顶部导航进入「接入配置」。使用官方账号时，也可直接在工具中登录。</p>
            {(tool.id === "codex" || tool.id === "codex_cli") && <p class="muted small">{codexDesktopExists()
              ? "Codex App 与 CLI 分别检测安装状态，共用同一份接入配置。" : "Linux 上没有 Codex App，Codex CLI 使用这份接入配置。"}</p>}
            {tool.id === "antigravity" && (!absent || configured) && (
              <div class="button-row">
                <button type="button" class="btn-ghost" disabled={busy} onClick={() => setConfiguring(true)}>配置 Antigravity</button>
                {configured && (
                  <button type="button" class="btn-ghost" disabled={busy || restoring !== null} onClick={() => setRestoring("ask")}>恢复接入前配置</button>
                )}
              </div>
            )}
            {tool.id === "gemini" && configured && <Notice tone="warn">{GEMINI_TRUST}</Notice>}
            {tool.id === "gemini" && configured && binding && binding.credential_ref?.source !== "local_provider" && (
              <div class="button-row">
                <button type="button" class="btn-ghost" disabled={busy || restoring !== null} onClick={() => setRestoring("ask")}>恢复接入前配置</button>
              </div>
            )}
            {changed && (
              <Notice tone="warn">配置与上次应用不一致，请先检查接入，避免使用旧配置。
                <button type="button" class="btn-link" onClick={() => go("/maintenance")}>查看诊断与维护</button></Notice>
            )}
          </Card>}
          {configuring && (
            <ConfigureClientDialog tool="antigravity" name={tool.name} snap={snap} installed={detection?.installed === true}
              configurationPath={clientView?.configuration_path ?? null} onClose={() => setConfiguring(false)}
              onChanged={() => { void load(true); void reload(); }} />
          )}
          <Confirm open={restoring !== null} title={tool.id === "gemini" ? "恢复 Gemini CLI 原始配置" : "恢复 Antigravity 原始配置"} confirmLabel="恢复配置" busy={restoring === "busy"}
            onClose={() => setRestoring(null)} onConfirm={async () => {
              setRestoring("busy");
              try {
                if (tool.id === "gemini") await additionalClients.restoreGemini();
                else await additionalClients.restoreAntigravity();
                await Promise.allSettled([load(true), reload()]);
              } catch (e) {
                setError(asError(e));
              } finally {
                setRestoring(null);
              }
            }}>{absent || tool.id === "gemini"
              ? "恢复首次接入前的配置；如果配置已被其他程序修改，将停止恢复。"
              : "恢复首次接入前的配置并重启 Antigravity；如果配置已被其他程序修改，将停止恢复。"}</Confirm>
          <button type="button" class="btn-ghost" onClick={() => go(maintenance)}>诊断与维护</button>
        </div>
      </div>
    </div>
  );
}

// --- welcome page ------------------------------------------------------------

export function OnboardingPage({ go }: { go: Go }) {
  const { snapshot: snap, reload } = useAppContext();
  // Read for the name of the Codex that exists here.
  useAgentsView(snap);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<ErrorRecord | null>(null);
  if (!snap) return null;
  const enter = async (route: string) => {
    setRunning(true);
    setError(null);
    try {
      if (!snap.settings?.disclosure_accepted) {
        await core.updateSettings({ disclosure_accepted: true });
        await reload();
      }
      go(route);
    } catch (e) {
      setError(asError(e));
    } finally {
      setRunning(false);
    }
  };
  const brand = brandName(snap);
  return (
    <main class="onboarding">
      <section class="onboarding-main">
        <BrandMark snap={snap} />
        <p class="kicker">你的 AI 编程，从这里连接</p>
        <h1>专注下一行代码。<br />连接的事，交给 {brand}。</h1>
        <p class="lead">为 {toolName("codex")} 与 Claude Code 接入 API 中转服务。自动选择可用模型，余额与用量随时掌握。</p>
        <ErrorBanner error={error} />
        <div class="onboarding-actions">
          <button type="button" class="btn-primary" disabled={running} onClick={() => void enter("/tools/codex/setup")}>同意并连接 {toolName("codex")}</button>
          <button type="button" class="btn-primary" disabled={running} onClick={() => void enter("/tools/claude/setup")}>同意并连接 Claude Code</button>
          <button type="button" class="btn-link" disabled={running} onClick={() => void enter("/overview")}>同意并先逛逛工作台 →</button>
        </div>
        <p class="muted small">继续即表示你已了解：工具配置在确认接入后写入，并自动备份；登录凭据保存在本机受保护存储。应用不会读取或上传聊天内容。</p>
        <p class="muted small">{productName(snap)} · v{snap.version}</p>
      </section>
      <aside class="onboarding-side">
        <div class="onboarding-picture">
          <BrandMark snap={snap} variant="mark" />
          <div class="onboarding-links"><ToolLogo tool="codex" size={36} /><ToolLogo tool="claude" size={36} /></div>
        </div>
        <ul class="promises">
          <li><strong>更少的配置</strong> · 选好工具，一页完成接入。</li>
          <li><strong>清晰的用量</strong> · 余额、消耗与请求持续同步。</li>
          <li><strong>放心切换</strong> · 原配置自动备份，随时恢复。</li>
        </ul>
      </aside>
    </main>
  );
}

export { EmptyState };
