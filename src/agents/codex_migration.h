// The config.toml that moves Codex between the platform's relay provider and
// its built-in "openai" provider with the ChatGPT login, and the checks that
// refuse what would override the result (route overrides, environment
// variables, project-level settings). Pure: callers pass the texts and the
// environment and write the result themselves. Edits keep everything they
// do not name, comments and layout included.
//
// Refusals are CONFIG_AMBIGUOUS (unreadable or unexpected shape) or
// OFFICIAL_AUTH_FALLBACK_REFUSED "Codex migration is blocked by an
// incompatible <name> override"; never with parameters.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/connect_spec.h"
#include "core/error.h"

namespace kovra_agents::codex_migration {

using kovra_core::Result;

// The official OpenAI API hosts (main, United States, Europe) and the two
// ChatGPT web hosts (current, older). Settings of the build.
std::span<const std::string_view> official_api_hosts();
std::span<const std::string_view> official_chatgpt_hosts();

// Whether `url` is an official endpoint: https on port 443 without user
// information, query or fragment; a ChatGPT host with an empty or
// "/backend-api" path (`chatgpt`), else an API host with the path "/v1".
bool official_url(std::string_view url, bool chatgpt);

// Selects the site provider of `spec` (provider table written or refreshed)
// with its key and model.
Result<std::string> site_plan(std::string_view config, const ConnectSpec& spec);
// Selects "openai" with the ChatGPT login; other providers stay.
Result<std::string> official_plan(std::string_view config);
// As official_plan, after removing the site's provider, every provider table
// and route pointing at one of `relay_base_urls`, and converting the profiles
// that used them.
Result<std::string> official_plan_for_site(std::string_view config,
                                           std::string_view site_provider_id,
                                           const std::vector<std::string>& relay_base_urls);

// Refuses environment variables that would override the planned routing.
Result<void> validate_environment(
    bool official_target, const std::vector<std::pair<std::string, std::string>>& environment);
// Refuses a project's .codex/config.toml that overrides the selection.
Result<void> validate_project_config(std::string_view project_config);

}  // namespace kovra_agents::codex_migration
