// The warning for tools routed to the local proxy while the proxy cannot
// listen because another program holds its port: their requests and the
// proxy's token would go to that program. It names the port and offers the
// two ways out: restore the tools to a direct connection, or move the proxy
// to another port and write the new address into the routed tools.
import { useEffect, useState } from "preact/hooks";
import { toErrorRecord, type ErrorRecord } from "../bridge";
import { localProxy, platformProviders } from "../commands";
import type { Rec } from "../app/routes";
import { ErrorBanner, Field, Modal, Notice } from "../app/ui";

const TOOL_NAMES: Record<string, string> = { codex: "Codex", claude: "Claude Code", gemini: "Gemini CLI", opencode: "OpenCode" };
// The clients whose route mode the connection modes write.
const MODE_CLIENTS = ["codex", "claude"];

// A routed tool whose proxy is not running: the only state in which the
// port is asked after.
export function routedWhileStopped(views: (Rec | null | undefined)[]): boolean {
  return views.some((v) => v?.mode === "route" && v?.status === "stopped");
}

// The held port from a proxy status, or null when the proxy runs or its
// port is free.
export function heldPort(status: Rec | null): number | null {
  if (!status || status.running === true || status.port_taken !== true) return null;
  const port = Number((status.config as Rec | undefined)?.port);
  return Number.isInteger(port) ? port : null;
}

// The tools named in the proxy's routes, by their display names.
export function routedNames(status: Rec | null): string {
  const routes = ((status?.config as Rec | undefined)?.routes ?? {}) as Rec;
  const names = Object.keys(routes).map((c) => TOOL_NAMES[c] ?? c);
  return names.length > 0 ? names.join("、") : "路由模式中的工具";
}

// A new port: a whole number from 1024 to 65535, other than the held one.
export function portError(text: string, held: number): string | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return "请输入 1024 到 65535 之间的端口。";
  const port = Number(t);
  if (port < 1024 || port > 65535) return "请输入 1024 到 65535 之间的端口。";
  if (port === held) return "新端口与被占用的端口相同。";
  return null;
}

export function ProxyPortNotice({ views, onRestore, onChanged }: {
  views: (Rec | null | undefined)[]; onRestore?: () => void; onChanged: () => Promise<void> | void;
}) {
  const stopped = routedWhileStopped(views);
  const [status, setStatus] = useState<Rec | null>(null);
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const key = JSON.stringify(views.map((v) => [v?.mode, v?.status, v?.state_fingerprint]));
  useEffect(() => {
    let alive = true;
    if (!stopped) {
      setStatus(null);
      return;
    }
    localProxy.status().then((s) => { if (alive) setStatus(s); }, () => { if (alive) setStatus(null); });
    return () => { alive = false; };
  }, [key]);
  const held = heldPort(status);
  if (held === null) return null;
  const invalid = portError(text, held);

  const move = async () => {
    if (busy || invalid) return;
    setBusy(true);
    setError(null);
    try {
      const current = await localProxy.status();
      const config: Rec = { ...(current.config as Rec), port: Number(text.trim()) };
      await localProxy.save(config);
      // The routed tools are written again with the new address; applying
      // the route starts the proxy on the new port.
      for (const client of MODE_CLIENTS) {
        const v = await platformProviders.view(client) as Rec;
        if (v.mode !== "route") continue;
        await platformProviders.apply({ client, mode: "route", default_provider: v.default_provider, members: v.members,
          expected_config: v.config_fingerprint, expected_state: v.state_fingerprint, accept_conflicts: true });
      }
      setOpen(false);
      setText("");
      setStatus(await localProxy.status());
      await onChanged();
    } catch (e) {
      setError(toErrorRecord(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      <Notice tone="warn">
        <strong>本地代理无法启动：端口 {held} 已被其他程序占用。</strong>
        <p>{routedNames(status)} 仍按路由模式连接 http://127.0.0.1:{held}，发出的请求和本地代理令牌会交给占用该端口的程序。请将工具恢复为直连，或修改代理端口后重新接入。</p>
        <div class="button-row">
          {onRestore && <button type="button" class="btn-ghost" onClick={onRestore}>恢复为直连</button>}
          <button type="button" class="btn-ghost" onClick={() => { setError(null); setOpen(true); }}>修改代理端口</button>
        </div>
      </Notice>
      <Modal open={open} title="修改代理端口" variant="compact" busy={busy} onClose={() => setOpen(false)}
        footer={<>
          <button type="button" class="btn-ghost" disabled={busy} onClick={() => setOpen(false)}>取消</button>
          <button type="button" class="btn-primary" disabled={busy || !!invalid} onClick={() => void move()}>
            {busy ? "正在处理…" : "修改端口并重新接入"}
          </button>
        </>}>
        <ErrorBanner error={error} />
        <Field label="新端口" hint="保存后，路由模式中的 Codex 与 Claude Code 会改用新端口，代理随之启动。"
          error={text.trim() !== "" ? invalid : null}>
          <input class="input" inputMode="numeric" value={text} disabled={busy}
            onInput={(e) => setText((e.target as HTMLInputElement).value)} />
        </Field>
      </Modal>
    </>
  );
}
