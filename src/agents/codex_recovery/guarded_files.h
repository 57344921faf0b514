// The small guards every step of the Codex connection check relies on: the
// refusal error of the module, the reading of CA bundles into canonical
// public certificates, the confirmation of a directory chain free of links,
// and the shared pin of a file another program may change.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

namespace kovra_agents::codex_recovery {

// CONFIG_AMBIGUOUS with `message` and no detail values.
kovra_core::KovraError failure(std::string_view message);

// The public certificates of a CA bundle as canonical PEM texts (the DER in
// base64 on one line between the BEGIN and END lines, each ending in a line
// feed), sorted by text, each once, never empty. Refuses text that is not
// UTF-8, any mention of "PRIVATE KEY", a certificate block whose body is not
// strict base64 or not a DER certificate, and a bundle without certificates.
// Blocks with other labels and text between blocks are ignored.
kovra_core::Result<std::vector<std::string>> pem_parts(std::string_view bytes);

// Creates or confirms the absolute directory `path` level by level; every
// level must be a real directory (a symbolic link, even to a directory, is
// refused). Levels it made stay when a later one is refused.
kovra_core::Result<void> ensure_directory(const std::filesystem::path& path);

// The file opened read-only, holding a shared whole-file lock until the
// handle closes. Refuses a file that cannot be opened, or one held under an
// exclusive lock elsewhere.
kovra_core::Result<kovra_core::Fd> pin_file(const std::filesystem::path& path);

}  // namespace kovra_agents::codex_recovery

namespace kovra_agents::codex_recovery {

// True for empty text and text of Unicode white space only. The text must be
// valid UTF-8.
bool blank(std::string_view text);

}  // namespace kovra_agents::codex_recovery
