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
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/assets.h"
#include "desktop/commands.h"
#include "desktop/startup.h"
#include "platform/secret_service.h"
#include "platform/shell.h"

namespace {

constexpr const char* kPageProbeVariable = "KOVRA_TEST_PAGE_PROBE";
constexpr const char* kPageWalkVariable = "KOVRA_TEST_PAGE_WALK";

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

struct Walk {
  std::string folder;
  std::vector<WalkStep> steps;
  kovra_desktop::commands::Json report = kovra_desktop::commands::Json::array();
};

void write_probe(const std::string& path, const std::string& text);

// Runs step `i`, then captures the screen off the main loop (the window keeps
// painting meanwhile) and posts the next step.
void walk_from(kovra_platform::Shell* const* shell, std::shared_ptr<Walk> walk, std::size_t i) {
  if (*shell == nullptr) return;
  if (i == walk->steps.size()) {
    write_probe(walk->folder + "/walk.json", walk->report.dump(2));
    return;
  }
  (*shell)->run_page_script(
      walk_script(walk->steps[i]), [shell, walk, i](kovra_core::Result<std::string> r) {
        using kovra_desktop::commands::Json;
        Json entry = r ? Json::parse(*r, nullptr, false) : Json({{"error", r.error().message()}});
        if (entry.is_discarded()) entry = Json({{"error", "unreadable step report"}});
        walk->report.push_back(std::move(entry));
        const WalkStep& step = walk->steps[i];
        const std::string file =
            walk->folder + "/webkit-" + step.name + "-" + step.theme + ".png";
        std::thread([shell, walk, i, file] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          const std::string command = "import -window root '" + file + "'";
          if (std::system(command.c_str()) != 0) std::fprintf(stderr, "capture failed: %s\n", file.c_str());
          if (*shell != nullptr) (*shell)->post([shell, walk, i] { walk_from(shell, walk, i + 1); });
        }).detach();
      });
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
    deps.configure_shell = [folder = std::string(folder)](kovra_platform::ShellConfig& config,
                                                          kovra_platform::Shell* const* shell) {
      auto started = std::make_shared<bool>(false);
      config.on_page_loaded = [shell, started, folder] {
        if (*started || *shell == nullptr) return;
        *started = true;
        auto walk = std::make_shared<Walk>();
        walk->folder = folder;
        walk->steps = walk_steps();
        walk_from(shell, walk, 0);
      };
    };
  }
  return kovra_desktop::startup(argc, argv, std::move(deps));
}
