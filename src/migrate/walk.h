// Walking the session folders of a Codex home without following links.
#pragma once

#include <filesystem>
#include <functional>

namespace kovra_migrate {

// Walks `root` (itself followed when it is a link) depth first, never
// following a link below it, and calls `file` for every entry whose own type
// is a regular file, in the order the folder listings give. An entry or
// sub-folder that cannot be read is passed to `failed` (when given) and the
// walk goes on.
void walk_files(const std::filesystem::path& root,
                const std::function<void(const std::filesystem::path&)>& file,
                const std::function<void(const std::filesystem::path&)>& failed = {});

// Whether the name's extension (after its last dot) is exactly "jsonl".
bool is_jsonl_name(const std::filesystem::path& path);

// Paths in ascending order, component by component, bytes compared.
void sort_paths(std::vector<std::filesystem::path>& paths);

}  // namespace kovra_migrate
