// Routes, the navigation items and the names the frame derives from the
// site. Pure functions of the route text and the snapshot.
import type { Snapshot } from "../commands";
import { trimSlashes } from "./format";

export type Rec = Record<string, any>;

// Moves the page to a route (the frame owns the history entry).
export type Go = (route: string) => void;

export type PageId =
  | "onboarding" | "wizard" | "legacy-keys" | "keys" | "sessions" | "tools" | "overview"
  | "account" | "lines" | "diagnostics" | "maintenance" | "migration" | "settings";

export function routeFromHash(hash: string): string {
  const route = hash.replace(/^#/, "");
  return route === "" ? "/overview" : route;
}

export function pathPart(route: string): string {
  const q = route.indexOf("?");
  return q < 0 ? route : route.slice(0, q);
}

export function queryParam(route: string, name: string): string | null {
  const q = route.indexOf("?");
  if (q < 0) return null;
  return new URLSearchParams(route.slice(q + 1)).get(name);
}

export function pageFor(route: string): { page: PageId; framed: boolean; tool?: "codex" | "claude" } {
  const path = pathPart(route);
  if (route === "/onboarding") return { page: "onboarding", framed: false };
  if (route === "/tools/codex/setup") return { page: "wizard", framed: true, tool: "codex" };
  if (route === "/tools/claude/setup") return { page: "wizard", framed: true, tool: "claude" };
  if (path === "/keys/legacy") return { page: "legacy-keys", framed: true };
  if (path === "/keys" || route.startsWith("/keys/")) return { page: "keys", framed: true };
  if (route === "/sessions") return { page: "sessions", framed: true };
  if (path === "/tools") return { page: "tools", framed: true };
  const exact: Record<string, PageId> = {
    "/overview": "overview", "/account": "account", "/lines": "lines", "/migration": "migration", "/settings": "settings",
  };
  if (exact[route]) return { page: exact[route], framed: true };
  if (path === "/diagnostics") return { page: "diagnostics", framed: true };
  if (path === "/maintenance") return { page: "maintenance", framed: true };
  return { page: "tools", framed: true };
}

export const NAV_ITEMS = [
  { label: "工具", route: "/tools", icon: "terminal-window" },
  { label: "线路", route: "/lines", icon: "share-network" },
  { label: "接入配置", route: "/keys", icon: "key" },
  { label: "会话", route: "/sessions", icon: "clock-counter-clockwise" },
  { label: "账户", route: "/account", icon: "user-circle" },
] as const;

export const SETTINGS_ITEM = "settings";

// The navigation item marked current for a route, or "settings" for the
// settings button.
export function activeItem(route: string): string {
  const path = pathPart(route);
  if (path === "/tools" || route === "/overview") return "/tools";
  if (path === "/keys" || route.startsWith("/keys/")) return "/keys";
  if (path === "/diagnostics" || route.startsWith("/maintenance") || route.startsWith("/settings")) return SETTINGS_ITEM;
  for (const item of NAV_ITEMS) {
    if (route === item.route || route.startsWith(item.route + "/")) return item.route;
  }
  return "/tools";
}

export function brandName(snap: Snapshot | null): string {
  const site = (snap?.site ?? {}) as Rec;
  return site.site_id === "kovrani" || !site.display_name ? "Kovra" : String(site.display_name);
}
export function appTitle(snap: Snapshot | null): string {
  const site = (snap?.site ?? {}) as Rec;
  return site.app_title || `${brandName(snap)} 助手`;
}
export function productName(snap: Snapshot | null): string {
  const site = (snap?.site ?? {}) as Rec;
  return site.product_name || `${brandName(snap)} Desktop`;
}
export function autoKeyName(snap: Snapshot | null): string {
  const site = (snap?.site ?? {}) as Rec;
  return site.auto_key_name || `${brandName(snap)} Auto`;
}

export interface SiteLine {
  id: string;
  display_name: string;
  base_url: string;
  description?: string;
}

export function siteLines(snap: Snapshot | null): SiteLine[] {
  const lines = (snap?.site as Rec | null)?.lines;
  return Array.isArray(lines) ? (lines as SiteLine[]) : [];
}

export function lineByUrl(snap: Snapshot | null, url: string | null | undefined): SiteLine | undefined {
  if (!url) return undefined;
  return siteLines(snap).find((l) => trimSlashes(l.base_url) === trimSlashes(url));
}

// The current line: the pinned one, else the one the relay URL names.
export function currentLine(snap: Snapshot | null, lineId?: string | null): SiteLine | undefined {
  const settings = (snap?.settings ?? {}) as Rec;
  const id = lineId ?? settings.pinned_line;
  const pinned = id ? siteLines(snap).find((l) => l.id === id) : undefined;
  return pinned ?? lineByUrl(snap, settings.relay_base_url);
}

export function settingsOf(snap: Snapshot | null): Rec {
  return (snap?.settings ?? {}) as Rec;
}

export function accountName(snap: Snapshot | null): string {
  return snap?.display_name || snap?.username || "";
}
