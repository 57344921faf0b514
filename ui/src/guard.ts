// The input guard: the page behaves like an application, not a web page.
// The context menu shows only inside editable fields, and the browser's
// save, print, view-source, reload and developer-tool keys do nothing.

const NON_TEXT_INPUTS = new Set([
  "button", "checkbox", "color", "file", "hidden", "image", "radio", "range", "reset", "submit",
]);

export function isEditable(target: EventTarget | null): boolean {
  let node = target instanceof Node ? target : null;
  if (node && !(node instanceof Element)) node = node.parentElement;
  const element = node as Element | null;
  if (!element) return false;
  const field = element.closest("input, textarea, [contenteditable]");
  if (!field) return false;
  if (field instanceof HTMLInputElement) return !field.disabled && !NON_TEXT_INPUTS.has(field.type.toLowerCase());
  if (field instanceof HTMLTextAreaElement) return !field.disabled;
  const editable = (field as HTMLElement).isContentEditable;
  if (typeof editable === "boolean") return editable;
  return (field.getAttribute("contenteditable") ?? "").toLowerCase() !== "false";
}

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export function isBlockedKey(e: KeyLike): boolean {
  const key = e.key.toLowerCase();
  if (key === "f5" || key === "f12") return true;
  const command = e.ctrlKey || e.metaKey;
  if (command && !e.altKey && ["s", "p", "u", "r"].includes(key)) return true;
  if (command && !e.altKey && e.shiftKey && ["i", "j", "c"].includes(key)) return true;
  if (e.metaKey && e.altKey && ["i", "j", "c"].includes(key)) return true;
  return false;
}

export function installInputGuard(doc: Document = document): () => void {
  const onContextMenu = (e: Event) => {
    if (!isEditable(e.target)) e.preventDefault();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (isBlockedKey(e)) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  doc.addEventListener("contextmenu", onContextMenu, true);
  doc.addEventListener("keydown", onKeyDown, true);
  return () => {
    doc.removeEventListener("contextmenu", onContextMenu, true);
    doc.removeEventListener("keydown", onKeyDown, true);
  };
}
