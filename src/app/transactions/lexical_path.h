// Paths compared the way their components read, without touching the disk:
// "/a//b", "/a/./b" and "/a/b/" name the same file, "/a/../b" and "/b" do not.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kovra_app::lexical_path {

// The names between separators, without empty names and without "." (a
// leading "." of a relative path is kept, since "./a" is not "a" to a user).
std::vector<std::string> components(const std::filesystem::path& path);

// A text equal for two paths exactly when their components are: the root
// marker of an absolute path followed by the components.
std::string key(const std::filesystem::path& path);

}  // namespace kovra_app::lexical_path
