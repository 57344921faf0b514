// The application frame: opening screen, router, header with navigation,
// busy banners, status bar and the toast. Pages render inside it.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { core } from "../commands";
import { appEvents } from "../events";
import { useSetup } from "../setup/store";
import { agentsCache, cacheKey } from "../setup/agents";
import { BrandMark } from "./brand";
import { DamagedRecords } from "./DamagedRecords";
import { useAppContext } from "./context";
import { formatClock } from "./format";
import { Icon } from "./icons";
import { activeItem, appTitle, currentLine, type Go, NAV_ITEMS, pageFor, routeFromHash, SETTINGS_ITEM } from "./routes";
import { ErrorBanner, Skeleton } from "./ui";
import { Pages } from "../pages/Pages";
import { AnnouncementsButton } from "../updates/AnnouncementsButton";
import { UpdateControls } from "../updates/UpdateControls";

const FIRST_PAINT = "kovra-first-paint";

export function useRoute(): [string, Go] {
  const [route, setRoute] = useState(() => routeFromHash(location.hash));
  useEffect(() => {
    const onHash = () => setRoute(routeFromHash(location.hash));
    window.addEventListener("hashchange", onHash);
    // The listener comes after the first paint: a hash that changed since
    // the first render (a link followed while the page was still opening)
    // sent its event to nobody, and the page would stay on the old route.
    onHash();
    return () => window.removeEventListener("hashchange", onHash);
  }, []);
  const go: Go = (next) => {
    if (location.hash !== `#${next}`) history.pushState(null, "", `#${next}`);
    setRoute(next);
    document.getElementById("main-content")?.scrollTo?.(0, 0);
  };
  return [route, go];
}

function effectiveDark(): boolean {
  const theme = document.documentElement.getAttribute("data-theme");
  return theme === "dark" || (theme !== "light" && matchMedia("(prefers-color-scheme: dark)").matches);
}

export function Frame() {
  const { snapshot, loadError, reload } = useAppContext();
  const [route, go] = useRoute();
  const painted = useRef(false);

  useEffect(() => {
    if (painted.current || !snapshot) return;
    painted.current = true;
    requestAnimationFrame(() => performance.mark(FIRST_PAINT));
  }, [snapshot]);

  if (!snapshot) {
    return (
      <main class="opening" data-testid="opening">
        <h1>正在打开助手</h1>
        {loadError ? (
          <>
            <ErrorBanner error={loadError} />
            <button type="button" class="btn-primary" onClick={() => void reload()}>重新连接桌面服务</button>
          </>
        ) : <Skeleton rows={3} />}
        <Toast />
      </main>
    );
  }
  const picked = pageFor(route);
  if (!picked.framed) return <><Pages route={route} go={go} /><Toast /></>;
  return <Shell route={route} go={go}><Pages route={route} go={go} /></Shell>;
}

function Shell({ route, go, children }: { route: string; go: Go; children: ComponentChildren }) {
  const { snapshot: snap, loadError, reload, toast } = useAppContext();
  const setup = useSetup();
  const active = activeItem(route);
  const [dark, setDark] = useState(effectiveDark);

  useEffect(() => appEvents.subscribe(setup.handleEvent), [setup]);
  // Every page names the Codex that exists here; the agents view says which.
  useEffect(() => {
    if (snap) agentsCache.fetch(cacheKey(snap)).catch(() => {});
  }, []);
  useEffect(() => {
    setDark(effectiveDark());
    const mq = matchMedia("(prefers-color-scheme: dark)");
    const on = () => setDark(effectiveDark());
    mq.addEventListener?.("change", on);
    return () => mq.removeEventListener?.("change", on);
  }, [snap?.settings?.theme]);

  const toggleTheme = async () => {
    try {
      await core.updateSettings({ theme: effectiveDark() ? "light" : "dark" });
      await reload();
    } catch {
      toast("外观设置保存失败，请重试。");
    }
  };
  const focusMain = (e: Event) => {
    e.preventDefault();
    document.getElementById("main-content")?.focus();
  };

  const title = appTitle(snap);
  return (
    <div class="app-shell assistant-shell native-shell">
      <a class="skip-link" href="#main-content" onClick={focusMain}>跳到主要内容</a>
      <header class="assistant-header">
        <div class="assistant-header-inner">
          <button type="button" class="assistant-brand" aria-label={`${title}首页`} onClick={() => go("/tools")}>
            <BrandMark snap={snap} />
            <span class="assistant-brand-caption">助手</span>
          </button>
          <nav class="assistant-nav" aria-label="页面导航">
            {NAV_ITEMS.map((item) => (
              <a key={item.route} href={`#${item.route}`} class={`assistant-nav-item${active === item.route ? " is-active" : ""}`}
                aria-current={active === item.route ? "page" : undefined}
                onClick={(e) => { e.preventDefault(); go(item.route); }}>
                <Icon name={item.icon} size={18} />
                <span>{item.label}</span>
              </a>
            ))}
          </nav>
          <div class="assistant-header-tools">
            <AnnouncementsButton contextKey={announcementKey(snap)} setupBusy={setup.busy} />
            <button type="button" class="assistant-diagnostics-link" aria-label="诊断与维护" onClick={() => go("/maintenance")}>
              <Icon name="stethoscope" size={16} /><span class="assistant-diagnostics-label">诊断与维护</span>
            </button>
            <button type="button" class="icon-button" aria-label="切换外观" title="切换外观" onClick={() => void toggleTheme()}>
              <Icon name={dark ? "sun" : "moon"} size={18} />
            </button>
            <button type="button" class="icon-button" aria-label="设置" title="设置"
              aria-current={active === SETTINGS_ITEM ? "page" : undefined} onClick={() => go("/settings")}>
              <Icon name="gear-six" size={18} />
            </button>
          </div>
        </div>
      </header>
      <main id="main-content" class="app-content assistant-main" tabIndex={-1} key={active}>
        <div class="page-container assistant-page">
          <ErrorBanner error={loadError} />
          <DamagedRecords records={snap?.damaged_records} />
          {children}
        </div>
      </main>
      <SetupBanners route={route} go={go} />
      <StatusBar />
      <Toast />
    </div>
  );
}

function SetupBanners({ route, go }: { route: string; go: Go }) {
  const setup = useSetup();
  const [now, setNow] = useState(Date.now());
  const state = setup.state;
  const ticking = setup.busy && state.phase === "installing" && !!state.startedAt && route !== "/overview";
  useEffect(() => {
    if (!ticking) return;
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [ticking]);
  if (route === "/overview") return null;
  const add = setup.additional;
  return (
    <>
      {setup.busy && (
        <div class="operation-tray" role="status">
          <Icon name="circle-notch" size={16} spin />
          <span>{setup.title(now)}</span>
          {ticking && <span class="mono" aria-label="已用时间">{formatClock(now - Date.parse(state.startedAt!))}</span>}
          {setup.progress !== null && <span>{setup.progress}%</span>}
          <button type="button" class="btn-link" onClick={() => go(setup.href)}>查看进度</button>
        </div>
      )}
      {add?.busy && (
        <div class="operation-tray" role="status">
          <span>正在安装 {add.tool}，可以继续浏览；请保持助手打开。</span>
          <button type="button" class="btn-link" onClick={() => go(`/tools?tool=${add.tool}`)}>查看安装状态</button>
        </div>
      )}
    </>
  );
}

// Announcement state starts afresh when this key changes.
function announcementKey(snap: ReturnType<typeof useAppContext>["snapshot"]): string {
  return JSON.stringify([snap?.site?.site_id, snap?.site?.issuer, snap?.site?.client_id, snap?.settings?.issuer,
    snap?.signed_in ? snap.account_subject : null]);
}

function StatusBar() {
  const { snapshot: snap } = useAppContext();
  const setup = useSetup();
  const name = snap?.display_name || snap?.username || "";
  const line = currentLine(snap);
  return (
    <footer class="native-statusbar">
      <span class={`assistant-account-status${snap?.signed_in ? " is-connected" : ""}`} title={snap?.signed_in ? name || "账户已连接" : "未登录"}>
        <span class="status-dot" aria-hidden="true" />
        {snap?.signed_in ? `已连接 · ${name || "账户已连接"}` : "账户未登录"}
      </span>
      <span class="native-status-line">{line?.display_name ?? "默认线路"}</span>
      <span class="native-status-version">{appTitle(snap)} {snap?.version}</span>
      <UpdateControls version={snap?.version ?? ""} setupBusy={setup.busy} />
    </footer>
  );
}

function Toast() {
  const { toasts, dismissToast } = useAppContext();
  const current = toasts[toasts.length - 1];
  return (
    <div class="toast-region" role="status" aria-live="polite">
      {current && (
        <div class="toast" key={current.id}>
          <Icon name="check-circle" size={18} />
          <span>{current.text}</span>
          <button type="button" class="icon-button" aria-label="关闭通知" onClick={dismissToast}><Icon name="x" size={16} /></button>
        </div>
      )}
    </div>
  );
}
