// Internals shared by the TOML parser, printer and editor. Not for use
// outside core/toml*.cpp.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/formats/toml.h"

namespace kovra_core::toml::detail {

// Position of a section (or order of a line) that an edit added: after
// everything that was parsed, in tree order among themselves.
inline constexpr double kUnplaced = std::numeric_limits<double>::infinity();

bool is_bare_key(std::string_view name);
// A basic string literal ("...") that reads back as `text`.
std::string quote_basic(std::string_view text);
std::string format_float(double v);
// Validates one of the four date-time forms, exactly as the whole text.
std::optional<Datetime> read_datetime(std::string_view text);

// Where the statements of a parsed text begin: each key/value line and each
// table header, counted from the blank lines and comments above it, with the
// header line in force before it.
struct SourceMap {
  struct Statement {
    std::size_t start;    // first byte of the leading blank lines and comments
    std::size_t context;  // index in `headers` of the section in force before it
    bool header;
  };
  struct Header {
    std::size_t begin;  // the "["
    std::size_t end;    // after the line break that ends the header line
    bool array;         // [[name]]
  };
  std::size_t size = 0;  // of the text
  std::vector<Statement> statements;
  std::vector<Header> headers{Header{0, 0, false}};  // [0]: the root, no text
};

// A key/value line (or a member between braces) found below a section's table.
struct LineRef {
  Table::Entry* entry;
  Table* table;                  // the table that holds the entry
  std::vector<const Key*> path;  // keys from the section's table down to `table`
};

// A section: the root, a [table] or one [[array]] element.
struct SectionRef {
  Table* table;
  std::vector<const Key*> path;  // keys from the root
  bool array_element;
};

class Printer {
 public:
  // `size_hint`: about how long the text will be (the parsed text's size).
  static std::string document(const Table& root, std::size_t size_hint = 0);
  static std::string body(const Table& table);
  // A value's text without its decoration.
  static std::string value_text(const Value& v);
  // An item written as an inline value (tables as inline tables).
  static std::string inline_text(const Item& item);

  // Every key/value line printed in the section of `owner` (through tables
  // made by dotted keys), in print order.
  static std::vector<LineRef> lines(Table& owner);
  // The sections below `table` (itself excluded), in print order.
  static std::vector<SectionRef> sections(Table& table);

 private:
  class Out;
  // Whether `owner`'s lines are its own value members in their order (no
  // table made by dotted keys, nothing moved): printed without collecting.
  static bool own_lines_in_order(const Table& owner);
  // Calls `fn` with each line of `owner` in print order, like lines().
  template <class Fn>
  static void each_line(Table& owner, Fn&& fn);
  static bool same_names(const std::vector<Key>& written, const std::vector<const Key*>& path);
  static void put_key(std::string& out, const Key& k);
  static std::string joined(const std::vector<const Key*>& path);
  static void collect_lines(Table& t, std::vector<const Key*>& path, std::vector<LineRef>& out);
  static void collect_sections(Table& t, std::vector<const Key*>& path,
                               std::vector<SectionRef>& out);
  static void put_line_keys(std::string& out, const LineRef& line);
  static void put_value(std::string& out, const Value& v);
  static void put_value_text(std::string& out, const Value& v);
  static std::string inline_table_text(const Table& t);
  static void print_line(Out& out, const LineRef& line, bool own_layout);
  static void print_section(Out& out, Table& t, const std::vector<const Key*>& path,
                            bool array_element, std::size_t bom);
  static bool print_sections_in_tree_order(Out& out, Table& t, std::vector<const Key*>& path,
                                           double& last, std::size_t bom);
};

// What the edits of Table share.
struct Editor {
  static Table* root_of(Table& t);
  static const std::string& newline_of(const Table& t);
  // The table whose section prints `t`'s lines: `t`, or for a table made by
  // dotted keys the nearest ancestor that is not.
  static Table* owner_of(Table& t);
  static double order_of(const Table::Entry& e) { return e.order_; }
  // Gives a new line of `target` its place: after the last line of `target`.
  static void place_line(Table& target, Table::Entry& entry);
  // Marks every section of a new subtree as new (printed after the rest) or,
  // for a table taking another's place, as standing at `position`.
  static void place_sections(Table& top, double position);
  // Where a new section below `parent` goes: after the rest of the document,
  // or inside the [[array]] element that holds `parent`.
  static double new_position(Table& parent);
  static void place_new_sections(Table& parent, Item& item);
  // A table made by dotted keys that lost its last key becomes `key = {}`.
  static void to_empty_inline(Table& t);
  // Before `doomed` disappears from the printed text: the blank lines and
  // comments standing apart above its lines and headers move to the text that
  // follows them, so that only the member's own text goes.
  static void keep_detached_text(Table& holder, Table::Entry& doomed);
  static void keep_detached(Table& holder, const std::unordered_set<const void*>& doomed);
  // Decoration that keeps a value on its line: white space before it, white
  // space and at most a comment after it (a value taken from an array may
  // carry line breaks; one between braces may carry no comment).
  static void fit_decor(Value& v, bool in_braces);
  // A new key/value member of `t`: its layout and place.
  static void settle_line(Table& t, Table::Entry& e, bool was_empty);
  static void to_inline(Table& t);
  static void to_standard(Table& t, bool dotted);
  // Makes `item` fit in `parent` (inline or standard).
  static Item fit(Table& parent, Item item);
  static void adopt(Table& parent, Item& item);
};

}  // namespace kovra_core::toml::detail
