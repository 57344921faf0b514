/*
 * Checks that secret text does not outlive its use: wipe() zeroes a string's buffer, and a move or
 * clear() leaves the SecretString it came from empty.
 */
#include "core/store/secret.h"

#include <gtest/gtest.h>

#include <algorithm>

using kovra_core::SecretString;

TEST(SecretTest, WipeOverwritesTheWholeBuffer) {
  for (const std::size_t size : {std::size_t{5}, std::size_t{200}}) {
    std::string s(size, 'k');
    // The 64 spare bytes take both sizes past the small-string buffer of common libraries and
    // leave capacity behind the text, so the scan below also covers bytes beyond size().
    s.reserve(size + 64);
    const char* buffer = s.data();
    const std::size_t capacity = s.capacity();
    kovra_core::wipe(s);
    EXPECT_TRUE(s.empty());
    // The buffer stays allocated after clear(), so it can be inspected.
    EXPECT_EQ(s.data(), buffer);
    EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == 0; }));
  }
}

TEST(SecretTest, MovesLeaveNothingBehind) {
  std::string source = "short";
  const char* source_buffer = source.data();
  SecretString a(std::move(source));
  EXPECT_EQ(a.view(), "short");
  EXPECT_EQ(std::string_view(source_buffer, 5), std::string(5, '\0'));

  SecretString b(std::move(a));
  EXPECT_EQ(b.view(), "short");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is specified empty
  SecretString c;
  c = std::move(b);
  EXPECT_EQ(c.view(), "short");
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)

  SecretString grown(std::string_view("ab"));
  for (int i = 0; i < 100; ++i) grown.append("cd");
  // 2 + 100 * 2 = 202 bytes; the first four show that "cd" was added after "ab".
  EXPECT_EQ(grown.size(), 202u);
  EXPECT_EQ(grown.view().substr(0, 4), "abcd");
  grown.clear();
  EXPECT_TRUE(grown.empty());
}
