#include "core/semver.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/temp_dir.h"

namespace {

using kovra_core::semver::Version;
namespace semver = kovra_core::semver;

int sign(std::strong_ordering o) {
  return o < 0 ? -1 : (o > 0 ? 1 : 0);
}

nlohmann::json npm_table() {
  return nlohmann::json::parse(
      kovra_test::read_file(KOVRA_FIXTURES_DIR "/semver/npm_semver_table.json"));
}

// The table was written by npm's semver package (tests/peers/semver_fixture.js).
TEST(SemverTest, ReadsWhatNpmSemverReads) {
  const auto table = npm_table();
  ASSERT_GT(table.at("valid").size(), 80u);
  for (const auto& c : table.at("valid")) {
    const std::string input = c.at("input").get<std::string>();
    const auto v = Version::parse(input);
    ASSERT_EQ(v.has_value(), c.at("valid").get<bool>()) << input;
    if (!v) continue;
    EXPECT_EQ(v->major, c.at("major").get<std::uint64_t>()) << input;
    EXPECT_EQ(v->minor, c.at("minor").get<std::uint64_t>()) << input;
    EXPECT_EQ(v->patch, c.at("patch").get<std::uint64_t>()) << input;
    EXPECT_EQ(v->prerelease, c.at("prerelease").get<std::vector<std::string>>()) << input;
    EXPECT_EQ(v->build, c.at("build").get<std::vector<std::string>>()) << input;
    EXPECT_EQ(v->to_string(), input);
  }
}

TEST(SemverTest, OrdersAsNpmSemverDoes) {
  const auto table = npm_table();
  const auto texts = table.at("versions").get<std::vector<std::string>>();
  std::vector<Version> versions;
  for (const std::string& t : texts) {
    const auto v = Version::parse(t);
    ASSERT_TRUE(v.has_value()) << t;
    versions.push_back(*v);
  }
  const auto& precedence = table.at("precedence");
  const auto& with_build = table.at("with_build");
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      EXPECT_EQ(sign(semver::compare_precedence(versions[i], versions[j])),
                precedence.at(i).at(j).get<int>())
          << texts[i] << " vs " << texts[j];
      EXPECT_EQ(sign(semver::compare_with_build(versions[i], versions[j])),
                with_build.at(i).at(j).get<int>())
          << texts[i] << " vs " << texts[j];
    }
  }
}

TEST(SemverTest, StrictWhereNpmIsLenient) {
  // npm trims white space and drops "v" or "=" before reading; callers here
  // strip a "v" by their own rules, so the reader takes none of it.
  for (const char* text : {"v1.2.3", "V1.2.3", "=1.2.3", " 1.2.3", "1.2.3 ", "1.2.3\n"}) {
    EXPECT_FALSE(Version::parse(text).has_value()) << text;
  }
  // Numbers beyond JavaScript's safe integers are still versions; past
  // 64 bits they are refused rather than wrapped.
  const auto big = Version::parse("18446744073709551615.0.0-99999999999999999999999");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->major, UINT64_MAX);
  EXPECT_FALSE(Version::parse("18446744073709551616.0.0").has_value());
  // Long numeric pre-release identifiers compare by value, not as text.
  EXPECT_EQ(sign(semver::compare_precedence(*Version::parse("1.0.0-99999999999999999999"),
                                            *Version::parse("1.0.0-100000000000000000000"))),
            -1);
}

TEST(SemverTest, BuildMetadataHasNoPrecedence) {
  const Version plain = *Version::parse("1.2.7");
  const Version built = *Version::parse("1.2.7+b2");
  EXPECT_EQ(semver::compare_precedence(built, plain), std::strong_ordering::equal);
  EXPECT_NE(built, plain);
  EXPECT_EQ(sign(semver::compare_with_build(built, plain)), 1);
  // Leading zeros in build identifiers: equal value, still different versions.
  const Version a = *Version::parse("1.2.7+01");
  const Version b = *Version::parse("1.2.7+1");
  EXPECT_NE(sign(semver::compare_with_build(a, b)), 0);
  EXPECT_EQ(sign(semver::compare_with_build(a, b)), -sign(semver::compare_with_build(b, a)));
  // The minimum check of a tool: a pre-release of the minimum is too old.
  const Version minimum = *Version::parse("0.48.0");
  EXPECT_EQ(sign(semver::compare_precedence(*Version::parse("0.48.0-alpha.2"), minimum)), -1);
  EXPECT_EQ(sign(semver::compare_precedence(*Version::parse("0.48.0+linux"), minimum)), 0);
}

}  // namespace
