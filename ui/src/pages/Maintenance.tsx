// Maintenance page: the access state of Codex and Claude Code, with
// disconnect and restore of the original configuration after confirmation.
import { useEffect, useRef, useState } from "preact/hooks";
import { toErrorRecord, type ErrorRecord } from "../bridge";
import { core, platformProviders } from "../commands";
import { ToolLogo } from "../app/brand";
import { useAppContext } from "../app/context";
import type { Go } from "../app/Frame";
import { queryParam, type Rec } from "../app/routes";
import { Card, ErrorBanner, Modal, PageHeader, Pill, Skeleton } from "../app/ui";
import { CONNECTION_CHANGED } from "../events";
import { agentsCache } from "../setup/agents";
import { useAgentsView } from "../setup/store";

const TOOLS = [
  { id: "codex", name: "Codex App", hint: "桌面端", client: "codex", agentKey: "codex", detection: "codex_desktop" },
  { id: "claude", name: "Claude Code", hint: "命令端", client: "claude", agentKey: "claude_code", detection: "claude" },
] as const;

export type Pending = "disconnect" | "restore";

export const CONFIRM_TEXT: Record<Pending, [string, string]> = {
  restore: ["恢复原始配置", "将从原始备份恢复，之后的手动修改可能被覆盖。请先结束客户端会话。"],
  disconnect: ["断开接入", "将恢复进入接入模式前的完整客户端配置，之后的手动修改可能被覆盖；密钥和会话保留。请先结束相关客户端会话。"],
};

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

export function selectedTool(route: string): typeof TOOLS[number] {
  const want = queryParam(route, "tool");
  return TOOLS.find((t) => t.id === want) ?? TOOLS[0];
}

function asError(e: unknown): ErrorRecord { return toErrorRecord(e); }

export function MaintenancePage({ route, go }: { route: string; go: Go }) {
  const { snapshot: snap, reload } = useAppContext();
  const agents = useAgentsView(snap);
  const tool = selectedTool(route);
  const [modes, setModes] = useState<Record<string, Rec | null>>({});
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  const [dialogError, setDialogError] = useState<ErrorRecord | null>(null);
  const [working, setWorking] = useState(false);
  const [checking, setChecking] = useState(false);
  const generation = useRef(0);
  const mounted = useRef(true);
  useEffect(() => () => { mounted.current = false; }, []);

  const loadModes = async () => {
    const mine = ++generation.current;
    const answers = await Promise.allSettled(TOOLS.map((t) => platformProviders.view(t.client)));
    if (!mounted.current || mine !== generation.current) return;
    const next: Record<string, Rec | null> = {};
    answers.forEach((a, i) => {
      if (a.status === "fulfilled") next[TOOLS[i].client] = a.value as Rec;
      else setError(asError(a.reason));
    });
    setModes(next);
  };
  const agentsJson = JSON.stringify(snap?.settings?.agents ?? null);
  useEffect(() => { void loadModes(); }, [agentsJson, JSON.stringify(snap?.settings?.issuer ?? null), snap?.account_subject]);

  const recheck = async () => {
    if (checking) return;
    setChecking(true);
    setError(null);
    await Promise.allSettled([agents.refresh(true), loadModes(), reload()]);
    if (mounted.current) setChecking(false);
  };

  const busy = checking || working || agents.loading;
  if (!snap) return null;
  const detection: Rec | null = agents.view?.[tool.detection] ?? null;
  const status = detection ? detection.version || (detection.installed ? "已安装" : "未检测到") : agents.error ? "检测失败" : "检测中";
  const connected = snap.settings?.agents?.[tool.agentKey]?.connected === true;
  const modeView = modes[tool.client];
  const changedSuffix = modeView?.status === "changed" ? " · 外部配置有变更" : "";

  const confirm = async () => {
    if (!pending || working) return;
    setWorking(true);
    setDialogError(null);
    const plan = accessCall(pending, tool.client, modeView);
    try {
      if (plan.command === "restore_connection_mode") await platformProviders.restore(plan.req);
      else if (plan.command === "restore_agent_original") await core.restoreOriginal(plan.agent);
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
      <PageHeader title="诊断与维护"
        actions={<button type="button" class="btn-ghost" disabled={busy} onClick={() => void recheck()}>{checking ? "正在检测…" : "重新检测"}</button>} />
      <ErrorBanner error={error ?? agents.error} />
      <div class="maintenance-layout">
        <nav aria-label="维护工具列表" class="maintenance-list">
          {TOOLS.map((t) => {
            const d: Rec | null = agents.view?.[t.detection] ?? null;
            const text = d ? d.version || (d.installed ? "已安装" : "未检测到") : agents.error ? "检测失败" : "检测中";
            return (
              <button type="button" key={t.id} class="maintenance-item" aria-current={t.id === tool.id ? "true" : undefined}
                onClick={() => go(`/maintenance?tool=${t.id}`)}>
                <ToolLogo tool={t.id} size={24} /> <span>{t.name}</span> <span class="small">{text}</span>
              </button>
            );
          })}
        </nav>
        <Card className="maintenance-detail">
          <section aria-label={`${tool.name} 维护详情`}>
            <div class="maintenance-head">
              <ToolLogo tool={tool.id} /> <strong>{tool.name}</strong> <span class="muted">{tool.hint}</span>
              <Pill tone={detection?.installed ? "ok" : "muted"}>{status}</Pill>
            </div>
            {!agents.view ? <Skeleton rows={4} /> : (
              <>
                <h3>配置维护</h3>
                <p>当前接入：{connected ? "已配置" : "尚未配置"}{changedSuffix}</p>
                <div class="button-row">
                  {connected && <button type="button" class="btn-ghost" disabled={busy}
                    onClick={() => { setDialogError(null); setPending("disconnect"); }}>断开接入</button>}
                  {tool.client === "codex" && <button type="button" class="btn-ghost" disabled={busy}
                    onClick={() => { setDialogError(null); setPending("restore"); }}>恢复原始配置</button>}
                  <button type="button" class="btn-link" onClick={() => go("/diagnostics")}>查看详细诊断</button>
                </div>
              </>
            )}
          </section>
        </Card>
      </div>
      {pending && (
        <Modal open title={CONFIRM_TEXT[pending][0]} description={CONFIRM_TEXT[pending][1]} busy={working} variant="compact"
          onClose={() => { if (!working) setPending(null); }}
          footer={<>
            <button type="button" class="btn-ghost" disabled={working} onClick={() => setPending(null)}>取消</button>
            <button type="button" class="btn-primary" disabled={working} onClick={() => void confirm()}>{working ? "正在处理…" : "确认"}</button>
          </>}>
          <ErrorBanner error={dialogError} />
        </Modal>
      )}
    </div>
  );
}
