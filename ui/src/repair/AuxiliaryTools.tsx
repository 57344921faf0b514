// The auxiliary tools of the overview and maintenance pages: the Codex
// one-click repair and the Codex conversation migration. The section starts
// afresh (closing an open dialog) when the site, client or binding changes.
import { useState } from "preact/hooks";
import type { Snapshot } from "../commands";
import { Icon } from "../app/icons";
import { Card } from "../app/ui";
import { bindingIdentity } from "../diagnostics/rules";
import { MigrationDialog } from "../migration/MigrationDialog";
import { useAgentsView } from "../setup/store";
import { RepairDialog } from "./RepairDialog";
import "../diagnostics/diagnostics.css";

// `framed` shows the section as a card of its own (the overview); the
// maintenance page places it inside its detail card.
interface Props { snapshot: Snapshot | null; disabled: boolean; changed: () => void | Promise<void>; framed?: boolean }

export function auxiliaryIdentity(snap: Snapshot | null): string {
  return JSON.stringify([snap?.site?.site_id ?? null, snap?.settings?.client_id ?? null, bindingIdentity(snap)]);
}

export function AuxiliaryTools(props: Props) {
  return <AuxiliaryBody key={auxiliaryIdentity(props.snapshot)} {...props} />;
}

function AuxiliaryBody({ snapshot, disabled, changed, framed }: Props) {
  const [open, setOpen] = useState<"repair" | "migration" | null>(null);
  const agents = useAgentsView(snapshot);
  const close = () => setOpen(null);
  const body = (
    <>
      <div class="aux-tools">
        <div class="aux-tool">
          <Icon name="shield-check" size={22} />
          <div class="aux-tool-body">
            <strong>Codex 一键修复</strong>
            <span class="small muted">检查连接证书和聊天格式，继续原来的对话。</span>
          </div>
          <button type="button" class="btn-ghost" disabled={disabled} onClick={() => setOpen("repair")}>检查修复</button>
        </div>
        <div class="aux-tool">
          <Icon name="arrows-left-right" size={22} />
          <div class="aux-tool-body">
            <strong>Codex 对话迁移</strong>
            <span class="small muted">切换 API 或官方会员，保留原有对话。</span>
          </div>
          <button type="button" class="btn-ghost" disabled={disabled} onClick={() => setOpen("migration")}>迁移对话</button>
        </div>
      </div>
      {open === "repair" && <RepairDialog onClose={close} onChanged={changed} desktopApp={agents.view?.codex_desktop_applicable === true} />}
      {open === "migration" && <MigrationDialog snapshot={snapshot} onClose={close} onChanged={changed} />}
    </>
  );
  if (framed) return <Card title="辅助工具">{body}</Card>;
  return <section class="aux-section" aria-label="辅助工具"><h3>辅助工具</h3>{body}</section>;
}
