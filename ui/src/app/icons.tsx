// The line icon set on a 24 × 24 grid: an optional filled layer at 20 %
// opacity and a stroked layer, both in the current colour.
import { ToolLogo } from "./brand";

type Glyph = { fill?: string; stroke: string };

const G: Record<string, Glyph> = {
  "squares-four": { fill: "M4 4h7v7H4z", stroke: "M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z" },
  "terminal-window": { fill: "M3 5h18v14H3z", stroke: "M3 5h18v14H3zM7 10l3 2-3 2M12 15h5" },
  "share-network": { stroke: "M6 12a2 2 0 1 0 0 .01M18 6a2 2 0 1 0 0 .01M18 18a2 2 0 1 0 0 .01M8 11l8-4M8 13l8 4" },
  "arrows-left-right": { stroke: "M4 8h16M16 4l4 4-4 4M20 16H4M8 12l-4 4 4 4" },
  "user-circle": { fill: "M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18z", stroke: "M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18zM12 7a3 3 0 1 0 0 6 3 3 0 1 0 0-6zM6 18.5c1.5-2.5 3.5-3.5 6-3.5s4.5 1 6 3.5" },
  key: { fill: "M8 6a4 4 0 1 0 0 8 4 4 0 1 0 0-8z", stroke: "M8 6a4 4 0 1 0 0 8 4 4 0 1 0 0-8zM12 10h9M18 10v3M21 10v2" },
  cube: { fill: "M12 3l8 4.5v9L12 21l-8-4.5v-9z", stroke: "M12 3l8 4.5v9L12 21l-8-4.5v-9zM4 7.5l8 4.5 8-4.5M12 12v9" },
  stethoscope: { stroke: "M6 3v6a4 4 0 0 0 8 0V3M10 13v3a4 4 0 0 0 8 0v-2M18 10a2 2 0 1 0 0 4 2 2 0 1 0 0-4" },
  "gear-six": { fill: "M12 9a3 3 0 1 0 0 6 3 3 0 1 0 0-6z", stroke: "M12 9a3 3 0 1 0 0 6 3 3 0 1 0 0-6zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1" },
  "check-circle": { fill: "M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18z", stroke: "M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18zM8 12l3 3 5-6" },
  "warning-circle": { fill: "M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18z", stroke: "M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18zM12 7v6M12 16.5v.5" },
  "x-circle": { fill: "M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18z", stroke: "M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18zM9 9l6 6M15 9l-6 6" },
  "minus-circle": { fill: "M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18z", stroke: "M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18zM8 12h8" },
  "circle-notch": { stroke: "M12 3a9 9 0 1 0 9 9" },
  "circle-dashed": { stroke: "M12 3v2M12 19v2M3 12h2M19 12h2M5.6 5.6l1.4 1.4M17 17l1.4 1.4M5.6 18.4L7 17M17 7l1.4-1.4" },
  info: { fill: "M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18z", stroke: "M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18zM12 11v6M12 7.5v.5" },
  lightbulb: { fill: "M12 3a6 6 0 0 0-3 11v2h6v-2a6 6 0 0 0-3-11z", stroke: "M12 3a6 6 0 0 0-3 11v2h6v-2a6 6 0 0 0-3-11zM9 19h6M10 22h4" },
  pulse: { stroke: "M3 12h4l2-5 4 10 2-5h6" },
  "arrows-clockwise": { stroke: "M20 8a8 8 0 0 0-14-2L4 8M4 4v4h4M4 16a8 8 0 0 0 14 2l2-2M20 20v-4h-4" },
  "arrow-counter-clockwise": { stroke: "M4 8h8a7 7 0 1 1-7 7M4 8l4-4M4 8l4 4" },
  "clock-counter-clockwise": { stroke: "M12 8v4l3 2M4 5v4h4M4.5 9A8.5 8.5 0 1 1 3.5 13" },
  "download-simple": { stroke: "M12 3v12M7 10l5 5 5-5M4 20h16" },
  "arrow-square-out": { stroke: "M14 4h6v6M20 4l-9 9M18 14v6H4V6h6" },
  "arrow-left": { stroke: "M20 12H4M10 6l-6 6 6 6" },
  check: { stroke: "M4 12l5 5L20 6" },
  plus: { stroke: "M12 4v16M4 12h16" },
  x: { stroke: "M6 6l12 12M18 6L6 18" },
  "caret-down": { stroke: "M6 9l6 6 6-6" },
  "caret-right": { stroke: "M9 6l6 6-6 6" },
  "magnifying-glass": { stroke: "M10.5 4a6.5 6.5 0 1 0 0 13 6.5 6.5 0 1 0 0-13zM15.5 15.5L21 21" },
  "lock-key": { fill: "M4 10h16v11H4z", stroke: "M4 10h16v11H4zM8 10V7a4 4 0 0 1 8 0v3M12 14v3" },
  browser: { fill: "M3 4h18v5H3z", stroke: "M3 4h18v16H3zM3 9h18" },
  "file-text": { fill: "M6 3h8l4 4v14H6z", stroke: "M6 3h8l4 4v14H6zM14 3v4h4M9 12h6M9 16h6" },
  "shield-check": { fill: "M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z", stroke: "M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6zM8.5 12l2.5 2.5 4.5-5" },
  "hard-drives": { fill: "M3 4h18v7H3z", stroke: "M3 4h18v7H3zM3 13h18v7H3zM7 7.5h.01M7 16.5h.01" },
  "eye-slash": { stroke: "M3 3l18 18M10.6 10.6a2 2 0 0 0 2.8 2.8M6.7 6.7C4.6 8 3 10 2 12c2 4 6 7 10 7 1.8 0 3.4-.5 4.8-1.3M9.9 5.2A9 9 0 0 1 12 5c4 0 8 3 10 7-.6 1.2-1.4 2.3-2.3 3.3" },
  "hand-pointing": { fill: "M9 11V4a1.5 1.5 0 0 1 3 0v6l5 1a2 2 0 0 1 1.6 2.3L18 18l-2 3H9l-3-5c-1-1.5.7-3 2-2l1 1z", stroke: "M9 11V4a1.5 1.5 0 0 1 3 0v6l5 1a2 2 0 0 1 1.6 2.3L18 18l-2 3H9l-3-5c-1-1.5.7-3 2-2l1 1z" },
  sun: { fill: "M12 8a4 4 0 1 0 0 8 4 4 0 1 0 0-8z", stroke: "M12 8a4 4 0 1 0 0 8 4 4 0 1 0 0-8zM12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" },
  moon: { fill: "M20 14A8 8 0 1 1 10 4a6.5 6.5 0 0 0 10 10z", stroke: "M20 14A8 8 0 1 1 10 4a6.5 6.5 0 0 0 10 10z" },
};

const ALIASES: Record<string, string> = {
  overview: "squares-four", tools: "terminal-window", lines: "share-network", migration: "arrows-left-right",
  keys: "key", models: "cube", diagnostics: "stethoscope", settings: "gear-six", account: "user-circle",
  shield: "shield-check", refresh: "arrows-clockwise", close: "x", spinner: "circle-notch",
};

export const ICON_NAMES = Object.keys(G);

export function glyphName(name: string): string {
  const resolved = ALIASES[name] ?? name;
  return resolved in G ? resolved : "squares-four";
}

export function Icon({ name, size = 20, className, spin }: { name: string; size?: number; className?: string; spin?: boolean }) {
  if (name === "codex-mark") return <ToolLogo tool="codex" size={size} className={className} />;
  if (name === "claude-mark") return <ToolLogo tool="claude" size={size} className={className} />;
  const glyph = G[glyphName(name)];
  const cls = ["icon", spin ? "spin" : "", className ?? ""].filter(Boolean).join(" ");
  return (
    <svg class={cls} width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      {glyph.fill && <path d={glyph.fill} fill="currentColor" opacity="0.2" />}
      <path d={glyph.stroke} fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}
