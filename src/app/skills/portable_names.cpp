/*
 * Decides whether a skill's paths and folder names can be restored on other desktop systems,
 * working on strings alone without touching a file system. portable_file() checks one path
 * component by component, portable_skill_name() narrows that to a single ASCII name, and
 * portable_key() folds a name so that spellings some file systems take for one compare equal.
 * PortablePaths::add() builds on the first and last of these: it remembers the folded paths of one
 * skill, so each skill needs a fresh object.
 */
#include "app/skills/portable_names.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/unicode_case.h"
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

// Windows' device names, also with an extension ("nul.txt"), with spaces
// before it ("nul .txt") and with the superscript digits it takes for
// digits ("COM\u00b9").
bool reserved_device(std::string_view component) {
  // Cutting at the first dot and then dropping spaces turns "nul .txt" into "nul " and then into
  // "nul".
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string lower = kovra_core::text::ascii_lower(stem);
  static constexpr std::string_view kNames[] = {"con", "prn", "aux", "nul"};
  if (std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames)) return true;
  if (!lower.starts_with("com") && !lower.starts_with("lpt")) return false;
  // Exactly one digit from 1 to 9 may follow, so "com1" is reserved while "com" and "com10" are
  // not. A superscript takes several bytes in UTF-8 and is therefore compared as a whole string.
  const std::string_view digit = std::string_view(lower).substr(3);
  static constexpr std::string_view kSuperscripts[] = {"\u00b9", "\u00b2", "\u00b3"};
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') ||
         std::find(std::begin(kSuperscripts), std::end(kSuperscripts), digit) != std::end(kSuperscripts);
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
    // The empty component stands for a leading, trailing or doubled slash: "a/" ends with an empty
    // last piece and is refused.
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

std::string portable_key(std::string_view text) {
  const std::string valid = kovra_core::encoding::utf8_lossy(text);
  std::string composed = kovra_core::unicode_case::nfc(valid).value_or(valid);
  kovra_core::unicode_case::Lowered lowered = kovra_core::unicode_case::full_lower(composed);
  // Without a lower-cased text only the ASCII letters are folded, so a key exists in this case
  // too.
  if (!lowered.text) return kovra_core::text::ascii_lower(composed);
  // Lower-casing can undo a composition ("\u0130" gives "i\u0307").
  return kovra_core::unicode_case::nfc(*lowered.text).value_or(std::move(*lowered.text));
}

bool PortablePaths::add(std::string_view path) {
  if (!portable_file(path)) return false;
  const std::string lower = portable_key(path);
  // The checks all run before anything is stored, so a refused path leaves both lists as they
  // were. After "Docs/a.md", the paths "docs/A.md", "docs" and "docs/a.md/b" are refused: the same
  // file, a file in place of a folder, and a folder in place of a file.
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
