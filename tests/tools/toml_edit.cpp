// Test tool: applies seeded random edits to TOML files and reports, for each
// edit session, the operations it made (with the values in the tagged JSON
// form of toml-test) and the printed result, so that an independent reader
// can check the result holds what the operations intended.
//
//   kovra-toml-edit SEED SESSIONS FILE...
//
// Output: {"files": [{"file": F, "cases": [{"ops": [...], "toml": T,
// "reparsed": bool}, ...]}, ...]}. Paths in operations are lists of keys and
// array-of-tables indexes from the root.
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/formats/toml.h"

namespace toml = kovra_core::toml;
using Json = nlohmann::ordered_json;

namespace {

// Makes random edits on a parsed document and records what each does to the data. All choices come
// from one generator in call order, so adding, dropping or moving a single draw changes everything
// that follows it for the same seed.
class Editor {
 public:
  explicit Editor(std::uint64_t seed) : rng_(seed) {}

  // Parses the text afresh, so sessions of one editor share only the generator. The edits pile up
  // on one document, and the ops have to be replayed in order because a later path may run through
  // a table that an earlier op made. Text that does not parse gives an object holding only the
  // error.
  Json session(const std::string& text) {
    auto doc = toml::Document::parse(text);
    Json out = Json::object();
    if (!doc.ok()) {
      out["error"] = doc.error().message();
      return out;
    }
    Json ops = Json::array();
    // One to eight attempts. An edit that does not apply returns null and is left out, so the list
    // can be shorter than count, or empty.
    const int count = 1 + pick(8);
    for (int i = 0; i < count; ++i) {
      Json op = edit(doc->root());
      if (!op.is_null()) ops.push_back(std::move(op));
    }
    out["ops"] = std::move(ops);
    out["toml"] = doc->to_string();
    // Tells only that the printed text parses, not that it holds the right values.
    out["reparsed"] = toml::Document::parse(out["toml"].get<std::string>()).ok();
    return out;
  }

 private:
  // A table an edit may work on. The pointer leads into the live document and can dangle once an
  // edit replaces or removes a table, so the list is built again for each edit.
  struct Target {
    toml::Table* table;
    Json path;
    bool array_element;
  };

  // Uniform over 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  // Lists t first and then the tables below it, depth first, so the result is never empty. A table
  // a holding an array of two tables b gives the paths [], ["a"], ["a","b",0] and ["a","b",1].
  void collect(toml::Table& t, const Json& path, bool element, std::vector<Target>& out) {
    out.push_back({&t, path, element});
    for (toml::Table::Entry& e : t.entries()) {
      Json sub = path;
      sub.push_back(e.key().name());
      if (toml::Table* c = e.item().as_table_like()) {
        collect(*c, sub, false, out);
      } else if (toml::ArrayOfTables* a = e.item().as_array_of_tables()) {
        for (std::size_t i = 0; i < a->size(); ++i) {
          Json at = sub;
          at.push_back(i);
          collect((*a)[i], at, true, out);
        }
      }
    }
  }

  // About half the time this returns a key the table already has, so edits hit existing members as
  // well as adding new ones. The fixed keys include ones TOML must quote: x.y is a single key with
  // a dot in it, not a path of two.
  std::string random_key(const toml::Table& t) {
    if (!t.empty() && chance(50)) return t.entries()[pick(static_cast<int>(t.size()))].key().name();
    static const char* kKeys[] = {
        "new", "k1",   "a b",   "x.y",  "",      "\xC3\xA9",    "kovra/selected",   "-",
        "1",   "true", "model", "name", "\"q\"", "multi_agent", "key with 'quotes'"};
    return kKeys[pick(static_cast<int>(std::size(kKeys)))];
  }

  // Joins zero to eight pieces chosen to need escaping or to clash with TOML syntax. Each piece
  // holds whole UTF-8 characters, so the result is valid UTF-8 in whatever order they fall.
  std::string random_string() {
    static const char* kPieces[] = {"a",
                                    "Z",
                                    " ",
                                    "\"",
                                    "'",
                                    "\\",
                                    "\n",
                                    "\t",
                                    "\x01",
                                    "\x7f",
                                    "\xC3\xA9",
                                    "\xE2\x82\xAC",
                                    "\xF0\x9F\x98\x80",
                                    "#",
                                    "=",
                                    "[",
                                    "]",
                                    "'''",
                                    "\"\"\"",
                                    "\r\n"};
    std::string s;
    const int n = pick(9);
    for (int i = 0; i < n; ++i) s += kPieces[pick(static_cast<int>(std::size(kPieces)))];
    return s;
  }

  // A random value and its tagged form.
  std::pair<toml::Value, Json> random_value(int depth) {
    // Kinds 5 and 6 are the containers. They can be drawn at depths 0 to 2, while depth 3 draws
    // only from the five scalar kinds, which ends the recursion.
    const int kind = pick(depth > 2 ? 5 : 7);
    auto tagged = [](const char* type, std::string value) {
      return Json::object({{"type", type}, {"value", std::move(value)}});
    };
    switch (kind) {
      case 0: {
        std::string s = random_string();
        return {toml::Value::string(s), tagged("string", s)};
      }
      case 1: {
        static const std::int64_t kInts[] = {0, 1, -1, 42, INT64_MAX, INT64_MIN, 1000000};
        // Either a listed edge value or a number from -536870912 to 536870911.
        const std::int64_t v = chance(50) ? kInts[pick(7)] : pick(1 << 30) - (1 << 29);
        return {toml::Value::integer(v), tagged("integer", std::to_string(v))};
      }
      case 2: {
        static const double kFloats[] = {0.5,     -0.0,     1e300,     5e-324, 3.0,
                                         -2.5e-7, INFINITY, -INFINITY, NAN,    0.1};
        const double v = kFloats[pick(static_cast<int>(std::size(kFloats)))];
        toml::Value value = toml::Value::floating(v);
        // The tag uses the library's own repr, since std::to_string prints six decimals and would
        // turn 5e-324 into 0.000000.
        return {value, tagged("float", value.repr())};
      }
      case 3: {
        const bool v = chance(50);
        return {toml::Value::boolean(v), tagged("bool", v ? "true" : "false")};
      }
      case 4: {
        static const char* kDates[] = {"1979-05-27T07:32:00Z", "1979-05-27 07:32:00.5+01:30",
                                       "2000-02-29",           "07:32:00.123456",
                                       "1979-05-27t07:32:00",  "2024-01-01T00:00:00.999999-08:00"};
        const char* text = kDates[pick(static_cast<int>(std::size(kDates)))];
        // One tag covers dates, times and full datetimes here, with the text as listed and not
        // normalized.
        return {toml::Value::datetime(text).value(), tagged("datetime", text)};
      }
      case 5: {
        toml::Value arr = toml::Value::array();
        Json tags = Json::array();
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          auto [v, tag] = random_value(depth + 1);
          arr.as_array()->push_back(std::move(v));
          tags.push_back(std::move(tag));
        }
        return {std::move(arr), std::move(tags)};
      }
      default: {
        toml::Value table = toml::Value::inline_table();
        Json tags = Json::object();
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          const std::string key = random_key(*table.as_inline_table());
          auto [v, tag] = random_value(depth + 1);
          table.as_inline_table()->set(key, toml::Item(std::move(v)));
          // A key drawn twice replaces the earlier value in both the table and the tags, so the
          // two stay in step.
          tags[key] = std::move(tag);
        }
        return {std::move(table), std::move(tags)};
      }
    }
  }

  std::pair<toml::Table, Json> random_table() {
    toml::Table t;
    Json tags = Json::object();
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      const std::string key = random_key(t);
      auto [v, tag] = random_value(1);
      t.set(key, toml::Item(std::move(v)));
      tags[key] = std::move(tag);
    }
    return {std::move(t), std::move(tags)};
  }

  // Picks a table anywhere in the document and a key for it, then one of nine equally likely
  // cases. The returned op names that table and key and adds what the case did; null means the
  // case did not fit.
  Json edit(toml::Table& root) {
    std::vector<Target> targets;
    collect(root, Json::array(), false, targets);
    Target target = targets[pick(static_cast<int>(targets.size()))];
    toml::Table& t = *target.table;
    const std::string key = random_key(t);
    Json op = Json::object({{"path", target.path}, {"key", key}});
    switch (pick(9)) {
      case 0:
      case 1:
      case 2: {
        auto [v, tag] = random_value(0);
        // Three ways of storing a value, which may differ in layout, are all reported as the same
        // set, so the reader expects the same data from each.
        const int how = pick(3);
        if (how == 0) t.set_keep_decor(key, std::move(v));
        if (how == 1) t.set_plain(key, std::move(v));
        if (how == 2) t.set(key, toml::Item(std::move(v)));
        op["op"] = "set";
        op["value"] = std::move(tag);
        return op;
      }
      case 3: {
        if (!t.contains(key)) return nullptr;
        t.remove(key);
        op["op"] = "remove";
        return op;
      }
      case 4: {
        std::vector<std::string> path = {key};
        // The second name is drawn from t's keys too, though it is used one level further down.
        if (chance(50)) path.push_back(random_key(t));
        auto made = t.ensure_table(path);
        if (!made.ok()) return nullptr;
        auto [v, tag] = random_value(1);
        const std::string leaf = random_key(**made);
        (*made)->set(leaf, toml::Item(std::move(v)));
        op["op"] = "ensure";
        // These names are relative to the op's path. With path ["a"], tables ["k1","x.y"] and leaf
        // new, the value belongs at a, k1, x.y, new.
        op["tables"] = path;
        op["leaf"] = leaf;
        op["value"] = std::move(tag);
        return op;
      }
      case 5: {
        const Target& source = targets[pick(static_cast<int>(targets.size()))];
        // Copied before the set, because the source may be t itself or lie under the key about to
        // be replaced.
        toml::Table copy = *source.table;
        t.set(key, toml::Item(std::move(copy)));
        op["op"] = "copy";
        op["from"] = source.path;
        return op;
      }
      case 6: {
        // The root, inline and dotted tables and elements of arrays of tables are left out; the
        // flag is changed only on the remaining ones.
        if (&t == &root || t.is_inline() || t.is_dotted() || target.array_element) return nullptr;
        t.set_implicit(chance(50));
        op["op"] = "nothing";
        return op;
      }
      case 7: {
        // Half the draws go to reprint; the rest append, which needs the key to hold an array of
        // tables already.
        if (chance(50)) return reprint(t, key, op);
        toml::Item* item = t.get(key);
        if (item == nullptr || !item->is_array_of_tables()) return nullptr;
        auto [table, tags] = random_table();
        item->as_array_of_tables()->push_back(std::move(table));
        op["op"] = "append";
        op["value"] = std::move(tags);
        return op;
      }
      default: {
        auto [table, tags] = random_table();
        t.set(key, toml::Item(std::move(table)));
        op["op"] = "set";
        op["value"] = std::move(tags);
        return op;
      }
    }
  }

  // Prints a member on its own, reads that text back the way a recorded prior
  // value is restored and puts the result in the member's place: the value
  // must not change.
  Json reprint(toml::Table& t, const std::string& key, Json& op) {
    toml::Item* item = t.get(key);
    if (item == nullptr || item->is_array_of_tables()) return nullptr;
    if (const toml::Table* table = item->as_table()) {
      // The body is given a header of its own so that it parses as a document, and the table is
      // copied out because doc ends with this block.
      auto doc = toml::Document::parse("[__restore]\n" + table->body_text());
      if (!doc.ok()) return fail(op, doc.error().message());
      toml::Table restored = *doc->root().get_table("__restore");
      t.set(key, toml::Item(std::move(restored)));
    } else {
      auto doc = toml::Document::parse("__restore =" + item->to_string());
      if (!doc.ok()) return fail(op, doc.error().message());
      t.set(key, *doc->root().get("__restore"));
    }
    op["op"] = "nothing";
    return op;
  }

  // Marks the op as broken when the printed member cannot be read back. The member stays as it was
  // and the session goes on, so the failure shows up in the output.
  static Json fail(Json& op, const std::string& message) {
    op["op"] = "broken";
    op["message"] = message;
    return op;
  }

  std::mt19937_64 rng_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: kovra-toml-edit SEED SESSIONS FILE...\n";
    return 2;
  }
  const std::uint64_t seed = std::stoull(argv[1]);
  const int sessions = std::stoi(argv[2]);
  Json files = Json::array();
  for (int f = 3; f < argc; ++f) {
    std::ifstream in(argv[f], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each file gets its own seed from its place on the command line: with seed 1 the first file
    // uses 1000006 and the second 1000007. Reordering the files therefore changes their edits.
    Editor editor(seed * 1000003 + static_cast<std::uint64_t>(f));
    Json cases = Json::array();
    for (int s = 0; s < sessions; ++s) cases.push_back(editor.session(text));
    files.push_back(Json::object({{"file", argv[f]}, {"cases", std::move(cases)}}));
  }
  std::cout << Json::object({{"files", std::move(files)}}).dump() << "\n";
  return 0;
}
