// What a caller asks an adapter to write into a tool's files: which provider
// of the platform, its relay, the key and the model settings.
#pragma once

#include <optional>
#include <string>

#include "core/store/secret.h"
#include "core/store/settings_records.h"

namespace kovra_agents {

struct ConnectSpec {
  std::string provider_id;    // key under the tool's provider list, and the active provider
  std::string provider_name;  // display name of the provider
  std::string relay_base_url;  // relay origin; the API base is derived from it
  kovra_core::SecretString key;
  std::string model;
  std::optional<std::string> model_reasoning_effort;  // none: the key is removed
  std::optional<std::string> service_tier;            // none: the key is removed
  bool full_access = false;
  std::optional<kovra_core::settings::CodexMultiAgent> codex_multi_agent;
  std::optional<kovra_core::settings::ClaudeModels> claude_models;
};

}  // namespace kovra_agents
