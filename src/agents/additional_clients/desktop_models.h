// Which model names the Claude desktop app accepts.
#pragma once

#include <string_view>

namespace kovra_agents::additional_clients {

// "claude-" or "anthropic/claude-" (ASCII case ignored), then a family
// ("sonnet-", "opus-", "haiku-", "fable-") and at least one of A-Z, a-z,
// 0-9, "-" and "."; no surrounding white space, no control character and no
// "[1m]" marker.
bool desktop_model_supported(std::string_view name);

}  // namespace kovra_agents::additional_clients
