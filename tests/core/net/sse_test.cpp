#include "core/net/sse.h"

#include <gtest/gtest.h>

namespace kovra_core::sse {
namespace {

Messages messages() { return Messages{ErrorCode::ApiError, "too large", "bad utf8", "incomplete"}; }

// Feeds the chunks one by one and collects every event, then finishes.
Result<std::vector<Event>> run(std::vector<std::string> chunks, EndOfStream end,
                               std::uint64_t limit = 1 << 20) {
  Parser p(limit, messages(), end);
  std::vector<Event> all;
  for (const auto& c : chunks) {
    auto r = p.feed(c);
    if (!r.ok()) return std::move(r).error();
    all.insert(all.end(), r->begin(), r->end());
  }
  auto rest = p.finish();
  if (!rest.ok()) return std::move(rest).error();
  all.insert(all.end(), rest->begin(), rest->end());
  return all;
}

TEST(Sse, ByteExactFixtures) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<Event> events;
    std::string note;
  };
  const Case cases[] = {
      {{"event: a\r\ndata: x\r\n\r\n"}, {{"a", "x"}}, "CRLF"},
      {{"event: a\ndata: x\n\n"}, {{"a", "x"}}, "LF"},
      {{"data: a\rb\n\n"}, {{std::nullopt, "a\rb"}}, "a lone CR stays in the value"},
      {{"data:x\n\ndata: x\n\ndata:  x\n\n"},
       {{std::nullopt, "x"}, {std::nullopt, "x"}, {std::nullopt, " x"}},
       "one leading space removed"},
      {{"data: a\ndata: b\n\n"}, {{std::nullopt, "a\nb"}}, "data lines joined"},
      {{": comment \xff\xfe\n", "data: y\n\n"}, {{std::nullopt, "y"}}, "comment bytes ignored"},
      {{"id: 1\nretry: 5\ndata\n\n"}, {{std::nullopt, ""}}, "other fields ignored, bare name"},
      {{"event: e\n\n\n\n"}, {{"e", ""}}, "repeated blank lines are harmless"},
      {{"da", "ta: \xe4\xb8", "\xad\n", "\n"}, {{std::nullopt, "\xe4\xb8\xad"}},
       "UTF-8 split across chunks"},
      {{"data: a\r", "\n\r\n"}, {{std::nullopt, "a"}}, "CRLF split across chunks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    auto got = run(c.chunks, EndOfStream::Strict);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.events);
  }
}

TEST(Sse, InvalidUtf8InAFieldFails) {
  auto got = run({"data: \xff\n\n"}, EndOfStream::Strict);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "bad utf8");
}

TEST(Sse, LimitCountsEveryByte) {
  const std::string frame = "data: x\n\n";  // 9 bytes
  Parser p(18, messages());
  ASSERT_TRUE(p.feed(frame).ok());
  ASSERT_TRUE(p.feed(frame).ok());
  auto over = p.feed("\n");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "too large");
  EXPECT_EQ(p.consumed(), 18u);
}

TEST(Sse, EndOfStreamModes) {
  auto strict = run({"data: x"}, EndOfStream::Strict);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message(), "incomplete");

  auto last = run({"data: x"}, EndOfStream::LastLine);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, (std::vector<Event>{{std::nullopt, "x"}}));
  // The last line is handled as it is: its final CR stays.
  auto cr = run({"data: x\r"}, EndOfStream::LastLine);
  ASSERT_TRUE(cr.ok());
  EXPECT_EQ(*cr, (std::vector<Event>{{std::nullopt, "x\r"}}));
  auto pending = run({"event: e\n"}, EndOfStream::LastLine);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(*pending, (std::vector<Event>{{"e", ""}}));
}

}  // namespace
}  // namespace kovra_core::sse
