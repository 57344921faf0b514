// When the page's periodic work may run: the window is visible and focused
// and the web view reports itself online.
export function pageActive(doc: Document = document): boolean {
  return doc.visibilityState === "visible" && doc.hasFocus() && (typeof navigator === "undefined" || navigator.onLine !== false);
}

// An open modal dialog anywhere in the page: an open dialog element, or an
// element with the dialog or alert-dialog role marked modal.
export function modalOpen(doc: Document = document): boolean {
  return doc.querySelector("dialog[open], [role='dialog'][aria-modal='true'], [role='alertdialog'][aria-modal='true']") !== null;
}

// Watches for a quiet moment (no setup work, window visible and focused, no
// modal dialog): re-evaluated after a zero delay on every change of the
// page's elements or of their "open", "aria-modal" or "hidden" attributes,
// on focus, on blur and on visibility changes. Returns the stop.
export function watchQuiet(busy: () => boolean, changed: (quiet: boolean) => void, doc: Document = document): () => void {
  const view = doc.defaultView ?? window;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const evaluate = () => {
    timer = null;
    changed(!busy() && doc.visibilityState === "visible" && doc.hasFocus() && !modalOpen(doc));
  };
  const schedule = () => {
    if (timer === null) timer = setTimeout(evaluate, 0);
  };
  const observer = new view.MutationObserver(schedule);
  observer.observe(doc.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ["open", "aria-modal", "hidden"] });
  view.addEventListener("focus", schedule);
  view.addEventListener("blur", schedule);
  doc.addEventListener("visibilitychange", schedule);
  schedule();
  return () => {
    observer.disconnect();
    view.removeEventListener("focus", schedule);
    view.removeEventListener("blur", schedule);
    doc.removeEventListener("visibilitychange", schedule);
    if (timer !== null) clearTimeout(timer);
  };
}
