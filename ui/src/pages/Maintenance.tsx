// Maintenance page: per tool, what was detected on this machine and its
// access state, with disconnect and restore of the original configuration
// (Codex and Claude Code, and the files of the desktop clients Claude
// Desktop, WorkBuddy and Antigravity) after confirmation.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, toErrorRecord, type ErrorRecord } from "../bridge";
import { additionalClients, core, platformProviders } from "../commands";
import { ToolLogo } from "../app/brand";
import { useAppContext } from "../app/context";
import type { Go } from "../app/routes";
import { queryParam, type Rec } from "../app/routes";
import { Card, Confirm, ErrorBanner, Notice, PageHeader, Pill, Skeleton, Spinner } from "../app/ui";
import { CONNECTION_CHANGED } from "../events";
import { OfficialSwitchDialog } from "../access/OfficialSwitch";
import { AuxiliaryTools } from "../repair/AuxiliaryTools";
import { agentsCache } from "../setup/agents";
import { useAgentsView } from "../setup/store";
import { codexDesktopExists, NOT_APPLICABLE, notApplicable } from "../app/platform";
import { conflictSource } from "../app/format";
import { cutShort } from "./toolRows";

// The tools in the order of the tools page; `client` decides which access
// operations apply. Codex App and Claude Code are detected by the agents
// view, the others by their client rows.
export const TOOLS = [
  { id: "codex", name: "Codex App", hint: "桌面应用", client: "codex", agentKey: "codex", detection: "codex_desktop" },
  { id: "claude", name: "Claude Code", hint: "命令行工具", client: "claude", agentKey: "claude_code", detection: "claude" },
  { id: "codex_cli", name: "Codex CLI", hint: "与 App 共用接入", client: "codex", agentKey: null, detection: null },
  { id: "gemini", name: "Gemini CLI", hint: "Google 命令行工具", client: "gemini", agentKey: null, detection: null },
  { id: "claude_desktop", name: "Claude Desktop", hint: "官方第三方网关", client: null, agentKey: null, detection: null },
  { id: "workbuddy", name: "WorkBuddy", hint: "桌面端自定义 API", client: null, agentKey: null, detection: null },
  { id: "antigravity", name: "Antigravity Desktop", hint: "桌面端 Enterprise Gateway", client: null, agentKey: null, detection: null },
] as const;
export type MaintenanceTool = typeof TOOLS[number];

// What the page knows about the machine: the agents view (or its error) and
// the client rows (or that they failed).
export interface Detected { view: Rec | null; viewFailed: boolean; rows: Rec[] | null; rowsFailed: boolean }

function rowOf(tool: MaintenanceTool, rows: Rec[] | null): Rec | null {
  return rows?.find((r) => r?.tool === tool.id) ?? null;
}

// The tool's detection and its status text.
export function detectionOf(tool: MaintenanceTool, d: Detected): { detection: Rec | null; text: string } {
  const detection: Rec | null = tool.detection ? d.view?.[tool.detection] ?? null : rowOf(tool, d.rows)?.detection ?? null;
  const failed = tool.detection ? d.viewFailed : d.rowsFailed;
  if (d.view && notApplicable(tool.id, detection)) return { detection, text: NOT_APPLICABLE };
  const text = detection ? detection.version || (detection.installed ? "已安装" : "未检测到") : failed ? "检测失败" : "检测中";
  return { detection, text };
}

// "当前接入": the snapshot's agent entry for Codex App and Claude Code, the
// client row's `configured` for the others.
export function accessState(tool: MaintenanceTool, settings: Rec | null | undefined, rows: Rec[] | null): boolean {
  if (tool.agentKey) return settings?.agents?.[tool.agentKey]?.connected === true;
  return rowOf(tool, rows)?.configured === true;
}

// The access buttons a tool offers: a connection cut short whose record is
// lost (`cut`, from the agents view) can be disconnected only while the
// manifest still records what it changed.
export function accessButtons(tool: MaintenanceTool, connected: boolean, cut: Rec | null = null): Pending[] {
  if (tool.client !== "codex" && tool.client !== "claude") return [];
  const out: Pending[] = connected || cut?.recorded === true ? ["disconnect"] : [];
  if (tool.client === "codex") out.push("restore");
  return out;
}

// "当前接入：…", as the files tell it.
export function accessText(connected: boolean, cut: Rec | null): string {
  return connected ? "已配置" : cut ? "上次接入中断" : "尚未配置";
}

// What a connection cut short with its record lost still does, and the way back.
export function cutShortText(cut: Rec): string {
  const where = typeof cut.base_url === "string" && cut.base_url ? cut.base_url : "中转线路";
  const back = cut.recorded === true ? "可用“恢复原始配置”放回首次接入前的文件，或用“断开接入”撤销这次接入。" : "可用“恢复原始配置”放回首次接入前的文件。";
  return `上次接入 Codex 时中断，接入记录已丢失，但 ${String(cut.path ?? "config.toml")} 仍指向 ${where} 并带有密钥。${back}`;
}

export type Pending = "disconnect" | "restore";

// The desktop clients whose files the system can put back as they were
// before it connected them, and the command that does it.
export const DESKTOP_RESTORE: Record<string, "restore_claude_desktop" | "restore_workbuddy" | "restore_antigravity"> = {
  claude_desktop: "restore_claude_desktop",
  workbuddy: "restore_workbuddy",
  antigravity: "restore_antigravity",
};

// A desktop client offers the restore once it has a saved connection (its
// row shows the binding's model or counts as configured).
export function offersDesktopRestore(tool: MaintenanceTool, row: Rec | null): boolean {
  return tool.id in DESKTOP_RESTORE && (row?.configured === true || typeof row?.model === "string");
}

// The clients whose connection-mode views the page reads.
const MODE_CLIENTS = ["codex", "claude"] as const;

export const DESKTOP_RESTORE_TEXT = "将把客户端配置文件恢复为连接前的内容，并移除本机保存的连接记录。连接后如有手动修改，恢复会被拒绝。请先退出客户端。";

export const CONFIRM_TEXT: Record<Pending, [string, string]> = {
  restore: ["恢复原始配置", "将从原始备份恢复，之后的手动修改可能被覆盖。请先结束客户端会话。"],
  disconnect: ["断开接入", "将恢复进入接入模式前的完整客户端配置，之后的手动修改可能被覆盖；密钥和会话保留。请先结束相关客户端会话。"],
};

// A disconnect outside route mode puts back only the values the connection
// replaced and writes the file anew: it is no restore of the whole file.
export const DISCONNECT_REWRITE_TEXT = "将把接入时修改的配置项恢复为接入前的值，其余设置保留，但文件会重新写入、格式可能与原来不同；密钥和会话保留。请先结束相关客户端会话。";

export function confirmText(pending: Pending, client: string, modeView: Rec | null | undefined): string {
  const plan = accessCall(pending, client, modeView);
  return plan.command === "disconnect_agent" ? DISCONNECT_REWRITE_TEXT : CONFIRM_TEXT[pending][1];
}

// Which command carries out a confirmed access operation: a client in route
// mode (its mode view lists members) leaves that mode; otherwise restore puts
// back the pre-connection files and disconnect undoes the connection.
export function accessCall(pending: Pending, client: string, modeView: Rec | null | undefined):
  { command: "restore_connection_mode"; req: Rec } | { command: "restore_agent_original" | "disconnect_agent"; agent: string } {
  const members = Array.isArray(modeView?.members) ? modeView!.members : [];
  if (members.length > 0) {
    return { command: "restore_connection_mode", req: {
      client, mode: "direct", default_provider: typeof modeView?.default_provider === "string" ? modeView.default_provider : "",
      members: [], expected_config: modeView?.config_fingerprint ?? "", expected_state: modeView?.state_fingerprint ?? "",
      accept_conflicts: true,
    } };
  }
  return pending === "restore" ? { command: "restore_agent_original", agent: client } : { command: "disconnect_agent", agent: client };
}

// The restore's answer when no copy from before the first connection was
// kept: nothing failed and nothing changed, so it is no error.
export const NOTHING_RECORDED = "没有记录首次接入前的原始配置，无法恢复；文件未做任何修改。";
export function nothingRecorded(error: ErrorRecord | null): boolean {
  return error?.code === "CONFIG_RESTORE_FAILED" && error.message === NOTHING_RECORDED;
}

// A restore refused because no record vouches any more for the copies from
// before the first connection: the confirmation that puts them back once the
// user has checked them.
export function copiesToConfirm(error: ErrorRecord | null): string | null {
  const confirm = error?.code === "CONFIG_RESTORE_FAILED" ? error.params?.confirm : undefined;
  return typeof confirm === "string" && confirm ? confirm : null;
}

// The tool of the query, else the first that exists here: Codex CLI where
// there is no Codex desktop app.
export function selectedTool(route: string): MaintenanceTool {
  const want = queryParam(route, "tool");
  const fallback = codexDesktopExists() ? TOOLS[0] : TOOLS.find((t) => t.id === "codex_cli")!;
  return TOOLS.find((t) => t.id === want) ?? fallback;
}

function asError(e: unknown): ErrorRecord { return toErrorRecord(e); }

export function MaintenancePage({ route, go }: { route: string; go: Go }) {
  const { snapshot: snap, reload } = useAppContext();
  const agents = useAgentsView(snap);
  const tool = selectedTool(route);
  // null until the first read of the connection modes has ended: until then
  // whether Codex or Claude Code is routed is not known.
  const [modes, setModes] = useState<Record<string, Rec | null> | null>(null);
  const [rows, setRows] = useState<Rec[] | null>(null);
  const [rowsFailed, setRowsFailed] = useState(false);
  const [rowsLoading, setRowsLoading] = useState(true);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  const [dialogError, setDialogError] = useState<ErrorRecord | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  // Where a restore that replaced files edited outside kept them.
  const [kept, setKept] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const [checking, setChecking] = useState(false);
  const [official, setOfficial] = useState(false);
  const generation = useRef(0);
  const mounted = useRef(true);
  useEffect(() => () => { mounted.current = false; }, []);

  // The client rows and both mode views together; only the newest load counts.
  const loadRows = async (force: boolean) => {
    const mine = ++generation.current;
    setRowsLoading(true);
    const [clientRows, ...answers] = await Promise.allSettled([
      additionalClients.view(force), ...MODE_CLIENTS.map((c) => platformProviders.view(c)),
    ]);
    if (!mounted.current || mine !== generation.current) return;
    const next: Record<string, Rec | null> = {};
    answers.forEach((a, i) => {
      if (a.status === "fulfilled") next[MODE_CLIENTS[i]] = a.value as Rec;
      else setError(asError(a.reason));
    });
    setModes(next);
    if (clientRows.status === "fulfilled") {
      setRows(Array.isArray(clientRows.value) ? clientRows.value as Rec[] : []);
      setRowsFailed(false);
    } else {
      setRowsFailed(true);
      setError(asError(clientRows.reason));
    }
    setRowsLoading(false);
  };
  const agentsJson = JSON.stringify(snap?.settings?.agents ?? null);
  useEffect(() => { void loadRows(false); }, [agentsJson, JSON.stringify(snap?.settings?.issuer ?? null), snap?.account_subject]);

  const recheck = async () => {
    if (checking) return;
    setChecking(true);
    setError(null);
    await Promise.allSettled([agents.refresh(true), loadRows(true), reload()]);
    if (mounted.current) setChecking(false);
  };

  const busy = checking || working || agents.loading || rowsLoading;
  if (!snap) return null;
  const detected: Detected = { view: agents.view, viewFailed: !!agents.error, rows, rowsFailed };
  const { detection, text: status } = detectionOf(tool, detected);
  const connected = accessState(tool, snap.settings, rows);
  // Codex's file still on the relay after a connection cut short, its record lost.
  const cut = tool.client === "codex" && !connected ? cutShort(agents.view, "codex") : null;
  const modeView = tool.client ? modes?.[tool.client] ?? null : null;
  const accessKnown = !tool.client || modes !== null;
  const changedSuffix = modeView?.status === "changed" ? " · 外部配置有变更"
    : modeView?.mode === "route" && connected ? " · 路由模式" : "";
  const row = rows?.find((r) => r?.tool === tool.id) ?? null;
  const agentTool = tool.detection !== null;
  const conflicts: Rec[] = Array.isArray(agents.view?.env_conflicts) ? agents.view!.env_conflicts : [];
  const absent = !!agents.view && notApplicable(tool.id, detection);
  const evidence: unknown[] = Array.isArray(detection?.evidence) && !absent ? detection!.evidence : [];

  const confirm = async () => {
    const desktop = DESKTOP_RESTORE[tool.id];
    if (!pending || working || (!tool.client && !desktop)) return;
    setWorking(true);
    setDialogError(null);
    setNotice(null);
    setKept(null);
    let plan = tool.client ? accessCall(pending, tool.client, modeView) : null;
    try {
      // Leaving route mode compares the files with the view the request
      // carries: the view is read again first, so that a change since the
      // page read it is not refused as stale. When the client has left the
      // mode meanwhile and a confirmation now does something the dialog did
      // not say, the dialog stays open with the text of what it now does.
      if (plan?.command === "restore_connection_mode" && tool.client) {
        const client = tool.client;
        const fresh = (await platformProviders.view(client)) as Rec;
        const again = accessCall(pending, client, fresh);
        if (!mounted.current) return;
        if (confirmText(pending, client, fresh) !== confirmText(pending, client, modeView)) {
          setModes((m) => ({ ...(m ?? {}), [client]: fresh }));
          setWorking(false);
          return;
        }
        plan = again;
      }
      if (!plan) await call<null>(desktop);
      else if (plan.command === "restore_connection_mode") {
        const message = ((await platformProviders.restore(plan.req)) as Rec | null)?.message;
        setKept(typeof message === "string" && message ? message : null);
      }
      else if (plan.command === "restore_agent_original") {
        const accept = copiesToConfirm(dialogError);
        setNotice((await core.restoreOriginal(plan.agent, accept ? [accept] : undefined))?.message ?? null);
      }
      else await core.disconnect(plan.agent, true);
    } catch (e) {
      if (mounted.current) { setDialogError(asError(e)); setWorking(false); }
      return;
    }
    agentsCache.invalidate();
    window.dispatchEvent(new Event(CONNECTION_CHANGED));
    if (!mounted.current) return;
    setWorking(false);
    setPending(null);
    await recheck();
  };

  return (
    <div class="page-maintenance">
      <PageHeader title="诊断与维护" subtitle="集中查看工具检测、配置冲突、旧对话修复、迁移和恢复操作。"
        actions={<button type="button" class="btn-ghost" disabled={busy} onClick={() => void recheck()}>
          {checking ? <><Spinner />正在检测…</> : "重新检测"}</button>} />
      <ErrorBanner error={error ?? agents.error} />
      {notice && <Notice tone="ok">{notice}</Notice>}
      {kept && <Notice tone="ok">{kept}</Notice>}
      <div class="maintenance-layout">
        <nav aria-label="维护工具列表" class="maintenance-list">
          {TOOLS.map((t) => (
            <button type="button" key={t.id} class="maintenance-item" aria-current={t.id === tool.id ? "true" : undefined}
              onClick={() => go(`/maintenance?tool=${t.id}`)}>
              <ToolLogo tool={t.id} size={24} /> <span>{t.name}</span> <span class="small">{detectionOf(t, detected).text}</span>
            </button>
          ))}
        </nav>
        <Card className="maintenance-detail">
          <section aria-label={`${tool.name} 维护详情`}>
            <div class="maintenance-head">
              <ToolLogo tool={tool.id} /> <strong>{tool.name}</strong> <span class="muted">{tool.id === "codex_cli" && !codexDesktopExists() ? "命令行工具" : tool.hint}</span>
              <Pill tone={detection?.installed && !absent ? "ok" : "muted"}>{status}</Pill>
            </div>
            {agentTool && !agents.view ? <Skeleton rows={4} /> : absent && tool.id === "codex" ? (
              <>
                <p>Linux 上没有 Codex App 桌面版。Codex 以 Codex CLI 接入，检测与配置维护请查看 Codex CLI。</p>
                <div class="button-row">
                  <button type="button" class="btn-ghost" onClick={() => go("/maintenance?tool=codex_cli")}>查看 Codex CLI</button>
                </div>
              </>
            ) : (
              <>
                <h3>{tool.name} 检测详情</h3>
                <dl class="detail-list">
                  <dt>程序位置</dt><dd class="mono">{detection?.path || "未找到程序位置"}</dd>
                  {row?.configuration_path && <><dt>配置文件位置</dt><dd class="mono">{String(row.configuration_path)}</dd></>}
                  {agentTool && <>
                    <dt>Node.js</dt><dd class="mono">{agents.view?.node?.executable || "未检测到"}</dd>
                    <dt>npm</dt><dd class="mono">{agents.view?.npm?.executable || "未检测到"}</dd>
                  </>}
                </dl>
                {evidence.length > 0 && (
                  <details class="small muted">
                    <summary>检测依据</summary>
                    {evidence.map((line: unknown, i: number) => <p key={`e${i}`} class="mono">{String(line)}</p>)}
                  </details>
                )}
                {(Array.isArray(detection?.warnings) ? detection!.warnings : []).map((line: unknown, i: number) =>
                  <Notice key={`w${i}`} tone="warn">{String(line)}</Notice>)}
                {conflicts.map((c, i) => (
                  <Notice key={`c${i}`} tone="warn">{`${c.name}=${c.masked_value}（${conflictSource(c.source)}）`}</Notice>
                ))}
                <div class="button-row">
                  <button type="button" class="btn-ghost" disabled={busy} onClick={() => void recheck()}>重新检测本工具</button>
                </div>
                <h3>配置维护</h3>
                <p>当前接入：{!accessKnown ? "检测中" : accessText(connected, cut)}{accessKnown ? changedSuffix : ""}</p>
                {cut && <Notice tone="warn">{cutShortText(cut)}</Notice>}
                {tool.client === "codex" || tool.client === "claude" ? (
                  <div class="button-row">
                    {accessButtons(tool, connected, cut).map((op) => (
                      <button type="button" key={op} class="btn-ghost" disabled={busy}
                        onClick={() => { setDialogError(null); setPending(op); }}>{op === "disconnect" ? "断开接入" : "恢复原始配置"}</button>
                    ))}
                    {tool.client === "codex" && (
                      <button type="button" class="btn-ghost" disabled={busy} onClick={() => setOfficial(true)}>切回官方会员</button>
                    )}
                    <button type="button" class="btn-link" onClick={() => go("/diagnostics")}>查看详细诊断</button>
                  </div>
                ) : offersDesktopRestore(tool, row) ? (
                  <div class="button-row">
                    <button type="button" class="btn-ghost" disabled={busy}
                      onClick={() => { setDialogError(null); setPending("restore"); }}>恢复原始配置</button>
                  </div>
                ) : <p class="small muted">此工具的连接配置保持原有入口；这里仅展示检测、冲突和恢复操作。</p>}
              </>
            )}
          </section>
          <AuxiliaryTools snapshot={snap} disabled={busy} changed={async () => {
            agentsCache.invalidate();
            await recheck();
          }} />
        </Card>
      </div>
      {official && <OfficialSwitchDialog onClose={() => setOfficial(false)} onChanged={() => void recheck()} />}
      {pending && (
        <Confirm open title={CONFIRM_TEXT[pending][0]} busy={working}
          confirmLabel={pending === "restore" && copiesToConfirm(dialogError) ? "副本核对无误，用它们恢复" : undefined}
          onClose={() => { if (!working) setPending(null); }} onConfirm={() => void confirm()}>
          <p>{tool.client ? confirmText(pending, tool.client, modeView) : DESKTOP_RESTORE_TEXT}</p>
          {/* Nothing recorded, or copies for the user to check: a question, not a failure. */}
          {nothingRecorded(dialogError) || copiesToConfirm(dialogError) ? <Notice>{dialogError!.message}</Notice> : <ErrorBanner error={dialogError} />}
        </Confirm>
      )}
    </div>
  );
}
