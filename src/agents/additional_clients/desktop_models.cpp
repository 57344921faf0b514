#include "agents/additional_clients/desktop_models.h"

#include <string>

#include "core/text.h"

namespace kovra_agents::additional_clients {

bool desktop_model_supported(std::string_view name) {
  if (name.empty() || kovra_core::text::trim(name) != name) return false;
  const std::string lower = kovra_core::text::ascii_lower(name);
  if (lower.find("[1m]") != std::string::npos) return false;
  if (kovra_core::text::has_control(name)) return false;
  std::string_view rest = lower;
  if (rest.starts_with("anthropic/")) rest.remove_prefix(10);
  if (!rest.starts_with("claude-")) return false;
  rest.remove_prefix(7);
  bool family = false;
  for (std::string_view f : {"sonnet-", "opus-", "haiku-", "fable-"}) {
    if (rest.starts_with(f)) {
      rest.remove_prefix(f.size());
      family = true;
      break;
    }
  }
  if (!family || rest.empty()) return false;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kovra_agents::additional_clients
