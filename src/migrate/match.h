// Hand matchers for the few byte patterns the session rewriters look for in
// one JSON line, with the leftmost, non-overlapping semantics of
//   "<name>"\s*:\s*("(?:[^"\\]|\\.)*"|null)      (field_matches)
//   "end_byte_offset"\s*:\s*([0-9]+)              (digits_matches)
// where \s is ASCII white space. Each match gives the range of its value.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kovra_migrate::match {

struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the value
};

// Values of the member `name` that are a string literal or null.
std::vector<Range> field_matches(std::string_view line, std::string_view name);
// Values of the member `name` that are a run of ASCII digits.
std::vector<Range> digits_matches(std::string_view line, std::string_view name);

}  // namespace kovra_migrate::match
