// Group C community clients (Copilot CLI, CodeBuddy, ZCode, DeepSeek Harness):
// where their files live, the checks every plan makes first, the Copilot,
// CodeBuddy and ZCode provider-file writers and the DSH profile and credential
// writers. Pure functions: texts in, new texts or a CONFIG_AMBIGUOUS refusal
// out; the callers read and write the files (under the client's lock).
//
// The JSON files are read as strict JSON (no comments, no byte-order mark, no
// repeated key, which a rewrite would silently drop) and written two-space
// pretty without a final newline, members in document order.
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

// Not blank (Unicode white space) and free of control characters (U+0000 to
// U+001F, U+007F to U+009F) and of invalid UTF-8.
bool usable_value(std::string_view s);
// The text without its leading byte-order marks (any number of them).
std::string_view skip_boms(std::string_view s);
// One strict JSON value: none for a byte-order mark, a syntax error or a key
// repeated in one object.
std::optional<Json> parse_strict(std::string_view text);

// ---- Copilot and CodeBuddy ----

// Refuses while COPILOT_PROVIDER_BASE_URL is set (Copilot then ignores its
// provider file).
Result<void> ensure_no_copilot_environment_conflict();

// The new text of Copilot's providers.json ("copilot") or CodeBuddy's
// models.json ("codebuddy") with the relay provider added; current absent or
// empty when there is no file yet. replace_existing lets Copilot's own
// provider, or CodeBuddy's model of the same id, be taken over in place.
Result<std::string> plan(std::string_view client, const Text& current, std::string_view base_url,
                         std::string_view key, std::string_view model, std::string_view api_format,
                         bool replace_existing);

// Takes Copilot's provider and its models out again (see restore_dsh_profile
// for the three texts); the before text's own entries come back.
Result<Text> restore_copilot(const Text& current, const Text& before, const std::string& written);

// ---- ZCode ----

Result<std::string> plan_zcode(const Text& current, std::string_view base_url, std::string_view key,
                               std::string_view model, std::string_view api_format, bool replace_existing);
// Takes the system's provider rule out, only while it is as written and
// nothing else in the document refers to it.
Result<Text> restore_zcode(const Text& current, const Text& before, const std::string& written);
// The checks of restore_zcode before an update: the provider order is not
// looked at, the references only when the model changes.
Result<Text> validate_zcode_for_update(const Text& current, const Text& before, const std::string& written,
                                       bool model_changed);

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
