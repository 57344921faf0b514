/*
 * Exercises the YAML editor, reader and emitter through exact texts and values. Editor tests parse
 * a text, change the document through a path and key or index, and compare the whole rendered
 * text, so a stray change in a distant comment or line ending shows up. Reader tests compare with
 * JSON through `same_value`, which tells 1 from 1.0. Output of edits and of the emitter goes back
 * through the reader, and the last test also hands its edited texts to a second reader outside
 * this code base.
 */
#include "core/formats/yaml.h"

#include <gtest/gtest.h>

#include <functional>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/oracles.h"

namespace yaml = kovra_core::yaml;
using yaml::Json;

namespace {

// Real-world shapes: comments everywhere, odd spacing, flow styles, anchors,
// tags, block scalars, CRLF, a byte-order mark, directives.
const std::vector<std::string> kFiles = {
    "",
    "# only a comment\n",
    "[]\n",
    "{}",
    "- id: llm-pi-ai   # provider plugin\n  config:\n    providers: {}\n- id: other\n  disabled: false\n",
    "%YAML 1.2\n---\nversion: 1\nrefs:\n  A: b\nrecords: []\n...\n",
    "\xEF\xBB\xBFkey: value\r\nlist:\r\n  - 1\r\n  - 2.5\r\n",
    "a: &x {b: 1, c: [1, 2, 'three']}\nd: *x\ne: !!js/function >\n  function () {\n    return 1;\n  }\n\n",
    "text: |+\n  keep\n\n\nnext: \"q\\u00e9\"  \n",
    "key:\n- a\n- b:  1\n  c: ~\n-   - nested\n    - seq\n",
    "  indented: root\n  other: 2   \n",
    "no_final_newline: true",
};

// Parses afresh on each call, so edits never build on one another. The checks here are non-fatal
// because gtest's ASSERT macros need a function returning void. A text that fails to parse
// therefore yields an empty string, and a refused edit yields whatever the document then holds;
// the failure is recorded either way and the caller goes on.
std::string must_edit(const std::string& text, const std::function<kovra_core::Result<void>(yaml::Document&)>& f) {
  auto doc = yaml::Document::parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  if (!doc.ok()) return {};
  auto r = f(*doc);
  EXPECT_TRUE(r.ok()) << text;
  return doc->text();
}

}  // namespace

// Starts from a copy of the inline texts and adds one text per entry of the fixture directory. The
// walk is not recursive and its order is unspecified, so tests must not rely on positions in the
// result; failure messages print the text itself instead.
std::vector<std::string> fixtures() {
  std::vector<std::string> out = kFiles;
  for (const auto& e : std::filesystem::directory_iterator(KOVRA_FIXTURES_DIR "/yaml")) {
    // Binary mode keeps CRLF and a byte-order mark as they are on disk; translated line ends would
    // defeat the byte-for-byte comparison.
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

TEST(YamlDocument, UneditedFilesRenderBackByteForByte) {
  for (const std::string& text : fixtures()) {
    auto doc = yaml::Document::parse(text);
    ASSERT_TRUE(doc.ok()) << text;
    EXPECT_EQ(doc->text(), text);
    // The plain reader has to accept whatever the editor accepts here, so the two cannot drift
    // apart on these texts.
    EXPECT_TRUE(yaml::read_json(text).ok()) << text;
  }
}

TEST(YamlReader, CoreSchemaValues) {
  struct Case {
    const char* text;
    const char* json;
  };
  // Expected values follow the core schema: 0o17 is 1*8+7 = 15, but a signed -0x1 is no hex
  // integer and stays a string, as does yes. A tag such as !!str changes the value, while an
  // unknown one such as !local is dropped and 5 stays a number. In the folded text the single
  // break becomes a space, the blank line becomes one newline, and the dash strips the final
  // break, giving "one two\nthree".
  const Case cases[] = {
      {"a: 1\nb: 1.0\nc: -0x1\nd: 0o17\ne: 1e3\n", R"({"a":1,"b":1.0,"c":"-0x1","d":15,"e":1000.0})"},
      {"a: ~\nb: null\nc:\nd: True\ne: 'true'\nf: yes\n", R"({"a":null,"b":null,"c":null,"d":true,"e":"true","f":"yes"})"},
      {"a: !!str 12\nb: !!float 1\nc: \"x\\ty\"\nd: 'it''s'\n", R"({"a":"12","b":1.0,"c":"x\ty","d":"it's"})"},
      {"a: &x [1, {k: v}]\nb: *x\n", R"({"a":[1,{"k":"v"}],"b":[1,{"k":"v"}]})"},
      {"l: |\n  one\n  two\nf: >-\n  one\n  two\n\n  three\n", R"({"l":"one\ntwo\n","f":"one two\nthree"})"},
      {"- - a\n  - b\n- {x: [1, 2], y}\n", R"([["a","b"],{"x":[1,2],"y":null}])"},
      {"js: !!js/undefined ''\nk: !local 5\n", R"({"js":"","k":5})"},
  };
  for (const Case& c : cases) {
    auto v = yaml::read_json(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_TRUE(yaml::same_value(*v, Json::parse(c.json))) << c.text << " read as " << v->dump();
  }
}

TEST(YamlReader, RefusesWhatItDoesNotSupportOrIsInvalid) {
  // Each text holds one reason for refusal, so a failure points at a single rule. The out-of-range
  // number, about 1.0e20, is above the largest unsigned 64-bit value, about 1.8e19, and must be
  // refused, not rounded to a float.
  const char* bad[] = {
      "a: 1\na: 2\n",              // duplicate key
      "{a: 1, a: 2}",              // duplicate key in flow
      "? complex\n: key\n",        // complex key
      "a: plain\n  continued\n",   // multi-line plain
      "a: \"open\n  quote\"\n",    // multi-line quoted
      "a: 1\n---\nb: 2\n",         // two documents
      "a:\n\tb: 1\n",              // tab indentation
      "a: *nowhere\n",             // unknown alias
      "a: [1, 2\n",                // unclosed flow
      "a: b: c\n",                 // mapping on a value line
      "- a\n b: 1\n",              // bad indentation
      "a: .inf\n",                 // no JSON counterpart
      "a: 99999999999999999999\n", // out of range
      "x: \"\\q\"\n",              // bad escape
      "a\rb: 1\n",                 // lone carriage return
      "%YAML 1.2\na: 1\n",         // directive without a document start
  };
  for (const char* text : bad) EXPECT_FALSE(yaml::read_json(text).ok()) << text;
}

TEST(YamlReader, KeepsTagsAndFlagsAliases) {
  auto t = yaml::read_tagged("a: !!js/regexp /x/\nb: &n {c: 1}\nd: *n\n");
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->elements.size(), 3u);
  EXPECT_EQ(t->elements[0].tag, "!!js/regexp");
  EXPECT_FALSE(t->elements[1].from_alias);
  // The flag sits on the use of the anchor, not on the anchored value, though both read as the
  // same mapping.
  EXPECT_TRUE(t->elements[2].from_alias);
  auto doc = yaml::Document::parse("a: !!js/regexp /x/\nb: &n {c: 1}\nd: *n\n");
  ASSERT_TRUE(doc.ok());
  const auto cs = doc->constructs();
  // Constructs come in text order, so the tag on a is first and the alias under d last. The path
  // names the entry that holds the alias, not the anchor it points to.
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].type, yaml::Construct::Type::Tag);
  EXPECT_EQ(cs[2].type, yaml::Construct::Type::Alias);
  EXPECT_EQ(cs[2].path, std::vector<std::string>{"d"});
}

TEST(YamlDocument, EditsTouchOnlyTheirEntry) {
  struct Case {
    std::string text;
    std::function<kovra_core::Result<void>(yaml::Document&)> edit;
    // The complete text after the edit, not just the changed entry.
    std::string want;
  };
  // Must stay declared before the cases and outlive them: a lambda below captures it by reference
  // and runs only in the loop at the end.
  const Json record = Json::parse(R"({"displayName":"kovrani","models":[{"id":"m","name":"m"}]})");
  // Strings are quoted where plain text would read differently: k: #1 would turn into a mapping
  // and a comment, 123 into a number. An empty flow collection grows into block style, but one
  // with entries stays flow. Taking out the last entry leaves {} or [], because a bare key would
  // read as null. Added lines use the document's own line ending, and a missing final newline is
  // supplied before a new entry.
  const std::vector<Case> cases = {
      {"# head\nrefs:   # c\n  A: b  # keep\nversion: 1\n",
       [](yaml::Document& d) { return d.set({"refs"}, "KOVRA", Json("k: #1")); },
       "# head\nrefs:   # c\n  A: b  # keep\n  KOVRA: \"k: #1\"\nversion: 1\n"},
      {"refs: {}\nversion: 1\n", [](yaml::Document& d) { return d.set({"refs"}, "K", Json("v")); },
       "refs:\n  K: v\nversion: 1\n"},
      {"refs: {a: 1}\n", [](yaml::Document& d) { return d.set({"refs"}, "K", Json("123")); },
       "refs: {a: 1, K: \"123\"}\n"},
      {"a: 1   # one\nb: 2\n", [](yaml::Document& d) { return d.set({}, "a", Json(true)); },
       "a: true   # one\nb: 2\n"},
      {"a: 1\nb:\n  c: 2\nd: 3\n", [](yaml::Document& d) { return d.remove({}, "b"); }, "a: 1\nd: 3\n"},
      {"a:\n  only: 1\n", [](yaml::Document& d) { return d.remove({"a"}, "only"); }, "a: {}\n"},
      {"[]\n", [&](yaml::Document& d) { return d.append({}, Json::parse(R"({"id":"x","config":{"providers":{}}})")); },
       "- id: x\n  config:\n    providers: {}\n"},
      {"- id: a\n  config:\n    providers:\n      p: 1\n",
       [&](yaml::Document& d) { return d.set({std::size_t{0}, "config", "providers"}, "kovra-desktop", record); },
       "- id: a\n  config:\n    providers:\n      p: 1\n      kovra-desktop:\n        displayName: kovrani\n"
       "        models:\n          - id: m\n            name: m\n"},
      {"- a\n- b\n- c\n", [](yaml::Document& d) { return d.erase({}, 1); }, "- a\n- c\n"},
      {"- a\n", [](yaml::Document& d) { return d.erase({}, 0); }, "[]\n"},
      {"x: [1, 2, 3]\n", [](yaml::Document& d) { return d.erase({"x"}, 2); }, "x: [1, 2]\n"},
      {"- id: a\n  k: 1\n", [](yaml::Document& d) { return d.remove(yaml::Path{std::size_t{0}}, "id"); }, "- k: 1\n"},
      {"a: 1\r\nb: 2\r\n", [](yaml::Document& d) { return d.set({}, "c", Json::array({" x", "~"})); },
       "a: 1\r\nb: 2\r\nc:\r\n  - \" x\"\r\n  - \"~\"\r\n"},
      {"", [](yaml::Document& d) { return d.set({}, "version", Json(1)); }, "version: 1\n"},
      {"a: 1", [](yaml::Document& d) { return d.set({}, "b", Json("*x")); }, "a: 1\nb: \"*x\"\n"},
      // A null that carries only a tag or an anchor is replaced with them.
      {"k: !!str\nb: 2\n", [](yaml::Document& d) { return d.set({}, "k", Json(1)); }, "k: 1\nb: 2\n"},
      {"k: &a\r\n", [](yaml::Document& d) { return d.set({}, "k", Json("v")); }, "k: v\r\n"},
      // ... also where it ends the collection that the edit replaces or extends.
      {"a:\n b: !t\nc: 1\n", [](yaml::Document& d) { return d.set({}, "a", Json(1)); }, "a: 1\nc: 1\n"},
      {"a:\n - !t\n", [](yaml::Document& d) { return d.set({}, "a", Json(1)); }, "a: 1\n"},
      {"{a: !t , b: 1}\n", [](yaml::Document& d) { return d.set({}, "a", Json(5)); }, "{a: 5, b: 1}\n"},
      {"{a: 1, b: &x }\n", [](yaml::Document& d) { return d.remove({}, "b"); }, "{a: 1}\n"},
  };
  for (const Case& c : cases) {
    const std::string out = must_edit(c.text, c.edit);
    EXPECT_EQ(out, c.want) << c.text;
    EXPECT_TRUE(yaml::read_json(out).ok()) << out;
  }
}

TEST(YamlEmit, StringsReadBackAsThemselves) {
  const char* texts[] = {"123", "true", "~", "null", "a: b", "a #b", "*x", "&x", "!x", "%x", "@x", " lead",
                         "trail ", "two\nlines", "", "-", "- x", "1.5", "0x1F", "yes", "[x]", "a,b", "---",
                         "tab\there", "\xC2\x85", "é ok", "'", "\"", "\\", "x:"};
  for (const char* s : texts) {
    // The string stands in value position after a key, where indicators, blanks at the ends and
    // number-like text matter.
    const std::string text = "k: " + yaml::quote_string(s) + "\n";
    auto v = yaml::read_json(text);
    ASSERT_TRUE(v.ok()) << text;
    // Compares type as well as content: 123 written without quotes would come back as a number and
    // fail.
    EXPECT_EQ((*v)["k"], Json(s)) << text;
  }
  const Json value = Json::parse(R"({"a":[1,1.0,{"b":[]},[[2]],"x y",null,false],"c":{}})");
  auto back = yaml::read_json(yaml::emit_block(value));
  ASSERT_TRUE(back.ok()) << yaml::emit_block(value);
  EXPECT_TRUE(yaml::same_value(*back, value));
  // Checks the comparison itself: integer and float differ, key order does not count. Without the
  // first, a reader that turned 1.0 into 1 would pass the tests above.
  EXPECT_FALSE(yaml::same_value(Json(1), Json(1.0)));
  EXPECT_TRUE(yaml::same_value(Json::parse(R"({"a":1,"b":2})"), Json::parse(R"({"b":2,"a":1})")));
}

TEST(YamlDocument, RefusesAnEditThatStrandsAnAlias) {
  auto doc = yaml::Document::parse("base: &b {t: 30}\nuse: *b\n");
  ASSERT_TRUE(doc.ok());
  // Removing base would take the anchor away while use still refers to it. The refusal must also
  // leave the text untouched, which the next line checks.
  EXPECT_FALSE(doc->remove({}, "base").ok());
  EXPECT_EQ(doc->text(), "base: &b {t: 30}\nuse: *b\n");
}

// Whatever stood between a replaced value and its comment (blanks, or a lone
// tag or anchor whose span ends at the "#"), the comment stays a comment.
TEST(YamlDocument, ReplacedValueKeepsItsTrailingCommentApart) {
  const char* forms[] = {
      "x #c",          "'x' #c",      "\"x\"  #c",        "!t x #c",        "!!str x #c", "! #c",
      "!t #c",         "&a x #c",     "&a #c",            "!t &a #c",       "[1, 2] #c",  "{a: 1} #c",
      "\n  - a #c",    "\n  b: 1 #c", "|\n  text\n#c",    "#c",             "! #c\t",
  };
  const Json values[] = {Json(nullptr), Json("v"), Json::array({1, nullptr}),
                         Json::object({{"a", nullptr}, {"b", Json::array({nullptr})}})};
  // The outside reader reads every result at once, each indented under a key of its own.
  std::vector<std::pair<std::string, Json>> results;
  std::string all;
  for (const char* form : forms) {
    // Once with an entry following, once at the end of a text that may lack a final newline.
    for (const char* tail : {"\nnext: 1\n", ""}) {
      const std::string text = std::string("k: ") + form + tail;
      auto before = yaml::read_json(text);
      ASSERT_TRUE(before.ok()) << text;
      for (const Json& value : values) {
        const std::string out = must_edit(text, [&](yaml::Document& d) { return d.set({}, "k", value); });
        // Built from the reading before the edit, so next must survive along with the new value of
        // k.
        Json want = *before;
        want["k"] = value;
        auto ours = yaml::read_json(out);
        ASSERT_TRUE(ours.ok()) << out;
        EXPECT_TRUE(yaml::same_value(*ours, want)) << out;
        // Together with the value check this covers both ways to go wrong: a comment that loses
        // its blank would read as part of the value, as in v#c, and a deleted one would not be
        // found.
        EXPECT_NE(out.find("#c"), std::string::npos) << out;
        // The key is taken before the result is stored, so c0 belongs to results[0] and so on. 17
        // forms, 2 tails and 4 values give 136 entries. Two more spaces on every line keep the
        // relative indentation, and the newline added back after each line keeps a result without
        // a final one from running into the next key.
        all += "c" + std::to_string(results.size()) + ":\n";
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) all += "  " + line + "\n";
        results.emplace_back(out, want);
      }
    }
  }
  const auto theirs = kovra_test::yaml_npm(all);
  // Fatal, since the loop below dereferences the reading.
  ASSERT_TRUE(theirs.has_value()) << all;
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(yaml::same_value((*theirs)["c" + std::to_string(i)], results[i].second)) << results[i].first;
  }
}
