// Picking a model from a relay line's list when a tool is connected without
// a fixed one. Pure functions: no state, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kovra_app::configuration {

// 0 (best) to 3 for the Codex family (claude false) or the Claude family;
// none when the model is not fit for automatic use.
std::optional<unsigned> automatic_model_rank(std::string_view model, bool claude);

// A requested model must be in the list as given (after trimming the
// request). Otherwise the first preferred model that is in the list and
// ranked (or one of the aliases) wins, then the best ranked model.
kovra_core::Result<std::string> choose_model_with_aliases(
    const std::vector<std::string>& models, const std::optional<std::string>& requested,
    const std::vector<std::string>& preferred, bool claude, const std::vector<std::string>& aliases);

kovra_core::Result<std::string> choose_model(const std::vector<std::string>& models,
                                             const std::optional<std::string>& requested,
                                             const std::vector<std::string>& preferred, bool claude);

}  // namespace kovra_app::configuration
