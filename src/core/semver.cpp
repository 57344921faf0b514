/*
 * Parses a version text into numbers and identifier lists, writes it back, and orders two
 * versions. parse() cuts from the right end inwards: build metadata at '+', then prerelease at
 * '-', then the three numbers, and gives nullopt at the first part that breaks the rules. Both
 * comparisons walk from the major number down; compare_precedence ignores build metadata, and
 * compare_with_build uses it to break ties.
 */
#include "core/semver.h"

#include <algorithm>

namespace kovra_core::semver {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// A version core number: digits, no leading zero, fits 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // final 5 passes and gives UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool prerelease) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    // An empty identifier is refused, which covers an empty text, a leading or trailing dot and
    // two dots in a row.
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
    if (prerelease && is_numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Numeric identifiers by value (any length; leading zeros only occur in
// build metadata and lose the tie to the raw text), numeric below
// alphanumeric, alphanumeric in ASCII order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool an = is_numeric(a), bn = is_numeric(b);
  if (an && bn) {
    // With leading zeros cut, the longer number is the larger, so nothing is converted and nothing
    // overflows: "10" beats "9" by length. An all-zero identifier becomes empty and sorts below
    // any nonzero number. "007" and "7" tie here, and the raw text puts "007" first.
    const std::string_view at = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view bt = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (at.size() != bt.size()) return at.size() <=> bt.size();
    if (const auto c = at <=> bt; c != 0) return c;
    return a <=> b;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

void join(std::string& out, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += '.';
    out += ids[i];
  }
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  Version v;
  // The '+' is looked for first because build metadata may hold a '-': in "1.0.0+a-b" the dash
  // starts no prerelease.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.prerelease = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* const parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? text.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    const auto n = parse_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return v;
}

std::string Version::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!prerelease.empty()) {
    out += '-';
    join(out, prerelease);
  }
  if (!build.empty()) {
    out += '+';
    join(out, build);
  }
  return out;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // Needed before the lists are compared, since compare_lists puts a list that runs out first
  // below the longer one and would rank 1.0.0 below 1.0.0-rc.
  if (a.prerelease.empty() != b.prerelease.empty()) {
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_lists(a.prerelease, b.prerelease);
}

std::strong_ordering compare_with_build(const Version& a, const Version& b) {
  if (const auto c = compare_precedence(a, b); c != 0) return c;
  return compare_lists(a.build, b.build);
}

}  // namespace kovra_core::semver
