// Group C community clients (Copilot CLI, CodeBuddy, ZCode, DeepSeek Harness):
// where their files live, the checks every plan makes first, and the DSH
// profile and credential writers. Pure functions: texts in, new texts or a
// CONFIG_AMBIGUOUS refusal out; the callers read and write the files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/yaml.h"

namespace kovra_agents::additional_clients::ccs_group_c {

using kovra_core::KovraError;
using kovra_core::Result;
using Json = kovra_core::json::Json;
using Text = std::optional<std::string>;  // a file's bytes, absent when it does not exist

inline constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kDshProviderId = "kovra-desktop";
inline constexpr std::string_view kDshKeyRef = "KOVRA_DESKTOP_DSH";

KovraError failure(std::string message);

// Absolute path of the configuration file of "copilot", "codebuddy" or "zcode".
Result<std::string> path(std::string_view client);

// Base URL https with a host, no user information, query or fragment; key
// and model non-blank without control characters.
Result<void> validate_common(std::string_view base_url, std::string_view api_key, std::string_view model);

// ---- DSH ----

struct DshProfile {
  std::string target;  // "web", "desktop", "headless", "acp"
  Text text;
};

struct DshPlan {
  std::vector<std::string> profiles;  // new texts, in the order given
  std::string credentials;
};

Result<Json> yaml_document(const Text& text, const Json& fallback);
Result<kovra_core::yaml::Document> dsh_profile_document(const Text& text);
Result<kovra_core::yaml::Document> dsh_credentials_document(const Text& text);
Result<std::string> verify_dsh_document(const kovra_core::yaml::Document& doc, const Json& planned);

// The update flag is accepted for callers that pass it; a re-plan is refused
// while the key reference exists either way.
Result<DshPlan> plan_dsh(const Text& credentials, const std::vector<DshProfile>& profiles,
                         std::string_view base_url, std::string_view api_key, std::string_view model,
                         std::string_view protocol, bool update = false);

Result<std::string> edit_dsh_profile(const Text& text, const Json& planned, std::size_t provider_index,
                                     bool headless);
Result<std::string> edit_dsh_credentials(const Text& text, const Json& planned, std::string_view api_key);

// Takes the provider out again: current text (absent when deleted), text
// before the plan, text the plan wrote; absent result: remove the file.
Result<Text> restore_dsh_profile(const Text& current, const Text& before, const std::string& written);
Result<Text> restore_dsh_credentials(const Text& current, const Text& before, const std::string& written);

Result<void> check_dsh_home_patch(const Text& text);
bool dsh_provider_plugin_disabled(const Json& entry);
Result<bool> dsh_profile_provider_disabled(const Text& text);

}  // namespace kovra_agents::additional_clients::ccs_group_c
