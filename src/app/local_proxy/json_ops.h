// What the protocol conversion needs on top of ordered_json: member lookup
// that tolerates any value, the removal that moves the last key into the gap,
// an order-insensitive and type-strict equality, and compact writing into a
// caller's buffer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace kovra_app::local_proxy::json_ops {

using Json = nlohmann::ordered_json;

// The member `key` of `value`; nullptr when `value` is not an object or has
// no such member.
const Json* member(const Json& value, std::string_view key);
Json* member(Json& value, std::string_view key);

// The string member `key`, or nullptr when absent or not a string.
const std::string* string_member(const Json& value, std::string_view key);

// Removes `key` from the object; the object's last member moves into the
// place the removed one held, the others keep their order. Returns whether
// the key was there.
bool erase_into_gap(Json& object, std::string_view key);

// Deep equality where object key order does not matter and number kinds do:
// an integer never equals a floating-point number (1 != 1.0). Signed and
// unsigned integers of the same value are equal.
bool same(const Json& a, const Json& b);

// Appends the compact JSON text of `value` (no spaces, keys in insertion
// order). A value that cannot be written (text that is not UTF-8) gives an
// INTERNAL error with a fixed message; the library's own text, which can
// quote the input, is never passed on.
kovra_core::Result<void> write_compact(std::string& out, const Json& value);
kovra_core::Result<std::string> compact(const Json& value);

// The value of a JSON text, as Json::parse(text, nullptr, false) gives it,
// but discarded when the text is not JSON or nests deeper than
// kovra_core::json::kMaxDepth (512) levels, as the strict reader refuses
// it: a deep text is given up on as soon as it passes the limit, so that
// its time and memory stay those of 512 levels. Each object's members are
// gathered first and placed once: the library's own parser grows an object
// a member at a time, and every growth copies the members already in it,
// whole.
Json parse(std::string_view text);

// As parse(), but of an object only the members named in `keep`, the other
// members checked and passed over without being made into values: for the
// few members a reader wants of a large reply. A text that is not an object
// gives what parse() gives.
Json parse_members(std::string_view text, std::initializer_list<std::string_view> keep);

// A few members of a JSON object's text, at fixed paths, read without
// making the text into values: for a reader that wants a handful of counts
// and names of a reply. The paths are in preorder, each followed by the
// paths inside it; `end` is one past the last of those (siblings follow
// one another by their ends).
struct PickPath {
  std::string_view key;
  std::uint8_t end = 0;
  bool text = false;  // a string's text is wanted
  // Of the first of a group of siblings: key_bit() of each of theirs, so
  // that a key none of them has is passed over at once; 0 when not known.
  std::uint32_t siblings = 0;
};

// A bit by a key's length and first byte.
constexpr std::uint32_t key_bit(std::string_view key) {
  const unsigned first = key.empty() ? 0u : static_cast<unsigned char>(key.front());
  return std::uint32_t{1} << ((key.size() * 7 + first) & 31u);
}

// What a path held: its kind, a count (a non-negative integer), or where a
// string's decoded text (when asked for) stands in the texts.
struct Picked {
  enum class Kind : std::uint8_t { absent, null, string, count, object, other };
  Kind kind = Kind::absent;
  std::uint32_t begin = 0, size = 0;  // a string's text
  std::uint64_t count = 0;
};

// Reads the object `text` as parse() reads it, every member checked, into
// `out` (one for each path): as parse() gives it, a repeated member takes
// its last value, and a path inside one that is not an object is absent.
// Strings' texts are appended to `texts`. False where parse()'s fast reader
// gives up or the text is not an object: the caller then decides with
// parse(). The top-level paths of `out` are set whatever the result; a path
// inside another holds what it says only while that one is an object.
bool pick(std::string_view text, std::span<const PickPath> paths, std::span<Picked> out, std::string& texts);

// A JSON object's text whose top-level members can be given new values while
// the rest of the text stays as it came: for a body passed on to a provider
// of its own protocol with only a member or two changed, without making the
// whole body into values and writing it again.
class ObjectText {
 public:
  // The object `text` (which must outlive this), every member checked as
  // parse() reads it. Empty when the text is not an object, when the fast
  // reader gives up on it, or when it names a member twice: the caller then
  // reads it whole with parse().
  static std::optional<ObjectText> read(std::string_view text);

  // The text of the member's value as it stands, or empty when absent.
  std::optional<std::string_view> member(std::string_view key) const;

  // Gives `key` the value whose JSON text is `value`: in the member's place,
  // or as a new last member. The last value set for a key counts.
  void set(std::string_view key, std::string value);

  // The object's text with the members set.
  std::string text() const;
  // The same as pieces to be sent one after the other, none of them empty:
  // views of the text this was read from and of the values set (no copy of
  // the members left as they are), valid while both live and until the next
  // call of set() or pieces(). At most two pieces per member set, and two.
  std::vector<std::string_view> pieces();

  struct Member {
    std::string key;
    std::size_t begin = 0, end = 0;  // the value's text
  };

 private:
  struct Edit {
    std::string key;
    std::string value;
  };
  std::string_view text_;
  std::vector<Member> members_;
  std::size_t close_ = 0;  // the closing brace
  std::vector<Edit> edits_;
  std::string added_;  // pieces(): the members set that the text lacks
};

// A forward reader over a JSON text, for a converter that writes its output
// as it reads instead of making the text into values. It checks what it
// passes as parse() reads it and gives up (false, Fault) wherever parse()'s
// fast reader would: the caller then reads the text whole with parse().
class Scanner {
 public:
  // `checked`: the whole text is known to read as parse()'s fast reader
  // reads it (ObjectText::read took it), so that a string passed over as a
  // literal need not be checked again, only its end and escapes found.
  explicit Scanner(std::string_view text, bool checked = false) : text_(text), checked_(checked) {}

  enum class Step { Item, End, Fault };

  // The next value's first byte (spaces passed over), '\0' at the end.
  char peek();
  // Passes over the '{' or '[' that peek() gave.
  void open();
  // The next member of the object being read: its key (decoded) and the
  // position on its value; End past the closing brace. `first` is true
  // before the object's first member and turns false.
  Step member(bool& first, std::string& key);
  // The same for the elements of an array.
  Step element(bool& first);
  // A string's text, decoded.
  bool string(std::string& out);
  // A string passed over: `literal` is its text, quotes included, and
  // `canonical` whether those bytes are the very ones write_compact writes
  // for it (no escapes but \" \\ \b \f \n \r \t).
  bool string_literal(std::string_view& literal, bool& canonical);
  // Any value at nesting `depth` passed over; `span` is its text.
  bool skip(int depth, std::string_view& span);
  // Whether only spaces are left.
  bool finish();

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool checked_ = false;
};

// Appends a JSON string literal of `text` as write_compact writes strings;
// false (and `out` unchanged) when the text is not UTF-8.
bool write_string(std::string& out, std::string_view text);
// Appends the literal a Scanner gave, as write_compact writes its string.
bool write_literal(std::string& out, std::string_view literal, bool canonical);
// The value of `text` as parse() gives it, where parse()'s fast reader
// reads it whole; false where it would give up.
bool read_exact(std::string_view text, Json& out);

// For tests: the string scans' 32-byte forms allowed where the processor
// has them (the default), or not, so that the 16-byte forms are run too.
void allow_wide_scans(bool allow);

// A non-negative JSON integer as an unsigned 64-bit value.
bool non_negative_integer(const Json& value, std::uint64_t& out);

}  // namespace kovra_app::local_proxy::json_ops
