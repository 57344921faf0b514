/*
 * Checks the tree-based JSON layer: parsing into a document, reading records from it through a
 * Codec, and writing values back. The document also remembers which keys were repeated in which
 * object, since the tree itself keeps one entry per key; a Node gives access to a value together
 * with that knowledge. Sample and its Codec serve as the record for the reading tests, while the
 * parse tests look at the repeats directly.
 */
#include "core/formats/json.h"

#include <gtest/gtest.h>

namespace {

namespace json = kovra_core::json;
using kovra_core::ErrorCode;
using kovra_core::Result;

struct Sample {
  std::string id;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  bool flag = false;
  std::map<std::string, std::int64_t> table;
};

}  // namespace

template <>
struct kovra_core::json::Codec<Sample> {
  // Field errors are not returned by the single calls but come out of finish, which lets a wrong
  // type win over an earlier missing field. The order of the calls is also the order of elements
  // when the record is given as an array: id, count, note, flag, table.
  static Result<Sample> read(const Node& n) {
    RecordReader r(n, "Sample");
    Sample s;
    r.required("id", s.id);
    r.required("count", s.count);
    r.optional("note", s.note);
    // The fallback applies to an absent key alone; an explicit null is refused as not a boolean.
    r.optional_or("flag", s.flag, true);
    r.optional_or("table", s.table, std::map<std::string, std::int64_t>{});
    return r.finish(std::move(s));
  }
};

namespace {

// Returns "ok" or the message, and checks on the way that a refusal has the code Internal.
std::string read_error(std::string_view text) {
  auto r = json::read_text<Sample>(text);
  if (r.ok()) return "ok";
  EXPECT_EQ(r.error().code(), ErrorCode::Internal);
  return r.error().message();
}

TEST(JsonRecordTest, ReadsObjectsStrictly) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // In array form the two required fields come first, so ["a"] is too short while ["a",2] is
  // enough and the other three take their defaults. Six elements are one more than the record has.
  const Case cases[] = {
      {R"({"id":"a","count":3})", "ok"},
      {R"({"id":"a","count":3,"unknown":[1,2],"note":null})", "ok"},
      {R"({"count":3})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"({"id":"a","id":"b","count":1})", "duplicate field `id`"},
      {R"({"id":"a","count":1,"x":1,"x":2})", "ok"},  // unknown keys may repeat
      {R"({"id":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","count":4294967295})", "ok"},
      {R"({"id":7,"count":1})", "invalid type: integer `7`, expected a string"},
      {R"({"id":"a","count":1,"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","count":1,"table":{"k":1.0}})",
       "invalid type: floating point `1.0`, expected i64"},
      // A type error is reported before a missing field, whatever the order.
      {R"({"count":"x"})", "invalid type: string \"x\", expected u32"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 5 elements"},
      {R"(["a",2])", "ok"},
      {R"(["a",2,null,true,{},9])", "invalid length 6, expected fewer elements in array"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.text;
}

TEST(JsonRecordTest, DefaultsAndMaps) {
  // A repeated key is refused for a record's own fields but not inside a map: b is first 1, then
  // 3, and the map ends with two entries.
  auto r = json::read_text<Sample>(R"({"id":"a","count":2,"table":{"b":1,"a":2,"b":3}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->flag);  // the default given for a missing key
  EXPECT_FALSE(r->note.has_value());
  // A map keeps the later of two entries.
  EXPECT_EQ(r->table.at("b"), 3);
  EXPECT_EQ(r->table.size(), 2u);
}

TEST(JsonParseTest, RefusesTrailingTextAndDeepNesting) {
  EXPECT_FALSE(json::parse("{} x").ok());
  EXPECT_FALSE(json::parse("").ok());
  EXPECT_TRUE(json::parse(" {\"a\":[1,2]} \n").ok());
  EXPECT_TRUE(json::parse(std::string(500, '[') + std::string(500, ']')).ok());
  // Nesting this deep must come back as an error and not exhaust the stack, while 500 levels above
  // are still accepted.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = json::parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Internal);
}

TEST(JsonParseTest, DuplicateKeepsFirstPositionAndLastValue) {
  auto doc = json::parse(R"({"a":1,"b":2,"a":{"x":1,"x":2}})");
  ASSERT_TRUE(doc.ok());
  // The second a replaces the value but keeps the place before b. Inside it x is repeated too, and
  // its last value, 2, remains.
  EXPECT_EQ(doc->value().dump(), R"({"a":{"x":2},"b":2})");
  EXPECT_TRUE(doc->root().has_duplicate("a"));
  EXPECT_FALSE(doc->root().has_duplicate("b"));
  EXPECT_TRUE(doc->root().child(doc->value()["a"]).has_duplicate("x"));
}

// Objects nested in objects are copied to new addresses while their parents
// grow; a repeated key inside them must still be found afterwards, at any
// depth, and only in the object where it repeated.
TEST(JsonParseTest, DuplicatesSurviveTheTreeGrowing) {
  // The tail adds 0 to 23 small objects to both a and the root, so that the containers grow
  // through different sizes. For two members it is ,"m0":{"k":1},"m1":{"k":1}.
  for (int members = 0; members < 24; ++members) {
    std::string tail;
    for (int i = 0; i < members; ++i) tail += ",\"m" + std::to_string(i) + "\":{\"k\":1}";
    const std::string text =
        R"({"a":{"b":[{"x":1,"x":2}],"c":{"y":1,"y":2})" + tail + "}" + tail + R"(,"d":{"z":1}})";
    auto doc = json::parse(text);
    ASSERT_TRUE(doc.ok());
    const json::Node root = doc->root();
    const json::Node a = root.child(doc->value()["a"]);
    EXPECT_TRUE(a.child(doc->value()["a"]["b"][0]).has_duplicate("x")) << members;
    EXPECT_TRUE(a.child(doc->value()["a"]["c"]).has_duplicate("y")) << members;
    EXPECT_FALSE(root.child(doc->value()["d"]).has_duplicate("z"));
    // The repeats lie deeper, so the root must report none of its own.
    EXPECT_TRUE(root.duplicates().empty());
  }
  // Large objects: a repeat far from the first occurrence is still one.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // This is the 41st member written, but k5 was already there, so the object has 40 entries.
  wide += "\"k5\":{\"y\":1,\"y\":2}}";
  auto big = json::parse(wide);
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(big->root().has_duplicate("k5"));
  EXPECT_FALSE(big->root().has_duplicate("k6"));
  EXPECT_EQ(big->value().size(), 40u);
  // The ordered object is stored as a vector, which allows begin() + 5; k5 is still sixth, where
  // it first appeared.
  EXPECT_EQ((big->value().get_ref<const json::Json::object_t&>().begin() + 5)->first, "k5");
  EXPECT_TRUE(big->root().child(big->value()["k5"]).has_duplicate("y"));

  // A repeat inside a value that a later repeat of its own key displaced is
  // gone with it.
  auto doc = json::parse(R"({"a":{"x":1,"x":2},"b":0,"a":{"x":3}})");
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->root().has_duplicate("a"));
  EXPECT_FALSE(doc->root().child(doc->value()["a"]).has_duplicate("x"));
}

TEST(JsonWriteTest, SortedPrettyOrdersKeysByBytes) {
  json::Json v = json::Json::object();
  v["b"] = 1;
  v["a"] = json::Json::object({{"z", 1}, {"é", 2}, {"Z", 3}});
  v["B"] = json::Json::array();
  // Bytes decide the order, not the alphabet: B (0x42) comes before a (0x61), and é, which starts
  // with 0xC3, comes after z. The compact form below keeps the order of insertion instead.
  EXPECT_EQ(json::to_sorted_pretty(v).value(),
            "{\n  \"B\": [],\n  \"a\": {\n    \"Z\": 3,\n    \"z\": 1,\n    \"é\": 2\n  },\n"
            "  \"b\": 1\n}");
  EXPECT_EQ(json::to_compact(v).value(), R"({"b":1,"a":{"z":1,"é":2,"Z":3},"B":[]})");
  // A string that is not UTF-8 has no JSON text, and this shows up as a failed result and not as
  // an exception.
  json::Json bad = std::string("\xff");
  EXPECT_FALSE(json::to_compact(bad).ok());
}

TEST(JsonReadTest, OptionalOfNull) {
  // Null means "no value" for an optional, even though Json could hold null as a value of its own,
  // as the last check shows.
  auto none = json::read<std::optional<json::Json>>(json::Json(nullptr));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(json::read<Sample>(json::Json(nullptr)).ok());
  EXPECT_TRUE(json::read<json::Json>(json::Json(nullptr)).ok());
}

}  // namespace
