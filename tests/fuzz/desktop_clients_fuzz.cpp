// A desktop client's file of any bytes, planned for Antigravity, the Claude
// desktop app (as each of its four files) and WorkBuddy: nothing crashes; an
// accepted plan is a JSON text that planning again leaves unchanged, and the
// fingerprints of what was read and what was planned can be taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agents/additional_clients/antigravity.h"
#include "agents/additional_clients/claude_desktop.h"
#include "agents/additional_clients/workbuddy.h"
#include "core/formats/json.h"

namespace ac = kovra_agents::additional_clients;
using Text = std::optional<std::string>;

namespace {

constexpr const char* kKey = "sk-fuzz-6b1f0e";
constexpr const char* kUrl = "https://relay.example.com/v1";

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (auto planned = ac::antigravity::plan(input, kUrl, kKey, "gemini-2.5-pro"); planned.ok()) {
    check(kovra_core::json::parse(*planned).ok());
    auto again = ac::antigravity::plan(*planned, kUrl, kKey, "gemini-2.5-pro");
    check(again.ok() && *again == *planned);
  }
  for (std::size_t slot = 0; slot < 4; ++slot) {
    ac::DesktopSnapshot snapshot(4);
    snapshot[slot] = input;
    const bool readable = ac::desktop_snapshot_fingerprint(snapshot).ok();
    auto planned = ac::desktop_plan(snapshot, kUrl, kKey, "claude-opus-4", {"claude-haiku-4"});
    check(!planned.ok() || readable);
    if (!planned.ok()) continue;
    ac::DesktopSnapshot next(planned->begin(), planned->end());
    check(ac::desktop_snapshot_fingerprint(next).ok());
    auto again = ac::desktop_plan(next, kUrl, kKey, "claude-opus-4", {"claude-haiku-4"});
    check(again.ok() && *again == *planned);
  }
  if (auto planned = ac::workbuddy::plan(input, kUrl, kKey, "glm-4"); planned.ok()) {
    check(ac::workbuddy::rows_fingerprint(*planned).ok());
    auto again = ac::workbuddy::plan(*planned, kUrl, kKey, "glm-4");
    check(again.ok() && *again == *planned);
  }
  return 0;
}
