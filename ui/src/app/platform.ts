// What this system has of the tools' desktop apps. The agents view says
// whether the Codex desktop app exists here. Where it does not (Linux), none
// of the desktop apps without a build for this system can run: Codex App,
// Claude Desktop, WorkBuddy and Antigravity are "not applicable" unless
// their files are found, and Codex is its command-line tool, started in a
// terminal through the additional clients' launcher. The app exists only
// where a view says so: before the first view, and for a view that does not
// say, the page is on a system without it.
type Rec = Record<string, any>;

let codexDesktop = false;

// Whether the view says the Codex desktop app exists on this system.
export function desktopInView(view: Rec | null | undefined): boolean {
  return view?.codex_desktop_applicable === true;
}

// Called with every agents view the page receives.
export function notePlatform(view: Rec | null | undefined): void {
  if (view) codexDesktop = desktopInView(view);
}

export function codexDesktopExists(): boolean {
  return codexDesktop;
}

// The name of the Codex that exists here.
export function codexName(): "Codex App" | "Codex CLI" {
  return codexDesktop ? "Codex App" : "Codex CLI";
}

// The desktop apps that have no build where the Codex desktop app has none.
// ("codex_app" is the Codex App in the list of additional clients.)
export const DESKTOP_ONLY = new Set(["codex", "codex_app", "claude_desktop", "workbuddy", "antigravity"]);

// A desktop app that cannot run here and whose files were not found: its
// row says so and offers no install, open or restart.
export function notApplicable(tool: string, detection: Rec | null | undefined): boolean {
  if (codexDesktop || !DESKTOP_ONLY.has(tool)) return false;
  return tool === "codex" || tool === "codex_app" || detection?.installed !== true;
}

export const NOT_APPLICABLE = "不适用";
export const NOT_APPLICABLE_HINT = "Linux 暂无桌面版";

// The command that starts a connected tool: Codex without its desktop app
// is the command-line tool in a terminal.
export function launchCommand(agent: "codex" | "claude"): { command: string; args: Rec } {
  if (agent === "codex" && !codexDesktop) return { command: "additional_client_launch", args: { tool: "codex_cli" } };
  return { command: "launch_agent", args: { agent } };
}

// What the page says after a start.
export function launchedText(agent: "codex" | "claude"): string {
  if (agent === "claude") return "Claude Code 终端已打开。";
  return codexDesktop ? "Codex App 已打开。" : "Codex CLI 终端已打开。";
}

// Gemini CLI reads the key and the line from ~/.gemini/.env only in folders
// the user trusts (its own folder trust, which this system leaves alone):
// what to do in a new folder.
export const GEMINI_TRUST = "Gemini CLI 只在受信任的文件夹中读取 ~/.gemini/.env 里的密钥与线路：在新文件夹中请先运行 gemini 并选择信任该文件夹，或在单次运行时加 --skip-trust（例如 gemini --skip-trust -p \"你好\"）。";
export const GEMINI_TRUST_SHORT = "新文件夹需先信任，或加 --skip-trust";
