// Records that start-up found damaged and kept as they are (the secure-store
// file, a tool's recovery point that could not be rolled back): what is
// damaged, where it is, which file each kept copy is and what to do. Shown
// above every page until the records are dealt with.
import type { DamagedRecord } from "../commands";
import { Icon } from "./icons";

const TOOL_NAMES: Record<string, string> = { codex: "Codex", claude: "Claude Code", gemini: "Gemini CLI" };

export function damagedTitle(record: DamagedRecord): string {
  if (record.kind === "secure_store") return "凭据存储文件已损坏";
  const tool = record.tool ? TOOL_NAMES[record.tool] ?? record.tool : null;
  return tool ? `上次中断的 ${tool} 配置未能回滚，已原样保留` : "上次中断的线路切换未能回滚，已原样保留";
}

export function DamagedRecords({ records }: { records: DamagedRecord[] | undefined }) {
  if (!records || records.length === 0) return null;
  return (
    <>
      {records.map((r) => (
        <div class="banner banner-err" role="alert" key={`${r.kind}|${r.path}`} data-testid="damaged-record">
          <Icon name="warning-circle" size={22} />
          <div class="banner-body">
            <strong>{damagedTitle(r)}</strong>
            <div>{r.problem}</div>
            <div>位置：<code class="mono">{r.path}</code></div>
            {r.copies && r.copies.length > 0 && (
              <details open>
                <summary>保留的副本</summary>
                <ul>
                  {r.copies.map((c) => (
                    <li key={c.copy}>
                      <code class="mono">{c.copy}</code> 是 {c.original ? <code class="mono">{c.original}</code> : "（无法确定对应的文件）"} 的副本
                    </li>
                  ))}
                </ul>
              </details>
            )}
            <div>{r.advice}</div>
          </div>
        </div>
      ))}
    </>
  );
}
