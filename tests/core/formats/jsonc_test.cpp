#include "core/formats/jsonc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <set>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace jsonc = kovra_core::jsonc;
using jsonc::Json;
using jsonc::JsoncDocument;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

const fs::path kFixtures = fs::path(KOVRA_FIXTURES_DIR) / "jsonc";
#if KOVRA_HAVE_TESTDATA
const fs::path kShared = fs::path(KOVRA_TESTDATA_DIR);
#endif

Json strict(const char* text) {
  return Json::parse(text);
}

template <class T>
void expect_config_error(const Result<T>& r, const std::string& what) {
  ASSERT_FALSE(r.ok()) << what;
  EXPECT_EQ(r.error(), jsonc::config()) << what;
}

std::vector<fs::path> fixture_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    if (entry.path().filename().string()[0] != '.') files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Accepting means: the value and the tree both read, and the tree renders
// back byte for byte; an object root also validates unchanged.
void expect_accepted(const std::string& text, const std::string& what) {
  auto value = jsonc::parse_json5(text);
  ASSERT_TRUE(value.ok()) << what;
  auto tree = jsonc::parse_round_trip(text);
  ASSERT_TRUE(tree.ok()) << what;
  EXPECT_EQ(jsonc::render(*tree), text) << what;
  if (value->is_object()) {
    auto doc = JsoncDocument::parse(text);
    ASSERT_TRUE(doc.ok()) << what;
    ASSERT_TRUE(doc->apply(doc->value()).ok()) << what;
    auto out = doc->validated_source();
    ASSERT_TRUE(out.ok()) << what;
    EXPECT_EQ(*out, text) << what;
  }
}

void expect_rejected(const std::string& text, const std::string& what) {
  EXPECT_FALSE(jsonc::parse_json5(text).ok()) << what;
  EXPECT_FALSE(jsonc::parse_round_trip(text).ok()) << what;
  EXPECT_FALSE(JsoncDocument::parse(text).ok()) << what;
}

// ---- The reference reader (npm json5) --------------------------------------------

// What JSON5.parse makes of each file, as printed by tests/peers/json5_canonical.js.
std::vector<nlohmann::ordered_json> reference_values(const std::vector<fs::path>& files) {
  const fs::path peers = fs::path(KOVRA_SOURCE_DIR) / "tests" / "peers";
  if (!fs::exists(peers / "node_modules" / "json5" / "package.json")) {
    ADD_FAILURE() << "npm json5 missing: run scripts/setup.sh";
    return {};
  }
  std::string cmd = "node '" + (peers / "json5_canonical.js").string() + "'";
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  cmd += " 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run node";
    return {};
  }
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << cmd;
  std::vector<nlohmann::ordered_json> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    lines.push_back(nlohmann::ordered_json::parse(out.substr(start, end - start)));
    start = end == std::string::npos ? out.size() : end + 1;
  }
  EXPECT_EQ(lines.size(), files.size());
  return lines;
}

// Empty when `ours` is what the reference read; otherwise where they differ.
// JavaScript has one number type and orders integer-like keys first, so
// numbers compare as doubles and objects as key sets.
std::string difference(const Json& ours, const nlohmann::ordered_json& ref,
                       const std::string& path = "$") {
  if (ref.is_object() && ref.size() == 1 && ref.contains("$nonfinite")) {
    if (!ours.is_number_float()) return path + ": expected a non-finite number";
    const double d = ours.get<double>();
    const std::string kind = ref["$nonfinite"];
    const bool same =
        kind == "NaN" ? std::isnan(d) : std::isinf(d) && (d > 0) == (kind == "Infinity");
    return same ? "" : path + ": expected " + kind;
  }
  if (ref.is_number()) {
    if (!ours.is_number() || ours.get<double>() != ref.get<double>()) {
      return path + ": " + ours.dump() + " vs " + ref.dump();
    }
    return "";
  }
  if (ours.type() != ref.type() && !(ours.is_number() && ref.is_number())) {
    return path + ": type " + ours.type_name() + " vs " + ref.type_name();
  }
  if (ref.is_array()) {
    if (ours.size() != ref.size()) return path + ": array length";
    for (std::size_t i = 0; i < ref.size(); ++i) {
      std::string d = difference(ours[i], ref[i], path + "[" + std::to_string(i) + "]");
      if (!d.empty()) return d;
    }
    return "";
  }
  if (ref.is_object()) {
    if (ours.size() != ref.size()) return path + ": member count";
    for (const auto& [k, v] : ours.items()) {
      if (!ref.contains(k)) return path + ": no member " + k;
      std::string d = difference(v, ref[k], path + "." + k);
      if (!d.empty()) return d;
    }
    return "";
  }
  return ours == Json(ref) ? "" : path + ": " + ours.dump() + " vs " + ref.dump();
}

void expect_json5_reads(const std::vector<std::pair<std::string, Json>>& texts) {
  kovra_test::TempDir dir;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    files.push_back(dir / ("case" + std::to_string(i) + ".json5"));
    kovra_test::write_file(files.back(), texts[i].first);
  }
  const auto ref = reference_values(files);
  for (std::size_t i = 0; i < ref.size(); ++i) {
    ASSERT_TRUE(ref[i].contains("value")) << texts[i].first << "\n" << ref[i].dump();
    EXPECT_EQ(difference(texts[i].second, ref[i]["value"]), "") << texts[i].first;
  }
}

// ---- Conformance -------------------------------------------------------------------

#if KOVRA_HAVE_TESTDATA
TEST(JsoncConformanceTest, Json5Suite) {
  const fs::path root = kShared / "json5-tests";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  int accepted = 0, rejected = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    const std::string name = entry.path().lexically_relative(root).string();
    if (ext == ".json" || ext == ".json5") {
      expect_accepted(kovra_test::read_file(entry.path()), name);
      ++accepted;
    } else if (ext == ".js" || ext == ".txt") {
      // .js: valid ES5 that JSON5 leaves out; .txt: not even ES5.
      expect_rejected(kovra_test::read_file(entry.path()), name);
      ++rejected;
    }
  }
  EXPECT_GT(accepted, 60);
  EXPECT_GT(rejected, 25);
}

TEST(JsoncConformanceTest, JsonTestSuite) {
  // Cases JSON rejects but JSON5, a superset, accepts.
  const std::set<std::string> json5_accepts = {
      "n_array_extra_comma.json",                    // trailing-comma
      "n_array_number_and_comma.json",               // trailing-comma
      "n_number_+1.json",                            // plus-sign
      "n_number_-2..json",                           // trailing-point
      "n_number_-NaN.json",                          // nan
      "n_number_.2e-3.json",                         // leading-point
      "n_number_0.e1.json",                          // trailing-point
      "n_number_2.e+3.json",                         // trailing-point
      "n_number_2.e-3.json",                         // trailing-point
      "n_number_2.e3.json",                          // trailing-point
      "n_number_NaN.json",                           // nan
      "n_number_hex_1_digit.json",                   // hexadecimal
      "n_number_hex_2_digits.json",                  // hexadecimal
      "n_number_infinity.json",                      // infinity
      "n_number_minus_infinity.json",                // infinity
      "n_number_neg_real_without_int_part.json",     // leading-point
      "n_number_real_without_fractional_part.json",  // trailing-point
      "n_number_starting_with_dot.json",             // leading-point
      "n_object_key_with_single_quotes.json",        // identifier-key
      "n_object_repeated_null_null.json",            // identifier-key
      "n_object_single_quote.json",                  // single-quote
      "n_object_trailing_comma.json",                // trailing-comma
      "n_object_trailing_comment.json",              // comment
      "n_object_trailing_comment_slash_open.json",   // comment
      "n_object_unquoted_key.json",                  // identifier-key
      "n_string_backslash_00.json",                  // escape
      "n_string_escape_x.json",                      // escape
      "n_string_escaped_ctrl_char_tab.json",         // escape
      "n_string_escaped_emoji.json",                 // escape
      "n_string_invalid_backslash_esc.json",         // escape
      "n_string_single_quote.json",                  // single-quote
      "n_string_unescaped_ctrl_char.json",           // control-character
      "n_string_unescaped_tab.json",                 // control-character
      "n_string_unicode_CapitalU.json",              // escape
      "n_structure_object_with_comment.json",        // comment
      "n_structure_whitespace_formfeed.json",        // whitespace
  };
  const fs::path root = kShared / "JSONTestSuite" / "test_parsing";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    const std::string text = kovra_test::read_file(entry.path());
    ++seen;
    if (name.starts_with("y_") || json5_accepts.contains(name)) {
      expect_accepted(text, name);
    } else if (name.starts_with("n_")) {
      expect_rejected(text, name);
    } else if (jsonc::parse_json5(text).ok()) {  // i_: either way, without crashing
      expect_accepted(text, name);
    } else {
      EXPECT_FALSE(jsonc::parse_round_trip(text).ok()) << name;
    }
  }
  EXPECT_GT(seen, 300);
}
#endif  // KOVRA_HAVE_TESTDATA

TEST(JsoncConformanceTest, FixturesRoundTripAndMatchReferenceReader) {
  const auto files = fixture_files();
  ASSERT_GE(files.size(), 8u);
  const auto ref = reference_values(files);
  ASSERT_EQ(ref.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string text = kovra_test::read_file(files[i]);
    const std::string name = files[i].filename().string();
    expect_accepted(text, name);
    auto ours = jsonc::parse_json5(text);
    ASSERT_TRUE(ours.ok()) << name;
    ASSERT_TRUE(ref[i].contains("value")) << name << ": " << ref[i].dump();
    EXPECT_EQ(difference(*ours, ref[i]["value"]), "") << name;
  }
}

// ---- Reader ----------------------------------------------------------------------

TEST(JsoncReaderTest, ValueView) {
  struct Case {
    const char* text;
    Json expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      // A repeated key keeps its first position and its last value.
      {"{a: 1, b: 2, a: 3}", strict(R"({"a":3,"b":2})")},
      {"[0x1F, -0x10, +7, .5, 5., 1e2, -0]", Json::array({31, -16, 7, 0.5, 5.0, 100.0, 0})},
      {"[18446744073709551615, -9223372036854775808, 18446744073709551616]",
       Json::array({std::numeric_limits<std::uint64_t>::max(),
                    std::numeric_limits<std::int64_t>::min(), 18446744073709551616.0})},
      {"[Infinity, -Infinity, 1e400]", Json::array({inf, -inf, inf})},
      {R"(['a\'b', "\x41\u00e9\uD83D\uDE00", 'x\
y', "\q"])",
       Json::array({"a'b", "A\xC3\xA9\xF0\x9F\x98\x80", "xy", "q"})},
      {"{\xC3\xBC: 1, \\u0061b: 2, $_: 3}", strict("{\"\xC3\xBC\":1,\"ab\":2,\"$_\":3}")},
  };
  for (const Case& c : cases) {
    auto v = jsonc::parse_json5(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_TRUE(jsonc::values_equal(*v, c.expected)) << c.text << " -> " << v->dump();
  }
  // Integers stay integers, as the editor's equality depends on it.
  EXPECT_TRUE(jsonc::parse_json5("[1]")->at(0).is_number_integer());
  EXPECT_TRUE(jsonc::parse_json5("[1.0]")->at(0).is_number_float());
}

TEST(JsoncReaderTest, RefusesWhatJson5Refuses) {
  const char* cases[] = {
      "",
      "// only a comment",
      "{a: 1} x",
      "{a: 1}}",
      "[1,,2]",
      "[,]",
      "{,}",
      "{a 1}",
      "{1: 2}",
      "{-a: 1}",
      "[01]",
      "[0x]",
      "[1e]",
      "[+]",
      "[-Inf]",
      "['a\nb']",
      "[\"\\1\"]",
      "[\"\\01\"]",
      "[\"\\xG0\"]",
      "[\"\\u12\"]",
      "[undefined]",
      "[/ 1]",
      "[1 /* open",
      "{\\u0020a: 1}",
      // Unpaired surrogates have no UTF-8 form.
      "[\"\\uD800\"]",
      "[\"\\uDC00\\uD800\"]",
      // Not UTF-8.
      "[\"\xFF\"]",
  };
  for (const char* text : cases) expect_rejected(text, text);
}

TEST(JsoncReaderTest, NestingIsLimitedNotRecursedWithoutBound) {
  const std::size_t limit = jsonc::kMaxDepth;
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  expect_accepted(nested(limit), "at the limit");
  expect_rejected(nested(limit + 1), "past the limit");
  expect_rejected(std::string(100000, '['), "100000 open");
  expect_rejected("{\"a\": " + nested(100000) + "}", "100000 closed");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{a:";
  expect_rejected(objects, "objects");

  // A new value deeper than the limit is refused, not rendered.
  auto doc = JsoncDocument::parse("{}");
  ASSERT_TRUE(doc.ok());
  Json deep = 1;
  for (std::size_t i = 0; i < limit + 1; ++i) deep = Json::array({std::move(deep)});
  expect_config_error(doc->set_member({"deep"}, std::move(deep)), "deep value");
}

TEST(JsoncReaderTest, KeyNames) {
  struct Case {
    const char* token;
    const char* name;  // nullptr: refused
  };
  const Case cases[] = {
      {"a", "a"},
      {"'a'", "a"},
      {"\"a\"", "a"},
      {"\"\\u0061\"", "a"},
      {"sig\\u03A3ma", "sig\xCE\xA3ma"},
      {"'it\\'s'", "it's"},
      {"null", "null"},
      {"1", nullptr},
      {"-a", nullptr},
      {"", nullptr},
      {"\"a", nullptr},
  };
  for (const Case& c : cases) {
    auto r = jsonc::json5_key_name(c.token);
    if (c.name == nullptr) {
      expect_config_error(r, c.token);
    } else {
      ASSERT_TRUE(r.ok()) << c.token;
      EXPECT_EQ(*r, c.name) << c.token;
    }
  }
}

// ---- Document ----------------------------------------------------------------------

TEST(JsoncDocumentTest, OneErrorForEveryRefusal) {
  const KovraError e = jsonc::config();
  EXPECT_EQ(e.code(), ErrorCode::ConfigAmbiguous);
  EXPECT_EQ(e.message(), "JSONC 配置无效或无法保留原结构，已停止写入。");
  EXPECT_TRUE(e.params().empty());

  for (const char* text : {"[]", "\"s\"", "1", "null", "// c\n[{}]"}) {
    expect_config_error(JsoncDocument::parse(text), text);
  }
  auto doc = JsoncDocument::parse("{a: 1}");
  ASSERT_TRUE(doc.ok());
  expect_config_error(doc->apply(Json::array()), "array target");
  // After a failed apply the document hands out nothing.
  expect_config_error(doc->apply(doc->parsed_value()), "apply after failure");
  expect_config_error(doc->validated_source(), "text after failure");

  // Values that have no JSON5 text: not UTF-8, in a value or in a key.
  for (const auto& [k, v] : {std::pair<std::string, Json>{"k", "\xFF"}, {"\xC0", 1}}) {
    auto fresh = JsoncDocument::parse("{}");
    ASSERT_TRUE(fresh.ok());
    expect_config_error(fresh->set_member({k}, v), "not UTF-8");
  }
}

TEST(JsoncDocumentTest, UnchangedValueGivesTheSourceBack) {
  std::vector<std::pair<std::string, Json>> edits;
  for (const auto& file : fixture_files()) {
    const std::string text = kovra_test::read_file(file);
    const std::string name = file.filename().string();
    auto doc = JsoncDocument::parse(text);
    ASSERT_TRUE(doc.ok()) << name;
    EXPECT_EQ(jsonc::render(doc->tree()), text) << name;

    // Same members in reverse order: nothing moves.
    Json reversed = Json::object();
    const auto& members = doc->value().get_ref<const Json::object_t&>();
    for (auto it = members.rbegin(); it != members.rend(); ++it) reversed[it->first] = it->second;
    auto changed = doc->apply(reversed);
    ASSERT_TRUE(changed.ok()) << name;
    EXPECT_FALSE(*changed) << name;
    EXPECT_EQ(doc->validated_source().value_or("(refused)"), text) << name;

    // A change and its revert: the source comes back exactly.
    Json edited = doc->value();
    edited["kovra-added"] = Json::array({1, "two"});
    edited.erase(edited.begin());
    ASSERT_TRUE(doc->apply(edited).ok()) << name;
    auto out = doc->validated_source();
    ASSERT_TRUE(out.ok()) << name;
    edits.emplace_back(*out, edited);
    ASSERT_TRUE(doc->apply(doc->parsed_value()).ok()) << name;
    EXPECT_EQ(doc->validated_source().value_or("(refused)"), text) << name;
  }
  expect_json5_reads(edits);
}

TEST(JsoncDocumentTest, RootKeyCountDecodesKeys) {
  auto doc = JsoncDocument::parse("{a: 1, 'a': 2, \"b\": 3, \"\\u0063\": 4, c: 5, c: 6}");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->root_key_count("a").value_or(99), 2u);
  EXPECT_EQ(doc->root_key_count("b").value_or(99), 1u);
  EXPECT_EQ(doc->root_key_count("c").value_or(99), 3u);
  EXPECT_EQ(doc->root_key_count("d").value_or(99), 0u);
}

TEST(JsoncDocumentTest, NaNDocumentsValidate) {
  const std::string text = "{a: NaN, b: [NaN], c: 1}";
  auto doc = JsoncDocument::parse(text);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->validated_source().value_or("(refused)"), text);

  Json target = doc->value();
  target["c"] = 2;
  target["d"] = Json::array(
      {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()});
  ASSERT_TRUE(doc->apply(target).ok());
  const std::string out = doc->validated_source().value_or("(refused)");
  EXPECT_EQ(out, "{a: NaN, b: [NaN], c: 2,\"d\": [\n    NaN,\n    -Infinity\n  ]}");
  expect_json5_reads({{out, target}});
}

// ---- Edits -------------------------------------------------------------------------

struct EditCase {
  const char* name;
  const char* source;
  const char* target;    // strict JSON
  const char* expected;  // nullptr: refused
};

const EditCase kEditCases[] = {
    {"one number changes, comments stay",
     "{\n  // comment\n  \"a\": 1, /* keep */\n  \"b\": [1, 2], // tail\n\n  \"c\": {\"d\": "
     "\"x\"}\n}\n",
     R"({"a":2,"b":[1,2],"c":{"d":"x"}})",
     "{\n  // comment\n  \"a\": 2, /* keep */\n  \"b\": [1, 2], // tail\n\n  \"c\": {\"d\": "
     "\"x\"}\n}\n"},
    {"reordered keys change nothing", "{\n  \"a\": 1,\n  b: [1, 2],\n  'c': {}\n}",
     R"({"c":{},"b":[1,2],"a":1})", "{\n  \"a\": 1,\n  b: [1, 2],\n  'c': {}\n}"},
    {"append to CRLF object", "{\r\n  \"a\": 1\r\n}\r\n", R"({"a":1,"b":true})",
     "{\r\n  \"a\": 1,\r\n  \"b\": true\r\n}\r\n"},
    {"two members into {}", "{}", R"({"a":1,"b":2})", "{\"a\": 1,\"b\": 2}"},
    {"member into {\\n}", "{\n}", R"({"a":1})", "{\n  \"a\": 1\n}"},
    {"append after trailing comma", "{\n  a: 1,\n}", R"({"a":1,"b":2})",
     "{\n  a: 1,\n  \"b\": 2,\n}"},
    {"append keeps the comment before the brace", "{\n  \"a\": 1 // note\n}", R"({"a":1,"b":2})",
     "{\n  \"a\": 1,\n  \"b\": 2 // note\n}"},
    {"append a nested object", "{\n    \"a\": 1\n}", R"({"a":1,"o":{"p":[],"q":{"r":null}}})",
     "{\n    \"a\": 1,\n    \"o\": {\n      \"p\": [],\n      \"q\": {\n        \"r\": null\n      "
     "}\n    }\n}"},
    {"new key is escaped", "{}", R"({"we\"ird\n":"\u0001"})", "{\"we\\\"ird\\n\": \"\\u0001\"}"},
    {"remove the middle member", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}", R"({"a":1,"c":3})",
     "{\n  \"a\": 1,\n  \n  \"c\": 3\n}"},
    {"remove the first member", "{\"a\": 1, \"b\": 2}", R"({"b":2})", "{ \"b\": 2}"},
    {"remove the last member, no trailing comma", "{\n  \"a\": 1,\n  \"b\": 2\n}", R"({"a":1})",
     "{\n  \"a\": 1\n  \n}"},
    {"remove the last member, trailing comma", "{\n  \"a\": 1,\n  \"b\": 2,\n}", R"({"a":1})",
     "{\n  \"a\": 1,\n  \n}"},
    {"remove the only member", "{ \"a\": 1 /* c */ }", "{}", "{  /* c */ }"},
    {"duplicate key kept", "{\"a\": 1, \"a\": 2}", R"({"a":2})", "{\"a\": 1, \"a\": 2}"},
    {"duplicate key kept while a neighbour changes", "{\"a\": 1, \"b\": 0, \"a\": 2}",
     R"({"a":2,"b":5})", "{\"a\": 1, \"b\": 5, \"a\": 2}"},
    {"duplicate key removed", "{\"a\": 1, \"a\": 2}", "{}", "{ }"},
    {"duplicate key changed", "{\"a\": 1, \"a\": 2}", R"({"a":3})", nullptr},
    {"nested duplicate key changed", "{\"o\": {\"a\": 1, \"a\": 2}}", R"({"o":{"a":1}})", nullptr},
    {"array one shorter", "{\"x\": [1, 2, 3]}", R"({"x":[1,2]})", "{\"x\": [1, 2 ]}"},
    {"array one longer", "{\"x\": [1, 2]}", R"({"x":[1,2,3]})", "{\"x\": [1, 2,3]}"},
    {"multi-line array one longer", "{\n  \"x\": [\n    1\n  ]\n}", R"({"x":[1,2]})",
     "{\n  \"x\": [\n    1,\n    2\n  ]\n}"},
    {"array element changes in place", "{x: [1, /* two */ 2, 3]}", R"({"x":[1,20,3]})",
     "{x: [1, /* two */ 20, 3]}"},
    {"empty array gets an element", "{\"x\": []}", R"({"x":["a"]})", "{\"x\": [\"a\"]}"},
    {"string replaced by an object", "{\n  \"a\": {\n    \"s\": \"x\"\n  }\n}",
     R"({"a":{"s":{"k":1,"l":[true]}}})",
     "{\n  \"a\": {\n    \"s\": {\n      \"k\": 1,\n      \"l\": [\n        true\n      ]\n    "
     "}\n  }\n}"},
    {"scalar replaced by an array on one line", "{\"a\": 1}", R"({"a":[1,2]})",
     "{\"a\": [\n    1,\n    2\n  ]}"},
    {"integer and float differ", "{\"a\": 1.0, \"b\": 2}", R"({"a":1,"b":2.5})",
     "{\"a\": 1, \"b\": 2.5}"},
    {"hex and quoting styles stay", "{a: 0x10, 'b': 'x', c: 1,}", R"({"a":16,"b":"x","c":2})",
     "{a: 0x10, 'b': 'x', c: 2,}"},
    {"string value keeps its member's key style", "{a: 'x'}", R"({"a":"y"})", "{a: \"y\"}"},
};

TEST(JsoncEditTest, MinimalEdits) {
  std::vector<std::pair<std::string, Json>> outputs;
  for (const EditCase& c : kEditCases) {
    const Json target = strict(c.target);
    auto out = jsonc::edit(c.source, target);
    if (c.expected == nullptr) {
      expect_config_error(out, c.name);
      continue;
    }
    ASSERT_TRUE(out.ok()) << c.name;
    EXPECT_EQ(*out, c.expected) << c.name;
    outputs.emplace_back(*out, target);
  }
  // What we write reads back as the target with the reference reader too.
  expect_json5_reads(outputs);
}

TEST(JsoncEditTest, MemberByPath) {
  const std::string text = kovra_test::read_file(kFixtures / "opencode.jsonc");
  auto doc = JsoncDocument::parse(text);
  ASSERT_TRUE(doc.ok());

  ASSERT_TRUE(
      doc->set_member({"provider", "relay", "options", "baseURL"}, "https://other.example.com/v1")
          .value_or(false));
  std::string expected = text;
  const std::string old_url = "https://relay.example.com/v1";
  expected.replace(expected.find(old_url), old_url.size(), "https://other.example.com/v1");
  EXPECT_EQ(doc->validated_source().value_or("(refused)"), expected);

  ASSERT_TRUE(doc->set_member({"mcp", "docs"}, strict(R"({"type":"remote","url":"u"})")).ok());
  ASSERT_TRUE(doc->remove_member({"mcp", "files"}).value_or(false));
  EXPECT_FALSE(doc->remove_member({"mcp", "absent", "deeper"}).value_or(true));
  ASSERT_TRUE(doc->set_member({"tools", "new", "flag"}, true).ok());
  expect_config_error(doc->set_member({"theme", "x"}, 1), "through a string");

  auto out = doc->validated_source();
  ASSERT_TRUE(out.ok());
  EXPECT_NE(
      out->find("\"docs\": {\n      \"type\": \"remote\",\n      \"url\": \"u\"\n    },\n  },"),
      std::string::npos)
      << *out;
  EXPECT_NE(out->find("\"tools\": {\n    \"new\": {\n      \"flag\": true\n    }\n  },\n}"),
            std::string::npos)
      << *out;
  EXPECT_NE(out->find("// MCP servers"), std::string::npos);
  expect_json5_reads({{*out, doc->value()}});
}

// ---- Generated documents against the reference reader ------------------------------

// Random JSON5 documents that use every piece of the syntax, with white space
// and comments between all tokens and keys drawn from a small pool so that
// some repeat.
class Json5Generator {
 public:
  explicit Json5Generator(unsigned seed) : rng_(seed) {}

  std::string document() {
    std::string s = gap();
    object(s, 0);
    return s + gap();
  }

 private:
  template <std::size_t N>
  const char* pick(const char* const (&pool)[N]) {
    return pool[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng_)];
  }
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }

  std::string gap() {
    static const char* const kGaps[] = {
        "",           "",      " ",        "\n  ",         "\r\n    ", "\t",        "/* c */",
        " // note\n", "\n\n ", "\xC2\xA0", "\xEF\xBB\xBF", "/**/",     "// 注释\n", "\xE2\x80\xA8"};
    return pick(kGaps);
  }

  void scalar(std::string& s) {
    static const char* const kScalars[] = {"null",
                                           "true",
                                           "false",
                                           "0",
                                           "-0",
                                           "42",
                                           "-17",
                                           "+3",
                                           "0x1F",
                                           "-0XaB",
                                           ".5",
                                           "5.",
                                           "-.25",
                                           "1e3",
                                           "2.5E-3",
                                           "1.e2",
                                           "Infinity",
                                           "-Infinity",
                                           "+Infinity",
                                           "NaN",
                                           "-NaN",
                                           "18446744073709551615",
                                           "18446744073709551616",
                                           "-9223372036854775809",
                                           "1e400",
                                           "0.1",
                                           "123456789.125",
                                           R"("plain")",
                                           R"('single')",
                                           R"("it's")",
                                           R"('say "hi"')",
                                           R"("\n\t\b\f\v\0")",
                                           R"('\x41\u00e9\uD83D\uDE00')",
                                           R"("\'\"\\\/")",
                                           R"('\q\-')",
                                           "\"line \\\ncontinued\"",
                                           "'line \\\r\ncontinued'",
                                           "\"中文 😀\"",
                                           "'a\u2028b'",  // U+2028 in UTF-8
                                           "\"\\u2028\""};
    s += pick(kScalars);
  }

  void key(std::string& s) {
    static const char* const kKeys[] = {"a",           "b",      "'a'",          "\"b\"",
                                        "c_1",         "$d",     "_e",           "\"with space\"",
                                        "'quote\\''",  "ümlåût", "sig\\u03A3ma", "null",
                                        "\"\\u0061\"", "true",   "\"\"",         "'中文'"};
    s += pick(kKeys);
  }

  void value(std::string& s, int depth) {
    const int kind = depth >= 4 ? 0 : std::uniform_int_distribution<int>(0, 5)(rng_);
    if (kind == 4) {
      object(s, depth + 1);
    } else if (kind == 5) {
      array(s, depth + 1);
    } else {
      scalar(s);
    }
  }

  void object(std::string& s, int depth) {
    s += "{" + gap();
    const int n = std::uniform_int_distribution<int>(0, 5)(rng_);
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += "," + gap();
      key(s);
      s += gap() + ":" + gap();
      value(s, depth);
      s += gap();
    }
    if (n > 0 && chance(40)) s += "," + gap();
    s += "}";
  }

  void array(std::string& s, int depth) {
    s += "[" + gap();
    const int n = std::uniform_int_distribution<int>(0, 4)(rng_);
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += "," + gap();
      value(s, depth);
      s += gap();
    }
    if (n > 0 && chance(40)) s += "," + gap();
    s += "]";
  }

  std::mt19937 rng_;
};

TEST(JsoncConformanceTest, GeneratedDocumentsMatchReferenceReader) {
  Json5Generator gen(20240611);
  std::vector<std::pair<std::string, Json>> documents;
  std::vector<std::pair<std::string, Json>> edits;
  for (int i = 0; i < 300; ++i) {
    const std::string text = gen.document();
    expect_accepted(text, text);
    auto doc = JsoncDocument::parse(text);
    ASSERT_TRUE(doc.ok()) << text;
    documents.emplace_back(text, doc->value());

    // Drop the first member, replace a member written once, add one.
    Json target = doc->value();
    if (!target.empty()) target.erase(target.begin());
    for (auto& [k, v] : target.items()) {
      if (doc->root_key_count(k).value_or(0) == 1) {
        v = strict(R"({"replaced":[1,{"deep":"x"}],"empty":{}})");
        break;
      }
    }
    target["added"] = Json::array({std::numeric_limits<double>::infinity(), "y", 2.5});
    ASSERT_TRUE(doc->apply(target).ok()) << text;
    auto out = doc->validated_source();
    ASSERT_TRUE(out.ok()) << text;
    edits.emplace_back(*out, target);
  }
  expect_json5_reads(documents);
  expect_json5_reads(edits);
}

}  // namespace
