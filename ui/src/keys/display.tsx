// Small displays shared by the key views: status badge, groups, filter bar.
import type { Rec } from "../app/routes";
import { Pill } from "../app/ui";
import { filterActive, type Filters } from "./list";
import { keyStatus, parseGroups, STATUS_LABEL } from "./rules";

export function StatusBadge({ k }: { k: Rec }) {
  const s = keyStatus(k);
  return <Pill tone={s === "available" ? "ok" : s === "disabled" ? "muted" : "warn"}>{STATUS_LABEL[s]}</Pill>;
}

export function GroupDisplay({ text, compact }: { text: string | null | undefined; compact?: boolean }) {
  const g = parseGroups(text);
  if (!g.ok) return <span class="text-warn" title={g.reason}>历史分组设置待确认</span>;
  if (g.groups.length === 0) return <span class="muted">未指定分组</span>;
  const shown = compact ? g.groups.slice(0, 2) : g.groups;
  return (
    <span class="chips">
      {shown.map((name, i) => <span class="chip" key={name} title={`优先级 ${i + 1}：${name}`}>{i + 1} {name}</span>)}
      {compact && g.groups.length > 2 && <span class="muted small">另 {g.groups.length - 2} 组</span>}
    </span>
  );
}

export function FilterBar({ filters, onChange, groups, count }: { filters: Filters; onChange: (f: Filters) => void; groups: string[]; count?: string }) {
  return (
    <div class="filter-bar">
      <input class="input" type="search" aria-label="搜索密钥名称" placeholder="搜索密钥名称" value={filters.search}
        onInput={(e) => onChange({ ...filters, search: (e.target as HTMLInputElement).value })} />
      <select class="input" aria-label="按状态筛选" value={filters.status} onChange={(e) => onChange({ ...filters, status: (e.target as HTMLSelectElement).value })}>
        <option value="all">全部状态</option><option value="available">可用</option><option value="disabled">已停用</option>
        <option value="expired">已过期</option><option value="exhausted">额度已用完</option>
      </select>
      <select class="input" aria-label="按分组筛选" value={filters.group} onChange={(e) => onChange({ ...filters, group: (e.target as HTMLSelectElement).value })}>
        <option value="">全部分组</option>
        {groups.map((g) => <option key={g} value={g}>{g}</option>)}
      </select>
      {count && <span class="muted small">{count}</span>}
      {filterActive(filters) && <span class="sr-only">已启用筛选</span>}
    </div>
  );
}
