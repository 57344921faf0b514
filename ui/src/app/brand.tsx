// Tool logos and the site's brand mark; theme pairs are switched by the
// style sheet (brand-light / brand-dark).
import type { Snapshot } from "../commands";
import { brandName, type Rec } from "./routes";

export const CLIENT_CATALOG: { id: string; label: string; formats: string[]; selection?: "client" }[] = [
  { id: "grokbuild", label: "Grok Build", formats: ["openai_responses"] },
  { id: "kimi", label: "Kimi Code", formats: ["openai_chat", "openai_responses", "anthropic", "gemini_native"] },
  { id: "mcode", label: "MiniMax Code", formats: ["openai_chat", "openai_responses", "anthropic"], selection: "client" },
  { id: "qoder", label: "Qoder CLI 国际版", formats: ["openai_chat", "openai_responses", "anthropic"] },
  { id: "qoder_cn", label: "Qoder CLI 国内版", formats: ["openai_chat", "openai_responses", "anthropic"] },
  { id: "copilot", label: "Copilot CLI", formats: ["openai_chat", "openai_responses", "anthropic"], selection: "client" },
  { id: "codebuddy", label: "CodeBuddy", formats: ["openai_chat"], selection: "client" },
  { id: "zcode", label: "ZCode", formats: ["openai_chat", "openai_responses", "anthropic"], selection: "client" },
  { id: "dsh", label: "DeepSeek Harness", formats: ["openai_chat", "openai_responses", "anthropic"], selection: "client" },
  { id: "pi", label: "Pi", formats: ["openai_chat", "openai_responses", "anthropic", "gemini_native"], selection: "client" },
  { id: "openclaw", label: "OpenClaw", formats: ["openai_chat", "openai_responses", "anthropic", "gemini_native"], selection: "client" },
  { id: "hermes", label: "Hermes Agent", formats: ["openai_chat", "openai_responses", "anthropic"], selection: "client" },
  { id: "omp", label: "Oh My Pi", formats: ["openai_chat", "openai_responses", "anthropic", "gemini_native"], selection: "client" },
];

const LOGO_ALT: Record<string, string> = {
  claude: "Claude Code", claude_desktop: "Claude Desktop", gemini: "Gemini", workbuddy: "WorkBuddy",
  opencode: "OpenCode", antigravity: "Antigravity",
};

export function ToolLogo({ tool, size = 32, className }: { tool: string; size?: number; className?: string }) {
  const client = CLIENT_CATALOG.find((c) => c.id === tool);
  const cls = ["tool-logo", className ?? ""].filter(Boolean).join(" ");
  if (client) {
    return (
      <span class={cls} role="img" aria-label={client.label} style={{ width: size, height: size }}>
        <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
          <path d="M3 5h18v14H3zM7 10l3 2-3 2M12 15h5" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" />
        </svg>
      </span>
    );
  }
  if (tool === "codex" || tool === "codex_cli") {
    return (
      <span class={`${cls} tool-logo-codex`} role="img" aria-label="Codex App" style={{ width: size, height: size }}>
        <img class="tool-logo-light" src="/brands/codex-light.png" alt="" width={size} height={size} draggable={false} />
        <img class="tool-logo-dark" src="/brands/codex-dark.png" alt="" width={size} height={size} draggable={false} />
      </span>
    );
  }
  const file = tool === "claude_desktop" ? "claude" : tool;
  return (
    <img class={`${cls}${tool === "opencode" ? " tool-logo-opencode" : ""}`} src={`/brands/${file}.svg`}
      alt={LOGO_ALT[tool] ?? tool} width={size} height={size} draggable={false} />
  );
}

export function BrandMark({ snap, variant = "wordmark" }: { snap: Snapshot | null; variant?: "wordmark" | "mark" }) {
  const site = (snap?.site ?? {}) as Rec;
  const name = brandName(snap);
  if (site.site_id === "tikovra") {
    const [light, dark] = variant === "mark"
      ? ["tikov-symbol.svg", "tikov-symbol-white.svg"] : ["tikov-wordmark-light.svg", "tikov-wordmark-dark.svg"];
    return (
      <span class="brand-pair">
        <img class="brand-light" src={`/brands/tikovra/${light}`} alt={name} draggable={false} />
        <img class="brand-dark" src={`/brands/tikovra/${dark}`} alt={name} draggable={false} />
      </span>
    );
  }
  if (site.site_id && site.site_id !== "kovrani") return <span class="brand-text">{name}</span>;
  if (variant === "mark") return <img class="brand-mark" src="/kovra-mark.png" alt="KOVRA" draggable={false} />;
  return (
    <span class="brand-pair">
      <img class="brand-light" src="/kovra-logo.png" alt="KOVRA" draggable={false} />
      <img class="brand-dark" src="/kovra-logo-dark.png" alt="KOVRA" draggable={false} />
    </span>
  );
}
