// The application as the shell tests run it: the shipping executable plus a
// page probe. When KOVRA_TEST_PAGE_PROBE names a file, the page, once it has
// painted, calls commands through the bridge, tries what it must not be
// able to do (leave the application's documents, open a window, reach the
// command handler from another frame or around the bridge, write the
// clipboard) and the report is written to that file as JSON. Only this test
// build has the hook; the shipping executable has none.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/assets.h"
#include "desktop/commands.h"
#include "desktop/startup.h"
#include "platform/secret_service.h"
#include "platform/shell.h"

namespace {

constexpr const char* kPageProbeVariable = "KOVRA_TEST_PAGE_PROBE";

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
  return kovra_desktop::startup(argc, argv, std::move(deps));
}
