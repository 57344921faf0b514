// A list that renders only the rows in view of its scrolling element, plus
// a margin, from estimated heights corrected by measuring each rendered row.
import type { ComponentChildren, RefObject } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { visibleWindow } from "./rules";

// The viewport assumed before the scrolling element has been measured.
export const INITIAL_VIEWPORT = 550;

export function VirtualList<T>(props: {
  items: readonly T[];
  itemKey: (item: T) => string;
  estimate: (item: T) => number;
  overscan: number;
  scroller: RefObject<HTMLElement>;
  render: (item: T, index: number) => ComponentChildren;
  class?: string;
  label?: string;
  role?: "list";
}) {
  const { items, itemKey, estimate, overscan, scroller } = props;
  const measured = useRef(new Map<string, number>());
  const listRef = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: INITIAL_VIEWPORT });
  const [, setMeasureTick] = useState(0);

  // The list's own part of the scrolled area: the scroller's position less
  // what lies above the list inside it.
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const update = () => {
      const list = listRef.current;
      const above = list ? list.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop : 0;
      const height = el.clientHeight || INITIAL_VIEWPORT;
      setView((v) => {
        const top = Math.max(0, el.scrollTop - above);
        return v.top === top && v.height === height ? v : { top, height };
      });
    };
    update();
    el.addEventListener("scroll", update, { passive: true });
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(update) : null;
    ro?.observe(el);
    return () => { el.removeEventListener("scroll", update); ro?.disconnect(); };
  }, [scroller.current]);

  const heights = items.map((item) => measured.current.get(itemKey(item)) ?? estimate(item));
  const win = visibleWindow(heights, view.top, view.height, overscan);

  // Rendered rows report their real heights, now and whenever they change
  // (an opened fold, an expanded text); a change re-windows the list.
  const record = (el: HTMLElement): boolean => {
    const key = el.dataset.vkey!;
    const h = el.getBoundingClientRect().height;
    if (h > 0 && Math.abs((measured.current.get(key) ?? -1) - h) > 0.5) {
      measured.current.set(key, h);
      return true;
    }
    return false;
  };
  const rowObserver = useRef<ResizeObserver | null>(null);
  useEffect(() => {
    if (typeof ResizeObserver !== "function") return;
    const ro = new ResizeObserver((entries) => {
      let changed = false;
      for (const e of entries) changed = record(e.target as HTMLElement) || changed;
      if (changed) setMeasureTick((n) => n + 1);
    });
    rowObserver.current = ro;
    return () => { ro.disconnect(); rowObserver.current = null; };
  }, []);
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    let changed = false;
    for (const child of Array.from(list.querySelectorAll<HTMLElement>(":scope > .vlist-window > [data-vkey]"))) {
      rowObserver.current?.observe(child);
      changed = record(child) || changed;
    }
    if (changed) setMeasureTick((n) => n + 1);
  });

  return (
    <div ref={listRef} class={`vlist ${props.class ?? ""}`} style={{ height: `${win.total}px` }}
      role={props.role} aria-label={props.label}>
      <div class="vlist-window" style={{ transform: `translateY(${win.offset}px)` }}>
        {items.slice(win.start, win.end).map((item, i) => (
          <div key={itemKey(item)} data-vkey={itemKey(item)} role={props.role === "list" ? "listitem" : undefined}>
            {props.render(item, win.start + i)}
          </div>
        ))}
      </div>
    </div>
  );
}
