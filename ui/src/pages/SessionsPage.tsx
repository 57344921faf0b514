// The sessions page: the chat sessions the coding tools keep on this
// machine, listed by project or date, and a reader that pages through one
// session, copies its resume command, exports, archives or deletes it. The
// back end does all reading and changing; this page only displays. Loaded
// on first use as a script and style sheet of its own.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { toErrorRecord, type ErrorRecord } from "../bridge";
import { sessions as sessionCommands } from "../commands";
import { ToolLogo } from "../app/brand";
import { Icon } from "../app/icons";
import { Confirm, EmptyState, ErrorBanner, Notice, PageHeader, Skeleton } from "../app/ui";
import {
  agentLabel, appendPage, CLIENT_FILTERS, cutText, deleteRevision, filterSessions, foldHeading, groupRows,
  imageSource, isLongText, listCut, messageMatches, neighbours, readStoredView, roleLabel, sessionTime, STALE_MESSAGE,  statisticsLine, toggleCollapsed, UNKNOWN_PROJECT, writeStoredView,
  type Block, type Grouping, type ListRow, type Message, type SessionRow, type Transcript,
} from "../sessions/rules";
import { VirtualList } from "../sessions/VirtualList";
import "./sessions.css";

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

const ROW_ESTIMATE = { group: 46, session: 96 } as const;
const MESSAGE_ESTIMATE = 220;

export function SessionsPage() {
  const stored = useMemo(() => readStoredView(storage()), []);
  const [list, setList] = useState<SessionRow[]>([]);
  const [warnings, setWarnings] = useState<string[]>([]);
  const [loading, setLoading] = useState(true);
  const [reading, setReading] = useState(false);
  const [acting, setActing] = useState(false);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [client, setClient] = useState("all");
  const [search, setSearch] = useState("");
  const [messageSearch, setMessageSearch] = useState("");
  const [grouping, setGrouping] = useState<Grouping>(stored.grouping);
  const [collapsed, setCollapsed] = useState<string[]>(stored.collapsed);
  const [readerOpen, setReaderOpen] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);
  const [transcript, setTranscript] = useState<Transcript | null>(null);
  const [archiveAsk, setArchiveAsk] = useState<{ session: SessionRow; archived: boolean } | null>(null);
  const [deleteAsk, setDeleteAsk] = useState<{ session: SessionRow; revision?: string } | null>(null);
  const readGeneration = useRef(0);
  const listSequence = useRef(0);
  const mounted = useRef(true);
  const savedScroll = useRef<number | null>(null);
  const listScroller = useRef<HTMLDivElement>(null);
  const readerScroller = useRef<HTMLDivElement>(null);

  useEffect(() => {
    mounted.current = true;
    return () => { mounted.current = false; readGeneration.current++; listSequence.current++; };
  }, []);

  const remember = (g: Grouping, c: string[]) => writeStoredView(storage(), g, c);

  const refresh = async () => {
    readGeneration.current++;
    const seq = ++listSequence.current;
    setReading(false);
    setReaderOpen(false);
    setSelected(null);
    setTranscript(null);
    setError(null);
    savedScroll.current = null;
    setLoading(true);
    try {
      const answer = await sessionCommands.list() as { sessions?: SessionRow[]; warnings?: string[] };
      if (!mounted.current || seq !== listSequence.current) return;
      setList(Array.isArray(answer?.sessions) ? answer.sessions : []);
      setWarnings(Array.isArray(answer?.warnings) ? answer.warnings : []);
    } catch (e) {
      if (mounted.current && seq === listSequence.current) setError(toErrorRecord(e));
    } finally {
      if (mounted.current && seq === listSequence.current) setLoading(false);
    }
  };
  useEffect(() => { void refresh(); }, []);

  const cut = listCut(warnings);
  const filtered = useMemo(() => filterSessions(list, client, search), [list, client, search]);
  const rows = useMemo(() => groupRows(filtered, grouping, collapsed), [filtered, grouping, collapsed]);
  const around = neighbours(filtered, selected);

  const open = async (s: SessionRow) => {
    if (!readerOpen) savedScroll.current = listScroller.current?.scrollTop ?? null;
    const gen = ++readGeneration.current;
    setReaderOpen(true);
    setSelected(s.id);
    setTranscript(null);
    setError(null);
    setStatus(null);
    setMessageSearch("");
    setReading(true);
    try {
      const page = await sessionCommands.read(s.id, 0) as Transcript;
      if (mounted.current && gen === readGeneration.current) setTranscript(page);
    } catch (e) {
      if (mounted.current && gen === readGeneration.current) setError(toErrorRecord(e));
    } finally {
      if (mounted.current && gen === readGeneration.current) setReading(false);
    }
  };

  const loadMore = async () => {
    const loaded = transcript;
    if (!loaded || reading) return;
    const gen = readGeneration.current;
    setReading(true);
    try {
      const page = await sessionCommands.read(loaded.session.id, loaded.messages.length) as Transcript;
      if (!mounted.current || gen !== readGeneration.current) return;
      const next = appendPage(loaded, page);
      if (next === "stale") setError({ code: "CONFIG_AMBIGUOUS", message: STALE_MESSAGE });
      else setTranscript(next);
    } catch (e) {
      if (mounted.current && gen === readGeneration.current) setError(toErrorRecord(e));
    } finally {
      if (mounted.current && gen === readGeneration.current) setReading(false);
    }
  };

  const back = () => {
    readGeneration.current++;
    setReading(false);
    setMessageSearch("");
    setReaderOpen(false);
  };
  // The list gets its scroll position back on return from the reader.
  useLayoutEffect(() => {
    if (readerOpen || loading) return;
    const el = listScroller.current;
    if (el && savedScroll.current !== null) el.scrollTop = savedScroll.current;
  }, [readerOpen, loading]);

  const act = async (work: () => Promise<void>) => {
    if (acting) return;
    setActing(true);
    setError(null);
    setStatus(null);
    try {
      await work();
    } catch (e) {
      if (mounted.current) setError(toErrorRecord(e));
    } finally {
      if (mounted.current) setActing(false);
    }
  };
  const copyResume = (s: SessionRow) => act(async () => {
    await sessionCommands.copyResume(s.id);
    if (mounted.current) setStatus("恢复命令已复制。在对应项目的终端中粘贴即可继续对话。");
  });
  const exportMarkdown = (s: SessionRow) => act(async () => {
    const path = await sessionCommands.export(s.id);
    if (mounted.current && typeof path === "string") setStatus(`已导出到 ${path}`);
  });
  const confirmArchive = () => archiveAsk && act(async () => {
    await sessionCommands.archive(archiveAsk.session.id, archiveAsk.archived);
    if (!mounted.current) return;
    setArchiveAsk(null);
    const text = archiveAsk.archived ? "会话已归档。" : "会话已取消归档。";
    await refresh();
    setStatus(text);
  });
  const confirmDelete = () => deleteAsk && act(async () => {
    await sessionCommands.delete(deleteAsk.session.id, deleteRevision(deleteAsk.session, deleteAsk.revision));
    if (!mounted.current) return;
    setDeleteAsk(null);
    await refresh();
    setStatus("所选会话已删除，其他会话、关联目录及文件均保留。");
  });

  const changeFilter = (apply: () => void) => {
    savedScroll.current = null;
    apply();
  };
  const toggleGroup = (key: string) => {
    const next = toggleCollapsed(collapsed, key);
    setCollapsed(next);
    remember(grouping, next);
  };

  return (
    <div class="sessions-page">
      {!readerOpen && (
        <PageHeader title="会话" subtitle="按项目查找本地对话，在独立阅读页继续查看上下文。" actions={
          <button type="button" class="btn-ghost" disabled={loading || acting} onClick={() => void refresh()}>
            <Icon name="arrows-clockwise" size={16} />刷新会话
          </button>} />
      )}
      <ErrorBanner error={error} />
      {!readerOpen && warnings.length > 0 && (
        <Notice tone="warn">
          <details class="session-warnings">
            <summary>部分会话未完整读取（{warnings.length} 条提示）</summary>
            <ul>{warnings.map((w, i) => <li key={i}>{w}</li>)}</ul>
          </details>
        </Notice>
      )}
      {status && <Notice tone="ok">{status}</Notice>}
      {readerOpen ? (
        <Reader
          transcript={transcript} reading={reading} acting={acting} search={messageSearch} scroller={readerScroller}
          session={list.find((s) => s.id === selected) ?? transcript?.session ?? null}
          prev={around.prev} next={around.next}
          onBack={back} onOpen={(s) => void open(s)} onSearch={setMessageSearch} onMore={() => void loadMore()}
          onCopy={(s) => void copyResume(s)} onExport={(s) => void exportMarkdown(s)}
          onArchive={(s) => setArchiveAsk({ session: s, archived: !s.archived })}
          onDelete={(s) => setDeleteAsk({ session: s, revision: transcript?.revision })} />
      ) : (
        <>
          <div class="filter-bar session-filters">
            <label class="session-filter">
              <span class="form-label">客户端</span>
              <select class="input" value={client} onChange={(e) => changeFilter(() => setClient(e.currentTarget.value))}>
                {CLIENT_FILTERS.map(([id, label]) => <option key={id} value={id}>{label}</option>)}
              </select>
            </label>
            <label class="session-filter session-search">
              <span class="form-label">搜索会话</span>
              <input class="input" type="search" value={search} placeholder="标题、项目目录或会话 ID"
                onInput={(e) => changeFilter(() => setSearch(e.currentTarget.value))} />
            </label>
            <label class="session-filter">
              <span class="form-label">会话分组方式</span>
              <select class="input" value={grouping} onChange={(e) => changeFilter(() => {
                const g: Grouping = e.currentTarget.value === "time" ? "time" : "project";
                setGrouping(g);
                remember(g, collapsed);
              })}>
                <option value="project">按项目</option>
                <option value="time">按时间</option>
              </select>
            </label>
            <span class="session-count" aria-live="polite">{filtered.length} 个会话</span>
          </div>
          {cut !== null && !loading && <p class="session-cut small muted">{cutText(cut)}</p>}
          {loading ? <Skeleton rows={5} /> : rows.length === 0 ? (
            <EmptyState title="没有匹配的会话" description={cut !== null && search.trim() !== "" ? cutText(cut)
              : "在客户端开始对话，或调整筛选后刷新。"} icon="clock-counter-clockwise" />
          ) : (
            <div class="session-scroll" ref={listScroller}>
              <VirtualList<ListRow> items={rows} itemKey={(r) => r.key} scroller={listScroller} overscan={5}
                estimate={(r) => ROW_ESTIMATE[r.kind]} label="会话列表" role="list"
                render={(r) => r.kind === "group" ? (
                  <button type="button" class="session-group" aria-expanded={!r.collapsed} onClick={() => toggleGroup(r.key)}>
                    <span class="session-group-mark" aria-hidden="true">{r.collapsed ? "›" : "⌄"}</span>
                    <span class="session-group-label">{r.label}</span>
                    <span class="session-group-count">{r.count} 个会话</span>
                  </button>
                ) : (
                  <SessionListRow session={r.session} onOpen={() => void open(r.session)} />
                )} />
            </div>
          )}
        </>
      )}
      <Confirm open={archiveAsk !== null} title={archiveAsk?.archived === false ? "取消归档" : "归档会话"}
        confirmLabel={archiveAsk?.archived === false ? "确认取消归档" : "确认归档"} busy={acting}
        onClose={() => setArchiveAsk(null)} onConfirm={() => void confirmArchive()}>
        {archiveAsk && (
          <div class="session-confirm">
            <strong>{archiveAsk.session.title}</strong>
            <p>{archiveAsk.archived
              ? "会话文件将从 Codex 活跃会话目录移动到归档目录，原内容保持不变。"
              : "会话文件将从 Codex 归档目录移回活跃会话目录，之后可继续使用恢复命令。"}</p>
            <p class="muted small">Claude Code 会话暂不提供此操作；本次只处理 Codex 文件移动。</p>
          </div>
        )}
      </Confirm>
      <Confirm open={deleteAsk !== null} title="删除会话" confirmLabel="确认删除" danger busy={acting}
        onClose={() => setDeleteAsk(null)} onConfirm={() => void confirmDelete()}>
        {deleteAsk && (
          <div class="session-confirm">
            <strong>{deleteAsk.session.title}</strong>
            <p>{deleteText(deleteAsk.session)}删除后无法从 KovraDesktop 恢复，请确认已不再需要这段记录。</p>
          </div>
        )}
      </Confirm>
    </div>
  );
}

function deleteText(s: SessionRow): string {
  if (s.storage === "database") return "这会从 OpenCode 数据库删除所选会话及其消息记录；其他会话会保留。";
  if (s.storage === "legacy") return "这会删除所选 OpenCode 历史会话的索引、消息与消息部件文件；关联目录、附件及其他文件会保留。";
  return "这会永久删除所选会话文件；同名关联目录及其他文件会保留。";
}

function SessionListRow({ session: s, onOpen }: { session: SessionRow; onOpen: () => void }) {
  return (
    <button type="button" class="session-row" onClick={onOpen}>
      <span class="session-row-logo" aria-hidden="true"><ToolLogo tool={s.agent} size={28} /></span>
      <span class="session-row-body">
        {/* Codex CLI and the Codex App share one session folder: the tool's
            name, not one of the two programs. */}
        <span class="sr-only">{agentLabel(s.agent)}</span>
        <span class="session-row-title">{s.title}</span>
        <span class="session-row-project mono">{s.project || UNKNOWN_PROJECT}</span>
        <span class="session-row-meta" aria-hidden="true">
          {agentLabel(s.agent)}{s.archived ? " · 已归档" : ""} · {sessionTime(s.updated_at)} · {s.message_count} 条记录
        </span>
        <span class="sr-only">{s.archived ? "已归档 · " : ""}{sessionTime(s.updated_at)} · {s.message_count} 条记录</span>
      </span>
      <Icon name="caret-right" size={16} className="session-row-go" />
    </button>
  );
}

function Reader(props: {
  transcript: Transcript | null; session: SessionRow | null; reading: boolean; acting: boolean; search: string;
  scroller: { current: HTMLDivElement | null }; prev: SessionRow | null; next: SessionRow | null;
  onBack: () => void; onOpen: (s: SessionRow) => void; onSearch: (text: string) => void; onMore: () => void;
  onCopy: (s: SessionRow) => void; onExport: (s: SessionRow) => void; onArchive: (s: SessionRow) => void;
  onDelete: (s: SessionRow) => void;
}) {
  const { transcript: t, reading, acting, search } = props;
  const busy = reading || acting;
  const shown = useMemo(() => (t ? t.messages.map((message, index) => ({ message, index })) : [])
    .filter((x) => messageMatches(x.message, search)), [t, search]);
  const messagesTop = useRef<HTMLDivElement>(null);
  const searching = search !== "";
  const firstSearch = useRef(true);
  useEffect(() => {
    if (firstSearch.current) { firstSearch.current = false; return; }
    const el = props.scroller.current;
    const top = messagesTop.current;
    const tools = el?.querySelector<HTMLElement>(".session-tools");
    if (el && top) el.scrollTop = Math.min(el.scrollTop, top.offsetTop - (tools?.offsetHeight ?? 0));
  }, [search]);

  const toolbar = (
    <div class="session-reader-toolbar">
      <button type="button" class="btn-ghost" onClick={props.onBack}>‹ 返回会话列表</button>
      <span class="push-right" />
      <button type="button" class="btn-ghost" disabled={!props.prev || busy} onClick={() => props.prev && props.onOpen(props.prev)}>上一会话</button>
      <button type="button" class="btn-ghost" disabled={!props.next || busy} onClick={() => props.next && props.onOpen(props.next)}>下一会话</button>
    </div>
  );
  if (!t) {
    return (
      <div class="session-reader">
        {toolbar}
        {reading ? <Skeleton rows={5} /> : <EmptyState title="未能读取会话" description="返回列表刷新后重新打开。" icon="warning-circle" />}
      </div>
    );
  }
  const s = t.session ?? props.session;
  return (
    <div class="session-reader">
      {toolbar}
      <div class="session-reader-scroll" ref={props.scroller}>
        <section class="card session-head" aria-label="会话">
          <div class="session-head-main">
            <ToolLogo tool={s.agent} size={32} />
            <div class="session-head-text">
              <span class="session-head-tool">{agentLabel(s.agent)}</span>
              <h1 class="session-head-title">{s.title}</h1>
              <span class="mono muted small">{s.project || UNKNOWN_PROJECT}</span>
            </div>
          </div>
          <div class="session-head-actions">
            <button type="button" class="btn-primary" disabled={!t.resume_command || acting} onClick={() => props.onCopy(s)}>
              <Icon name="terminal-window" size={16} />复制恢复命令
            </button>
            <button type="button" class="btn-ghost" disabled={acting} onClick={() => props.onExport(s)}>
              <Icon name="download-simple" size={16} />导出 Markdown
            </button>
            <details class="more-menu">
              <summary class="btn-ghost" role="button">管理会话<Icon name="caret-down" size={14} /></summary>
              <div class="more-menu-list">
                {s.agent === "codex" && (
                  <button type="button" class="btn-quiet" disabled={acting}
                    onClick={(e) => { (e.currentTarget.closest("details") as HTMLDetailsElement).open = false; props.onArchive(s); }}>
                    {s.archived ? "取消归档" : "归档会话"}
                  </button>
                )}
                <button type="button" class="btn-quiet session-delete" disabled={acting}
                  onClick={(e) => { (e.currentTarget.closest("details") as HTMLDetailsElement).open = false; props.onDelete(s); }}>
                  删除会话
                </button>
              </div>
            </details>
          </div>
        </section>
        <div class="session-tools">
          <label class="session-message-search">
            <span class="sr-only">查找已加载的消息</span>
            <Icon name="magnifying-glass" size={16} />
            <input class="input" type="search" aria-label="查找已加载的消息" placeholder="搜索正文、工具名称或输出" value={search}
              onInput={(e) => props.onSearch(e.currentTarget.value)} />
          </label>
          <details class="session-info">
            <summary>会话信息与读取提示</summary>
            <div class="session-info-body">
              <p>会话命令和工具输出仅供阅读。恢复命令请自行在对应项目终端运行。</p>
              <p class="mono">{statisticsLine(t.statistics)}</p>
              {!t.resume_command && <p>此会话暂不支持生成恢复命令。</p>}
              {(t.warnings ?? []).map((w, i) => <p key={i} class="text-warn">{w}</p>)}
            </div>
          </details>
        </div>
        <div ref={messagesTop} />
        {shown.length === 0 ? (
          <p class="session-no-messages muted">{searching ? "已加载的消息中没有匹配内容。" : "此会话没有可显示的消息。"}</p>
        ) : (
          <VirtualList<{ message: Message; index: number }> items={shown} itemKey={(x) => `m${x.index}`}
            scroller={props.scroller} overscan={3} estimate={() => MESSAGE_ESTIMATE} class="session-messages" label="会话消息"
            render={(x) => <MessageView message={x.message} searching={searching} />} />
        )}
        <div class="session-footer">
          <span class="muted">已加载 {t.messages.length} / {t.total} 条记录</span>
          {t.messages.length < t.total && (
            <button type="button" class="btn-ghost" disabled={reading} onClick={props.onMore}>
              {reading ? "正在加载…" : "加载更多消息"}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

function MessageView({ message: m, searching }: { message: Message; searching: boolean }) {
  return (
    <article class={`session-message role-${m.role === "user" ? "user" : m.role === "assistant" ? "assistant" : "other"}`}>
      <header class="session-message-head">
        <strong>{roleLabel(m.role)}</strong>
        {m.timestamp && <span class="muted small">{sessionTime(m.timestamp)}</span>}
      </header>
      {m.blocks.map((b, i) => <BlockView key={i} block={b} searching={searching} />)}
    </article>
  );
}

function BlockView({ block: b, searching }: { block: Block; searching: boolean }) {
  const heading = foldHeading(b);
  if (heading !== null) {
    return (
      <details class={`session-fold fold-${b.kind}`} open={searching}>
        <summary>{heading}</summary>
        <pre class="session-output">{b.text ?? ""}</pre>
      </details>
    );
  }
  const src = imageSource(b);
  if (src) {
    return (
      <figure class="session-image">
        <img src={src} alt={b.text ?? ""} />
        {b.text && <figcaption class="muted small">{b.text}</figcaption>}
      </figure>
    );
  }
  return <Prose text={b.text ?? ""} />;
}

function Prose({ text }: { text: string }) {
  const [expanded, setExpanded] = useState(false);
  const long = isLongText(text);
  return (
    <div class="session-prose-wrap">
      <div class={`session-prose${long && !expanded ? " is-clamped" : ""}`}>{text}</div>
      {long && (
        <button type="button" class="btn-link" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
          {expanded ? "收起正文" : "展开全文"}
        </button>
      )}
    </div>
  );
}

export default SessionsPage;
