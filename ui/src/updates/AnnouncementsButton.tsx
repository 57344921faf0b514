// The header's announcements button and its "平台公告" dialog: unread
// announcements open by themselves at a quiet moment and are acknowledged
// when the dialog closes.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { announcements } from "../commands";
import { Icon } from "../app/icons";
import { Modal } from "../app/ui";
import { AnnouncementState, publishedText, REFRESH_MS, type Announcement } from "./announcements";
import { modalOpen, pageActive, watchQuiet } from "./gate";
import "./updates.css";

interface Dialog {
  scope: string | null;
  items: Announcement[];
  ack: string[];
  waiting: boolean;
}

function unreadOf(items: Announcement[], unread: string[]): string[] {
  const set = new Set(unread);
  return items.filter((i) => set.has(i.id)).map((i) => i.id);
}

export function AnnouncementsButton({ contextKey, setupBusy }: { contextKey: string; setupBusy: boolean }) {
  const [, setTick] = useState(0);
  const bump = () => setTick((n) => n + 1);
  const state = useMemo(() => new AnnouncementState(announcements, bump), []);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const dialogRef = useRef<Dialog | null>(null);
  dialogRef.current = dialog;
  const [quiet, setQuiet] = useState(false);
  const quietRef = useRef(false);
  quietRef.current = quiet;
  const busyRef = useRef(setupBusy);
  busyRef.current = setupBusy;

  useEffect(() => { void state.reset(); }, [contextKey]);
  useEffect(() => () => state.remove(), []);

  // Refresh every 5 minutes, on focus and on visibility changes, while the
  // window is visible and focused.
  useEffect(() => {
    const refresh = () => { if (pageActive()) void state.refresh(); };
    const timer = setInterval(refresh, REFRESH_MS);
    window.addEventListener("focus", refresh);
    document.addEventListener("visibilitychange", refresh);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", refresh);
      document.removeEventListener("visibilitychange", refresh);
    };
  }, []);

  useEffect(() => watchQuiet(() => busyRef.current, setQuiet), [setupBusy]);

  // Automatic opening of unread items not yet shown.
  const view = state.view;
  useEffect(() => {
    if (!view || dialog || !quiet || state.loading) return;
    const items = state.candidates();
    if (items.length === 0) return;
    const timer = setTimeout(() => {
      if (!quietRef.current || dialogRef.current) return;
      for (const item of items) state.shown.add(item.id);
      setDialog({ scope: view.scope, items, ack: items.map((i) => i.id), waiting: false });
    }, state.autoDelay());
    return () => clearTimeout(timer);
  }, [view, dialog, quiet, state.loading]);

  // A dialog opened before any view arrived fills once one does; it stays a
  // waiting dialog and acknowledges nothing.
  useEffect(() => {
    if (!view || !dialog?.waiting || dialog.items.length > 0) return;
    setDialog({ scope: view.scope, items: view.items, ack: [], waiting: true });
  }, [view, dialog?.waiting]);

  const openByUser = () => {
    if (modalOpen()) return;
    if (view) setDialog({ scope: view.scope, items: view.items, ack: unreadOf(view.items, view.unread_ids), waiting: false });
    else setDialog({ scope: null, items: [], ack: [], waiting: true });
    void state.refresh();
  };
  const close = () => {
    const d = dialogRef.current;
    if (!d) return;
    state.closed(d.items.map((i) => i.id));
    setDialog(null);
    if (!d.waiting && d.scope !== null && d.ack.length > 0) void state.acknowledge(d.scope, d.ack);
  };

  const unread = (view?.unread_ids.length ?? 0) > 0;
  const empty = state.loading ? "正在读取公告…" : state.failed ? "公告暂时无法读取，请稍后再试。" : "暂无公告。";
  return (
    <>
      <button type="button" class="icon-button announcements-button" aria-label="公告" title={unread ? "有未读平台公告" : "查看平台公告"}
        onClick={openByUser}>
        <Icon name="info" size={18} />
        {unread && <span class="unread-dot" aria-hidden="true" />}
      </button>
      <Modal open={dialog !== null} title="平台公告" onClose={close}
        footer={<button type="button" class="btn-primary" onClick={close}>知道了</button>}>
        {dialog && dialog.items.length === 0 && <p class="muted">{empty}</p>}
        {dialog?.items.map((item) => {
          const date = publishedText(item.published_at);
          return (
            <article class="announcement" key={item.id}>
              <h3 class="subsection-title">{item.title || "平台公告"}</h3>
              {date && <p class="small muted">{date}</p>}
              <p class="announcement-text">{String(item.content ?? "")}</p>
            </article>
          );
        })}
      </Modal>
    </>
  );
}
