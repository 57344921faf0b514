/*
 * Exercises a layout-keeping TOML editor on real text: printing back unchanged, typed reading,
 * edits, conversion to and from JSON, and the check of a printed document against the one in
 * memory. Tests that call edited() hand it a lambda; it parses the text, runs the lambda on the
 * root table, prints, and parses the print again. Expected texts are compared exactly, so spaces,
 * blank lines, comments and line endings are part of the contract, while same_value compares
 * meaning alone. Larger inputs come from the fixture folder, and the toml-test suite is used only
 * in builds that have its data.
 */
#include "core/formats/toml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace {

namespace toml = kovra_core::toml;
using kovra_core::ErrorCode;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a parse error
// the failure is recorded and the caller goes on with an empty document.
toml::Document parse(std::string_view text) {
  auto doc = toml::Document::parse(text);
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().message()) << "\n" << text;
  return doc.ok() ? std::move(doc).value() : toml::Document();
}

// Parses `text`, lets `edit` change the document, and returns the new text
// after checking that it parses again.
template <class Edit>
std::string edited(std::string_view text, Edit edit) {
  // The document outlives the edit because it is compared with its own print below. The lambda
  // gets the root by reference, so its changes land in this document.
  toml::Document doc = parse(text);
  edit(doc.root());
  std::string out = doc.to_string();
  auto again = toml::Document::parse(out);
  EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error().message()) << "\n" << out;
  // Where the editor shows the text reads back without a full parse, the
  // full parse agrees.
  if (again.ok() && doc.reads_back(text, out)) {
    // A false from reads_back is no failure here; it only skips this comparison. The parse above
    // has already shown that the print is valid TOML.
    EXPECT_TRUE(toml::same_value(again->root(), doc.root())) << out;
  }
  return out;
}

// The folder comes from a macro set by the build, so the tests do not depend on the working
// directory.
std::filesystem::path fixtures() {
  return std::filesystem::path(KOVRA_FIXTURES_DIR) / "toml";
}

#if KOVRA_HAVE_TESTDATA
std::filesystem::path suite() {
  return std::filesystem::path(KOVRA_TESTDATA_DIR) / "toml-test" / "tests";
}
#endif

// ---- Round trip ------------------------------------------------------------

#if KOVRA_HAVE_TESTDATA
TEST(TomlRoundTripTest, EveryValidSuiteDocumentPrintsBackByteForByte) {
  std::ifstream list(suite() / "files-toml-1.0.0");
  // Without this check a missing list would give a loop that never runs.
  ASSERT_TRUE(list) << "toml-test data missing";
  std::string line;
  int checked = 0;
  while (std::getline(list, line)) {
    // The list names other files as well; only TOML documents under valid/ have to parse and print
    // back.
    if (!line.starts_with("valid/") || !line.ends_with(".toml")) continue;
    const std::string text = kovra_test::read_file(suite() / line);
    auto doc = toml::Document::parse(text);
    ASSERT_TRUE(doc.ok()) << line << ": " << doc.error().message();
    EXPECT_EQ(doc->to_string(), text) << line;
    ++checked;
  }
  // The floor guards the filter above: if the list changed its path style and nothing matched, the
  // loop would pass without checking a single document.
  EXPECT_GT(checked, 150);
}
#endif  // KOVRA_HAVE_TESTDATA

TEST(TomlRoundTripTest, CodexConfigCorpusPrintsBackByteForByte) {
  int checked = 0;
  // Walks whatever the folder holds, so a fixture added there is covered without a change here,
  // and has to be a document that parses.
  for (const auto& entry : std::filesystem::directory_iterator(fixtures())) {
    const std::string text = kovra_test::read_file(entry.path());
    auto doc = toml::Document::parse(text);
    ASSERT_TRUE(doc.ok()) << entry.path() << ": " << doc.error().message();
    EXPECT_EQ(doc->to_string(), text) << entry.path();
    // A copy prints the same, and so does a document copied after parsing.
    toml::Document copy = *doc;
    // The copy has to carry the layout, not just the values, since it is compared with the
    // original text.
    EXPECT_EQ(copy.to_string(), text) << entry.path();
    ++checked;
  }
  EXPECT_GE(checked, 8);
}

// ---- Reading -----------------------------------------------------------------

TEST(TomlReadTest, TypedViewOfEveryKindOfMember) {
  const std::string text = kovra_test::read_file(fixtures() / "codex_numbers_and_dates.toml");
  toml::Document doc = parse(text);
  const toml::Table& root = doc.root();
  EXPECT_EQ(root.get("model_auto_compact_token_limit")->as_integer(), 200000);
  // The notation a number is written in does not reach the typed view: hexadecimal, octal and
  // binary members all come back as plain integers.
  EXPECT_EQ(root.get("hex")->as_integer(), 0xdeadbeef);
  EXPECT_EQ(root.get("octal")->as_integer(), 0755);
  EXPECT_EQ(root.get("bits")->as_integer(), 10);
  EXPECT_DOUBLE_EQ(*root.get("temperature")->as_float(), 0.7);
  EXPECT_TRUE(std::isinf(*root.get("neg_inf")->as_float()));
  EXPECT_TRUE(std::isnan(*root.get("not_a_number")->as_float()));
  // There is no conversion between number types: 0.7 read as an integer gives no value instead of
  // 0.
  EXPECT_FALSE(root.get("temperature")->as_integer().has_value());

  struct Case {
    const char* key;
    toml::Datetime::Kind kind;
    const char* normalized;
  };
  const Case dates[] = {
      {"updated", toml::Datetime::Kind::OffsetDateTime, "2024-05-01T09:30:00Z"},
      {"local", toml::Datetime::Kind::LocalDateTime, "2024-05-01T09:30:00.125"},
      {"day", toml::Datetime::Kind::LocalDate, "2024-05-01"},
      {"alarm", toml::Datetime::Kind::LocalTime, "07:30:00"},
  };
  for (const Case& c : dates) {
    const toml::Datetime* dt = root.get_value(c.key)->as_datetime();
    // as_datetime gives null for a value of another kind, so this has to stop the test before the
    // dereferences below.
    ASSERT_NE(dt, nullptr) << c.key;
    EXPECT_EQ(dt->kind, c.kind) << c.key;
    EXPECT_EQ(dt->normalized(), c.normalized) << c.key;
  }
  // The value keeps both forms: text is what the file says, with a space between date and time,
  // while normalized() puts a T there.
  EXPECT_EQ(root.get_value("local")->as_datetime()->text, "2024-05-01 09:30:00.125");
}

TEST(TomlReadTest, TablesInlineTablesDottedKeysAndArraysOfTables) {
  toml::Document doc = parse(kovra_test::read_file(fixtures() / "codex_inline_and_dotted.toml"));
  toml::Table& root = doc.root();
  // Dotted keys make tables; inline tables read like tables.
  toml::Table* relay = root.get_table("model_providers")->get_table("relay");
  ASSERT_NE(relay, nullptr);
  // model_providers has no header of its own; it exists because dotted keys name it, and the table
  // remembers that so that later edits can follow the same style.
  EXPECT_TRUE(root.get_table("model_providers")->is_dotted());
  EXPECT_EQ(*relay->get("base_url")->as_string(), "https://relay.example.com/v1");
  const toml::Table* work = root.get_table("profiles")->get_table("work");
  ASSERT_NE(work, nullptr);
  EXPECT_TRUE(work->is_inline());
  EXPECT_EQ(*work->get("approval_policy")->as_string(), "never");
  EXPECT_TRUE(root.get_table("profiles")->get_table("home")->empty());
  const toml::Array* exclude =
      root.get_table("shell_environment_policy")->get_value("exclude")->as_array();
  ASSERT_EQ(exclude->size(), 2u);
  // Postfix operators bind first: the array is indexed, as_string is called on the element, and
  // the outer star opens its result.
  EXPECT_EQ(*(*exclude)[1].as_string(), "AZURE_*");

  toml::Document aot = parse(kovra_test::read_file(fixtures() / "codex_arrays_of_tables.toml"));
  const toml::ArrayOfTables* notify = aot.root().get("notify")->as_array_of_tables();
  ASSERT_EQ(notify->size(), 2u);
  EXPECT_EQ(*(*notify)[1].get_table("options")->get("voice")->as_string(), "Alex");
  // get_table finds single tables only. Code that may meet either form has to ask the item for
  // as_array_of_tables as well.
  EXPECT_EQ(aot.root().get_table("skills"), nullptr);  // an array of tables

  // Parents named only in headers are implicit; keys keep document order.
  toml::Document commented = parse(kovra_test::read_file(fixtures() / "codex_commented.toml"));
  EXPECT_TRUE(commented.root().get_table("model_providers")->is_implicit());
  std::vector<std::string> names;
  for (const auto& e : commented.root().get_table("model_providers")->entries()) {
    names.push_back(e.key().name());
  }
  // The vector compare checks order too, so entries() must follow the document and not sort its
  // keys.
  EXPECT_EQ(names, (std::vector<std::string>{"relay", "local"}));
}

TEST(TomlReadTest, ParseErrorsCarryLineAndColumn) {
  // Lines and columns count from 1, and the column points at the offending spot. In "t = {a = 1,}"
  // the closing brace is character 12, and that is reported rather than the comma at 11. An
  // unterminated string is reported where the line ends, one past its last character.
  struct Case {
    const char* text;
    std::int64_t line;
    std::int64_t column;
    const char* what;
  };
  const Case cases[] = {
      {"a = 1\nb = \n", 2, 5, "expected a value"},
      {"a = 1\na = 2\n", 2, 1, "duplicate key `a`"},
      {"[t]\nx = 1\n[t]\n", 3, 1, "defined twice"},
      {"s = \"unterminated\n", 1, 18, "unterminated string"},
      {"k = 1 2\n", 1, 7, "expected the end of the line"},
      {"# héllo\nx = 0x\n", 2, 5, "invalid number"},
      {"x = 1979-13-01\n", 1, 5, "invalid date-time"},
      {"t = {a = 1,}\n", 1, 12, "trailing comma"},
      {"a.b = 1\n[a]\n", 2, 1, "dotted keys"},
      {"bad\xff = 1\n", 1, 4, "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    auto doc = toml::Document::parse(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    const kovra_core::KovraError& err = doc.error();
    EXPECT_EQ(err.code(), ErrorCode::ConfigAmbiguous);
    // The position is also carried as parameters, so callers can use it without taking the message
    // apart.
    EXPECT_EQ(err.param("line")->get<std::int64_t>(), c.line) << c.text;
    EXPECT_EQ(err.param("column")->get<std::int64_t>(), c.column) << c.text;
    // Only a fragment of the message is fixed, which leaves room to reword the rest; the common
    // prefix is checked separately below.
    EXPECT_NE(err.message().find(c.what), std::string::npos) << err.message();
    EXPECT_TRUE(err.message().starts_with("TOML parse error at line ")) << err.message();
  }
}

TEST(TomlReadTest, DeepNestingIsRefusedNotRecursed) {
  // Far more levels than a parser that calls itself for each one could be expected to fit on the
  // stack. The five texts reach this depth in different ways: array brackets, inline tables, a
  // dotted key, a table header and an array-of-tables header. Each needs its own limit check,
  // since a header nests tables without any bracketed value.
  const std::size_t n = 200000;
  const std::string arrays = "a = " + std::string(n, '[') + std::string(n, ']') + "\n";
  std::string inline_tables = "a = ";
  // Two rounds would give a = {b={b=1}}: the openings are written here, and the innermost value
  // and the closing braces follow below.
  for (std::size_t i = 0; i < n; ++i) inline_tables += "{b=";
  inline_tables += "1" + std::string(n, '}') + "\n";
  std::string dotted = "a";
  for (std::size_t i = 0; i < n; ++i) dotted += ".a";
  const std::string texts[] = {arrays, inline_tables, dotted + " = 1\n", "[" + dotted + "]\n",
                               "[[" + dotted + "]]\n"};
  for (const std::string& text : texts) {
    auto doc = toml::Document::parse(text);
    ASSERT_FALSE(doc.ok()) << text.substr(0, 20);
  }
  // Up to the limit is fine; tables and values count together.
  const std::size_t deep = toml::kMaxDepth;
  const std::string ok = "a = " + std::string(deep, '[') + std::string(deep, ']') + "\n";
  EXPECT_TRUE(toml::Document::parse(ok).ok());
  // The same brackets that fit at the root are one level too many here, because the table t
  // already takes one.
  const std::string too_deep = "[t]\na = " + std::string(deep, '[') + std::string(deep, ']') + "\n";
  EXPECT_FALSE(toml::Document::parse(too_deep).ok());
}

// A document the reader accepts stays editable: every root table's body reads
// again under a header of its own, where an array of tables is written as an
// array of inline tables, two levels as it is under its header.
TEST(TomlReadTest, DepthCountsTheSameUnderAHeaderAndInline) {
  // Builds a dotted path of n parts: keys(3) is k1.k2.k3. The parts differ so that the header
  // k1.k2 in the later cases is a true prefix of the longer path.
  const auto keys = [](std::size_t n) {
    std::string out = "k1";
    for (std::size_t i = 2; i <= n; ++i) out += ".k" + std::to_string(i);
    return out;
  };
  const std::size_t limit = toml::kMaxDepth;
  struct Case {
    std::string text;
    bool accepted;
  };
  // Each part of a header counts one level, an array of tables one more for its element, and a
  // value one for itself. Were the limit 10, a [[...]] header with 9 parts would reach 10 and
  // pass, but a value under it would make 11. With 8 parts the value fits again. In the third case
  // the value belongs to [e], so it adds nothing to the deep path.
  const Case cases[] = {
      {"[[" + keys(limit - 1) + "]]\n", true},
      {"[[" + keys(limit) + "]]\n", false},
      {"[[" + keys(limit - 1) + "]]\n[e]\nrr = 0\n", true},
      {"[[" + keys(limit - 2) + "]]\nv = 1\n", true},
      {"[[" + keys(limit - 1) + "]]\nv = 1\n", false},
      {"[" + keys(limit) + "]\n", true},
      {"[" + keys(limit - 1) + "]\nv = 1\n", true},
      {"[" + keys(limit) + "]\nv = 1\n", false},
      // An array of tables on the way down counts its two levels too.
      {"[[k1.k2]]\n[[" + keys(limit - 2) + "]]\n", true},
      {"[[k1.k2]]\n[[" + keys(limit - 1) + "]]\n", false},
      {"[[k1.k2]]\n[" + keys(limit - 1) + "]\n", true},
      {"[[k1.k2]]\n[" + keys(limit) + "]\n", false},
  };
  for (const Case& c : cases) {
    auto doc = toml::Document::parse(c.text);
    // These texts grow with the limit, so a failure prints the first 60 characters and the length.
    ASSERT_EQ(doc.ok(), c.accepted) << c.text.substr(0, 60) << " … " << c.text.size();
    if (!doc.ok()) continue;
    for (const toml::Table::Entry& e : doc->root().entries()) {
      const toml::Table* t = e.item().as_table_like();
      if (t == nullptr) continue;
      // The body goes under [x], which stands in for the one-part root key it was taken from, so
      // its members sit as deep as before. A document accepted right at the limit must therefore
      // be accepted again.
      auto back = toml::Document::parse("[x]\n" + t->body_text());
      ASSERT_TRUE(back.ok()) << t->body_text().substr(0, 60);
      EXPECT_TRUE(toml::same_value(*back->root().get_table("x"), *t));
    }
  }
}

// ---- Edits -------------------------------------------------------------------

TEST(TomlEditTest, SetKeepsDecorationPlainDropsIt) {
  const char* text =
      "model = \"old\"    # the model\n"
      "approval_policy=\"on-request\"  # ask first\n"
      "  indented   =   1   # keep me\n";
  // set_keep_decor swaps the value and leaves the indentation, the spacing around the equals sign
  // and the trailing comment. set_plain writes the line anew as key = value, so the tight spacing
  // and the comment of approval_policy are gone.
  const std::string out = edited(text, [](toml::Table& root) {
    root.set_keep_decor("model", toml::Value::string("o3"));
    root.set_plain("approval_policy", toml::Value::string("never"));
    root.set_keep_decor("indented", toml::Value::integer(2));
  });
  EXPECT_EQ(out,
            "model = \"o3\"    # the model\n"
            "approval_policy = \"never\"\n"
            "  indented   =   2   # keep me\n");
}

TEST(TomlEditTest, NewRootKeyLandsBeforeTheFirstHeaderAndItsComments) {
  const char* text =
      "# Codex\n"
      "model = \"o3\"\n"
      "\n"
      "# providers follow\n"
      "[model_providers.relay]\n"
      "name = \"Relay\"\n";
  // A root key written after the header would belong to model_providers.relay. It therefore goes
  // right after the last root line, and the blank line and comment above the header stay with the
  // header.
  const std::string out = edited(
      text, [](toml::Table& root) { root.set("model_provider", toml::Value::string("relay")); });
  EXPECT_EQ(out,
            "# Codex\n"
            "model = \"o3\"\n"
            "model_provider = \"relay\"\n"
            "\n"
            "# providers follow\n"
            "[model_providers.relay]\n"
            "name = \"Relay\"\n");

  // Without any root key the new one still precedes the header.
  EXPECT_EQ(
      edited("[t]\nx = 1\n", [](toml::Table& root) { root.set("a", toml::Value::integer(1)); }),
      "a = 1\n[t]\nx = 1\n");
}

TEST(TomlEditTest, NewKeysOfATableFollowItsLastLine) {
  struct Case {
    const char* name;
    const char* text;
    // Path from the root to the table that gets the new key, followed with get_table one name at a
    // time.
    std::vector<std::string> table;
    const char* expected;
  };
  // In the first case a key added at the very end would become part of t.sub. In the second, a has
  // no header, so the key is written as a.new and joins the last of a's lines, even though b
  // stands between them.
  const Case cases[] = {
      {"before a sub-table header",
       "[t]\nx = 1\n\n[t.sub]\ny = 2\n",
       {"t"},
       "[t]\nx = 1\nnew = true\n\n[t.sub]\ny = 2\n"},
      {"after the dotted lines of its own table",
       "a.x = 1\nb = 2\na.z = 3\nc = 4\n",
       {"a"},
       "a.x = 1\nb = 2\na.z = 3\na.new = true\nc = 4\n"},
      {"inside braces", "t = {x = 1}\n", {"t"}, "t = {x = 1, new = true}\n"},
      {"into empty braces", "t = {}\n", {"t"}, "t = { new = true }\n"},
      {"after a last line without a line break", "[t]\nx = 1", {"t"}, "[t]\nx = 1\nnew = true\n"},
  };
  for (const Case& c : cases) {
    const std::string out = edited(c.text, [&](toml::Table& root) {
      toml::Table* t = &root;
      for (const std::string& k : c.table) t = t->get_table(k);
      t->set("new", toml::Value::boolean(true));
    });
    EXPECT_EQ(out, c.expected) << c.name;
  }
  // An element of an array of tables takes new keys in its own section.
  EXPECT_EQ(edited("[[a]]\nx = 1\n[[a]]\nx = 2\n",
                   [](toml::Table& root) {
                     (*root.get("a")->as_array_of_tables())[0].set("y", toml::Value::integer(9));
                   }),
            "[[a]]\nx = 1\ny = 9\n[[a]]\nx = 2\n");
}

TEST(TomlEditTest, RemoveTakesTheLineAndItsOwnCommentButNotTheSeparatedOnes) {
  struct Case {
    const char* name;
    const char* text;
    const char* key;
    const char* expected;
  };
  // A comment directly above a key belongs to it and goes with it. A blank line in between breaks
  // that bond, which is how a file header survives the removal of the first key. For a table the
  // rule covers its header, and its sub-tables go as well, even where they have headers of their
  // own.
  const Case cases[] = {
      {"plain line", "a = 1\nb = 2\nc = 3\n", "b", "a = 1\nc = 3\n"},
      {"comment directly above goes", "a = 1\n# about b\nb = 2\nc = 3\n", "b", "a = 1\nc = 3\n"},
      {"file header stays", "# Codex config\n\nfirst = 1\nsecond = 2\n", "first",
       "# Codex config\n\nsecond = 2\n"},
      {"blank line before a group stays", "a = 1\n\n# group\nb = 2\n[t]\n", "b", "a = 1\n\n[t]\n"},
      {"whole table with sub-tables", "x = 1\n\n# old\n[t]\ny = 2\n[t.u]\nz = 3\n[k]\nw = 4\n", "t",
       "x = 1\n\n[k]\nw = 4\n"},
      {"dotted table", "a.x = 1\nb = 2\na.y = 3\n", "a", "b = 2\n"},
      {"array of tables", "[[a]]\nx = 1\n[[a]]\nx = 2\n[b]\n", "a", "[b]\n"},
      // Nothing follows: the blank line that set the section apart goes too,
      // but a separated comment stays.
      {"last section", "x = 1\n\n[t]\ny = 2\n", "t", "x = 1\n"},
      {"last section, CRLF", "x = 1\r\n\r\n[t]\r\ny = 2\r\n", "t", "x = 1\r\n"},
      {"last section after a comment", "x = 1\n\n# notes\n\n[t]\ny = 2\n", "t",
       "x = 1\n\n# notes\n\n"},
  };
  for (const Case& c : cases) {
    // Declared outside the lambda because edited() returns only the text. The removed item is
    // handed back to the caller, so its presence can be checked next to the print.
    std::optional<toml::Item> removed;
    const std::string out =
        edited(c.text, [&](toml::Table& root) { removed = root.remove(c.key); });
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_TRUE(removed.has_value()) << c.name;
  }
  // Removing the first member keeps the padding inside the braces, while removing the last, below,
  // also takes the comma and the space before it. A leftover comma would not parse, as TOML 1.0
  // allows no trailing comma in an inline table.
  EXPECT_EQ(
      edited("t = { a = 1, b = 2 }\n", [](toml::Table& root) { root.get_table("t")->remove("a"); }),
      "t = { b = 2 }\n");
  EXPECT_EQ(
      edited("t = {a = 1 , b = 2}\n", [](toml::Table& root) { root.get_table("t")->remove("b"); }),
      "t = {a = 1}\n");
  toml::Document doc = parse("a = 1\n");
  // Removing an absent key is no error; the empty result is how a caller can tell.
  EXPECT_FALSE(doc.root().remove("missing").has_value());
}

TEST(TomlEditTest, NestedTablesGetImplicitParentsWithoutHeaders) {
  const std::string out = edited("model = \"o3\"\n", [](toml::Table& root) {
    // ensure_table creates the missing steps of the path and returns the last one. Only that one
    // gets a header; model_providers stays implicit because it holds no values itself.
    toml::Table* relay = root.ensure_table({"model_providers", "relay"}).value();
    relay->set("name", toml::Value::string("Relay"));
    relay->set("requires_openai_auth", toml::Value::boolean(false));
  });
  EXPECT_EQ(out,
            "model = \"o3\"\n"
            "\n"
            "[model_providers.relay]\n"
            "name = \"Relay\"\n"
            "requires_openai_auth = false\n");

  // Marking an existing parent implicit drops its empty header line.
  EXPECT_EQ(
      edited("[model_providers]\n[model_providers.a]\nx = 1\n",
             [](toml::Table& root) { root.get_table("model_providers")->set_implicit(true); }),
      "[model_providers.a]\nx = 1\n");
  // An implicit table that gets a key of its own prints its header again.
  EXPECT_EQ(
      edited("[a.b]\nx = 1\n",
             [](toml::Table& root) { root.get_table("a")->set("y", toml::Value::integer(2)); }),
      "[a]\ny = 2\n[a.b]\nx = 1\n");

  // The path runs through a, which is an integer. That must be an error, because making a table
  // there would overwrite the user's value.
  toml::Document doc = parse("a = 1\nt = {}\n");
  EXPECT_FALSE(doc.root().ensure_table({"a", "b"}).ok());
  // An inline table cannot be extended by a header elsewhere in the file, so the new child has to
  // be written inside its braces.
  ASSERT_TRUE(doc.root().ensure_table({"t", "u"}).ok());
  EXPECT_EQ(doc.to_string(), "a = 1\nt = { u = {} }\n");
}

// Edits that could silently change what the file means if the printer only
// followed the layout: every value must still be there, in its own table.
TEST(TomlEditTest, EditsNeverMoveOrDropValues) {
  // The last provider goes; the emptied implicit parent still exists.
  EXPECT_EQ(edited("[model_providers.a]\nx = 1\n",
                   [](toml::Table& root) { root.get_table("model_providers")->remove("a"); }),
            "[model_providers]\n");
  // A table made by dotted keys that loses its last key stays, empty.
  EXPECT_EQ(edited("a.x = 1\nb = 2\n",
                   [](toml::Table& root) { root.get_table("a")->remove("x"); }),
            "b = 2\na = {}\n");
  // A new sub-table of an [[array]] element that is not the last one must
  // print before the next element, or it would belong to that one.
  EXPECT_EQ(edited("[[a]]\nx = 1\n[[a]]\nx = 2\n",
                   [](toml::Table& root) {
                     toml::Table sub;
                     sub.set("y", toml::Value::integer(1));
                     (*root.get("a")->as_array_of_tables())[0].set("t", toml::Item(std::move(sub)));
                   }),
            "[[a]]\nx = 1\n[a.t]\ny = 1\n[[a]]\nx = 2\n");
  // A value taken out of a multi-line array keeps to one line in its new place.
  EXPECT_EQ(edited("arr = [\n  1, # one\n  2,\n]\n",
                   [](toml::Table& root) {
                     // Taken as a copy, since the next line adds to the very table that holds the
                     // array. The copy still carries the line break and indentation it had inside
                     // the brackets.
                     const toml::Value second = (*root.get_value("arr")->as_array())[1];
                     root.set("b", toml::Item(second));
                   }),
            "arr = [\n  1, # one\n  2,\n]\nb = 2\n");
}

TEST(TomlEditTest, LargeTablesFindEveryKeyThroughRemovalsAndAdditions) {
  // Tables past a handful of members are looked up through an index; it has
  // to follow every removal and addition, and catch duplicates while parsing.
  std::string text;
  for (int i = 0; i < 50; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  // Both duplicates must be found among 50 keys. The second is written with quotes, which do not
  // make it another key: "k12" and k12 are the same name.
  EXPECT_FALSE(toml::Document::parse(text + "k37 = 1\n").ok());
  EXPECT_FALSE(toml::Document::parse(text + "\"k12\" = 1\n").ok());

  toml::Document doc = parse(text);
  toml::Table& root = doc.root();
  // Takes out every third key, 0 to 48, which is 17 of the 50. The next loop adds 70, so 103
  // remain and the index has to survive both many removals and further growth.
  for (int i = 0; i < 50; i += 3) ASSERT_TRUE(root.remove("k" + std::to_string(i)).has_value());
  for (int i = 50; i < 120; ++i) root.set("k" + std::to_string(i), toml::Value::integer(i));
  for (int i = 0; i < 120; ++i) {
    const toml::Item* it = root.get("k" + std::to_string(i));
    if (i < 50 && i % 3 == 0) {
      EXPECT_EQ(it, nullptr) << i;
    } else {
      // A survivor must be found under its own name with its own number, which would expose an
      // index that still points at positions from before the removals.
      ASSERT_NE(it, nullptr) << i;
      EXPECT_EQ(it->as_integer(), i);
    }
  }
  EXPECT_EQ(root.get("k120"), nullptr);
  // A key stored twice would make this parse fail, so it also checks that the additions left no
  // duplicates.
  auto again = toml::Document::parse(doc.to_string());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(toml::same_value(again->root(), root));
}

TEST(TomlEditTest, CrlfDocumentsKeepCrlfOnNewLines) {
  const std::string text = kovra_test::read_file(fixtures() / "codex_crlf.toml");
  // The three edits write new lines in three places: among the root keys, inside an existing
  // table, and as a new section at the end.
  const std::string out = edited(text, [](toml::Table& root) {
    root.set("approval_policy", toml::Value::string("never"));
    root.get_table("model_providers")->get_table("relay")->set("x", toml::Value::integer(1));
    root.ensure_table({"features"}).value()->set("multi_agent", toml::Value::boolean(true));
  });
  // Looks at each line break in the output, old and new, so a single bare LF from one of the edits
  // is found and its offset reported.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n') {
      ASSERT_TRUE(i > 0 && out[i - 1] == '\r') << "bare LF at " << i << "\n" << out;
    }
  }
  EXPECT_NE(out.find("approval_policy = \"never\"\r\n\r\n[model_providers.relay]"),
            std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\n\r\n[features]\r\nmulti_agent = true\r\n"));
}

TEST(TomlEditTest, ReplacingATableKeepsItsHeaderLineAndPlace) {
  const char* text =
      "[model_providers.custom]  # legacy alias\n"
      "name = \"old\"\n"
      "[model_providers.relay]\n"
      "name = \"Relay\"\n"
      "base_url = \"https://r.example/v1\"\n"
      "[after]\n";
  const std::string out = edited(text, [](toml::Table& root) {
    toml::Table* providers = root.get_table("model_providers");
    // A real copy, so renaming the alias leaves relay as it was; the expected text still shows
    // Relay under its own header.
    toml::Table copy = *providers->get_table("relay");
    copy.set_keep_decor("name", toml::Value::string("alias"));
    // Because custom already exists, its header line keeps its place and comment, and just the
    // body under it is replaced.
    providers->set("custom", toml::Item(std::move(copy)));
  });
  EXPECT_EQ(out,
            "[model_providers.custom]  # legacy alias\n"
            "name = \"alias\"\n"
            "base_url = \"https://r.example/v1\"\n"
            "[model_providers.relay]\n"
            "name = \"Relay\"\n"
            "base_url = \"https://r.example/v1\"\n"
            "[after]\n");

  // A value taking a table's place, and a table taking a value's.
  EXPECT_EQ(edited("a = 1\n[t]\nx = 1\n[u]\n",
                   [](toml::Table& root) {
                     // Neither member can stay where the old one was. The value t has to come
                     // before the first header to remain a root key, and a header [a] on the first
                     // line would take in the keys after it, so the new table goes to the end.
                     root.set("t", toml::Value::string("v"));
                     root.set("a", toml::Item(toml::Table()));
                   }),
            "t = \"v\"\n[u]\n\n[a]\n");
}

TEST(TomlEditTest, ItemsPrintedOnTheirOwnReadBack) {
  toml::Document doc = parse(kovra_test::read_file(fixtures() / "codex_commented.toml"));
  toml::Table& root = doc.root();
  const toml::Table* agents = root.get_table("agents");
  // An item's text begins right after the equals sign and includes the space there and the
  // trailing comment. That is why the restore below joins it to "__item =" without adding a space.
  EXPECT_EQ(agents->get("max_threads")->to_string(), " 4 # per session");
  EXPECT_EQ(root.get("model")->to_string(), " \"gpt-5-codex\"            # the default model");

  // A value restored from its text comes back with its layout.
  auto restored = toml::Document::parse("__item =" + agents->get("max_threads")->to_string());
  ASSERT_TRUE(restored.ok());
  // The copied item brings its layout along, so the new line has the comment from agents although
  // its key is different.
  root.get_table("features")->set("threads", *restored->root().get("__item"));
  EXPECT_NE(doc.to_string().find("threads = 4 # per session\n"), std::string::npos);

  // A table body, sub-tables included, reads back under any header.
  const toml::Table* relay = root.get_table("model_providers")->get_table("relay");
  // The body has no header line, so the caller chooses the name to put it under. Dotted keys stay
  // dotted and keep their own quoting.
  const std::string body = relay->body_text();
  EXPECT_EQ(body,
            "name = \"Relay\"\n"
            "base_url = \"https://relay.example.com/v1\"   # trailing comment\n"
            "wire_api = \"responses\"\n"
            "experimental_bearer_token = \"sk-test-0000\"\n"
            "requires_openai_auth = false\n"
            "http_headers.\"X-Client\" = \"desktop\"\n"
            "http_headers.'X-Trace' = 'on'\n");
  auto back = toml::Document::parse("[__restore]\n" + body);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(toml::same_value(*back->root().get_table("__restore"), *relay));

  // Put back under another name, the body gets that header.
  toml::Table moved = *back->root().get_table("__restore");
  // The table was parsed under __restore, yet its header must follow the key it is stored under
  // now, not the one it was read with.
  root.get_table("model_providers")->set("moved", toml::Item(std::move(moved)));
  const std::string out = doc.to_string();
  EXPECT_NE(out.find("\n[model_providers.moved]\nname = \"Relay\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nhttp_headers.\"X-Client\" = \"desktop\"\n"), std::string::npos) << out;
  auto reparsed = toml::Document::parse(out);
  ASSERT_TRUE(reparsed.ok()) << out;
  EXPECT_TRUE(
      toml::same_value(*reparsed->root().get_table("model_providers")->get_table("moved"), *relay));
}

TEST(TomlEditTest, TablesPutIntoInlineTablesBecomeInline) {
  // The new tables are built as ordinary ones, with no hint that they will be inline. Entering a
  // braced parent decides it, and that reaches down to headers. The slash in the new key is not
  // allowed in a bare key, hence the quotes in the output.
  const std::string out = edited("providers = { a = { x = 1 } }\n", [](toml::Table& root) {
    toml::Table entry;
    entry.set("type", toml::Value::string("openai"));
    toml::Table headers;
    headers.set("X", toml::Value::string("1"));
    entry.set("headers", toml::Item(std::move(headers)));
    root.get_table("providers")->set("kovra/selected", toml::Item(std::move(entry)));
  });
  EXPECT_EQ(out,
            "providers = { a = { x = 1 }, \"kovra/selected\" = { type = \"openai\", headers = { X "
            "= \"1\" } } }\n");
}

// ---- Plain values and JSON -----------------------------------------------------

TEST(TomlValueTest, SameValueIgnoresLayoutAndOrder) {
  toml::Document a = parse("[t]\nx = 1\ny = [1, 2.5, \"s\"]\nd = 1979-05-27 07:32:00z\n");
  // The same data as the first document in another dress: an inline table, another key order, 0x1
  // for 1, 2.50 for 2.5, single quotes, and a date-time with a T and a zero fraction. The third
  // document differs only in x, so the comparison is shown to look at values.
  toml::Document b = parse("t = { y = [ 1, 2.50, 's' ], d = 1979-05-27T07:32:00.000Z, x = 0x1 }\n");
  toml::Document c = parse("t = { y = [ 1, 2.50, 's' ], d = 1979-05-27T07:32:00Z, x = 2 }\n");
  EXPECT_TRUE(toml::same_value(a.root(), b.root()));
  EXPECT_FALSE(toml::same_value(a.root(), c.root()));
  // NaN counts as equal to NaN here, unlike in floating-point comparison; otherwise a document
  // containing one could never match its own print. An integer and a float stay different, even
  // for 1 and 1.0.
  EXPECT_TRUE(toml::same_value(parse("a = nan").root(), parse("a = -nan").root()));
  EXPECT_FALSE(toml::same_value(parse("a = 1").root(), parse("a = 1.0").root()));
  EXPECT_TRUE(toml::same_value(parse("[[a]]\nx = 1\n").root(), parse("a = [{x = 1}]").root()));
}

TEST(TomlValueTest, ToJsonSortsKeysAndTagsDatetimes) {
  toml::Document doc = parse(
      "b = 1\na = { z = inf, y = 2.5 }\nwhen = 2024-05-01 09:30:00Z\nlist = [[1], [\"x\"]]\n");
  // Keys are sorted at each level, so y comes before z inside a. JSON has no infinity, so inf
  // becomes null. A date-time is wrapped in an object with a marker key and keeps its text as
  // written, which tells it apart from a plain string.
  EXPECT_EQ(toml::to_json(doc.root()).dump(),
            R"({"a":{"y":2.5,"z":null},"b":1,"list":[[1],["x"]],)"
            R"("when":{"$__toml_private_datetime":"2024-05-01 09:30:00Z"}})");
  EXPECT_EQ(toml::to_json(doc.root(), {.sort_keys = false}).begin().key(), "b");
}

TEST(TomlValueTest, FromJsonBuildsTablesAndRefusesWhatTomlCannotHold) {
  const auto spec = kovra_core::json::Json::parse(
      R"({"command":"npx","args":["-y","srv"],"env":{"TOKEN":"t","N":2},"ratio":0.5,"on":true})");
  auto table = toml::table_from_json(spec);
  ASSERT_TRUE(table.ok());
  toml::Document doc;
  doc.root().ensure_table({"mcp_servers"}).value()->set("docs", toml::Item(std::move(*table)));
  // The table mcp_servers is named as the last step of ensure_table, so it prints a header even
  // though it has no keys of its own. Inside docs the nested env object is written in braces
  // instead of as a further section.
  EXPECT_EQ(doc.to_string(),
            "[mcp_servers]\n"
            "\n"
            "[mcp_servers.docs]\n"
            "command = \"npx\"\n"
            "args = [\"-y\", \"srv\"]\n"
            "env = { TOKEN = \"t\", N = 2 }\n"
            "ratio = 0.5\n"
            "on = true\n");
  auto reparsed = toml::Document::parse(doc.to_string());
  ASSERT_TRUE(reparsed.ok());
  // to_json sorts by default, so the source is sorted as well before the two are compared.
  EXPECT_EQ(toml::to_json(*reparsed->root().get_table("mcp_servers")->get("docs")),
            kovra_core::json::sort_keys(spec));

  // TOML has no null, at the top or inside an array. The large number is 2^64 - 1, beyond the
  // signed 64-bit range that integers use here. An array cannot serve as a table.
  const char* refused[] = {R"({"a":null})", R"({"a":[1,null]})", R"({"a":18446744073709551615})",
                           R"([1])"};
  for (const char* text : refused) {
    EXPECT_FALSE(toml::table_from_json(kovra_core::json::Json::parse(text)).ok()) << text;
  }
  kovra_core::json::Json deep = 1;
  // Wraps the number in one more array each round, ending five levels past the limit, so the depth
  // rule holds for values built from JSON and not just for parsed text.
  for (std::size_t i = 0; i < toml::kMaxDepth + 5; ++i)
    deep = kovra_core::json::Json::array({deep});
  EXPECT_FALSE(toml::value_from_json(deep).ok());
}

TEST(TomlValueTest, NewValuesAreWrittenSoTheyReadBack) {
  struct Case {
    toml::Value value;
    const char* text;
  };
  const Case cases[] = {
      {toml::Value::string("a \"q\" \\ \n\t\x01 é"), R"("a \"q\" \\ \n\t\u0001 é")"},
      {toml::Value::integer(INT64_MIN), "-9223372036854775808"},
      {toml::Value::floating(3.0), "3.0"},
      {toml::Value::floating(1e300), "1e+300"},
      {toml::Value::floating(-0.0), "-0.0"},
      {toml::Value::floating(-INFINITY), "-inf"},
      {toml::Value::boolean(false), "false"},
      {toml::Value::datetime("1979-05-27T07:32:00+01:00").value(), "1979-05-27T07:32:00+01:00"},
      {toml::Value::array({toml::Value::integer(1), toml::Value::inline_table()}), "[1, {}]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.repr(), c.text);
    auto doc = toml::Document::parse(std::string("v = ") + c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    EXPECT_TRUE(toml::same_value(*doc->root().get_value("v"), c.value)) << c.text;
  }
  // Text that is not UTF-8 cannot be written as it is; the file stays readable.
  EXPECT_EQ(toml::Value::string("bad \xff byte").repr(), "\"bad \xEF\xBF\xBD byte\"");
  // The last byte opens a two-byte sequence that never ends. It becomes the replacement character
  // U+FFFD, whose bytes are EF BF BD, and since that is not allowed in a bare key the result is
  // quoted.
  EXPECT_EQ(toml::Key("k\xc3").repr(), "\"k\xEF\xBF\xBD\"");
  // Calendar dates are checked as well as the format: 2023 is not a leap year, so it has no 29
  // February.
  EXPECT_FALSE(toml::Value::datetime("2023-02-29").ok());
  EXPECT_EQ(toml::Key("a b").repr(), "\"a b\"");
  EXPECT_EQ(toml::Key("bare-key_1").repr(), "bare-key_1");
  // An empty name is a legal key, but only in quotes; written bare, nothing would stand before the
  // equals sign.
  EXPECT_EQ(toml::Key("").repr(), "\"\"");
}

}  // namespace

namespace {

TEST(TomlReadBackTest, ChangedSpansAreCheckedAgainstTheDocument) {
  const std::string text =
      "# settings\nmodel = \"a\" # pinned\n\n[servers.one]\ncmd = \"x\"\n\n"
      "[servers.two]\ncmd = \"y\"\nlist = [\n  1,\n  2,\n]\n\n[tail]\nk = 1\n";
  toml::Document doc = parse(text);
  // Together these edits leave three kinds of changed span: a replaced value with its comment
  // kept, a value set inside a later section, and a section that did not exist before.
  doc.root().set_keep_decor("model", toml::Value::string("b"));
  doc.root().get_table("servers")->get_table("two")->set("cmd", toml::Value::string("z"));
  auto providers = doc.root().ensure_table({"providers", "relay"});
  ASSERT_TRUE(providers.ok());
  (*providers)->set("base", toml::Value::string("https://r"));
  const std::string out = doc.to_string();
  // The true print has to be accepted first, or the refusals below would prove nothing.
  ASSERT_TRUE(doc.reads_back(text, out)) << out;

  struct Case {
    const char* what;
    std::string printed;
  };
  // Returns the good print with the first match of `from` replaced, so each case differs in one
  // spot. `from` has to occur in the print: otherwise find gives npos and replace throws.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = out;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The last case adds valid TOML and changes no existing line, yet list now falls under [moved]
  // instead of servers.two. Looking at the changed lines alone would miss that, so the check has
  // to notice that a header changes the meaning of what follows it.
  const Case refused[] = {
      {"a value the document does not hold", replaced("\"z\"", "\"w\"")},
      {"an extra key", replaced("base = ", "extra = 1\nbase = ")},
      {"a span that does not parse", replaced("model = \"b\"", "model = \"b")},
      {"a header that moves the lines after it",
       replaced("cmd = \"z\"\n", "cmd = \"z\"\n[moved]\n")},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(doc.reads_back(text, c.printed)) << c.what;
  }
  // Not the text the document was parsed from; a document never parsed.
  EXPECT_FALSE(doc.reads_back(text + "\n", out));
  // A default-constructed document has no source text to measure changes against, so even an empty
  // text is refused.
  EXPECT_FALSE(toml::Document().reads_back("", "a = 1\n"));
}

// The edit is correct and the print is the document's own, but reads_back still says no. False
// therefore means "not shown", not "wrong", and a caller has to fall back to parsing the whole
// text, as edited() does in any case.
TEST(TomlReadBackTest, ArraysOfTablesAreLeftToAFullParse) {
  const std::string text = "[[srv]]\nname = \"a\"\n\n[[srv]]\nname = \"b\"\n";
  toml::Document doc = parse(text);
  auto* srv = doc.root().get("srv")->as_array_of_tables();
  ASSERT_NE(srv, nullptr);
  (*srv)[1].set("name", toml::Value::string("c"));
  EXPECT_FALSE(doc.reads_back(text, doc.to_string()));
}

}  // namespace
