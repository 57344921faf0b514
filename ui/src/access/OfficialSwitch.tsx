// The quick switch of Codex back to the official service: starts by itself
// once when opened, can be retried after a failure.
import { useEffect, useRef, useState } from "preact/hooks";
import { toErrorRecord, type ErrorRecord } from "../bridge";
import { migrationRecovery } from "../commands";
import type { Rec } from "../app/routes";
import { ErrorBanner, Modal, Notice, Spinner } from "../app/ui";

export function OfficialSwitchDialog({ onClose, onChanged }: { onClose: () => void; onChanged: () => void | Promise<void> }) {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [result, setResult] = useState<Rec | null>(null);
  const inFlight = useRef(false);
  const open = useRef(true);

  const run = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setRunning(true);
    setError(null);
    try {
      const r = (await migrationRecovery.switchOfficial()) as Rec;
      if (open.current) {
        setResult(r ?? {});
        void Promise.resolve(onChanged()).catch(() => {});
      }
    } catch (e) {
      if (open.current) setError(toErrorRecord(e));
    } finally {
      inFlight.current = false;
      setRunning(false);
    }
  };
  useEffect(() => {
    void run();
    return () => { open.current = false; };
  }, []);

  return (
    <Modal open title="切回官方账户" description="将 Codex 切换到 OpenAI 官方服务，保留本机登录和现有对话。" variant="compact"
      busy={running} onClose={onClose} footer={<>
        <button type="button" class="btn-ghost" disabled={running} onClick={onClose}>关闭</button>
        {error && <button type="button" class="btn-primary" disabled={running} onClick={() => void run()}>重试切换</button>}
      </>}>
      {running && <p class="muted"><Spinner /> 正在切换 Codex 配置…</p>}
      <ErrorBanner error={error} />
      {result && (
        <Notice tone="ok">
          <strong>全局配置已切换到官方服务</strong>
          <div>请重新打开 Codex，确认已登录你的 ChatGPT 账户{result.login_required ? "；如未登录，请在 Codex 中登录" : ""}。</div>
          <div>项目内单独设置的服务商可能覆盖全局配置，请在使用该项目时检查。</div>
          <div>历史会话未修改；如需继续旧对话，可使用“Codex 对话迁移”。</div>
        </Notice>
      )}
    </Modal>
  );
}
