/*
 * Splits a path's text at slashes and joins the pieces into a comparison key, keeping ".." as an
 * ordinary name.
 */
#include "app/transactions/lexical_path.h"

#include <string_view>

namespace kovra_app::lexical_path {

std::vector<std::string> components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view name(text.data() + start, end - start);
    // Only a "." at offset 0 stays: "./a/./b" gives ".", "a", "b", but "/./a" gives just "a".
    const bool leading = start == 0;
    if (!name.empty() && (name != "." || leading)) out.emplace_back(name);
    start = end + 1;
  }
  return out;
}

std::string key(const std::filesystem::path& path) {
  // Without this slash "/a" and "a" would share a key.
  std::string out = path.native().starts_with('/') ? "/" : "";
  bool first = true;
  for (const std::string& name : components(path)) {
    if (!first) out.push_back('/');
    out.append(name);
    first = false;
  }
  return out;
}

}  // namespace kovra_app::lexical_path
