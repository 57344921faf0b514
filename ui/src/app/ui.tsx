// The shared components every page builds on: dialogs, banners, notices,
// pills, headers, cards, fields, placeholders and empty states. Every text
// is rendered as text.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import type { ErrorRecord } from "../bridge";
import { errorText, t } from "../i18n";
import { Icon } from "./icons";

export function Modal(props: {
  open: boolean; title: string; description?: string; onClose: () => void; children?: ComponentChildren;
  footer?: ComponentChildren; busy?: boolean; variant?: "drawer" | "wide" | "compact"; className?: string;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  // Opens as a modal above the page; when it closes, focus goes back to the
  // element that had it before.
  useEffect(() => {
    if (!props.open) return;
    const before = document.activeElement as HTMLElement | null;
    const d = ref.current;
    if (d && !d.open) {
      if (typeof d.showModal === "function") d.showModal();
      else d.setAttribute("open", "");
    }
    return () => before?.focus?.();
  }, [props.open]);
  if (!props.open) return null;
  const cls = ["overlay-panel", props.variant ? `overlay-${props.variant}` : "", props.className ?? ""].filter(Boolean).join(" ");
  return (
    <dialog ref={ref} class={cls} aria-label={props.title}
      onCancel={(e) => { e.preventDefault(); if (!props.busy) props.onClose(); }}>
      <div class="overlay-header">
        <div>
          <h2>{props.title}</h2>
          {props.description && <p class="muted">{props.description}</p>}
        </div>
        <button type="button" class="icon-button" aria-label="关闭" disabled={props.busy} onClick={props.onClose}>
          <Icon name="x" size={18} />
        </button>
      </div>
      <div class="overlay-body">{props.children}</div>
      {props.footer && <div class="overlay-footer">{props.footer}</div>}
    </dialog>
  );
}

export function Confirm(props: {
  open: boolean; title: string; children?: ComponentChildren; onClose: () => void; onConfirm: () => void;
  busy?: boolean; confirmLabel?: string; danger?: boolean;
}) {
  const busy = props.busy ?? false;
  return (
    <Modal open={props.open} title={props.title} onClose={props.onClose} busy={busy} variant="compact"
      footer={<>
        <button type="button" class="btn-ghost" disabled={busy} onClick={props.onClose}>取消</button>
        <button type="button" class={props.danger ? "btn-danger" : "btn-primary"} disabled={busy} onClick={props.onConfirm}>
          {busy ? "正在处理…" : props.confirmLabel ?? "确认"}
        </button>
      </>}>
      {props.children}
    </Modal>
  );
}

// The lines of an error banner: headline, rate-limit lines, technical detail,
// and a tool's own log when the error carries one (shown folded).
export function errorBannerLines(err: ErrorRecord): { headline: string; extra: string[]; detail: string; log: string | null } {
  const params = (err.params ?? {}) as Record<string, unknown>;
  const extra: string[] = [];
  // A refusal that names what to restore first says so instead of the code's text.
  const first = Array.isArray(params.restore_first) ? params.restore_first.filter((s): s is string => typeof s === "string") : [];
  // A server that answered with a certificate this machine does not trust
  // was reached: it is not "cannot connect".
  const certificate = err.code === "NETWORK_UNREACHABLE" && params.reason === "certificate";
  // A way back refused over a client file the user changed names the
  // client and the file in its message, and the way out beside it.
  const wayOut = err.code === "CONFIG_AMBIGUOUS" && typeof params.way_out === "string" && err.message ? params.way_out : null;
  const headline = first.length > 0 ? "请先恢复以下客户端，再撤销全部配置。"
    : certificate ? "服务器的 HTTPS 证书未通过验证。"
    : wayOut ? err.message
    : errorText(err.code) || "操作未完成，请检查当前状态后重试。";
  extra.push(...first);
  if (wayOut) extra.push(wayOut);
  if (err.code === "RATE_LIMITED") {
    if (params.source === "oauth_token_endpoint") extra.push(t("rateLimit.token"));
    else if (params.operation === "personal_key_reveal") extra.push(t("rateLimit.personalKey"));
    const after = params.retry_after_seconds;
    if (typeof after === "number" && Number.isFinite(after) && after > 0) {
      extra.push(t("rateLimit.retry", { seconds: Math.ceil(after) }));
    }
  }
  const log = typeof params.log === "string" && params.log ? params.log : null;
  const detail = wayOut ? err.code : err.message ? `${err.code} · ${err.message}` : err.code;
  return { headline, extra, detail, log };
}

// A refusal (CONFIG_AMBIGUOUS) of the access page, a client's configure
// dialog or the backup dialog names its own reason: a client file that is not valid JSON, variables
// that override the configuration, a wrong pass phrase. That reason is the
// headline there, not the code's general text about a file that cannot be
// parsed.
export function refusalHeadline(error: ErrorRecord | null | undefined): string | undefined {
  return error?.code === "CONFIG_AMBIGUOUS" && error.message ? error.message : undefined;
}

// `headline`: the page's own words for a refusal whose code's general text
// would name the wrong cause.
export function ErrorBanner({ error, headline }: { error: ErrorRecord | null | undefined; headline?: string }) {
  if (!error) return null;
  const lines = errorBannerLines(error);
  if (headline) {
    lines.headline = headline;
    // The message as the headline is not repeated beneath it.
    if (headline === error.message) lines.detail = error.code;
  }
  return (
    <div class="banner banner-err" role="alert" aria-live="assertive" key={`${error.code}|${error.message}`}>
      <Icon name="warning-circle" size={22} />
      <div class="banner-body">
        <strong>{lines.headline}</strong>
        {lines.extra.map((l) => <div key={l}>{l}</div>)}
        <details open>
          <summary>查看技术详情</summary>
          <code class="mono">{lines.detail}</code>
        </details>
        {lines.log && (
          <details class="error-log">
            <summary>查看完整日志</summary>
            <pre class="mono">{lines.log}</pre>
          </details>
        )}
      </div>
    </div>
  );
}

const NOTE_ICON = { info: "info", warn: "warning-circle", ok: "check-circle" } as const;

export function Notice({ tone = "info", children }: { tone?: "info" | "warn" | "ok"; children: ComponentChildren }) {
  return (
    <div class={`note note-${tone}`} role={tone === "warn" ? "note" : undefined}>
      <Icon name={NOTE_ICON[tone]} size={18} />
      <div>{children}</div>
    </div>
  );
}

export type Tone = "ok" | "warn" | "danger" | "muted";

export function Pill({ tone, children }: { tone: Tone; children: ComponentChildren }) {
  return <span class={`pill pill-${tone}`}>{children}</span>;
}

export function Spinner({ size = 16 }: { size?: number }) {
  return <Icon name="circle-notch" size={size} spin />;
}

export function PageHeader({ title, subtitle, actions }: { title: string; subtitle?: ComponentChildren; actions?: ComponentChildren }) {
  return (
    <div class="page-header">
      <div>
        <h1>{title}</h1>
        {subtitle && <p class="page-subtitle">{subtitle}</p>}
      </div>
      {actions && <div class="page-actions">{actions}</div>}
    </div>
  );
}

export function Card({ title, right, children, className }: { title?: string; right?: ComponentChildren; children?: ComponentChildren; className?: string }) {
  return (
    <section class={`card ${className ?? ""}`}>
      {(title || right) && (
        <div class="section-head">
          {title && <h2 class="subsection-title">{title}</h2>}
          {right}
        </div>
      )}
      {children}
    </section>
  );
}

export function Field({ label, hint, error, children }: { label: string; hint?: ComponentChildren; error?: string | null; children: ComponentChildren }) {
  return (
    <label class="form-field">
      <span class="form-label">{label}</span>
      {children}
      {hint && <span class="form-hint">{hint}</span>}
      {error && <span class="form-error" role="alert">{error}</span>}
    </label>
  );
}

export function Skeleton({ rows = 3 }: { rows?: number }) {
  return (
    <div class="skeleton-list" role="status" aria-label="正在加载">
      {Array.from({ length: rows }, (_, i) => <div class="skeleton" key={i} />)}
    </div>
  );
}

export function EmptyState({ title, description, action, icon = "circle-dashed", tone }: {
  title: string; description?: ComponentChildren; action?: ComponentChildren; icon?: string; tone?: "pend";
}) {
  return (
    <div class={`empty-state${tone === "pend" ? " empty-pend" : ""}`}>
      <Icon name={icon} size={32} />
      <h3>{title}</h3>
      {description && <p>{description}</p>}
      {action && <div class="empty-action">{action}</div>}
    </div>
  );
}

export function Facts({ rows }: { rows: [string, ComponentChildren][] }) {
  return (
    <dl class="facts">
      {rows.map(([k, v]) => (
        <div class="fact" key={k}><dt>{k}</dt><dd>{v}</dd></div>
      ))}
    </dl>
  );
}

export function ProgressBar({ label, percent }: { label: string; percent: number | null }) {
  return (
    <div class={`progress${percent === null ? " progress-indeterminate" : ""}`} role="progressbar" aria-label={label}
      aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent ?? undefined}>
      <div class="progress-fill" style={percent === null ? undefined : { width: `${percent}%` }} />
    </div>
  );
}
