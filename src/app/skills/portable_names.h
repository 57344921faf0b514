// The names a skill's folder and files must have so that the skill can be
// carried in a resource backup and restored on every desktop system: no
// reserved device names, no characters some file systems forbid, no trailing
// dot or space, and no two paths of one skill that differ only in letter case
// or in the composition of accented letters (nor a file that is, but for
// these, a folder of another). The resource
// backup checks archives with these rules; the remote install applies them
// before a skill enters the library, so that no skill it installs can stop a
// later backup.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra_app::skills {

// A relative file path of a skill ("/" between components), in UTF-8.
bool portable_file(std::string_view path);
// A skill folder name: 1 to 100 ASCII letters, digits, "-", "_" and ".", not
// beginning with "." and a portable file name.
bool portable_skill_name(std::string_view name);
// What two names share when a file system that ignores letter case and
// normalises Unicode (macOS, Windows) takes them for one: the Unicode
// lower-case mapping of the canonical composition (NFC) of UTF-8 text
// (invalid bytes replaced).
std::string portable_key(std::string_view text);

// Collects a skill's file paths one at a time and tells the first that
// breaks the rules.
class PortablePaths {
 public:
  // False (and the path is not kept) when `path` is not portable, equals an
  // earlier path but for case or composition, is (but for these) an ancestor folder of an
  // earlier path, or has an earlier path among its ancestors.
  bool add(std::string_view path);

 private:
  std::vector<std::string> files_;    // portable_key() of each
  std::vector<std::string> folders_;  // portable_key() of the files' ancestors
};

}  // namespace kovra_app::skills
