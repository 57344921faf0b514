// A format-preserving TOML 1.0 document: parse a user's file, read it as typed
// values, change a few members and print it back. Everything an edit does not
// name keeps its exact text, so a document nobody changed prints back byte for
// byte, and a changed document differs only around the touched members.
//
// Every key, value and table keeps its source text and its decoration: for a
// value the white space before it and what follows it up to the end of its
// line (a same-line comment); for a key/value line or a table header the blank
// lines, comments and indentation above it. New members are written in the
// default layout `key = value`, with the document's line ending.
//
//   Result<Document> doc = toml::Document::parse(text);
//   toml::Table& root = doc->root();
//   root.set_keep_decor("model", toml::Value::string("o3"));   // keeps "# comment"
//   KOVRA_TRY(root.ensure_table({"model_providers", "relay"}))->set(
//       "name", toml::Value::string("Relay"));                  // new section
//   root.get_table("model_providers")->set_implicit(true);     // no [model_providers]
//   std::string out = doc->to_string();
//
// Handles (Table*, Item*) stay valid until the member that holds them is
// removed or replaced. The document is not thread-safe; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_core::toml {

// Deepest nesting the parser accepts: arrays and inline tables inside each
// other, and tables below the root. Deeper input is refused, never recursed.
inline constexpr std::size_t kMaxDepth = 128;

class Array;
class ArrayOfTables;
class Item;
class Table;
class Value;

namespace detail {
class Parser;
class Printer;
struct Editor;
struct SourceMap;
}  // namespace detail

// A date, a time or both, kept as written. `text` is what the document says;
// normalized() is the canonical spelling used to compare two date-times: a
// "T" separator, an upper-case "Z" and fractional seconds without trailing
// zeros.
struct Datetime {
  enum class Kind : std::uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };
  Kind kind = Kind::LocalDate;
  std::string text;

  std::string normalized() const;
  bool operator==(const Datetime& other) const {
    return kind == other.kind && normalized() == other.normalized();
  }
};

// A key of a table: its name and the text it was written with (bare, "basic"
// or 'literal'). A new key is written bare when it can be, else quoted.
class Key {
 public:
  explicit Key(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // The key as it is printed, without the white space around it.
  std::string repr() const;

 private:
  friend class detail::Parser;
  friend class detail::Printer;
  friend struct detail::Editor;
  friend class Table;

  std::string name_;
  std::string repr_;    // source text; empty for a new key
  std::string prefix_;  // white space before the key (inside a dotted key or header)
  std::string suffix_ = std::string(1, ' ');
};

enum class ValueType : std::uint8_t {
  String,
  Integer,
  Float,
  Boolean,
  Datetime,
  Array,
  InlineTable,
};

// A TOML value with its source text and decoration. Values made here get the
// default decoration: one space before, nothing after.
class Value {
 public:
  // Text that is not UTF-8 is written with U+FFFD for each bad sequence.
  static Value string(std::string text);
  static Value integer(std::int64_t v);
  // Non-finite values are written inf, -inf and nan.
  static Value floating(double v);
  static Value boolean(bool v);
  // One of the four date-time forms, validated like the parser does.
  static Result<Value> datetime(std::string_view text);
  static Value array();
  static Value array(std::vector<Value> items);
  // An inline table holding the members of `members` (its sub-tables become
  // inline tables too; comments cannot live inside braces and are dropped).
  static Value inline_table();
  static Value inline_table(Table members);

  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  ~Value();

  ValueType type() const;
  bool is_string() const { return type() == ValueType::String; }
  bool is_integer() const { return type() == ValueType::Integer; }
  bool is_float() const { return type() == ValueType::Float; }
  bool is_bool() const { return type() == ValueType::Boolean; }
  bool is_datetime() const { return type() == ValueType::Datetime; }
  bool is_array() const { return type() == ValueType::Array; }
  bool is_inline_table() const { return type() == ValueType::InlineTable; }

  // Typed reads; nullptr or nullopt for a value of another type.
  const std::string* as_string() const;
  std::optional<std::int64_t> as_integer() const;
  std::optional<double> as_float() const;
  std::optional<bool> as_bool() const;
  const Datetime* as_datetime() const;
  const Array* as_array() const;
  Array* as_array();
  const Table* as_inline_table() const;
  Table* as_inline_table();

  // Decoration: what stands before the value (white space) and after it (white
  // space and, at the end of a line, the same-line comment).
  const std::string& prefix() const { return prefix_; }
  const std::string& suffix() const { return suffix_; }
  // White space only, and after a value that ends a line at most a comment.
  void set_decor(std::string prefix, std::string suffix);
  // The value's own text, without decoration.
  std::string repr() const;
  // The value as the editor prints it on its own: prefix, text, suffix.
  std::string to_string() const;

 private:
  friend class detail::Parser;
  friend class detail::Printer;
  friend struct detail::Editor;
  friend class Array;
  friend class Table;

  using Payload = std::variant<std::string, std::int64_t, double, bool, Datetime,
                               std::unique_ptr<Array>, std::unique_ptr<Table>>;
  Value() = default;
  explicit Value(Payload payload);

  Payload payload_;
  std::string repr_;  // scalar source text; empty when the value was made here
  std::string prefix_ = std::string(1, ' ');
  std::string suffix_;
};

// The elements of an array value, with the layout between them.
class Array {
 public:
  Array() = default;
  Array(const Array& other) = default;
  Array& operator=(const Array& other) = default;
  Array(Array&&) noexcept = default;
  Array& operator=(Array&&) noexcept = default;

  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  Value& operator[](std::size_t i) { return values_[i]; }
  const Value& operator[](std::size_t i) const { return values_[i]; }
  std::vector<Value>::iterator begin() { return values_.begin(); }
  std::vector<Value>::iterator end() { return values_.end(); }
  std::vector<Value>::const_iterator begin() const { return values_.begin(); }
  std::vector<Value>::const_iterator end() const { return values_.end(); }
  // Appends with the spacing of the elements already there.
  void push_back(Value v);

 private:
  friend class detail::Parser;
  friend class detail::Printer;
  friend struct detail::Editor;
  friend class Value;

  std::vector<Value> values_;
  bool trailing_comma_ = false;
  std::string trailing_;  // text after the last element (and its comma) before "]"
};

// The elements of an array of tables ([[name]] sections).
class ArrayOfTables {
 public:
  ArrayOfTables() = default;
  ArrayOfTables(const ArrayOfTables& other);
  ArrayOfTables& operator=(const ArrayOfTables& other);
  ArrayOfTables(ArrayOfTables&&) noexcept = default;
  ArrayOfTables& operator=(ArrayOfTables&&) noexcept = default;

  std::size_t size() const { return tables_.size(); }
  bool empty() const { return tables_.empty(); }
  Table& operator[](std::size_t i) { return *tables_[i]; }
  const Table& operator[](std::size_t i) const { return *tables_[i]; }
  // Appends an element; it is printed as a new [[name]] section after the
  // existing content.
  Table& push_back(Table table);

 private:
  friend class Item;
  friend class Table;
  friend class detail::Parser;
  friend class detail::Printer;
  friend struct detail::Editor;

  std::vector<std::unique_ptr<Table>> tables_;
  Table* parent_ = nullptr;
};

// What a table holds under a key: a value, a table or an array of tables.
class Item {
 public:
  Item() = default;  // no item
  Item(Value value);
  Item(Table table);
  Item(ArrayOfTables tables);
  Item(const Item& other);
  Item& operator=(const Item& other);
  Item(Item&&) noexcept = default;
  Item& operator=(Item&&) noexcept = default;
  ~Item();

  bool is_none() const { return v_.index() == 0; }
  bool is_value() const { return v_.index() == 1; }
  // A table that is not a value: standard, or made by dotted keys.
  bool is_table() const { return v_.index() == 2; }
  bool is_array_of_tables() const { return v_.index() == 3; }
  // A table or an inline-table value.
  bool is_table_like() const { return as_table_like() != nullptr; }

  Value* as_value();
  const Value* as_value() const;
  Table* as_table();
  const Table* as_table() const;
  ArrayOfTables* as_array_of_tables();
  const ArrayOfTables* as_array_of_tables() const;
  Table* as_table_like();
  const Table* as_table_like() const;

  // Typed reads of a value item; nullptr or nullopt otherwise.
  const std::string* as_string() const;
  std::optional<std::int64_t> as_integer() const;
  std::optional<double> as_float() const;
  std::optional<bool> as_bool() const;

  // The item as the editor prints it on its own: a value with its decoration,
  // a table as body_text(), an array of tables as an array of inline tables.
  std::string to_string() const;

 private:
  friend class Table;
  friend class detail::Parser;
  friend class detail::Printer;
  friend struct detail::Editor;

  std::variant<std::monostate, Value, std::unique_ptr<Table>, ArrayOfTables> v_;
};

// A table: the document root, a [table], an element of an [[array]], a table
// made by dotted keys, or the members of an inline table. Members keep their
// order; lookups are by exact key name.
class Table {
 public:
  // One member: its key and its item.
  class Entry {
   public:
    Entry(const Entry& other);
    Entry& operator=(const Entry& other);
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) noexcept = default;
    ~Entry();

    const Key& key() const { return key_; }
    Item& item() { return *item_; }
    const Item& item() const { return *item_; }

   private:
    friend class Table;
    friend class detail::Parser;
    friend class detail::Printer;
    friend struct detail::Editor;
    // Lets Table build entries in place; made nowhere else.
    struct Made {
      explicit Made() = default;
    };

   public:
    Entry(Made, Key&& key, std::unique_ptr<Item> item);

   private:
    Entry(Key key, Item item);

    Key key_;
    std::unique_ptr<Item> item_;
    // A value member is printed as a key/value line (or a member between braces):
    std::string leading_;           // blank lines, comments and indentation before the line
    std::vector<Key> via_;          // dotted keys written before this key, as written
    std::string newline_;           // "\n" or "\r\n"; empty at the end of the text
    bool default_newline_ = false;  // a new line: ends with the document's line ending
    double order_ = 0;              // place among the lines printed in one section
  };

  // A new, empty, explicit standard table (printed with its header even when
  // empty).
  Table();
  Table(const Table& other);
  Table& operator=(const Table& other);
  Table(Table&& other) noexcept;
  Table& operator=(Table&& other) noexcept;
  ~Table();

  // Between braces, not a section of its own.
  bool is_inline() const { return inline_; }
  // A standard table that prints no header while it holds sub-tables only
  // (the parent of [a.b] when [a] is never written). An empty one prints its
  // header, so that it does not vanish from the text.
  bool is_implicit() const { return implicit_; }
  void set_implicit(bool implicit) { implicit_ = implicit; }
  // Made by dotted keys (`a.b = 1` makes `a`); its lines print in the section
  // that wrote them.
  bool is_dotted() const { return dotted_; }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  Item* get(std::string_view key);
  const Item* get(std::string_view key) const;
  // The member as a table, standard or inline; nullptr when absent or another
  // kind of item.
  Table* get_table(std::string_view key);
  const Table* get_table(std::string_view key) const;
  // The member as a value; nullptr when absent or a table.
  const Value* get_value(std::string_view key) const;
  // Members in order; the span is valid until the table changes.
  std::span<Entry> entries() { return entries_; }
  std::span<const Entry> entries() const { return entries_; }

  // ---- Edits ---------------------------------------------------------------
  // A member that exists keeps its place; a new member comes after the
  // table's last member, and a new key/value line after the table's last line
  // (for the root: before the first [table] header). A new [table] section is
  // printed after the existing content (below an [[array]] element: after that
  // element's sections). Items move into the table: a standard
  // table put into an inline table becomes an inline table, and an inline
  // table put in as a table becomes a standard one.

  // Puts `item` under `key` with the item's own decoration. Replacing a value
  // keeps the line (comments above, indentation, key); replacing a table keeps
  // its header line and place and takes the new members.
  Item& set(std::string_view key, Item item);
  // Like set(), but when `key` holds a value, the new value takes over the old
  // value's decoration: the white space before it and its same-line comment.
  Item& set_keep_decor(std::string_view key, Value value);
  // Like set(), but in the default layout: `key = value` with single spaces,
  // dropping the old key spacing, value spacing and same-line comment.
  Item& set_plain(std::string_view key, Value value);
  // Removes the member with its text: a value's line (and the comment lines
  // directly above it), a table's sections. Blank lines and comments separated
  // from the member by a blank line stay. A table made by dotted keys that
  // loses its last member stays as `key = {}`. Returns the removed item.
  std::optional<Item> remove(std::string_view key);
  // The table at `path` below this one, made when missing: missing parents are
  // implicit (no header of their own), the last one explicit. Inside an inline
  // table the new tables are inline. Fails when a member on the way is not a
  // table.
  Result<Table*> ensure_table(std::span<const std::string> path);
  Result<Table*> ensure_table(std::initializer_list<std::string_view> path);

  // ---- Printing --------------------------------------------------------------
  // The table's members as the editor prints a table on its own: its key/value
  // lines, then those of its sub-tables as dotted keys (`sub.key = 1`), so that
  // "[name]" followed by a line feed and this text parses back to an equal
  // table. Arrays of tables below it are written as arrays of inline tables.
  std::string body_text() const;

 private:
  friend class Value;
  friend class Item;
  friend class ArrayOfTables;
  friend class Document;
  friend class detail::Parser;
  friend class detail::Printer;
  friend struct detail::Editor;

  const Entry* find(std::string_view key) const;
  Entry* find(std::string_view key);
  Entry& append_entry(Key key, Item item);
  Entry& append_entry(Key&& key, std::unique_ptr<Item> item);
  void reindex();
  void adopt_children();

  std::vector<Entry> entries_;
  // Key lookup for large tables (small ones are searched in order): open
  // addressing over the entries, each slot the entry's place plus one (0:
  // free) and its key's hash. Empty until a lookup needs it.
  struct Slot {
    std::uint32_t entry;
    std::uint32_t hash;
  };
  mutable std::vector<Slot> index_;
  void index_slot(std::size_t entry, std::uint32_t hash) const;
  Table* parent_ = nullptr;
  bool inline_ = false;
  bool implicit_ = false;
  bool dotted_ = false;

  // Standard tables with a header.
  std::string leading_;        // blank lines, comments and indentation before "["
  std::vector<Key> header_;    // header keys as written
  std::string header_suffix_;  // after "]": white space and comment
  std::string header_newline_;
  bool default_header_newline_ = true;
  double position_;  // place of the section in the document; +inf: new, after the rest

  // Inline tables: text between "{" and "}" when empty, and after the last member.
  std::string preamble_;
  std::string trailing_;

  // Document root only.
  std::string newline_style_ = std::string(1, '\n');
  std::string document_trailing_;  // comments and blank lines after everything else
  bool bom_ = false;
};

// A whole TOML file.
class Document {
 public:
  // An empty document.
  Document();
  // TOML 1.0. A leading byte-order mark is accepted and printed back. A syntax
  // error is CONFIG_AMBIGUOUS "TOML parse error at line L, column C: ...",
  // with the 1-based `line` and `column` (in characters) among its params.
  static Result<Document> parse(std::string_view text);

  Document(const Document& other);
  Document& operator=(const Document& other);
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  Table& root() { return *root_; }
  const Table& root() const { return *root_; }
  // "\r\n" when the first line of the text ends so, else "\n"; new lines use it.
  const std::string& newline() const { return root_->newline_style_; }

  // The document's text: the parsed text itself until something is edited.
  std::string to_string() const;

  // Whether `printed`, this document's to_string() after edits, reads back
  // as this document, shown without parsing all of it. `source` is the text
  // this document was parsed from. The texts are walked side by side: what
  // they share are statements that parsed already; each changed span,
  // widened to whole statements, is parsed on its own under the section
  // header in force before it, must hold this document's values, and must
  // leave in force the section the source's next statement read in. False
  // when that cannot be shown (a document not parsed from `source`, a span
  // touching an array of tables, a span that does not parse or differs): the
  // caller then parses `printed`. Statements an edit removed are not looked
  // for in the document.
  bool reads_back(std::string_view source, std::string_view printed) const;

 private:
  friend class detail::Parser;
  bool span_reads_back(std::string_view source, std::string_view printed, std::size_t statement,
                       std::size_t next, std::size_t printed_begin, std::size_t printed_end) const;

  std::unique_ptr<Table> root_;
  // Where the parsed text's statements stand; shared by copies, kept
  // through edits (it describes the source text, not the tree).
  std::shared_ptr<const detail::SourceMap> source_map_;
};

// ---- Plain values --------------------------------------------------------

// Whether two items hold the same data, whatever their layout: tables (standard
// or inline) as maps regardless of key order, arrays (and arrays of tables) in
// order, date-times by their normalised text, floats by value (NaN equals NaN).
bool same_value(const Item& a, const Item& b);
bool same_value(const Value& a, const Value& b);
bool same_value(const Table& a, const Table& b);

struct JsonOptions {
  // Members of every table in byte order of their keys (else in table order).
  bool sort_keys = true;
};
// Tables to objects, arrays to arrays, strings, integers, floats and booleans
// to their JSON counterparts; a float that is not finite becomes null, and a
// date-time the object {"$__toml_private_datetime": its text as written}.
json::Json to_json(const Item& item, const JsonOptions& options = {});
json::Json to_json(const Value& value, const JsonOptions& options = {});
json::Json to_json(const Table& table, const JsonOptions& options = {});

// JSON to new TOML: objects become inline tables, arrays arrays, numbers
// integers or floats, strings and booleans themselves. null, an unsigned
// integer above the signed 64-bit range and nesting deeper than kMaxDepth are
// refused (INTERNAL).
Result<Value> value_from_json(const json::Json& v);
// A JSON object to a standard table, one key/value line per member.
Result<Table> table_from_json(const json::Json& v);

}  // namespace kovra_core::toml
