// Semantic Versioning 2.0.0: strict reading, canonical printing and the two
// orders callers need. A leading "v" is not part of a version; callers that
// accept one strip it themselves (their rules differ: one "v", or all).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra_core::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers after "-"
  std::vector<std::string> build;       // dot-separated identifiers after "+"

  // "1.0.0-rc.1+build.5" and nothing else: no white space, no "v", numbers
  // and numeric pre-release identifiers without leading zeros (build
  // identifiers may have them), no empty identifiers, only ASCII letters,
  // digits and "-" in identifiers. Numbers above 2^64 - 1 are refused.
  static std::optional<Version> parse(std::string_view text);

  // The canonical text; a parsed version prints exactly as it was read.
  std::string to_string() const;

  // Field equality, build metadata included ("1.2.7+b2" != "1.2.7").
  bool operator==(const Version&) const = default;
};

// SemVer precedence: major, minor, patch, then pre-release (a version with
// one ranks below the same version without; identifiers compare numerically
// when both are numeric, numeric below alphanumeric, alphanumeric in ASCII
// order, and a shorter list below a longer one it begins). Build metadata
// has no part: 1.2.7+b2 is neither newer nor older than 1.2.7.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// Precedence, then build metadata as a tie-breaker (none below any; then
// identifiers as in pre-release), for orders that must be total. Equal only
// for equal versions.
std::strong_ordering compare_with_build(const Version& a, const Version& b);

}  // namespace kovra_core::semver
