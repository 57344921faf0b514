#include "app/skills/portable_names.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "app/unicode_case.h"
#include "core/encoding.h"
#include "core/text.h"

namespace kovra_app::skills {
namespace {

bool identifier(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
  });
}

bool reserved_device(std::string_view component) {
  const std::string stem = kovra_core::text::ascii_lower(component.substr(0, component.find('.')));
  static constexpr std::string_view kNames[] = {"con", "prn", "aux", "nul"};
  if (std::find(std::begin(kNames), std::end(kNames), stem) != std::end(kNames)) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

bool portable_file(std::string_view path) {
  if (path.empty() || path.size() > 1000 || !kovra_core::encoding::is_valid_utf8(path)) return false;
  if (std::count(path.begin(), path.end(), '/') > 16) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view c = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (c.empty() || c == "." || c == ".." || c.size() > 200) return false;
    if (c.back() == ' ' || c.back() == '.') return false;
    if (kovra_core::text::has_control(c)) return false;
    if (c.find_first_of("\\:<>\"|?*") != std::string_view::npos) return false;
    if (reserved_device(c)) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

bool portable_skill_name(std::string_view name) {
  return !name.empty() && name.size() <= 100 && name.front() != '.' && identifier(name) &&
         portable_file(name);
}

std::string unicode_lower(std::string_view text) {
  const std::string valid = kovra_core::encoding::utf8_lossy(text);
  unicode_case::Lowered lowered = unicode_case::full_lower(valid);
  if (!lowered.text) return kovra_core::text::ascii_lower(valid);
  return std::move(*lowered.text);
}

bool PortablePaths::add(std::string_view path) {
  if (!portable_file(path)) return false;
  const std::string lower = unicode_lower(path);
  if (contains(files_, lower) || contains(folders_, lower)) return false;
  std::vector<std::string> ancestors;
  for (std::size_t slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1)) {
    ancestors.push_back(lower.substr(0, slash));
    if (contains(files_, ancestors.back())) return false;
  }
  files_.push_back(lower);
  for (auto& a : ancestors) {
    if (!contains(folders_, a)) folders_.push_back(std::move(a));
  }
  return true;
}

}  // namespace kovra_app::skills
