// The application context provider: holds the snapshot, reloads it, turns
// "app-event"s into page state and toasts, and publishes every event on the
// local bus.
import { createContext, type ComponentChildren } from "preact";
import { useCallback, useContext, useEffect, useRef, useState } from "preact/hooks";
import { subscribe, toErrorRecord, type ErrorRecord } from "../bridge";
import { core, type Snapshot } from "../commands";
import { appEventEffect, appEvents, withoutSignIn, type AppEvent } from "../events";
import { setLanguage } from "../i18n";
import { appTitle } from "./routes";

const TOAST_MS = 6000;

export interface Toast {
  id: number;
  text: string;
}

// What one snapshot load applies to the document: language, theme, title
// and the stored appearance for the next start's pre-paint step.
export function applySnapshot(snap: Snapshot): void {
  setLanguage();
  const theme = typeof snap.settings?.theme === "string" ? (snap.settings.theme as string) : "system";
  document.documentElement.setAttribute("data-theme", theme);
  document.title = appTitle(snap);
  try {
    localStorage.setItem("kovra.appearance", theme);
  } catch {
    // Storage may be unavailable; the theme still applies for this page life.
  }
}

export interface AppContextValue {
  snapshot: Snapshot | null;
  loading: boolean;
  loadError: ErrorRecord | null;
  reload: () => Promise<void>;
  toasts: Toast[];
  toast: (text: string) => void;
  dismissToast: () => void;
}

const AppContext = createContext<AppContextValue | null>(null);

export function useAppContext(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error("useAppContext outside AppContextProvider");
  return value;
}

export function AppContextProvider({ children }: { children: ComponentChildren }) {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<ErrorRecord | null>(null);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const sequence = useRef(0);
  const nextToast = useRef(1);

  // One toast at a time: a new text replaces the old and restarts its time.
  const toast = useCallback((text: string) => {
    const id = nextToast.current++;
    setToasts([{ id, text }]);
    setTimeout(() => setToasts((list) => list.filter((t) => t.id !== id)), TOAST_MS);
  }, []);
  const dismissToast = useCallback(() => setToasts([]), []);

  const reload = useCallback(async () => {
    const seq = ++sequence.current;
    setLoading(true);
    try {
      const next = await core.snapshot();
      if (seq !== sequence.current) return;
      applySnapshot(next);
      setSnapshot(next);
      setLoadError(null);
    } catch (e) {
      if (seq !== sequence.current) return;
      setLoadError(toErrorRecord(e));
    } finally {
      if (seq === sequence.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void reload();
    let removed = false;
    core.refreshDesktopConfig(false).then(() => { if (!removed) void reload(); }, () => {});
    let off: (() => void) | null = null;
    subscribe("app-event", (payload) => {
      if (removed || payload === null || typeof payload !== "object") return;
      const event = payload as AppEvent;
      appEvents.publish(event);
      const effect = appEventEffect(event);
      if (effect.clearSignIn) setSnapshot((s) => (s ? withoutSignIn(s) : s));
      if (effect.toast) toast(effect.toast);
      if (effect.reload) void reload();
    }).then(
      (unsubscribe) => {
        if (removed) unsubscribe();
        else off = unsubscribe;
      },
      (e) => setLoadError(toErrorRecord(e)),
    );
    return () => {
      removed = true;
      off?.();
    };
  }, [reload, toast]);

  return (
    <AppContext.Provider value={{ snapshot, loading, loadError, reload, toasts, toast, dismissToast }}>
      {children}
    </AppContext.Provider>
  );
}
