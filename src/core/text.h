// Small text predicates over UTF-8 that the checks of identifiers and
// addresses share: Unicode white space (the White_Space property, 25 code
// points) and trimming by it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra_core::text {

bool is_white_space(char32_t c);

// The text without its leading white space. Bytes that are not well-formed
// UTF-8 count as text, never as white space.
std::string_view trim_start(std::string_view s);

// Empty or white space only.
inline bool is_blank(std::string_view s) {
  return trim_start(s).empty();
}

// The lines of a text file read whole, for scanners of files that other
// programs write (shell profiles, dotenv files): nullopt when the file is
// missing, unreadable or not UTF-8. Lines end at "\n"; a "\r" before it is
// dropped; a last line without "\n" counts, and a final "\n" starts none.
std::optional<std::vector<std::string>> read_utf8_lines(const std::filesystem::path& path);

}  // namespace kovra_core::text
