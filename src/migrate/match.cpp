#include "migrate/match.h"

#include <string>

namespace kovra_migrate::match {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// After the quoted name at `i`: white space, ':', white space. The position
// of the value, or npos.
std::size_t value_start(std::string_view line, std::size_t i) {
  while (i < line.size() && is_space(line[i])) ++i;
  if (i >= line.size() || line[i] != ':') return std::string_view::npos;
  ++i;
  while (i < line.size() && is_space(line[i])) ++i;
  return i;
}

// The end of a string literal or null starting at `i`, or npos.
std::size_t literal_end(std::string_view line, std::size_t i) {
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '"') return i + 1;
      if (c == '\\') {
        if (i + 1 >= line.size() || line[i + 1] == '\n') return std::string_view::npos;
        i += 2;
      } else {
        ++i;
      }
    }
    return std::string_view::npos;
  }
  if (line.substr(i, 4) == "null") return i + 4;
  return std::string_view::npos;
}

std::size_t digits_end(std::string_view line, std::size_t i) {
  const std::size_t start = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return i == start ? std::string_view::npos : i;
}

template <class End>
std::vector<Range> matches(std::string_view line, std::string_view name, End end_of) {
  const std::string needle = "\"" + std::string(name) + "\"";
  std::vector<Range> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = line.find(needle, from);
    if (at == std::string_view::npos) break;
    const std::size_t v = value_start(line, at + needle.size());
    const std::size_t e = v == std::string_view::npos ? v : end_of(line, v);
    if (e == std::string_view::npos) {
      from = at + 1;
      continue;
    }
    out.push_back(Range{v, e});
    from = e;
  }
  return out;
}

}  // namespace

std::vector<Range> field_matches(std::string_view line, std::string_view name) {
  return matches(line, name, literal_end);
}

std::vector<Range> digits_matches(std::string_view line, std::string_view name) {
  return matches(line, name, digits_end);
}

}  // namespace kovra_migrate::match
