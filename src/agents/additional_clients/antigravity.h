// Antigravity, a desktop client that sends its model requests through the
// gateway named in ".gemini/config/config.json" under the home folder: where
// that file is, the relay base it accepts, the refusal when the environment
// or an administrator policy would override the file, the planned new text,
// the guarded write with its undo record, and the detection of the app.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/additional_clients/undo.h"
#include "agents/detection.h"
#include "core/error.h"

namespace kovra_agents::additional_clients::antigravity {

inline constexpr std::string_view kEnvironmentPrefix = "AGY_LLM_GATEWAY_";
inline constexpr std::string_view kDetectionEvidence = "Antigravity Desktop installation";

// home/.gemini/config/config.json
std::filesystem::path config_path();

// The relay base as the gateway wants it: the URL's normalised form without
// trailing "/" and without one final "/v1beta" or "/v1". Refused unless an
// HTTPS URL with a host and without user, password, query or fragment.
Result<std::string> validate_relay(std::string_view base_url);

// Refused when a process variable named AGY_LLM_GATEWAY_* (any case) is set
// or the platform's policy file exists (a link counts, even a dangling one).
Result<void> ensure_no_conflicts();

// The whole new text of the gateway file (pretty JSON); writes nothing.
Result<std::string> plan(const std::optional<std::string>& current, std::string_view base_url,
                         std::string_view api_key, std::string_view model);

// The app counts when one of the platform's candidate folders holds its
// product.json as a regular file.
Detection detect();

}  // namespace kovra_agents::additional_clients::antigravity

namespace kovra_agents::additional_clients {

// Plans and writes the gateway file at `path` after checking that its folders
// are real folders, that the model list is still the one the previous
// connection wrote, and that the file did not change while planning. The
// record holds the one file written.
Result<ConfigUndo> antigravity_apply(const std::filesystem::path& path, std::string_view base_url,
                                     std::string_view api_key, std::string_view model,
                                     const std::optional<ConfigUndo>& previous);

}  // namespace kovra_agents::additional_clients
