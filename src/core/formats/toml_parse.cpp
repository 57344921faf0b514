// TOML 1.0 reader that keeps every byte: each key, value and header carries the
// text around it, so that printing the tree gives back the input.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/encoding.h"
#include "core/formats/toml.h"
#include "core/formats/toml_detail.h"

namespace kovra_core::toml {
namespace detail {
namespace {

// Thrown inside the parser only; parse() turns it into a KovraError.
struct Failure {
  // Byte offset into the parsed text. It becomes a line and column only in error(), so the parser
  // never counts lines while it reads.
  std::size_t offset;
  std::string what;
};

bool is_bare_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a number or date-time token is made of.
bool is_token_char(char c) {
  // Letters belong here so that a whole run such as 1979-05-27T07:32:00Z or 0xZZ is taken as one
  // token and then accepted or refused as a unit, with the error quoting all of it.
  return is_bare_char(c) || c == '+' || c == '.' || c == ':';
}

// Offset of the first byte that is not well-formed UTF-8, or npos.
std::size_t first_bad_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII eight bytes at a time.
    while (i + 8 <= s.size()) {
      // The copy avoids an unaligned read, and the mask tests the top bit of all eight bytes at
      // once. A word with any such bit set is left to the byte-wise code below, which steps up to
      // the byte in question.
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    // 0xc0 and 0xc1 could only start overlong two-byte forms, so they fall through to the failure
    // branch together with stray continuation bytes and anything above 0xf4. That is why the
    // overlong test further down covers only three and four bytes.
    if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte, before any byte past
    // the end is read.
    if (i + n > s.size()) return i;
    for (std::size_t k = 1; k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Examples: e0 80 80 decodes to 0 and is overlong, ed a0 80 decodes to 0xd800, a surrogate,
    // and f4 90 80 80 decodes to 0x110000, beyond the last code point.
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return i;
    i += n;
  }
  return std::string_view::npos;
}

// Digits with single underscores between them ("1_000"); `ok` tells which
// characters count as digits.
template <class Pred>
bool underscored(std::string_view s, Pred ok) {
  // Requiring a digit at both ends also keeps the neighbour lookups below in range, since an
  // underscore can then be neither first nor last. "1__0" fails because one underscore's neighbour
  // is the other.
  if (s.empty() || !ok(s.front()) || !ok(s.back())) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!ok(s[i + 1]) || !ok(s[i - 1])) return false;
    } else if (!ok(s[i])) {
      return false;
    }
  }
  return true;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

}  // namespace

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Good for one call per Parser: the tree and the source map are moved into the Document. Only
  // Failure is caught, so something like an allocation failure still leaves as an exception, and a
  // half-built tree is never returned.
  Result<Document> run() {
    try {
      parse_document();
    } catch (const Failure& f) {
      return error(f);
    }
    Document doc;
    doc.root_ = std::move(root_);
    map_.size = s_.size();
    doc.source_map_ = std::make_shared<const SourceMap>(std::move(map_));
    return doc;
  }

 private:
  // ---- Errors and positions ----

  [[noreturn]] void fail(std::string what) const { throw Failure{p_, std::move(what)}; }
  [[noreturn]] void fail_at(std::size_t at, std::string what) const {
    throw Failure{at, std::move(what)};
  }

  // Rescans the text up to the offset. Columns start at 1 and count code points, because
  // continuation bytes (10xxxxxx) are skipped: an é in front of the error moves the column by one,
  // not two.
  KovraError error(const Failure& f) const {
    std::size_t line = 1;
    std::size_t column = 1;
    const std::size_t end = std::min(f.offset, s_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(s_[i]) & 0xc0) != 0x80) {
        ++column;
      }
    }
    std::string message = "TOML parse error at line " + std::to_string(line) + ", column " +
                          std::to_string(column) + ": " + f.what;
    return KovraError(ErrorCode::ConfigAmbiguous, std::move(message))
        .with("line", static_cast<std::int64_t>(line))
        .with("column", static_cast<std::int64_t>(column));
  }

  bool eof() const { return p_ >= s_.size(); }
  // Past the end this gives a null character, so callers can compare without testing eof() first.
  // A null byte in the text looks the same, which is why loops over string and comment content
  // test eof() themselves.
  char peek(std::size_t ahead = 0) const { return p_ + ahead < s_.size() ? s_[p_ + ahead] : '\0'; }
  // Near the end substr returns the shorter remainder, which compares unequal, so no length check
  // is needed.
  bool at(std::string_view lit) const { return s_.substr(p_, lit.size()) == lit; }

  // ---- Trivia ----

  std::string_view skip_ws() {
    const std::size_t start = p_;
    while (!eof() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
    return s_.substr(start, p_ - start);
  }

  // A lone carriage return is not a line break here; newline() refuses it with a message of its
  // own.
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }

  void newline() {
    if (peek() == '\n') {
      ++p_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      p_ += 2;
    } else if (peek() == '\r') {
      fail("carriage return not followed by a line feed");
    } else {
      fail("expected a new line");
    }
  }

  // "#" up to (not including) the end of the line.
  void comment() {
    // Stops in front of the line break, which the caller must consume. A lone carriage return
    // counts as a control character and fails.
    ++p_;
    while (!eof()) {
      const unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '\n' || (c == '\r' && peek(1) == '\n')) return;
      if ((c < 0x20 && c != '\t') || c == 0x7f) fail("control character in a comment");
      ++p_;
    }
  }

  // White space and an optional comment up to the end of the line.
  std::string_view line_rest() {
    const std::size_t start = p_;
    skip_ws();
    if (peek() == '#') comment();
    return s_.substr(start, p_ - start);
  }

  // Ends a line: a line break, or the end of the text. Returns the break.
  std::string_view end_line(const char* what) {
    // The last line may end without a break. The empty result is stored as that line's break, so
    // none is added when the tree is printed.
    if (eof()) return {};
    if (!at_newline()) {
      if (peek() == '\r') fail("carriage return not followed by a line feed");
      fail(std::string("expected the end of the line after ") + what);
    }
    const std::size_t start = p_;
    newline();
    return s_.substr(start, p_ - start);
  }

  // Blank and comment lines, then the indentation of the next content.
  void skip_trivia_lines() {
    // The indentation in front of a statement is consumed too, so the caller's slice from its
    // saved start covers everything up to the first byte of the key or the "[".
    while (true) {
      skip_ws();
      if (eof()) return;
      if (peek() == '#') {
        comment();
        if (eof()) return;
        newline();
        continue;
      }
      if (peek() == '\n' || peek() == '\r') {
        newline();
        continue;
      }
      return;
    }
  }

  // White space, line breaks and comments inside an array.
  std::string_view array_space() {
    // The text is returned as written, because it becomes the prefix or suffix of an element or
    // the trailing text of the array.
    const std::size_t start = p_;
    while (true) {
      skip_ws();
      if (peek() == '#') {
        comment();
        if (eof()) fail("unterminated array");
        newline();
      } else if (peek() == '\n' || peek() == '\r') {
        newline();
      } else {
        break;
      }
    }
    return s_.substr(start, p_ - start);
  }

  // ---- Document ----

  void parse_document() {
    // Checking the whole text first lets the string and comment readers copy bytes from 0x80 up
    // without looking at them again.
    const std::size_t bad = first_bad_utf8(s_);
    if (bad != std::string_view::npos) fail_at(bad, "invalid UTF-8");
    root_ = std::make_unique<Table>();
    // Lies below every header's position: the counter hands out 1 and up, and a table implied by a
    // header sits half a step below it, at 0.5 or more.
    root_->position_ = -1;
    if (at("\xEF\xBB\xBF")) {
      root_->bom_ = true;
      p_ = 3;
    }
    // The first line break decides the style for the document. Parsed lines still carry their own
    // break, so mixed endings survive.
    const std::size_t lf = s_.find('\n');
    if (lf != std::string_view::npos && lf > 0 && s_[lf - 1] == '\r')
      root_->newline_style_ = "\r\n";

    Table* section = root_.get();
    std::size_t context = 0;
    while (true) {
      const std::size_t lead = p_;
      skip_trivia_lines();
      if (eof()) {
        // Blank lines and comments after the last statement have no statement to lead, so the
        // document itself keeps them. For a text of nothing but comments this is the whole text
        // after the byte order mark.
        root_->document_trailing_ = std::string(s_.substr(lead));
        return;
      }
      std::string leading(s_.substr(lead, p_ - lead));
      const bool is_header = peek() == '[';
      // Recorded before header() runs, so a header line gets the section in force above it, not
      // its own. For "a=1\n[b]\nc=2" the statements are (0, context 0), (4, context 0, header) and
      // (8, context 1), and headers[1] spans bytes 4 to 8.
      map_.statements.push_back({lead, context, is_header});
      if (is_header) {
        const std::size_t begin = p_;
        const bool array = at("[[");
        section = header(std::move(leading));
        map_.headers.push_back({begin, p_, array});
        context = map_.headers.size() - 1;
      } else {
        key_value_line(*section, std::move(leading));
      }
    }
  }

  // ---- Keys ----

  // One key's name and source text.
  void simple_key(Key& key) {
    // The name is the decoded key used for lookup, while the source slice keeps the spelling,
    // quotes included. A quoted key may be empty; a bare one may not.
    const std::size_t start = p_;
    if (peek() == '"') {
      if (at("\"\"\"")) fail("a key cannot be a multi-line string");
      key.name_ = basic_string();
    } else if (peek() == '\'') {
      if (at("'''")) fail("a key cannot be a multi-line string");
      key.name_ = literal_string();
    } else {
      while (!eof() && is_bare_char(s_[p_])) ++p_;
      if (p_ == start) fail("expected a key");
      key.name_.assign(s_.substr(start, p_ - start));
    }
    key.repr_.assign(s_.substr(start, p_ - start));
  }

  // Reads a dotted key into `keys_` (reused from key to key).
  void key_path() {
    // Stops at the first character that is not white space or a dot after the last key, and the
    // caller checks that it is "=" or "]". In `a . b =` the first key has the suffix " " and the
    // second has " " on both sides. The next call overwrites the list, so callers move the keys
    // out first.
    keys_.clear();
    while (true) {
      std::string_view before = skip_ws();
      Key& key = keys_.emplace_back(std::string());
      simple_key(key);
      key.prefix_.assign(before);
      key.suffix_.assign(skip_ws());
      if (keys_.size() > kMaxDepth) fail("key has too many parts");
      if (peek() != '.') return;
      ++p_;
    }
  }

  // ---- Tables ----

  // Room made up front for the lines of a new [table]: most sections hold a
  // few, and growing one member at a time moves them again and again.
  static constexpr std::size_t kSectionRoom = 4;

  // Appends a new table under `key` and returns it.
  static Table* append_table(Table& t, Key key) {
    // The table lives on the heap behind its own pointer, so the address returned stays valid when
    // the item is moved into the entry and when the entries are moved later.
    auto item = std::make_unique<Item>();
    Table* made = item->v_.emplace<2>(std::make_unique<Table>()).get();
    t.append_entry(std::move(key), std::move(item));
    return made;
  }

  // Reads the complete header line first, then walks from the root through all keys but the last,
  // creating missing parents, and finally makes, extends or claims the table the last key names.
  Table* header(std::string leading) {
    const std::size_t start = p_;
    const bool array = at("[[");
    p_ += array ? 2 : 1;
    key_path();
    std::vector<Key> keys(std::make_move_iterator(keys_.begin()),
                          std::make_move_iterator(keys_.end()));
    if (array ? !at("]]") : peek() != ']') {
      fail(array ? "expected `]]` to close the array-of-tables header"
                 : "expected `]` to close the table header");
    }
    p_ += array ? 2 : 1;
    std::string suffix(line_rest());
    std::string_view nl = end_line("a table header");

    // The same counter numbers key/value lines, so headers and lines share one rising sequence in
    // text order. It is a double so that an implied parent can take a place between two whole
    // numbers.
    const double position = ++counter_;
    Table* t = root_.get();
    // An array of tables is two levels, the array and its table, as it is
    // when the same table is written as an array of inline tables.
    std::size_t depth = keys.size() + (array ? 1 : 0);
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      Table::Entry* e = t->find(keys[i].name_);
      if (e == nullptr) {
        // The key is copied, not moved, because the full list is kept in header_ below. Marking
        // the parent implicit lets a later `[a]` after `[a.b]` still define it. If `[a.b.c]` is
        // the first statement, a and b both get 0.5 and c gets 1.
        t = append_table(*t, keys[i]);
        t->implicit_ = true;
        t->position_ = position - 0.5;
      } else if (Table* c = e->item_->as_table()) {
        t = c;
      } else if (ArrayOfTables* a = e->item_->as_array_of_tables()) {
        // A path through an array of tables means its newest element: after two `[[x]]` headers,
        // `[x.y]` puts y in the second. There is an element to take, since an array made by a
        // header gets its first one right away.
        t = a->tables_.back().get();
        ++depth;
      } else {
        fail_at(start, "key `" + keys[i].name_ + "` already holds a value");
      }
    }

    if (depth > kMaxDepth) fail_at(start, "nested too deeply");
    // Lines of this section start counting from here, so a limit on nesting holds across header,
    // dotted keys and values together. `[[a.b]]` gives 3: two keys and the array level.
    section_depth_ = depth;

    const Key& last = keys.back();
    Table::Entry* e = t->find(last.name_);
    Table* made = nullptr;
    if (array) {
      ArrayOfTables* aot = nullptr;
      if (e == nullptr) {
        aot = t->append_entry(last, Item(ArrayOfTables())).item_->as_array_of_tables();
      } else {
        aot = e->item_->as_array_of_tables();
        if (aot == nullptr) fail_at(start, "`" + last.name_ + "` is not an array of tables");
      }
      aot->tables_.push_back(std::make_unique<Table>());
      made = aot->tables_.back().get();
      // The element goes straight into the array instead of through append_entry, so its parent is
      // set by hand. The parent is the table that holds the array.
      made->parent_ = t;
    } else if (e == nullptr) {
      made = append_table(*t, last);
      made->entries_.reserve(kSectionRoom);
    } else {
      made = e->item_->as_table();
      if (made == nullptr) fail_at(start, "key `" + last.name_ + "` already holds a value");
      // This test is needed besides the next one, because tables made by dotted keys are marked
      // implicit as well and would pass it. After `a.b = 1` the header `[a]` is refused here.
      if (made->dotted_) fail_at(start, "table `" + last.name_ + "` was defined by dotted keys");
      if (!made->implicit_) fail_at(start, "table `" + last.name_ + "` is defined twice");
      // Clearing the mark allows one explicit header only: `[a.b]`, `[a]` is accepted, and a
      // second `[a]` then fails as defined twice.
      made->implicit_ = false;
    }
    // For a table that an earlier, deeper header implied, this replaces the provisional position
    // with the place of its own header.
    made->leading_ = std::move(leading);
    made->header_ = std::move(keys);
    made->header_suffix_ = std::move(suffix);
    made->header_newline_ = std::string(nl);
    made->default_header_newline_ = false;
    made->position_ = position;
    return made;
  }

  // Puts `value` under the dotted `keys` below `owner` (a section's table or
  // an inline table), making the tables the dots name.
  Table::Entry& insert(Table& owner, std::vector<Key>& keys, Value&& value, std::size_t at) {
    Table* t = &owner;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      Table::Entry* e = t->find(keys[i].name_);
      if (e == nullptr) {
        Table* made = append_table(*t, keys[i]);
        made->dotted_ = true;
        made->implicit_ = true;
        // Tables made by dots between braces must count as inline too, like the table they are
        // written in.
        made->inline_ = owner.inline_;
        t = made;
        continue;
      }
      Table* c = e->item_->as_table();
      if (c == nullptr) {
        if (e->item_->is_array_of_tables()) {
          fail_at(at, "cannot add to array of tables `" + keys[i].name_ + "` with dotted keys");
        }
        fail_at(at, "key `" + keys[i].name_ + "` already holds a value");
      }
      // Only tables that came from dots or were merely implied by a header may be extended. After
      // `[a.b.c]` and `[a]`, the line `b.d = 1` is accepted, since b was implied; b then counts as
      // dotted, so a later `[a.b]` is refused.
      if (!c->dotted_ && !c->implicit_) {
        fail_at(at, "cannot add to table `" + keys[i].name_ + "` with dotted keys");
      }
      // A parent made by a header further down now also holds lines of this section.
      c->dotted_ = true;
      t = c;
    }
    Key& leaf = keys.back();
    // Any existing item counts, tables included: `a.b = 1` followed by `a = 2` fails here.
    if (t->find(leaf.name_) != nullptr) fail_at(at, "duplicate key `" + leaf.name_ + "`");
    auto item = std::make_unique<Item>();
    item->v_.emplace<1>(std::move(value));
    Table::Entry& entry = t->append_entry(std::move(leaf), std::move(item));
    if (keys.size() > 1) {
      // Each line keeps its own spelling of the leading keys, because the tables hold only the key
      // that first created them. After `a.b = 1`, the line `"a".c = 2` joins the same table but
      // remembers the quoted form.
      entry.via_.assign(std::make_move_iterator(keys.begin()),
                        std::make_move_iterator(keys.end() - 1));
    }
    entry.order_ = ++counter_;
    return entry;
  }

  void key_value_line(Table& section, std::string leading) {
    const std::size_t start = p_;
    key_path();
    // The keys must leave the shared list before the value is parsed, since an inline table in the
    // value reads keys of its own into it.
    std::vector<Key> keys = take_keys();
    if (peek() != '=') fail("expected `=` after a key");
    ++p_;
    std::string_view before = skip_ws();
    // Nesting counts every table level: the section's, the dotted keys' and
    // those of arrays and inline tables in the value.
    Value value = parse_value(section_depth_ + keys.size());
    // White space and comments are attached before insert() moves the value into the tree.
    value.prefix_.assign(before);
    value.suffix_.assign(line_rest());
    std::string_view nl = end_line("a value");
    Table::Entry& entry = insert(section, keys, std::move(value), start);
    give_back_keys(std::move(keys));
    entry.leading_ = std::move(leading);
    entry.newline_ = std::string(nl);
  }

  // ---- Values ----

  Value parse_value(std::size_t depth) {
    // Limits the recursion of arrays and inline tables, so deeply nested input ends in an error
    // instead of using up the stack. For `a.b = [[1]]` in the root the outer array is at depth 2,
    // the inner one at 3 and the number at 4.
    if (depth > kMaxDepth) fail("nested too deeply");
    const std::size_t start = p_;
    const char c = peek();
    Value v;
    if (c == '"') {
      v.payload_ = at("\"\"\"") ? multiline_basic() : basic_string();
    } else if (c == '\'') {
      v.payload_ = at("'''") ? multiline_literal() : literal_string();
    } else if (c == '[') {
      // Arrays and inline tables return early without a source slice of their own; their text is
      // held in their parts and the space between them.
      return array(depth);
    } else if (c == '{') {
      return inline_table(depth);
    } else if (at("true") && !is_bare_char(peek(4))) {
      p_ += 4;
      v.payload_.emplace<3>(true);
    } else if (at("false") && !is_bare_char(peek(5))) {
      p_ += 5;
      v.payload_.emplace<3>(false);
    } else if (is_token_char(c)) {
      // Words land here as well: `inf` and `nan` are values, while `trueish`, which the test for a
      // following bare character kept from being read as true, is reported whole as an invalid
      // number.
      return number_or_datetime();
    } else {
      fail("expected a value");
    }
    v.repr_ = std::string(s_.substr(start, p_ - start));
    return v;
  }

  Value number_or_datetime() {
    const std::size_t start = p_;
    while (!eof() && is_token_char(s_[p_])) ++p_;
    std::string_view token = s_.substr(start, p_ - start);
    // A test of shape that only selects the branch; read_datetime does the validation. No valid
    // number has a dash at both index 4 and index 7, so none is lost to this branch.
    const bool date =
        token.size() >= 10 && is_digit(token[0]) && token[4] == '-' && token[7] == '-';
    const bool time =
        token.size() >= 3 && is_digit(token[0]) && is_digit(token[1]) && token[2] == ':';
    Value v;
    if (date || time) {
      // A date, a space and a time are one value.
      if (date && token.size() == 10 && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) &&
          peek(3) == ':') {
        // Joined only when two digits and a colon follow the space. In `1979-05-27 # note` the
        // space stays outside the token and becomes part of the value's suffix.
        ++p_;
        while (!eof() && is_token_char(s_[p_])) ++p_;
        token = s_.substr(start, p_ - start);
      }
      std::optional<Datetime> dt = read_datetime(token);
      if (!dt) fail_at(start, "invalid date-time `" + std::string(token) + "`");
      v.payload_ = std::move(*dt);
    } else {
      v.payload_ = number(token, start);
    }
    v.repr_ = std::string(token);
    return v;
  }

  Value::Payload number(std::string_view token, std::size_t start) {
    // Always throws. The return type exists so that `return bad()` fits in a function that returns
    // a payload.
    auto bad = [&]() -> Value::Payload {
      fail_at(start, "invalid number `" + std::string(token) + "`");
    };
    std::string_view body = token;
    bool negative = false;
    const bool sign = !body.empty() && (body[0] == '+' || body[0] == '-');
    if (sign) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body == "inf") {
      return Value::Payload(std::in_place_index<2>, negative
                                                        ? -std::numeric_limits<double>::infinity()
                                                        : std::numeric_limits<double>::infinity());
    }
    if (body == "nan") {
      // The sign of a nan is not kept in the value, only in the source text that
      // number_or_datetime stores.
      return Value::Payload(std::in_place_index<2>, std::numeric_limits<double>::quiet_NaN());
    }
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (sign) return bad();
      const int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      std::string_view d = body.substr(2);
      auto ok = [base](char c) {
        if (base == 16) return is_hex(c);
        if (base == 8) return c >= '0' && c <= '7';
        return c == '0' || c == '1';
      };
      if (!underscored(d, ok)) return bad();
      const std::string plain = without_underscores(d);
      std::uint64_t u = 0;
      // Read as unsigned and then compared with the signed maximum, so 0xFFFFFFFFFFFFFFFF is
      // refused as out of range instead of turning into -1.
      auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), u, base);
      if (ec != std::errc() || ptr != plain.data() + plain.size() ||
          u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        fail_at(start, "integer `" + std::string(token) + "` is out of range");
      }
      return Value::Payload(std::in_place_index<1>, static_cast<std::int64_t>(u));
    }

    // Decimal: integer part, then an optional fraction and exponent.
    std::size_t i = 0;
    while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) ++i;
    std::string_view int_part = body.substr(0, i);
    if (!underscored(int_part, is_digit)) return bad();
    if (int_part.size() > 1 && int_part[0] == '0') return bad();  // no leading zeros
    if (i == body.size()) {
      // The minus goes back on before conversion because -9223372036854775808 fits while its
      // positive counterpart does not. A plus is left out, since from_chars does not accept one.
      const std::string plain = (negative ? "-" : "") + without_underscores(int_part);
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), v);
      if (ec != std::errc() || ptr != plain.data() + plain.size()) {
        fail_at(start, "integer `" + std::string(token) + "` is out of range");
      }
      return Value::Payload(std::in_place_index<1>, v);
    }
    // Checks the form piece by piece: in 6.02e+23 the rest is ".02e+23", the fraction "02" is
    // removed, then "e" and "+", leaving "23". `1.` and `1.e5` fail because the fraction is empty.
    std::string_view rest = body.substr(i);
    if (rest[0] == '.') {
      std::size_t k = 1;
      while (k < rest.size() && (is_digit(rest[k]) || rest[k] == '_')) ++k;
      if (!underscored(rest.substr(1, k - 1), is_digit)) return bad();
      rest.remove_prefix(k);
    }
    if (!rest.empty()) {
      if (rest[0] != 'e' && rest[0] != 'E') return bad();
      rest.remove_prefix(1);
      if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
      if (!underscored(rest, is_digit)) return bad();
    }
    const std::string plain = without_underscores(token[0] == '+' ? token.substr(1) : token);
    double v = 0;
    auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // Too large is infinite and too small is zero, as in IEEE arithmetic.
      const std::size_t e = plain.find_first_of("eE");
      const bool tiny = e != std::string::npos && plain[e + 1] == '-';
      v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
      if (negative) v = -v;
    } else if (ec != std::errc() || ptr != plain.data() + plain.size()) {
      return bad();
    }
    return Value::Payload(std::in_place_index<2>, v);
  }

  // ---- Strings ----

  std::uint32_t hex_escape(std::size_t n) {
    const std::size_t start = p_;
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = peek();
      if (!is_hex(c)) fail_at(start, "invalid unicode escape");
      cp = cp * 16 + static_cast<std::uint32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
      ++p_;
    }
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      fail_at(start, "unicode escape is not a scalar value");
    }
    return cp;
  }

  void escape(std::string& out) {
    // Kept so that an unknown escape is reported at its backslash. If the text ends right after
    // the backslash, peek() gives a null character, which also takes the default branch.
    const std::size_t start = p_;
    ++p_;  // backslash
    const char c = peek();
    ++p_;
    switch (c) {
      case 'b':
        out += '\b';
        return;
      case 't':
        out += '\t';
        return;
      case 'n':
        out += '\n';
        return;
      case 'f':
        out += '\f';
        return;
      case 'r':
        out += '\r';
        return;
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case 'u':
        encoding::append_utf8(out, hex_escape(4));
        return;
      case 'U':
        encoding::append_utf8(out, hex_escape(8));
        return;
      default:
        fail_at(start, "invalid escape sequence");
    }
  }

  void check_string_char(unsigned char c, bool multiline) {
    if (c == '\t') return;
    if (multiline && c == '\n') return;
    // Bytes from 0x80 up pass, as they were checked as UTF-8 at the start. A carriage return that
    // gets here from a multi-line string is a lone one, because the callers consume the CR LF pair
    // first.
    if (c < 0x20 || c == 0x7f) {
      if (c == '\n' || c == '\r') fail("unterminated string");
      fail("control character in a string");
    }
  }

  // Characters a basic string takes as they are.
  static bool plain_string_char(unsigned char c) {
    return c != '"' && c != '\\' && c >= 0x20 && c != 0x7f;
  }

  std::string basic_string() {
    ++p_;
    std::string out;
    while (true) {
      if (eof()) fail("unterminated string");
      // Ordinary characters are copied as one run, and the loop stops only at a quote, a
      // backslash, a control character or the end of the text.
      const std::size_t run = p_;
      while (p_ < s_.size() && (plain_string_char(static_cast<unsigned char>(s_[p_])) ||
                                s_[p_] == '\t')) {
        ++p_;
      }
      out.append(s_.data() + run, p_ - run);
      if (eof()) fail("unterminated string");
      const unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c == '\\') {
        escape(out);
        continue;
      }
      check_string_char(c, false);
      out += static_cast<char>(c);
      ++p_;
    }
  }

  std::string literal_string() {
    ++p_;
    const std::size_t start = p_;
    while (true) {
      if (eof()) fail("unterminated string");
      const unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '\'') break;
      check_string_char(c, false);
      ++p_;
    }
    // Nothing is escaped in a literal string, so its value is one slice of the source.
    std::string out(s_.substr(start, p_ - start));
    ++p_;
    return out;
  }

  // The closing delimiter of a multi-line string may be followed by up to two
  // more quotes that belong to the content. Returns true when closed.
  bool close_multiline(char quote, std::string& out) {
    std::size_t n = 0;
    while (peek(n) == quote) ++n;
    // One or two quotes are plain content: nothing is consumed, and the caller adds the current
    // quote as text. With `a"""""` five quotes are counted, two join the content and three close
    // the string.
    if (n < 3) return false;
    if (n > 5) fail("too many quotes at the end of a multi-line string");
    out.append(n - 3, quote);
    p_ += n;
    return true;
  }

  // A line break right after the opening delimiter is not part of the text.
  void skip_first_newline() {
    if (at_newline()) newline();
  }

  std::string multiline_basic() {
    p_ += 3;
    skip_first_newline();
    std::string out;
    while (true) {
      if (eof()) fail("unterminated multi-line string");
      const unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"' && close_multiline('"', out)) return out;
      if (c == '\\') {
        // A backslash at the end of a line joins it to the next non-blank text.
        std::size_t k = p_ + 1;
        while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
        if (k < s_.size() &&
            (s_[k] == '\n' || (s_[k] == '\r' && k + 1 < s_.size() && s_[k + 1] == '\n'))) {
          // Jumps over the break and all white space and blank lines after it, so "one \", a line
          // break and "   two" give "one two". A backslash followed by blanks but no break goes to
          // escape() and fails there.
          p_ = k;
          while (!eof() && (s_[p_] == ' ' || s_[p_] == '\t' || at_newline())) {
            if (at_newline()) {
              newline();
            } else {
              ++p_;
            }
          }
          continue;
        }
        escape(out);
        continue;
      }
      if (c == '\r' && peek(1) == '\n') {
        // The value always holds a plain line feed, whatever the file uses; the source slice keeps
        // the original pair for printing.
        out += '\n';
        p_ += 2;
        continue;
      }
      check_string_char(c, true);
      out += static_cast<char>(c);
      ++p_;
    }
  }

  std::string multiline_literal() {
    p_ += 3;
    skip_first_newline();
    std::string out;
    while (true) {
      if (eof()) fail("unterminated multi-line string");
      const unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '\'' && close_multiline('\'', out)) return out;
      if (c == '\r' && peek(1) == '\n') {
        out += '\n';
        p_ += 2;
        continue;
      }
      check_string_char(c, true);
      out += static_cast<char>(c);
      ++p_;
    }
  }

  // ---- Arrays and inline tables ----

  Value array(std::size_t depth) {
    ++p_;
    Value v(Value::Payload(std::make_unique<Array>()));
    Array& arr = *v.as_array();
    std::string_view space = array_space();
    if (peek() == ']') {
      ++p_;
      arr.trailing_ = std::string(space);
      return v;
    }
    while (true) {
      Value item = parse_value(depth + 1);
      // `space` is the text between the previous "[" or "," and this element. In `[ 1, 2 ]` both
      // elements get the prefix " ".
      item.prefix_ = std::string(space);
      std::string_view after = array_space();
      if (peek() == ',') {
        ++p_;
        item.suffix_ = std::string(after);
        arr.values_.push_back(std::move(item));
        space = array_space();
        if (peek() == ']') {
          ++p_;
          arr.trailing_comma_ = true;
          arr.trailing_ = std::string(space);
          return v;
        }
        continue;
      }
      if (peek() == ']') {
        ++p_;
        arr.values_.push_back(std::move(item));
        // Text after a last element without a comma belongs to the array, not to the element's
        // suffix, so the space before "]" in `[ 1, 2 ]` ends up here.
        arr.trailing_ = std::string(after);
        return v;
      }
      if (eof()) fail("unterminated array");
      fail("expected `,` or `]` in an array");
    }
  }

  Value inline_table(std::size_t depth) {
    ++p_;
    auto table = std::make_unique<Table>();
    Table& t = *table;
    t.inline_ = true;
    t.position_ = kUnplaced;
    std::string_view space = skip_ws();
    if (peek() == '}') {
      ++p_;
      // With no member to carry it, the space inside `{ }` is kept by the table itself.
      t.preamble_ = std::string(space);
      return Value(Value::Payload(std::move(table)));
    }
    while (true) {
      const std::size_t start = p_;
      key_path();
      std::vector<Key> keys = take_keys();
      if (peek() != '=') fail("expected `=` after a key");
      ++p_;
      std::string_view before = skip_ws();
      Value value = parse_value(depth + keys.size());
      value.prefix_.assign(before);
      std::string_view after = skip_ws();
      const bool more = peek() == ',';
      if (!more && peek() != '}') {
        // Only blanks are skipped between members, so a line break there means the table was not
        // closed. Values inside, such as arrays and multi-line strings, may still span lines.
        if (eof() || at_newline()) fail("unterminated inline table");
        fail("expected `,` or `}` in an inline table");
      }
      // Must happen before insert() takes the value. For the last member the same text goes to the
      // table's trailing text instead.
      if (more) value.suffix_.assign(after);
      Table::Entry& entry = insert(t, keys, std::move(value), start);
      give_back_keys(std::move(keys));
      entry.leading_ = std::string(space);
      // Consumes the comma or the closing brace, whichever the check above found.
      ++p_;
      if (!more) {
        t.trailing_ = std::string(after);
        return Value(Value::Payload(std::move(table)));
      }
      space = skip_ws();
      if (peek() == '}') fail("trailing comma in an inline table");
    }
  }

  // The keys just read, out of the scratch list; the value that follows may
  // read keys of its own (an inline table) before these are used.
  std::vector<Key> take_keys() {
    std::vector<Key> keys = std::move(keys_);
    // Each level of nested inline tables holds a list of its own while its value is parsed, so the
    // scratch list is replaced by a spare one, or by a new one when none is left.
    keys_ = spare_keys_.empty() ? std::vector<Key>() : std::move(spare_keys_.back());
    if (!spare_keys_.empty()) spare_keys_.pop_back();
    return keys;
  }
  void give_back_keys(std::vector<Key> keys) {
    // Clearing drops the keys but keeps the capacity, which the next take_keys() can reuse. After
    // a failure the list is simply destroyed instead of returned.
    keys.clear();
    spare_keys_.push_back(std::move(keys));
  }

  // A view, not a copy: the text has to stay alive until run() returns.
  std::string_view s_;
  std::size_t p_ = 0;
  std::vector<Key> keys_;
  std::vector<std::vector<Key>> spare_keys_;  // emptied key lists, kept for their room
  // Last number given to a header or a key/value member; raised before use, so the first is 1.
  double counter_ = 0;
  std::size_t section_depth_ = 0;  // levels from the root to the current section's table
  std::unique_ptr<Table> root_;
  SourceMap map_;
};

}  // namespace detail

Result<Document> Document::parse(std::string_view text) {
  return detail::Parser(text).run();
}

}  // namespace kovra_core::toml
