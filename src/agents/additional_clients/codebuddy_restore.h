// Takes the system's model out of CodeBuddy's models.json again: only while it
// is as the connection wrote it; a model of the same id the file held before
// comes back at its place, and the rest of the file keeps its layout (the
// comment-preserving editor writes the result).
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace kovra_agents::additional_clients::codebuddy_restore {

using Text = std::optional<std::string>;

// current: the file now (absent when missing); before: the file before the
// first connection (absent when there was none); written: what the last
// connection wrote; model: the model recorded for the connection. The result
// is the text to store, or none: remove the file.
kovra_core::Result<Text> restore(const Text& current, const Text& before, const std::string& written,
                                 const std::string& model);

}  // namespace kovra_agents::additional_clients::codebuddy_restore
