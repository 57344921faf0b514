// The frame of the page: title bar, the state of the link to the back end,
// and the toasts. The application's pages plug in below the header.
import { useEffect, useRef } from "preact/hooks";
import { errorText } from "../i18n";
import { useAppContext } from "./context";

const FIRST_PAINT = "kovra-first-paint";

export function Frame() {
  const { snapshot, loading, loadError, reload, toasts } = useAppContext();
  const painted = useRef(false);

  useEffect(() => {
    if (painted.current || loading) return;
    painted.current = true;
    requestAnimationFrame(() => performance.mark(FIRST_PAINT));
  }, [loading]);

  return (
    <div class="frame">
      <header class="frame-header">
        <img class="frame-mark" src="/kovra-mark.png" alt="" width={28} height={28} />
        <h1 class="frame-title">Kovra 助手</h1>
        {snapshot && <span class="frame-version">v{snapshot.version}</span>}
      </header>
      <main class="frame-main">
        {loadError && (
          <div class="banner banner-error" role="alert">
            <span>{errorText(loadError.code) || loadError.message}</span>
            <button type="button" onClick={() => void reload()}>重试</button>
          </div>
        )}
        <section class="card" aria-busy={loading} data-testid="backend-status">
          <h2>后端连接</h2>
          {loading && !snapshot && <p class="muted">正在读取应用状态…</p>}
          {snapshot && (
            <dl class="facts">
              <dt>状态</dt>
              <dd data-testid="snapshot-status">已连接</dd>
              <dt>版本</dt>
              <dd>{snapshot.version}</dd>
              <dt>账号</dt>
              <dd>{snapshot.signed_in ? snapshot.display_name || snapshot.username || "已登录" : "未登录"}</dd>
              <dt>密钥存储</dt>
              <dd>{snapshot.vault_backend === "keychain" ? "系统钥匙串" : "本地文件"}</dd>
            </dl>
          )}
        </section>
      </main>
      <div class="toasts" role="status" aria-live="polite">
        {toasts.map((t) => (
          <div class="toast" key={t.id}>{t.text}</div>
        ))}
      </div>
    </div>
  );
}
