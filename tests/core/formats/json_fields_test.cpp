/*
 * Checks that one static table of fields drives reading, writing and description of a struct. The
 * table ties each key to a member pointer and says whether it is required; read_fields takes it
 * with a RecordShape that decides about arrays and unknown members.
 */
#include "core/formats/json_fields.h"

#include <gtest/gtest.h>

namespace {

namespace json = kovra_core::json;

struct Pair {
  std::string a;
  std::optional<std::string> b;
};

struct Single {
  std::string a;
};

const auto& pair_fields() {
  static const auto table =
      std::make_tuple(json::fields::required("a", &Pair::a), json::fields::optional("b", &Pair::b));
  return table;
}

const auto& single_fields() {
  static const auto table = std::make_tuple(json::fields::required("a", &Single::a));
  return table;
}

// Gives "ok" or the refusal's message. The text must itself be valid JSON, because the parse
// result is used without a check; the document stays in a local while its root is read.
std::string pair_error(std::string_view text) {
  auto doc = json::parse(text);
  auto r =
      json::read_fields<Pair>(doc->root(), "Pair", pair_fields(),
                              json::RecordShape{.accepts_array = false, .denies_unknown = true});
  return r.ok() ? "ok" : r.error().message();
}

TEST(JsonFieldsTest, UnknownMembersNameTheExpectedKeys) {
  EXPECT_EQ(pair_error(R"({"a":"x","b":null})"), "ok");
  EXPECT_EQ(pair_error(R"({"a":"x","c":1})"), "unknown field `c`, expected `a` or `b`");
  // A wrong type found while reading wins; an unknown member wins over a missing one.
  EXPECT_EQ(pair_error(R"({"c":1,"a":2})"), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(pair_error(R"({"c":1})"), "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(pair_error(R"(["x",null])"), "invalid type: sequence, expected struct Pair");

  // One document is read under both settings, so the different outcomes come from the shape alone.
  auto doc = json::parse(R"({"a":"x","z":1})");
  auto single = json::read_fields<Single>(doc->root(), "Single", single_fields(),
                                          json::RecordShape{.denies_unknown = true});
  EXPECT_EQ(single.error().message(), "unknown field `z`, expected `a`");
  // Without the option the member is skipped, and arrays are read by position.
  auto skipped = json::read_fields<Single>(doc->root(), "Single", single_fields());
  EXPECT_TRUE(skipped.ok());
  auto arr = json::parse(R"(["y"])");
  EXPECT_EQ(json::read_fields<Single>(arr->root(), "Single", single_fields())->a, "y");
}

TEST(JsonFieldsTest, WriterFollowsTheTable) {
  // An empty optional is written as null and not left out, and keys follow the order of the table.
  Pair p{"x", std::nullopt};
  EXPECT_EQ(json::to_compact(json::write_fields(p, pair_fields())).value(),
            R"({"a":"x","b":null})");
  const auto info = json::describe_fields(pair_fields());
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].key, "a");
  EXPECT_EQ(info[0].presence, json::Presence::Required);
  EXPECT_EQ(info[1].presence, json::Presence::Optional);
}

}  // namespace
