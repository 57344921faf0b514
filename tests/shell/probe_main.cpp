// The application as the shell tests run it: the shipping executable plus a
// page probe. When KOVRA_TEST_PAGE_PROBE names a file, the page, once it has
// painted, calls commands through the bridge, tries what it must not be
// able to do (leave the application's documents, open a window, reach the
// command handler from another frame or around the bridge, write the
// clipboard) and the report is written to that file as JSON. When
// KOVRA_TEST_PAGE_WALK names a folder, the page is walked through its main
// routes in the light and the dark theme instead: after each step the screen
// is captured into that folder, and what each page showed is written there as
// walk.json. With KOVRA_TEST_PROVIDERS naming a file of providers, those
// are saved before start-up, and KOVRA_TEST_TRAY_SWITCH (a folder) chooses
// the file's providers one after the other from the tray's menu as a click
// would, while KOVRA_TEST_PAGE_SWITCH (a folder) switches to them from the
// access page instead. KOVRA_TEST_README_ROAD (a folder) walks the README's
// steps against the loopback platform by clicks on the window's navigation
// alone. With KOVRA_DEMO_FOLDER naming a folder, the window
// is left to a person against the loopback platform (`make demo`): the
// addresses it opens are written to `opened.txt` there for the launcher.
// Only this test build has the hooks; the shipping executable has none.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/state.h"
#include "core/store/settings.h"
#include "agents/detection.h"
#include "desktop/assets.h"
#include "desktop/commands.h"
#include "desktop/provider_tray.h"
#include "desktop/real_app_state.h"
#include "desktop/startup.h"
#include "platform/secret_service.h"
#include "platform/shell.h"

namespace {

constexpr const char* kPageProbeVariable = "KOVRA_TEST_PAGE_PROBE";
constexpr const char* kPageWalkVariable = "KOVRA_TEST_PAGE_WALK";
constexpr const char* kPageRoadVariable = "KOVRA_TEST_PAGE_ROAD";
constexpr const char* kPageSupportVariable = "KOVRA_TEST_PAGE_SUPPORT";
constexpr const char* kPagePaintVariable = "KOVRA_TEST_PAGE_PAINT";
constexpr const char* kPageSessionsVariable = "KOVRA_TEST_PAGE_SESSIONS";
constexpr const char* kSessionsPhaseVariable = "KOVRA_TEST_SESSIONS_PHASE";
constexpr const char* kBarePageVariable = "KOVRA_TEST_BARE_PAGE";
constexpr const char* kProvidersVariable = "KOVRA_TEST_PROVIDERS";
constexpr const char* kTraySwitchVariable = "KOVRA_TEST_TRAY_SWITCH";
constexpr const char* kPageSwitchVariable = "KOVRA_TEST_PAGE_SWITCH";
constexpr const char* kDemoVariable = "KOVRA_DEMO_FOLDER";
constexpr const char* kReadmeRoadVariable = "KOVRA_TEST_README_ROAD";

// One step of the walk: the route, its name in the captures, the theme.
struct WalkStep {
  std::string route;
  std::string name;
  std::string theme;
};

std::vector<WalkStep> walk_steps() {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/onboarding", "onboarding"}, {"/overview", "overview"},  {"/tools", "tools"},
      {"/tools/codex/setup", "codex-setup"}, {"/tools/claude/setup", "claude-setup"},
      {"/lines", "lines"},           {"/keys", "keys"},          {"/keys/legacy", "legacy-keys"},
      {"/account", "account"},       {"/diagnostics", "diagnostics"}, {"/settings", "settings"}};
  std::vector<WalkStep> out;
  for (const char* theme : {"light", "dark"}) {
    for (const auto& [route, name] : routes) out.push_back({route, name, theme});
  }
  return out;
}

// Stores the theme (so that a snapshot reload keeps it), opens the route,
// lets it settle and reports what the page shows.
std::string walk_script(const WalkStep& step) {
  const kovra_desktop::commands::Json args = {{"route", step.route}, {"theme", step.theme}};
  return "const step = " + args.dump() + R"JS(;
if (document.documentElement.getAttribute("data-theme") !== step.theme) {
  await window.__kovra.invoke("update_settings", { patch: { theme: step.theme } });
}
document.documentElement.setAttribute("data-theme", step.theme);
location.hash = "#" + step.route;
await new Promise((r) => setTimeout(r, 1500));
document.documentElement.setAttribute("data-theme", step.theme);
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return {
  route: step.route,
  theme: step.theme,
  background: getComputedStyle(document.body).backgroundColor,
  color: getComputedStyle(document.body).color,
  overflow_x: document.documentElement.scrollWidth > document.documentElement.clientWidth,
  text: document.body.innerText.slice(0, 1500),
};
)JS";
}

// Page scripts run one after the other; after each the screen is captured
// into `folder` and what the script returned is added to the report, which
// is written there as `report_name` at the end.
struct Walk {
  struct Step {
    std::string capture;  // file name of the screen capture
    std::string script;
  };
  std::string folder;
  std::string report_name;
  std::vector<Step> steps;
  kovra_desktop::commands::Json report = kovra_desktop::commands::Json::array();
  // Set when the page's web process ended under the walk: why, for the step
  // that was running, and that the next step waits for the page's new load.
  std::optional<std::string> page_ended;
  bool reloading = false;
  std::optional<std::size_t> resume_at;
};

void write_probe(const std::string& path, const std::string& text);

// Captures the whole screen into `file`. On a busy machine the web view may
// not have painted its new content yet: a capture that is one flat colour
// (a few hundred bytes of PNG) is taken again, for up to about 6 s.
void capture_screen(const std::string& file) {
  const std::string command = "import -window root '" + file + "'";
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "capture failed: %s\n", file.c_str());
      return;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec && size > 10'000) return;
  }
}

// Runs step `i`, then captures the screen off the main loop (the window keeps
// painting meanwhile) and posts the next step.
void walk_from(kovra_platform::Shell* const* shell, std::shared_ptr<Walk> walk, std::size_t i) {
  if (*shell == nullptr) return;
  if (i == walk->steps.size()) {
    write_probe(walk->folder + "/" + walk->report_name, walk->report.dump(2));
    return;
  }
  (*shell)->run_page_script(
      walk->steps[i].script, [shell, walk, i](kovra_core::Result<std::string> r) {
        using kovra_desktop::commands::Json;
        Json entry;
        if (!r && walk->page_ended) {
          // What the web view answers then says nothing of the cause.
          entry = Json(
              {{"error", "the page's web process " + *walk->page_ended + " during the step"}});
        } else {
          entry = r ? Json::parse(*r, nullptr, false) : Json({{"error", r.error().message()}});
        }
        walk->page_ended.reset();
        if (entry.is_discarded()) entry = Json({{"error", "unreadable step report"}});
        walk->report.push_back(std::move(entry));
        const std::string file = walk->folder + "/" + walk->steps[i].capture;
        std::thread([shell, walk, i, file] {
          capture_screen(file);
          if (*shell == nullptr) return;
          (*shell)->post([shell, walk, i] {
            if (walk->reloading) {
              walk->resume_at = i + 1;  // once the page has loaded again
              return;
            }
            walk_from(shell, walk, i + 1);
          });
        }).detach();
      });
}

// Starts `walk` once the page has loaded. When the page's web process ends,
// the step then running reports it, and the next one waits for the page to
// load again.
void walk_on_load(kovra_platform::ShellConfig& config, kovra_platform::Shell* const* shell,
                  std::shared_ptr<Walk> walk) {
  auto started = std::make_shared<bool>(false);
  config.on_page_loaded = [shell, started, walk] {
    if (*shell == nullptr) return;
    if (*started) {
      walk->reloading = false;
      if (const auto next = std::exchange(walk->resume_at, std::nullopt))
        walk_from(shell, walk, *next);
      return;
    }
    *started = true;
    walk_from(shell, walk, 0);
  };
  config.on_page_process_ended = [walk, log = config.on_page_process_ended](
                                      std::string_view reason) {
    if (log) log(reason);
    walk->page_ended = std::string(reason);
    walk->reloading = true;
  };
}

// The signed-in road's helpers, put before each of its steps: waits end on
// what the page shows (or after a generous limit, with the page's text in
// the error); clicks and typing go through the DOM as a user's would.
constexpr std::string_view kRoadHelpers = R"JS(
const deadline = Date.now() + 150000;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what, fn) => {
  for (;;) {
    const found = fn();
    if (found) return found;
    if (Date.now() > deadline)
      throw new Error("waited for " + what + "; the page shows: " + document.body.innerText.slice(0, 1500));
    await pause(50);
  }
};
const shown = (e) => e.getClientRects().length > 0;
const button = (text, scope) => until("the button " + text, () =>
  Array.from((scope || document).querySelectorAll("button, a")).find((e) =>
    e.textContent.trim() === text && !e.disabled && shown(e)));
const dialog = (name) => until("the dialog " + name, () =>
  Array.from(document.querySelectorAll("dialog")).find((d) => d.open && d.getAttribute("aria-label") === name));
const gone = (d) => until("the dialog to close", () => !d.isConnected || !d.open);
const item = (text, scope) => until("the item " + text, () =>
  Array.from((scope || document).querySelectorAll("*")).find((e) =>
    e.children.length === 0 && e.textContent.trim() === text && shown(e)));
const shows = (text, scope) => until("the text " + text, () => (scope || document.body).innerText.includes(text));
const fill = (input, value) => {
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value").set.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
  input.dispatchEvent(new Event("change", { bubbles: true }));
};
// Opens `route` once the page has painted; start-up may still move the
// page to its first route, so the hash is set again until it holds.
const go = async (route) => {
  await until("the first paint", () => performance.getEntriesByName("kovra-first-paint").length > 0);
  for (let i = 0; i < 20; i++) {
    if (location.hash !== "#" + route) location.hash = "#" + route;
    await pause(150);
  }
  if (location.hash !== "#" + route) throw new Error("the page left " + route + " for " + location.hash);
};
const report = (step) => ({ step, route: location.hash, text: document.body.innerText.slice(0, 1500),
  overflow_x: document.documentElement.scrollWidth > document.documentElement.clientWidth });
)JS";

// The road's steps: signed in through the system browser (the test plays
// the user in it), a new key through the editor, Codex configured with it in
// one step, the overview showing Codex connected.
std::vector<Walk::Step> road_steps() {
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"sign-in", R"JS(
await go("/account");
(await button("使用系统浏览器登录")).click();
// WebKitGTK's number format puts a space after the currency sign.
await until("the balance", () => /\$\s?42\.50/.test(document.body.innerText));
await shows("99.26%");
return report("sign-in");
)JS"},
      {"keys", R"JS(
await go("/keys/legacy");
await button("日常开发");
(await button("新建密钥")).click();
const editor = await dialog("新建密钥");
const name = await until("the name field", () => Array.from(editor.querySelectorAll("label")).find((l) =>
  l.querySelector(".form-label")?.textContent.trim() === "密钥名称")?.querySelector("input"));
fill(name, "夜间构建");
(await button("创建密钥", editor)).click();
await shows("密钥已保存；工具配置仍需单独确认并应用。");
await button("夜间构建");
return report("keys");
)JS"},
      {"codex-setup", R"JS(
await go("/tools/codex/setup");
(await button("选择或创建密钥")).click();
const picker = await dialog("选择用于安装或切换的密钥");
(await item("夜间构建", picker)).click();
(await button("使用此密钥", picker)).click();
await gone(picker);
await until("the chosen key", () => document.querySelector(".key-box")?.innerText.includes("夜间构建"));
(await button("保存配置")).click();
await until("the result", () => Array.from(document.querySelectorAll("h1, h2, h3")).some((h) =>
  h.textContent.trim() === "配置已保存"));
return report("codex-setup");
)JS"},
      {"overview", R"JS(
await go("/overview");
const row = await until("the Codex row", () => document.querySelector("[data-testid=row-codex]"));
await until("Codex shown connected", () => /已(配置|连接)/.test(row.innerText));
return { ...report("overview"), codex_row: row.innerText };
)JS"},
  };
  std::vector<Walk::Step> out;
  for (const auto& [name, body] : steps)
    out.push_back({"webkit-road-" + name + ".png", std::string(kRoadHelpers) + body});
  return out;
}

// The README's steps as a person takes them: every page is reached by a
// click in the window (the top bar's navigation, the header's buttons),
// never by its address. Signed in on the account page, then each tool the
// launcher prints a command line for is connected on the access page: a new
// platform provider with one of the account's keys and a model, saved, then
// switched in. The tool centre and the maintenance page are read on the way.
constexpr std::string_view kReadmeHelpers = R"JS(
const navigate = async (label) => {
  const nav = await until("the navigation", () => document.querySelector("nav[aria-label='页面导航']"));
  (await button(label, nav)).click();
};
const header = async (label) => (await until("the header button " + label, () =>
  Array.from(document.querySelectorAll("header button")).find((b) =>
    (b.getAttribute("aria-label") === label || b.textContent.trim() === label) && shown(b)))).click();
const field = (label, scope) => until("the field " + label, () =>
  Array.from((scope || document).querySelectorAll("label.form-field")).find((l) =>
    l.querySelector(".form-label")?.textContent.trim() === label)?.querySelector("select, input, textarea"));
const choose = (select, value) => {
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, value);
  select.dispatchEvent(new Event("input", { bubbles: true }));
  select.dispatchEvent(new Event("change", { bubbles: true }));
};
await until("the first paint", () => performance.getEntriesByName("kovra-first-paint").length > 0);
)JS";

std::vector<Walk::Step> readme_steps() {
  std::vector<std::pair<std::string, std::string>> steps = {
      {"start", R"JS(
// The window opens on the overview, whose summary counts no problem of the
// demo's own making.
await until("the overview", () => document.querySelector("[data-testid=row-codex]"));
await header("诊断与维护");
await shows("重新检测本工具");
for (let i = 0; i < 200 && /检测中/.test(document.querySelector("main").innerText); i++) await pause(100);
const maintenance = document.querySelector("main").innerText;
(await button("查看详细诊断")).click();
await until("the summary", () => /项正常。/.test(document.body.innerText));
const diagnostics = document.querySelector("main").innerText;
await navigate("工具");
await shows("安装与 API 配置分别管理。");
return { ...report("start"), maintenance, diagnostics, tools: document.querySelector("main").innerText };
)JS"},
      {"sign-in", R"JS(
await navigate("账户");
(await button("使用系统浏览器登录")).click();
await until("the balance", () => /\$\s?42\.50/.test(document.body.innerText));
return report("sign-in");
)JS"},
      // The overview's Gemini row connects through the additional clients'
      // connection check, which reaches the demo's TLS line like the window's
      // account client does.
      {"gemini-check", R"JS(
try {
  const done = await window.__kovra.invoke("additional_client_configure",
    { req: { tool: "gemini", credential_ref: null, model: null, relay_line_id: null } });
  return { ...report("gemini-check"), configured: done };
} catch (e) {
  return { ...report("gemini-check"), error: JSON.stringify(e) };
}
)JS"},
  };
  // Each tool with the model its relay line serves.
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"codex", "gpt-5"}, {"claude", "claude-sonnet-4-5"}, {"gemini", "gemini-2.5-pro"}, {"opencode", "gpt-5"}};
  const std::map<std::string, std::string> labels = {
      {"codex", "Codex"}, {"claude", "Claude Code CLI"}, {"gemini", "Gemini CLI"}, {"opencode", "OpenCode"}};
  for (const auto& [client, model] : tools) {
    const kovra_desktop::commands::Json args = {{"client", client}, {"model", model}, {"label", labels.at(client)}};
    steps.push_back({"connect-" + client, "const tool = " + args.dump() + R"JS(;
await navigate("接入配置");
const select = await until("the client select", () => document.querySelector("select[aria-label='接入客户端']:not(:disabled)"));
if (select.value !== tool.client) choose(select, tool.client);
await until("the client's page", () => (document.querySelector("[aria-label='当前实际接入']")?.innerText ?? "")
  .includes(tool.label + " · "));
// The page loads the client's providers once it is chosen; a click before
// that load settles is undone by it (the editor closes), so it is made again.
let editor = null;
while (!editor) {
  (await button("＋ 添加服务商")).click();
  for (let i = 0; i < 30 && !editor; i++) {
    await pause(100);
    editor = Array.from(document.querySelectorAll("dialog")).find((d) => d.open && d.getAttribute("aria-label") === "添加平台服务商");
  }
  if (Date.now() > deadline) throw new Error("the editor did not open; the page shows: " + document.body.innerText.slice(0, 1500));
}
(await until("the key choice", () => editor.querySelector("button.key-choice:not(:disabled)"))).click();
const picker = await dialog("选择用于安装或切换的密钥");
(await item("日常开发", picker)).click();
(await button("使用此密钥", picker)).click();
await gone(picker);
await shows("个可用模型。", editor);
const models = await field("默认模型", editor);
await until("the model " + tool.model, () => Array.from(models.options).some((o) => o.value === tool.model));
choose(models, tool.model);
await until("the model chosen", () => models.value === tool.model);
(await button("保存服务商", editor)).click();
await gone(editor);
const card = await until("the saved provider", () => document.querySelector(".provider-card"));
(await button("启用", card)).click();
// The card's button reads 使用中 once the client uses the provider.
const inUse = () => Array.from(card.querySelectorAll("button")).some((b) => b.textContent.trim() === "使用中");
while (!inUse()) {
  const confirm = Array.from(document.querySelectorAll("dialog")).find((d) => d.open && d.getAttribute("aria-label") === "确认覆盖接入配置");
  if (confirm) (await button("确认", confirm)).click();
  if (document.querySelector("[role=alert]")) throw new Error("the switch failed: " + document.body.innerText.slice(0, 1500));
  if (Date.now() > deadline) throw new Error("the switch did not end; the page shows: " + document.body.innerText.slice(0, 1500));
  await pause(100);
}
await until("the provider in use", () => /使用中/.test(document.querySelector("[aria-label='当前实际接入']")?.innerText ?? ""));
return { ...report("connect-" + tool.client), current: document.querySelector("[aria-label='当前实际接入']").innerText };
)JS"});
  }
  std::vector<Walk::Step> out;
  for (const auto& [name, body] : steps)
    out.push_back({"webkit-readme-" + name + ".png", std::string(kRoadHelpers) + std::string(kReadmeHelpers) + body});
  return out;
}

// The support checks: on the diagnostics page the redacted report is
// generated and copied (the test reads the X clipboard afterwards); the
// Codex one-click repair dialog, opened from the maintenance page, is asked
// to close (its cancel event and its close buttons) at the moment its first
// scan starts, and must stay open until the scan has answered.
std::vector<Walk::Step> support_steps() {
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"report", R"JS(
await go("/diagnostics");
(await button("生成脱敏报告")).click();
const pre = await until("the report", () => document.querySelector("pre[aria-label='脱敏报告']"));
(await button("复制脱敏报告")).click();
await until("the copy status", () => /脱敏报告已复制|无法写入剪贴板/.test(document.body.innerText));
return { ...report("report"), report: pre.textContent, copied: document.body.innerText.includes("脱敏报告已复制") };
)JS"},
      {"repair-busy", R"JS(
await go("/maintenance");
const opener = await button("检查修复");
const attempt = new Promise((resolve) => {
  const observer = new MutationObserver(() => {
    if (!document.body.innerText.includes("正在检测当前连接和有效聊天历史…")) return;
    observer.disconnect();
    const d = Array.from(document.querySelectorAll("dialog")).find((x) => x.open && x.getAttribute("aria-label") === "Codex 一键修复");
    d.dispatchEvent(new Event("cancel", { cancelable: true }));
    const closers = Array.from(d.querySelectorAll("button")).filter((b) => b.textContent.trim() === "关闭" || b.getAttribute("aria-label") === "关闭");
    closers.forEach((b) => b.click());
    resolve({ open_while_busy: d.isConnected && d.open, closers: closers.length, closers_disabled: closers.every((b) => b.disabled) });
  });
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });
});
opener.click();
const busy = await attempt;
const d = await dialog("Codex 一键修复");
await until("the scan to end", () => !document.body.innerText.includes("正在检测当前连接和有效聊天历史…"));
const shownAfter = { ...report("repair-busy"), dialog_text: d.innerText.slice(0, 1500) };
(await button("关闭", d)).click();
await gone(d);
return { ...shownAfter, ...busy, closed_after: true };
)JS"},
  };
  std::vector<Walk::Step> out;
  for (const auto& [name, body] : steps)
    out.push_back({"webkit-support-" + name + ".png", std::string(kRoadHelpers) + body});
  return out;
}

// The sessions page in two runs of the application on the same home. The
// first opens the route (its script and style sheet load on first use, under
// the document's policy), groups by time and collapses the first group; the
// second, after a restart, finds both as they were left.
std::vector<Walk::Step> sessions_steps(const std::string& phase) {
  const std::string common = std::string(kRoadHelpers) + R"JS(
const refused = [];
document.addEventListener("securitypolicyviolation", (e) => refused.push(e.violatedDirective + " " + e.blockedURI));
await go("/sessions");
await until("a session row", () => document.querySelector(".session-row, .session-group"));
// The page's own style sheet is linked by the chunk's loader; the page
// itself renders only once its script ran.
const chunk = { style: Array.from(document.querySelectorAll("link[rel=stylesheet]")).map((l) => l.getAttribute("href"))
  .filter((h) => /SessionsPage-/.test(h)), page: !!document.querySelector(".sessions-page"),
  main_has_page: Array.from(document.scripts).some((s) => /SessionsPage-/.test(s.src)) };
const grouping = () => Array.from(document.querySelectorAll("label")).find((l) =>
  l.querySelector(".form-label")?.textContent.trim() === "会话分组方式").querySelector("select");
const first = () => document.querySelector(".session-group");
const state = () => ({ grouping: grouping().value, first_group: first().querySelector(".session-group-label").textContent,
  first_expanded: first().getAttribute("aria-expanded"), rows: document.querySelectorAll(".session-row").length,
  stored: [localStorage.getItem("kovra-session-group"), localStorage.getItem("kovra-session-collapsed")],
  chunk, refused, sessions_style: getComputedStyle(document.querySelector(".sessions-page")).display });
)JS";
  if (phase == "restart") {
    return {{"webkit-sessions-restart.png", common + R"JS(
await pause(300);
return { ...report("restart"), ...state() };
)JS"}};
  }
  return {{"webkit-sessions-first.png", common + R"JS(
const select = grouping();
select.value = "time";
select.dispatchEvent(new Event("change", { bubbles: true }));
await until("the date groups", () => /^\d{4}\/\d{1,2}\/\d{1,2}$/.test(first()?.querySelector(".session-group-label").textContent ?? ""));
first().click();
await until("the group collapsed", () => first().getAttribute("aria-expanded") === "false");
await pause(300);
return { ...report("first"), ...state() };
)JS"}};
}

// Each address the application hands to the browser, one a line in a file
// the test reads; nothing is opened.
class FileOpener final : public kovra_platform::Opener {
 public:
  explicit FileOpener(std::string path) : path_(std::move(path)) {}
  kovra_core::Result<void> open_uri(std::string_view uri) override {
    std::ofstream(path_, std::ios::app) << uri << '\n';
    return {};
  }

 private:
  std::string path_;
};

// The loopback platform in place of the built-in site: KOVRA_TEST_ISSUER and
// KOVRA_TEST_CLIENT_ID name the platform in the settings before start-up,
// KOVRA_TEST_CA_FILE is the authority its TLS servers use (for the account
// client, the additional clients' checks and the line measurements alike),
// KOVRA_TEST_WEB_URL its web console in place of the built-in placeholder;
// the browser is
// FileOpener's file `opened.txt` in `folder`.
void loopback_platform(kovra_desktop::StartupDeps& deps, const std::string& folder) {
  const char* issuer = std::getenv("KOVRA_TEST_ISSUER");
  const char* client_id = std::getenv("KOVRA_TEST_CLIENT_ID");
  const char* ca = std::getenv("KOVRA_TEST_CA_FILE");
  const char* web = std::getenv("KOVRA_TEST_WEB_URL");
  deps.make_app = [issuer = std::string(issuer ? issuer : ""), web = std::string(web ? web : ""),
                   client_id = std::string(client_id ? client_id : ""),
                   ca = std::string(ca ? ca : "")]()
      -> kovra_core::Result<std::shared_ptr<kovra_desktop::AppState>> {
    if (!issuer.empty() && !client_id.empty()) {
      auto settings = kovra_core::settings::Settings::defaults();
      settings.issuer = issuer;
      settings.client_id = client_id;
      KOVRA_TRY(settings.save());
    }
    kovra_app::state::AppOptions options;
    if (!ca.empty()) {
      options.api_client.http.use_system_proxy = false;
      options.api_client.http.ca_file = ca;
    }
    auto app = KOVRA_TRY(kovra_desktop::RealAppState::create(std::move(options)));
    if (!issuer.empty()) app->app()->site.write()->issuer = issuer;
    if (!web.empty()) app->app()->site.write()->web_url = web;
    return std::shared_ptr<kovra_desktop::AppState>(std::move(app));
  };
  // The additional clients' connection checks and the line measurements
  // reach the same TLS lines as the account client.
  if (ca != nullptr && *ca != '\0') {
    deps.adjust_client_services = [ca = std::string(ca)](kovra_app::additional_clients::Services& s) {
      s.probe_client.use_system_proxy = false;
      s.probe_client.ca_file = ca;
    };
    deps.line_options.speed_test.ca_file = ca;
  }
  deps.make_opener = [path = folder + "/opened.txt"] {
    return std::make_unique<FileOpener>(path);
  };
}

// The road: the loopback platform, and the page driven through sign-in, a
// new key and Codex's setup from inside the window.
void road(kovra_desktop::StartupDeps& deps, const std::string& folder) {
  loopback_platform(deps, folder);
  auto walk = std::make_shared<Walk>();
  walk->folder = folder;
  walk->report_name = "road.json";
  walk->steps = road_steps();
  deps.configure_shell = [walk](kovra_platform::ShellConfig& config,
                                kovra_platform::Shell* const* shell) {
    walk_on_load(config, shell, walk);
  };
}

// The README's steps, against the loopback platform; the report is
// readme.json in `folder`.
void readme_road(kovra_desktop::StartupDeps& deps, const std::string& folder) {
  loopback_platform(deps, folder);
  auto walk = std::make_shared<Walk>();
  walk->folder = folder;
  walk->report_name = "readme.json";
  walk->steps = readme_steps();
  deps.configure_shell = [walk](kovra_platform::ShellConfig& config,
                                kovra_platform::Shell* const* shell) {
    walk_on_load(config, shell, walk);
  };
}

// Waits for the page's first paint with content and reports when it was.
constexpr std::string_view kPaintScript = R"JS(
const deadline = Date.now() + 30000;
while (performance.getEntriesByName("kovra-first-paint").length === 0) {
  if (Date.now() > deadline) throw new Error("the page did not paint");
  await new Promise((r) => setTimeout(r, 5));
}
const paint = performance.getEntriesByName("kovra-first-paint")[0];
return { first_paint_ms: paint.startTime, first_paint_epoch_ms: performance.timeOrigin + paint.startTime };
)JS";

// The page's own document replaced by a bare one that loads a script and a
// style sheet of the same sizes as the page's and marks its first paint the
// same way: the baseline of the start-up measure.
void serve_bare_page(kovra_platform::ShellConfig& config) {
  auto real = config.assets;
  auto index = real("/index.html");
  if (!index) return;
  auto linked = [&](std::string_view attribute, std::string_view suffix) -> std::size_t {
    const std::string& html = index->body;
    for (std::size_t at = html.find(attribute); at != std::string::npos;
         at = html.find(attribute, at + 1)) {
      const std::size_t start = at + attribute.size();
      const std::size_t end = html.find('"', start);
      if (end == std::string::npos) break;
      const std::string path = html.substr(start, end - start);
      if (path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      const auto asset = real(path.front() == '/' ? path : "/" + path);
      return asset ? asset->body.size() : 0;
    }
    return 0;
  };
  const std::size_t script = linked("src=\"", ".js");
  const std::size_t style = linked("href=\"", ".css");
  const std::string policy = index->content_security_policy;
  const std::string body =
      "document.getElementById(\"root\").textContent=\"正在打开助手\";"
      "requestAnimationFrame(()=>performance.mark(\"kovra-first-paint\"));";
  const std::string pad_js = script > body.size() + 4 ? std::string(script - body.size() - 4, 'x') : "";
  const std::string pad_css = style > 4 ? std::string(style - 4, 'x') : "";
  auto bare = std::make_shared<std::map<std::string, kovra_platform::AssetResponse>>();
  (*bare)["/index.html"] = {
      "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"UTF-8\"><link rel=\"stylesheet\" "
      "href=\"/bare.css\"><script type=\"module\" src=\"/bare.js\"></script></head><body><div "
      "id=\"root\"></div></body></html>",
      "text/html", policy};
  (*bare)["/bare.js"] = {"/*" + pad_js + "*/" + body, "text/javascript", ""};
  (*bare)["/bare.css"] = {"/*" + pad_css + "*/", "text/css", ""};
  config.assets = [bare, real](std::string_view path) -> std::optional<kovra_platform::AssetResponse> {
    const auto it = bare->find(std::string(path == "/" ? "/index.html" : path));
    if (it != bare->end()) return it->second;
    return real(path);
  };
}

constexpr std::string_view kProbeScript = R"JS(
const deadline = Date.now() + 30000;
while (performance.getEntriesByName("kovra-first-paint").length === 0) {
  if (Date.now() > deadline) throw new Error("the page did not paint");
  await new Promise((r) => setTimeout(r, 20));
}
const paint = performance.getEntriesByName("kovra-first-paint")[0];
const snapshot = await window.__kovra.invoke("get_snapshot", {});
let refused = null;
try { await window.__kovra.invoke("fetch_account", {}); } catch (e) { refused = e; }
// Only the top frame's bridge is answered: a message from an about:blank
// frame, or one sent to the handler around the bridge, is refused.
const attempt = async (handlers) => {
  const handler = handlers && handlers.kovra;
  if (!handler) return "no handler";
  try {
    await handler.postMessage(JSON.stringify({ cmd: "get_snapshot", args: {} }));
    return false;
  } catch (e) {
    return String((e && e.message) || e);
  }
};
const frame = document.createElement("iframe");
frame.src = "about:blank";
document.body.appendChild(frame);
await new Promise((r) => setTimeout(r, 100));
const frameWindow = frame.contentWindow;
const frame_refused = await attempt(frameWindow && frameWindow.webkit &&
                                    frameWindow.webkit.messageHandlers);
frame.remove();
const direct_refused = await attempt(window.webkit && window.webkit.messageHandlers);
// Page scripts have no access to the clipboard.
const clipboard_refused = document.execCommand("copy") === false;
// The view keeps to the application's own documents.
const here = location.href;
location.assign("https://example.invalid/elsewhere");
await new Promise((r) => setTimeout(r, 300));
const stayed = location.href === here;
const opened = window.open("https://example.invalid/", "_blank");
return {
  first_paint_epoch_ms: performance.timeOrigin + paint.startTime,
  first_paint_ms: paint.startTime,
  snapshot,
  refused,
  frame_refused,
  direct_refused,
  clipboard_refused,
  navigation_refused: stayed,
  new_window_refused: opened === null,
  title: document.title,
  theme: document.documentElement.getAttribute("data-theme"),
  background: getComputedStyle(document.body).backgroundColor,
  images_loaded: Array.from(document.images).every((i) => i.complete && i.naturalWidth > 0),
  text: document.body.innerText.slice(0, 2000),
};
)JS";

void write_probe(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

// The providers saved before start-up and the ones to switch to, in order:
// {"providers": [{"id", "agent", "name", "base_url", "model", "api_format",
// "key"}], "choose": [id, ...]}.
struct SwitchPlan {
  struct Provider {
    kovra_core::settings::LocalProvider record;
    std::string key;
  };
  std::vector<Provider> providers;
  std::vector<const Provider*> chosen;
};

kovra_core::Result<std::shared_ptr<const SwitchPlan>> read_plan(const std::string& path) {
  using kovra_desktop::commands::Json;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const Json doc = Json::parse(text.str(), nullptr, false);
  const auto bad = [&path] {
    return kovra_core::KovraError(kovra_core::ErrorCode::Internal, "unreadable providers file " + path);
  };
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("providers") || !doc["providers"].is_array())
    return bad();
  auto plan = std::make_shared<SwitchPlan>();
  for (const Json& p : doc["providers"]) {
    if (!p.is_object()) return bad();
    SwitchPlan::Provider seed;
    seed.record.id = p.value("id", "");
    seed.record.revision = "r1";
    seed.record.agent = p.value("agent", "");
    seed.record.name = p.value("name", "");
    seed.record.base_url = p.value("base_url", "");
    seed.record.model = p.value("model", "");
    seed.record.api_format = p.value("api_format", "");
    seed.record.masked_key = "sk-…seed";
    seed.record.vault_handle = "local-provider-key-" + seed.record.id;
    seed.key = p.value("key", "");
    if (seed.record.id.empty() || seed.key.empty()) return bad();
    plan->providers.push_back(std::move(seed));
  }
  for (const Json& id : doc.value("choose", Json::array())) {
    if (!id.is_string()) return bad();
    const SwitchPlan::Provider* found = nullptr;
    for (const auto& p : plan->providers) {
      if (p.record.id == id.get<std::string>()) found = &p;
    }
    if (found == nullptr) return bad();
    plan->chosen.push_back(found);
  }
  if (plan->chosen.empty()) return bad();
  return std::shared_ptr<const SwitchPlan>(std::move(plan));
}

// The plan's providers saved in the settings and the secure store, as the
// provider editor leaves them, before the window opens.
void seed_providers(kovra_desktop::StartupDeps& deps, std::shared_ptr<const SwitchPlan> plan) {
  deps.make_app = [make = deps.make_app, plan]()
      -> kovra_core::Result<std::shared_ptr<kovra_desktop::AppState>> {
    auto state = KOVRA_TRY(make());
    auto real = std::dynamic_pointer_cast<kovra_desktop::RealAppState>(state);
    if (!real) return kovra_core::KovraError(kovra_core::ErrorCode::Internal, "no application object");
    const auto& app = real->app();
    for (const auto& p : plan->providers) {
      auto saved = app->update_settings(
          [&p](kovra_core::settings::Settings& s) { s.local_providers[p.record.id] = p.record; });
      if (!saved) return saved.error();
      KOVRA_TRY(app->vault->set(p.record.vault_handle, p.key));
    }
    return state;
  };
}

// "label|x|on" for a menu item: check mark (x set, o clear, - none) and state.
kovra_desktop::commands::Json describe_menu(const std::vector<kovra_platform::MenuItem>& menu) {
  using kovra_desktop::commands::Json;
  const auto line = [](const kovra_platform::MenuItem& item) {
    const std::string checked = item.checked ? (*item.checked ? "x" : "o") : "-";
    return item.label + "|" + checked + "|" + (item.enabled ? "on" : "off");
  };
  Json out = Json::array();
  for (const auto& item : menu) {
    if (item.separator) continue;
    Json entry = {{"item", line(item)}, {"submenu", Json::array()}};
    for (const auto& sub : item.submenu) entry["submenu"].push_back(line(sub));
    out.push_back(std::move(entry));
  }
  return out;
}

// The plan carried out from the tray's menu: each menu the application
// installs is read as the tray shows it, and the next chosen provider's item
// is activated through the handler the tray icon calls on a click, on the
// main thread, after the menu is in place. The next choice waits until a
// menu shows the last one checked. The report (tray.json in `folder`) holds
// the items chosen, the menu after each switch, and what the page was told.
class TraySwitch {
 public:
  TraySwitch(std::shared_ptr<const SwitchPlan> plan, std::string folder)
      : plan_(std::move(plan)), folder_(std::move(folder)) {}

  void set_handler(std::function<void(const std::string&)> on_item) { on_item_ = std::move(on_item); }

  // Main thread, with the menu just installed.
  void seen(kovra_platform::Shell& shell, const std::vector<kovra_platform::MenuItem>& menu) {
    last_ = menu;
    std::fprintf(stderr, "tray switch: menu %s\n", describe_menu(menu).dump().c_str());
    if (!ready_ || finished_) return;
    while (step_ < plan_->chosen.size()) {
      const kovra_platform::MenuItem* item = find(menu, *plan_->chosen[step_]);
      if (item == nullptr) return;
      if (!clicked_) {
        if (!item->enabled || !on_item_) return;
        clicked_ = true;
        report_["chosen"].push_back(item->id);
        std::fprintf(stderr, "tray switch: choosing %s\n", item->id.c_str());
        on_item_(item->id);
        return;
      }
      if (!item->checked.value_or(false)) return;
      report_["menus"].push_back(describe_menu(menu));
      clicked_ = false;
      ++step_;
    }
    finish(shell);
  }

  // Main thread: the page listens for the tray's results now.
  void page_ready(kovra_platform::Shell& shell) {
    std::fprintf(stderr, "tray switch: the page listens\n");
    ready_ = true;
    seen(shell, last_);
  }

 private:
  // The item of `provider` in its client's submenu.
  static const kovra_platform::MenuItem* find(const std::vector<kovra_platform::MenuItem>& menu,
                                              const SwitchPlan::Provider& provider) {
    std::string_view title;
    for (const auto& client : kovra_desktop::provider_tray::kClients) {
      if (client.id == provider.record.agent) title = client.title;
    }
    for (const auto& top : menu) {
      if (top.label != title) continue;
      for (const auto& item : top.submenu) {
        if (item.label.starts_with(provider.record.name)) return &item;
      }
    }
    return nullptr;
  }

  void finish(kovra_platform::Shell& shell) {
    finished_ = true;
    // What the page was told, then the first chosen provider's client on
    // the access page, which should show that provider as the current one.
    const SwitchPlan::Provider& first = *plan_->chosen.front();
    const kovra_desktop::commands::Json args = {
        {"wanted", plan_->chosen.size()}, {"client", first.record.agent}, {"name", first.record.name}};
    const std::string wait = "const args = " + args.dump() + R"JS(;
const deadline = Date.now() + 30000;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
while ((window.__trayResults || []).length < args.wanted && Date.now() < deadline) await pause(50);
location.hash = "#/keys?client=" + args.client;
const current = () => document.querySelector("[aria-label='当前实际接入']")?.innerText ?? "";
while (!current().includes(args.name) && Date.now() < deadline) await pause(50);
// Painted before the capture.
await pause(1000);
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return { results: window.__trayResults || [], current: current(), text: document.body.innerText.slice(0, 1500) };
)JS";
    kovra_platform::Shell* open = &shell;
    shell.run_page_script(wait, [this, open](kovra_core::Result<std::string> r) {
      using kovra_desktop::commands::Json;
      Json page = r ? Json::parse(*r, nullptr, false) : Json({{"error", r.error().message()}});
      if (page.is_discarded()) page = Json({{"error", "unreadable page report"}});
      report_["page"] = std::move(page);
      // The page on the screen, then the report that ends the test's wait.
      std::thread([this, open] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string command = "import -window root '" + folder_ + "/tray-switched.png'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "capture failed\n");
        open->post([this] { write_probe(folder_ + "/tray.json", report_.dump(2)); });
      }).detach();
    });
  }

  std::shared_ptr<const SwitchPlan> plan_;
  std::string folder_;
  std::function<void(const std::string&)> on_item_;
  std::vector<kovra_platform::MenuItem> last_;
  std::size_t step_ = 0;
  bool clicked_ = false;
  bool ready_ = false;
  bool finished_ = false;
  kovra_desktop::commands::Json report_ = {{"chosen", kovra_desktop::commands::Json::array()},
                                           {"menus", kovra_desktop::commands::Json::array()}};
};

// The real shell with the tray's menu and item handler seen by a TraySwitch
// on their way in; everything else passes through unchanged.
class TraySwitchShell final : public kovra_platform::Shell {
 public:
  TraySwitchShell(std::unique_ptr<kovra_platform::Shell> inner, std::shared_ptr<TraySwitch> tray)
      : inner_(std::move(inner)), tray_(std::move(tray)) {}

  kovra_platform::Window& window() override { return inner_->window(); }
  kovra_platform::Page& page() override { return inner_->page(); }
  void set_appearance(kovra_platform::Appearance appearance) override { inner_->set_appearance(appearance); }
  kovra_core::Result<void> install_tray(const std::vector<kovra_platform::MenuItem>& menu,
                                        std::function<void(const std::string& id)> on_item) override {
    tray_->set_handler(on_item);
    return inner_->install_tray(menu, std::move(on_item));
  }
  void set_tray_menu(const std::vector<kovra_platform::MenuItem>& menu) override {
    inner_->set_tray_menu(menu);
    // Whoever installs a menu updates what its items mean right after this
    // returns; a click comes later, and so does the choice.
    inner_->post([this, menu] { tray_->seen(*this, menu); });
  }
  void post(std::function<void()> job) override { inner_->post(std::move(job)); }
  int run() override { return inner_->run(); }
  void quit(int status) override { inner_->quit(status); }
  void run_page_script(std::string script,
                       std::function<void(kovra_core::Result<std::string>)> done) override {
    inner_->run_page_script(std::move(script), std::move(done));
  }
  kovra_core::Result<void> set_clipboard_text(std::string_view text) override {
    return inner_->set_clipboard_text(text);
  }
  void save_file(const kovra_platform::SaveFileRequest& request, kovra_platform::SaveFileDone done) override {
    inner_->save_file(request, std::move(done));
  }
  void choose_path(const kovra_platform::FileDialogRequest& request,
                   kovra_platform::ChoosePathDone done) override {
    inner_->choose_path(request, std::move(done));
  }

 private:
  std::unique_ptr<kovra_platform::Shell> inner_;
  std::shared_ptr<TraySwitch> tray_;
};

// Subscribes the page to the tray's results once it has painted.
constexpr std::string_view kTrayListenScript = R"JS(
const deadline = Date.now() + 30000;
while (performance.getEntriesByName("kovra-first-paint").length === 0) {
  if (Date.now() > deadline) throw new Error("the page did not paint");
  await new Promise((r) => setTimeout(r, 20));
}
window.__trayResults = [];
await window.__kovra.listen("provider-tray-result", (payload) => window.__trayResults.push(payload));
return {};
)JS";

void tray_switch(kovra_desktop::StartupDeps& deps, std::shared_ptr<const SwitchPlan> plan,
                 const std::string& folder) {
  auto tray = std::make_shared<TraySwitch>(std::move(plan), folder);
  deps.open_shell = [open = deps.open_shell, tray](kovra_platform::ShellConfig config)
      -> kovra_core::Result<std::unique_ptr<kovra_platform::Shell>> {
    auto inner = KOVRA_TRY(open(std::move(config)));
    return std::unique_ptr<kovra_platform::Shell>(std::make_unique<TraySwitchShell>(std::move(inner), tray));
  };
  deps.configure_shell = [tray, folder](kovra_platform::ShellConfig& config, kovra_platform::Shell* const* shell) {
    auto started = std::make_shared<bool>(false);
    config.on_page_loaded = [shell, started, tray, folder] {
      if (*started || *shell == nullptr) return;
      *started = true;
      (*shell)->run_page_script(std::string(kTrayListenScript),
                                [shell, tray, folder](kovra_core::Result<std::string> r) {
                                  if (*shell == nullptr) return;
                                  if (!r) {
                                    write_probe(folder + "/tray.json",
                                                kovra_desktop::commands::Json({{"error", r.error().message()}}).dump());
                                    return;
                                  }
                                  tray->page_ready(**shell);
                                });
    };
  };
}

// The plan carried out from the access page: for each chosen provider, its
// client's page, the provider's "启用", the confirmation when the page asks
// for one, until the client's connection is the provider's. The report is
// page.json in `folder`.
void page_switch(kovra_desktop::StartupDeps& deps, std::shared_ptr<const SwitchPlan> plan,
                 const std::string& folder) {
  auto walk = std::make_shared<Walk>();
  walk->folder = folder;
  walk->report_name = "page.json";
  for (const SwitchPlan::Provider* p : plan->chosen) {
    const kovra_desktop::commands::Json step = {
        {"client", p->record.agent}, {"id", p->record.id}, {"name", p->record.name}};
    walk->steps.push_back({"page-switch-" + p->record.id + ".png", std::string(kRoadHelpers) +
        "const chosen = " + step.dump() + R"JS(;
await go("/keys?client=" + chosen.client);
const card = await until("the card of " + chosen.name, () => Array.from(document.querySelectorAll(".provider-card"))
  .find((c) => c.querySelector(".provider-title strong")?.textContent.trim() === chosen.name));
(await button("启用", card)).click();
// The page asks first when the client's files changed since it read them.
while (!document.body.innerText.includes("已应用直连配置，请重新打开客户端。")) {
  const confirm = Array.from(document.querySelectorAll("dialog")).find((d) =>
    d.open && d.getAttribute("aria-label") === "确认覆盖接入配置");
  if (confirm) (await button("确认", confirm)).click();
  if (Date.now() > deadline) throw new Error("the switch did not end; the page shows: " + document.body.innerText.slice(0, 1500));
  await pause(100);
}
for (;;) {
  const view = await window.__kovra.invoke("connection_mode_view", { client: chosen.client });
  if (view.mode === "direct" && view.default_provider === chosen.id && view.status === "active") break;
  if (Date.now() > deadline) throw new Error("the connection is " + JSON.stringify(view));
  await pause(100);
}
return report("switch-" + chosen.id);
)JS"});
  }
  deps.configure_shell = [walk](kovra_platform::ShellConfig& config, kovra_platform::Shell* const* shell) {
    walk_on_load(config, shell, walk);
  };
}

}  // namespace

int main(int argc, char** argv) {
  kovra_platform::register_secret_service();
  // The tools' version probes share the machine with the whole test suite.
  kovra_agents::set_probe_limit_floor(std::chrono::seconds(90));
  kovra_desktop::StartupDeps deps =
      kovra_desktop::standard_deps(kovra_desktop::assets::embedded());
  if (const char* probe = std::getenv(kPageProbeVariable); probe && *probe) {
    deps.configure_shell = [path = std::string(probe)](kovra_platform::ShellConfig& config,
                                                       kovra_platform::Shell* const* shell) {
      auto probed = std::make_shared<bool>(false);
      config.on_page_loaded = [shell, probed, path] {
        if (*probed || *shell == nullptr) return;
        *probed = true;
        (*shell)->run_page_script(
            std::string(kProbeScript), [path](kovra_core::Result<std::string> r) {
              write_probe(path, r ? *r
                                  : kovra_desktop::commands::Json({{"error", r.error().message()}})
                                        .dump());
            });
      };
    };
  }
  if (const char* folder = std::getenv(kPageWalkVariable); folder && *folder) {
    auto walk = std::make_shared<Walk>();
    walk->folder = folder;
    walk->report_name = "walk.json";
    for (const WalkStep& step : walk_steps())
      walk->steps.push_back({"webkit-" + step.name + "-" + step.theme + ".png", walk_script(step)});
    deps.configure_shell = [walk](kovra_platform::ShellConfig& config,
                                  kovra_platform::Shell* const* shell) {
      walk_on_load(config, shell, walk);
    };
  }
  if (const char* folder = std::getenv(kPageRoadVariable); folder && *folder) road(deps, folder);
  if (const char* folder = std::getenv(kReadmeRoadVariable); folder && *folder) readme_road(deps, folder);
  if (const char* folder = std::getenv(kDemoVariable); folder && *folder) loopback_platform(deps, folder);
  if (const char* folder = std::getenv(kPageSupportVariable); folder && *folder) {
    auto walk = std::make_shared<Walk>();
    walk->folder = folder;
    walk->report_name = "support.json";
    walk->steps = support_steps();
    deps.configure_shell = [walk](kovra_platform::ShellConfig& config,
                                  kovra_platform::Shell* const* shell) {
      walk_on_load(config, shell, walk);
    };
  }
  if (const char* folder = std::getenv(kPageSessionsVariable); folder && *folder) {
    const char* phase = std::getenv(kSessionsPhaseVariable);
    auto walk = std::make_shared<Walk>();
    walk->folder = folder;
    walk->report_name = std::string("sessions-") + (phase ? phase : "first") + ".json";
    walk->steps = sessions_steps(phase ? phase : "first");
    deps.configure_shell = [walk](kovra_platform::ShellConfig& config,
                                  kovra_platform::Shell* const* shell) {
      walk_on_load(config, shell, walk);
    };
  }
  if (const char* file = std::getenv(kProvidersVariable); file && *file) {
    auto plan = read_plan(file);
    if (!plan) {
      std::fprintf(stderr, "%s\n", plan.error().message().c_str());
      return 2;
    }
    seed_providers(deps, *plan);
    if (const char* folder = std::getenv(kTraySwitchVariable); folder && *folder) tray_switch(deps, *plan, folder);
    if (const char* folder = std::getenv(kPageSwitchVariable); folder && *folder) page_switch(deps, *plan, folder);
  }
  if (const char* path = std::getenv(kPagePaintVariable); path && *path) {
    const char* bare = std::getenv(kBarePageVariable);
    deps.configure_shell = [path = std::string(path), bare = bare != nullptr && *bare != '\0'](
                               kovra_platform::ShellConfig& config,
                               kovra_platform::Shell* const* shell) {
      if (bare) serve_bare_page(config);
      auto measured = std::make_shared<bool>(false);
      config.on_page_loaded = [shell, measured, path] {
        if (*measured || *shell == nullptr) return;
        *measured = true;
        (*shell)->run_page_script(
            std::string(kPaintScript), [path](kovra_core::Result<std::string> r) {
              write_probe(path, r ? *r
                                  : kovra_desktop::commands::Json({{"error", r.error().message()}})
                                        .dump());
            });
      };
    };
  }
  return kovra_desktop::startup(argc, argv, std::move(deps));
}
