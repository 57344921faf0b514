// The application as the shell tests run it: the shipping executable plus a
// page probe. When KOVRA_TEST_PAGE_PROBE names a file, the page, once it has
// painted, calls commands through the bridge, tries what it must not be
// able to do (leave the application's documents, open a window, reach the
// command handler from another frame or around the bridge, write the
// clipboard) and the report is written to that file as JSON. When
// KOVRA_TEST_PAGE_WALK names a folder, the page is walked through its main
// routes in the light and the dark theme instead: after each step the screen
// is captured into that folder, and what each page showed is written there as
// walk.json. Only this test build has the hooks; the shipping executable has
// none.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/store/settings.h"
#include "desktop/assets.h"
#include "desktop/commands.h"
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
};

void write_probe(const std::string& path, const std::string& text);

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
        Json entry = r ? Json::parse(*r, nullptr, false) : Json({{"error", r.error().message()}});
        if (entry.is_discarded()) entry = Json({{"error", "unreadable step report"}});
        walk->report.push_back(std::move(entry));
        const std::string file = walk->folder + "/" + walk->steps[i].capture;
        std::thread([shell, walk, i, file] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          const std::string command = "import -window root '" + file + "'";
          if (std::system(command.c_str()) != 0) std::fprintf(stderr, "capture failed: %s\n", file.c_str());
          if (*shell != nullptr) (*shell)->post([shell, walk, i] { walk_from(shell, walk, i + 1); });
        }).detach();
      });
}

// Starts `walk` once the page has loaded.
void walk_on_load(kovra_platform::ShellConfig& config, kovra_platform::Shell* const* shell,
                  std::shared_ptr<Walk> walk) {
  auto started = std::make_shared<bool>(false);
  config.on_page_loaded = [shell, started, walk] {
    if (*started || *shell == nullptr) return;
    *started = true;
    walk_from(shell, walk, 0);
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

// The road against the loopback platform: KOVRA_TEST_ISSUER and
// KOVRA_TEST_CLIENT_ID name the platform in the settings before start-up,
// KOVRA_TEST_CA_FILE is the authority its TLS servers use; the browser is
// FileOpener's file `opened.txt` in `folder`.
void road(kovra_desktop::StartupDeps& deps, const std::string& folder) {
  const char* issuer = std::getenv("KOVRA_TEST_ISSUER");
  const char* client_id = std::getenv("KOVRA_TEST_CLIENT_ID");
  const char* ca = std::getenv("KOVRA_TEST_CA_FILE");
  deps.make_app = [issuer = std::string(issuer ? issuer : ""),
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
    return std::shared_ptr<kovra_desktop::AppState>(std::move(app));
  };
  deps.make_opener = [path = folder + "/opened.txt"] {
    return std::make_unique<FileOpener>(path);
  };
  auto walk = std::make_shared<Walk>();
  walk->folder = folder;
  walk->report_name = "road.json";
  walk->steps = road_steps();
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

}  // namespace

int main(int argc, char** argv) {
  kovra_platform::register_secret_service();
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
