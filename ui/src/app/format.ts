// The shared formatters: times, sizes, durations, clocks, the key mask and
// money. Every function is total: bad input gives the fallback text.

const LOCALE = "zh-CN";

function toDate(value: unknown): Date | null {
  if (value === null || value === undefined || value === "") return null;
  const d = typeof value === "number" ? new Date(value * 1000) : new Date(String(value));
  return Number.isNaN(d.getTime()) ? null : d;
}

export function formatTime(value: unknown): string {
  const d = toDate(value);
  if (!d) return "时间未知";
  return d.toLocaleString(LOCALE, {
    year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hour12: false,
  });
}

export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "—";
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  const units = ["KB", "MB", "GB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value < 100 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

export function formatDuration(ms: number): string {
  if (!Number.isFinite(ms) || ms < 0) return "—";
  const total = Math.round(ms / 1000);
  if (total < 1) return "不到 1 秒";
  if (total < 60) return `${total} 秒`;
  if (total < 3600) {
    const m = Math.floor(total / 60);
    const s = total % 60;
    return s ? `${m} 分 ${s} 秒` : `${m} 分`;
  }
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  return m ? `${h} 小时 ${m} 分` : `${h} 小时`;
}

export function formatClock(ms: number): string {
  const total = Math.floor((Number.isFinite(ms) ? Math.max(0, ms) : 0) / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

export function maskKey(key: string | null | undefined): string {
  const dots = "••••••••";
  if (!key || key.length <= 8) return dots;
  return `${key.slice(0, 3)}${dots}${key.slice(-4)}`;
}

export function formatUsd(value: number): string {
  return new Intl.NumberFormat(undefined, { style: "currency", currency: "USD", maximumFractionDigits: 2 }).format(value);
}

export function formatCount(value: unknown): string {
  return typeof value === "number" && Number.isFinite(value) ? value.toLocaleString(LOCALE) : "—";
}

export function formatRate(value: unknown): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return "—";
  return `${Number(value.toFixed(2))}%`;
}

// Raw quota units as US dollars when the site gives a ratio, else as units.
export function formatQuota(raw: number, quotaPerUnit: number): string {
  if (quotaPerUnit > 0) {
    return `$${(raw / quotaPerUnit).toLocaleString(LOCALE, { maximumFractionDigits: 6 })}`;
  }
  return `${raw.toLocaleString(LOCALE)} 原始额度单位`;
}

export function trimSlashes(url: string | null | undefined): string {
  return (url ?? "").replace(/\/+$/, "");
}

// Where an environment override was found: the back end's word for the
// running process, or the file's path as it is.
export function conflictSource(source: unknown): string {
  return source === "process environment" ? "当前进程的环境变量" : String(source ?? "");
}
