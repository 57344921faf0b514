// The sessions page's rules: labels, filtering, grouping, the stored
// grouping, the statistics line, message search, long-text clamping and the
// windowing of long lists. Pure functions of their arguments (the storage
// helpers take the storage object).

export interface SessionRow {
  id: string;
  session_id: string;
  title: string;
  project: string;
  agent: string;
  updated_at: string;
  archived: boolean;
  message_count: number;
  storage?: string;
}

export interface Block {
  kind: string;
  name?: string;
  text?: string;
  data_url?: string | null;
}

export interface Message {
  role: string;
  timestamp?: string;
  blocks: Block[];
}

export interface Statistics {
  user_messages: number;
  assistant_messages: number;
  tool_calls: number;
  input_tokens: number | null;
  output_tokens: number | null;
}

export interface Transcript {
  session: SessionRow;
  messages: Message[];
  total: number;
  statistics: Statistics;
  revision: string;
  resume_command?: string | null;
  warnings: string[];
}

// The list's cut: the scan keeps only the newest sessions once there are
// more than it lists, and says so in a warning naming the number kept.
export function listCut(warnings: string[]): number | null {
  for (const w of warnings) {
    const m = /^(?:OpenCode )?会话超过 (\d+) (?:个文件|条)/.exec(w);
    if (m) return Number(m[1]);
  }
  return null;
}

// What the header and an empty result say once the list was cut.
export function cutText(cut: number): string {
  return `仅列出最近修改的 ${cut} 个会话，更早的会话不在列表和搜索范围内。`;
}

export type Grouping = "project" | "time";
export type ClientFilter = "all" | "codex" | "claude" | "gemini" | "opencode";

export const CLIENT_FILTERS: [ClientFilter, string][] = [
  ["all", "全部客户端"], ["codex", "Codex"], ["claude", "Claude Code"], ["gemini", "Gemini CLI"], ["opencode", "OpenCode"],
];

const AGENT_LABELS: Record<string, string> = {
  codex: "Codex", claude: "Claude Code", gemini: "Gemini CLI", opencode: "OpenCode",
};

export function agentLabel(agent: string): string {
  return Object.hasOwn(AGENT_LABELS, agent) ? AGENT_LABELS[agent] : agent;
}

const ROLE_LABELS: Record<string, string> = {
  user: "你", assistant: "助手", tool: "工具", developer: "指令", system: "系统",
};

export function roleLabel(role: string): string {
  return Object.hasOwn(ROLE_LABELS, role) ? ROLE_LABELS[role] : role;
}

const FOLD_LABELS: Record<string, string> = { thinking: "思考", tool_call: "工具调用", tool_result: "工具结果" };

// The heading of a folded block, or null for blocks shown as prose or image.
export function foldHeading(block: Block): string | null {
  if (!Object.hasOwn(FOLD_LABELS, block.kind)) return null;
  return `${FOLD_LABELS[block.kind]} ${block.name ?? ""}`;
}

// Only data URLs of images are shown; any other address stays prose.
export function imageSource(block: Block): string | null {
  if (block.kind !== "image" || typeof block.data_url !== "string") return null;
  return /^data:image\//i.test(block.data_url) ? block.data_url : null;
}

// One formatter for every row: building one per call costs more than the
// rest of a row's rendering.
let timeFormat: Intl.DateTimeFormat | null = null;

// The zh-CN date and time on a 24-hour clock ("2025/1/5 18:00:00"), or
// "时间未知".
export function sessionTime(value: unknown): string {
  if (typeof value !== "string" || value === "") return "时间未知";
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return "时间未知";
  timeFormat ??= new Intl.DateTimeFormat("zh-CN", {
    year: "numeric", month: "numeric", day: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23",
  });
  return timeFormat.format(d);
}

export function matchesFilter(s: SessionRow, client: string, search: string): boolean {
  if (client !== "all" && s.agent !== client) return false;
  const hay = `${s.title} ${s.project} ${s.session_id}`.toLowerCase();
  return hay.includes(search.toLowerCase());
}

export function filterSessions(sessions: SessionRow[], client: string, search: string): SessionRow[] {
  return sessions.filter((s) => matchesFilter(s, client, search));
}

export const UNKNOWN_PROJECT = "项目目录未知";

export function groupLabel(s: SessionRow, grouping: Grouping): string {
  if (grouping === "project") return s.project || UNKNOWN_PROJECT;
  const text = sessionTime(s.updated_at);
  const blank = text.indexOf(" ");
  return blank < 0 ? text : text.slice(0, blank);
}

export function groupKey(grouping: Grouping, label: string): string {
  return `${grouping}:${label}`;
}

export type ListRow =
  | { kind: "group"; key: string; label: string; count: number; collapsed: boolean }
  | { kind: "session"; key: string; session: SessionRow };

// Groups in order of first appearance; each group row is followed by its
// sessions unless the group is collapsed.
export function groupRows(sessions: SessionRow[], grouping: Grouping, collapsed: readonly string[]): ListRow[] {
  const groups = new Map<string, { label: string; sessions: SessionRow[] }>();
  for (const s of sessions) {
    const label = groupLabel(s, grouping);
    const key = groupKey(grouping, label);
    const g = groups.get(key);
    if (g) g.sessions.push(s);
    else groups.set(key, { label, sessions: [s] });
  }
  const closed = new Set(collapsed);
  const rows: ListRow[] = [];
  for (const [key, g] of groups) {
    const isClosed = closed.has(key);
    rows.push({ kind: "group", key, label: g.label, count: g.sessions.length, collapsed: isClosed });
    if (!isClosed) for (const s of g.sessions) rows.push({ kind: "session", key: `s:${s.id}`, session: s });
  }
  return rows;
}

export function toggleCollapsed(collapsed: readonly string[], key: string): string[] {
  return collapsed.includes(key) ? collapsed.filter((k) => k !== key) : [...collapsed, key];
}

export const GROUP_KEY = "kovra-session-group";
export const COLLAPSED_KEY = "kovra-session-collapsed";

type Store = Pick<Storage, "getItem" | "setItem">;

// The stored grouping and collapsed groups; a storage that cannot be read
// gives the defaults.
export function readStoredView(store: Store | null | undefined): { grouping: Grouping; collapsed: string[] } {
  let grouping: Grouping = "project";
  let collapsed: string[] = [];
  try {
    if (store?.getItem(GROUP_KEY) === "time") grouping = "time";
  } catch { /* defaults */ }
  try {
    const raw = store?.getItem(COLLAPSED_KEY);
    const parsed: unknown = raw == null ? [] : JSON.parse(raw);
    if (Array.isArray(parsed)) collapsed = parsed.filter((k): k is string => typeof k === "string");
  } catch { /* defaults */ }
  return { grouping, collapsed };
}

// Both values are written together; a storage that refuses is ignored.
export function writeStoredView(store: Store | null | undefined, grouping: Grouping, collapsed: readonly string[]): void {
  try {
    store?.setItem(GROUP_KEY, grouping);
    store?.setItem(COLLAPSED_KEY, JSON.stringify(collapsed));
  } catch { /* ignored */ }
}

export function statisticsLine(s: Statistics): string {
  const head = `用户 ${s.user_messages} · 助手 ${s.assistant_messages} · 工具 ${s.tool_calls}`;
  if (s.input_tokens === null || s.input_tokens === undefined) return `${head} · 无 Token 记录`;
  return `${head} · 输入 ${s.input_tokens} / 输出 ${s.output_tokens ?? 0} Token`;
}

export function messageMatches(m: Message, search: string): boolean {
  if (search === "") return true;
  const needle = search.toLowerCase();
  return m.blocks.some((b) => `${b.name ?? ""} ${b.text ?? ""}`.toLowerCase().includes(needle));
}

export const CLAMP_CHARS = 1800;

// Whether prose is long enough to be shown clamped.
export function isLongText(text: string | undefined): boolean {
  return (text ?? "").length > CLAMP_CHARS;
}

// The previous and next session around the selected one in the listed
// order; null at the ends and when the selected one is not listed.
export function neighbours(list: SessionRow[], selected: string | null): { prev: SessionRow | null; next: SessionRow | null } {
  const i = selected === null ? -1 : list.findIndex((s) => s.id === selected);
  if (i < 0) return { prev: null, next: null };
  return { prev: i > 0 ? list[i - 1] : null, next: i + 1 < list.length ? list[i + 1] : null };
}

// The next transcript after a "load more" answer: the messages appended and
// every other field taken from the answer, or a stale mark when the session
// changed in its tool meanwhile.
export function appendPage(loaded: Transcript, next: Transcript): Transcript | "stale" {
  if (next.revision !== loaded.revision) return "stale";
  return { ...next, messages: [...loaded.messages, ...next.messages] };
}

export const STALE_MESSAGE = "会话已在客户端中变化，请重新选择会话后阅读。";

// The delete arguments: the revision goes only with OpenCode's stores.
export function deleteRevision(s: SessionRow, revision: string | undefined): string | undefined {
  return s.storage === "database" || s.storage === "legacy" ? revision : undefined;
}

// The rows of a virtualised list to render: those that meet the viewport
// plus `overscan` rows on either side, with the offset of the first.
export function visibleWindow(heights: readonly number[], scrollTop: number, viewport: number, overscan: number):
  { start: number; end: number; offset: number; total: number } {
  let total = 0;
  for (const h of heights) total += h;
  let start = 0;
  let y = 0;
  while (start < heights.length && y + heights[start] <= scrollTop) y += heights[start++];
  let end = start;
  let bottom = y;
  while (end < heights.length && bottom < scrollTop + viewport) bottom += heights[end++];
  const first = Math.max(0, start - overscan);
  const last = Math.min(heights.length, end + overscan);
  let offset = y;
  for (let i = first; i < start; i++) offset -= heights[i];
  return { start: first, end: last, offset, total };
}
