// The switchboard in front of the community clients' file writers: whether an
// identifier names a community client, where its configuration file lies, its
// new text with the relay provider added (plan), and its text with the
// provider taken out again (restore). Stateless; the writers behind it only
// compute texts from texts. DSH counts as a community client, but its files
// are planned and restored by its own writers, so it is refused here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kovra_app::community_clients {

using kovra_core::Result;
using Text = std::optional<std::string>;  // a file's bytes; absent: no file

// True for "pi", "omp", "hermes", "openclaw", "kimi", "mcode", "qoder",
// "qoder_cn", "grokbuild", "zcode", "copilot", "codebuddy" and "dsh", compared
// byte for byte.
bool supports(std::string_view client);
// Those identifiers, each once, in that order: every client supports() names.
std::span<const std::string_view> clients();

Result<std::string> path(std::string_view client);

// replace_existing: the client already carries a connection the system
// recorded, so the system's own entries may be overwritten in place.
// context_size (tokens) is used by Kimi and Grok only.
Result<std::string> plan(std::string_view client, const Text& current, std::string_view base_url,
                         std::string_view api_key, std::string_view model, std::string_view protocol,
                         bool replace_existing, std::optional<std::int64_t> context_size);

// current: the file now; before: the file before the connection; written:
// what the connection wrote; model: the model recorded with the connection
// (CodeBuddy needs it). Absent result: the file is to be removed.
Result<Text> restore(std::string_view client, const Text& current, const Text& before, const std::string& written,
                     const std::optional<std::string>& model);

}  // namespace kovra_app::community_clients
