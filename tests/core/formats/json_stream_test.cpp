/*
 * Checks the reader that takes JSON text straight into variables, without building a tree first.
 * The object and array calls drive the parse and hand control to a callback for each member or
 * element, which must read that value from the same reader; finish then refuses anything left but
 * white space. The first failure ends the read through KOVRA_TRY, and its message carries the line
 * and column that the tables below pin down.
 */
#include "core/formats/json_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kovra_core::ErrorCode;
using kovra_core::Result;
using kovra_core::json_stream::Reader;

// A record with one optional member, read by the reader under test.
struct Pair {
  std::string name;
  std::optional<std::string> note;
  // Starts at zero, but an input without it is still refused, since the member is not marked
  // optional in read_pair.
  std::uint64_t count = 0;
  bool flag = false;
};

Result<Pair> read_pair(std::string_view text) {
  // The order matters in three places: the callback gets an index into this list, the switch
  // relies on it, and bit i of the optional mask stands for key i. The mask 0b0010 therefore lets
  // index 1, note, be absent.
  static constexpr std::string_view kKeys[] = {"name", "note", "count", "flag"};
  Reader r(text);
  Pair p;
  KOVRA_TRY(r.object(
      "Pair", kKeys,
      [&](std::size_t i) -> Result<void> {
        switch (i) {
          case 0:
            return r.string(p.name);
          case 1:
            return r.nullable_string(p.note);
          case 2:
            // The value is kept in 64 bits but limited to 32: 4294967295 is the largest accepted
            // and 4294967296 is refused. The last argument is the type name shown in messages.
            return r.unsigned_integer(p.count, 0xFFFFFFFF, "u32");
          default:
            return r.boolean(p.flag);
        }
      },
      /*optional_mask=*/0b0010));
  // Without this call, text after the closing brace would go unnoticed, as in the case that ends
  // with an extra x.
  KOVRA_TRY(r.finish());
  return p;
}

TEST(JsonStreamTest, ReadsMembersInAnyOrder) {
  auto p = read_pair(
      " {\"flag\": true, \"count\": 7, \"note\": null,\r\n\t\"name\": "
      "\"a\\\"\\u00e9\\ud83d\\ude00/\"} ");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->name, "a\"\xC3\xA9\xF0\x9F\x98\x80/");
  EXPECT_EQ(p->note, std::nullopt);
  EXPECT_EQ(p->count, 7u);
  EXPECT_TRUE(p->flag);

  auto without_optional = read_pair(R"({"name":"x","count":0,"flag":false})");
  ASSERT_TRUE(without_optional.ok());
  EXPECT_EQ(without_optional->note, std::nullopt);
  // Minus zero is accepted for an unsigned member, although -1 is refused.
  auto with_note = read_pair(R"({"name":"x","note":"n","count":-0,"flag":false})");
  ASSERT_TRUE(with_note.ok());
  EXPECT_EQ(with_note->note, "n");
}

TEST(JsonStreamTest, RefusalsNameTheProblemAndItsPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and mostly name the last byte read. In the duplicate name case the second
  // key fills columns 13 to 18, so the error is at 18, its closing quote. A missing field is
  // noticed at the closing brace, and malformed UTF-8 is placed at its first byte.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid type: sequence, expected struct Pair at line 1 column 1"},
      {"\"s\"", "invalid type: string \"s\", expected struct Pair at line 1 column 3"},
      {"{\"name\":\"x\",\n \"other\":1}",
       "unknown field `other`, expected one of `name`, `note`, `count`, `flag` at line 2 column 8"},
      {R"({"name":"x","name":"y"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"x","count":1})", "missing field `flag` at line 1 column 22"},
      // The first problem met wins: here the duplicate comes before the end.
      {R"({"flag":true,"flag":true})", "duplicate field `flag` at line 1 column 19"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"note":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"flag":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 14"},
      {R"({"count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"count":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 12"},
      {R"({"count":1e3})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 12"},
      {R"({"count":{}})", "invalid type: map, expected u32 at line 1 column 10"},
      {R"({"count":01})", "expected `,` or `}` at line 1 column 11"},
      {R"({"count":-})", "invalid number at line 1 column 11"},
      {R"({"count":1.})", "invalid number at line 1 column 12"},
      {R"({"name":"x",})", "trailing comma at line 1 column 13"},
      {R"({"name" "x"})", "expected `:` at line 1 column 9"},
      {R"({name:1})", "key must be a string at line 1 column 2"},
      {R"({"name":"x")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"x)", "EOF while parsing a string at line 1 column 10"},
      {"{\"name\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {R"({"name":"\x"})", "invalid escape at line 1 column 11"},
      {R"({"name":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"\udc00"})", "lone trailing surrogate in hex escape at line 1 column 15"},
      {"{\"name\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"name\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 10"},
      {R"({"flag":tru})", "expected value at line 1 column 12"},
      {R"({"name":"x","note":null,"count":1,"flag":true} x)",
       "trailing characters at line 1 column 48"},
  };
  for (const Case& c : cases) {
    auto p = read_pair(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error().code(), ErrorCode::Internal) << c.text;
    EXPECT_EQ(p.error().message(), c.message) << c.text;
  }
}

TEST(JsonStreamTest, ArraysAndKeyLists) {
  static constexpr std::string_view kOne[] = {"a"};
  static constexpr std::string_view kTwo[] = {"a", "b"};
  // Returns the message for a key outside the list. The callback never has to read a value,
  // because the key is refused first.
  auto unknown = [](std::span<const std::string_view> keys) {
    Reader r(R"({"z":1})");
    auto res = r.object("T", keys, [](std::size_t) { return kovra_core::ok(); });
    return res.error().message();
  };
  // The wording depends on the number of keys: one stands alone, two are joined by "or", and the
  // four of read_pair are listed after "one of".
  EXPECT_EQ(unknown(kOne), "unknown field `z`, expected `a` at line 1 column 4");
  EXPECT_EQ(unknown(kTwo), "unknown field `z`, expected `a` or `b` at line 1 column 4");

  std::vector<std::string> items;
  Reader r(R"([ "a" , "b" ])");
  auto read = r.array([&]() -> Result<void> {
    // The element is added first so that the string is read directly into its place in the vector.
    items.emplace_back();
    return r.string(items.back());
  });
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));

  for (auto [text, message] : {
           std::pair{"null", "invalid type: null, expected a sequence at line 1 column 4"},
           std::pair{"[\"a\",]", "trailing comma at line 1 column 6"},
           std::pair{"[\"a\" \"b\"]", "expected `,` or `]` at line 1 column 6"},
           std::pair{"[\"a\"", "EOF while parsing a list at line 1 column 4"},
       }) {
    // A reader moves forward through its text, so each case needs a new one.
    Reader bad(text);
    std::string s;
    auto res = bad.array([&]() { return bad.string(s); });
    ASSERT_FALSE(res.ok()) << text;
    EXPECT_EQ(res.error().message(), message);
  }
}

}  // namespace
