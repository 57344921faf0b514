// A light reader of one JSON Lines record (or of one whole JSON document,
// such as a Gemini chat): one pass checks the line exactly
// as the JSON parser would accept it and notes where every value lies, and
// the record rules then look up the few members they need in place. Strings
// are copied out only when asked for; any other value a block prints is
// handed to the JSON parser on its own bytes (value_text, image_block).
//
// The members found and the texts given are those of the parsed document:
// the same values accepted and refused, a member named twice gives its last
// value, and numbers are unsigned exactly when the parser would store them
// so. Nothing here recurses, however deeply the values nest.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sessions/records.h"

namespace kovra_app::sessions {

class LineScan;

// One value of a scanned line; valid while its LineScan is unchanged.
class ScanValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Number, String, Array, Object };

  ScanValue(const LineScan* scan, std::uint32_t at) : scan_(scan), at_(at) {}

  inline Kind kind() const;
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_null() const { return kind() == Kind::Null; }
  // The value's bytes in the line.
  std::string_view raw() const;
  // A string's text (escapes resolved); "" for anything else.
  std::string string() const;
  // A string's text appended to `out`; nothing for anything else.
  void append_to(std::string& out) const;
  // Whether a string equals `s`, without copying it.
  inline bool string_equals(std::string_view s) const;
  std::optional<std::uint64_t> as_unsigned() const;
  // The last member named `key` of an object.
  std::optional<ScanValue> member(std::string_view key) const;
  // The last member of each name, in one walk over the object.
  template <std::size_t N>
  std::array<std::optional<ScanValue>, N> members(const std::string_view (&keys)[N]) const;
  // A string's text appended to `out` line by line: each line after
  // `margin`, without a carriage return that ends it, and with a line feed;
  // a last line without one counts, an empty text gives none. The line feeds
  // and carriage returns of a string in the line are all escapes. Stops,
  // with the text unfinished, once `out` is longer than `stop_after`.
  void put_lines(std::string& out, std::string_view margin,
                 std::size_t stop_after = std::numeric_limits<std::size_t>::max()) const;
  // The value as the JSON parser reads it.
  Json parse() const;
  // Asks the processor for the first few KiB of the value's bytes and of
  // what the scan noted of it, ahead of their use: a walk over a whole
  // document, long after its scan, finds little of it in the cache and
  // would otherwise wait for each member in turn.
  void prefetch() const;
  // A container as value_text prints its parsed document, printed from the
  // line itself; nullopt when the line may read otherwise than it looks (a
  // member named twice or with escapes, a number other than a plain
  // unsigned one), which only the parsed document tells.
  std::optional<std::string> indented() const;
  // Appends what indented() gives to `out`, with `margin` after each of its
  // line feeds; false, with `out` as it was, where indented() gives nothing
  // or its text passes kValueBytes (where value_text cuts it); false, with
  // `out` left longer than `stop`, once it passes that.
  bool indented_into(std::string& out, std::string_view margin,
                     std::size_t stop = std::numeric_limits<std::size_t>::max()) const;

  // The elements of an array (an object's values, as for a parsed value).
  class Iterator {
   public:
    Iterator(const LineScan* scan, std::uint32_t at, bool object) : scan_(scan), at_(at), object_(object) {}
    ScanValue operator*() const;
    Iterator& operator++();
    bool operator!=(const Iterator& o) const { return at_ != o.at_; }

   private:
    const LineScan* scan_;
    std::uint32_t at_;
    bool object_;
  };
  Iterator begin() const;
  Iterator end() const;

 private:
  struct IndentTree;
  // Whether the line reads as it looks (what indented() needs).
  bool prints_as_it_lies() const;
  const LineScan* scan_;
  std::uint32_t at_;
};

class LineScan {
 public:
  // Scans `line` (which must outlive the results); false when the JSON
  // parser would not take it as one value.
  bool scan(std::string_view line);
  ScanValue root() const { return ScanValue(this, 0); }
  // The most containers open at once in the scanned value.
  std::size_t depth() const { return depth_; }
  // The bytes the scan holds (what it noted of the values, with its room).
  std::size_t held() const { return entries_.capacity() * sizeof(Entry) + open_.capacity() * sizeof(std::uint32_t); }

 private:
  friend class ScanValue;
  struct Entry {
    ScanValue::Kind kind;
    bool escaped;         // a string with escapes
    bool reprinted;       // one with escapes the JSON writer writes otherwise
    std::uint32_t begin;  // the value's first byte (a string's opening quote)
    std::uint32_t end;    // one past its last byte
    std::uint32_t next;   // the entry after the value and all it holds
  };
  // The entries of the scanned line: a list that keeps its room from line
  // to line and whose room is not cleared (a whole document's is only
  // touched as it fills); an entry is added in place, with no call, at
  // every value of the walk.
  class Entries {
   public:
    Entry& operator[](std::size_t k) { return data_[k]; }
    const Entry& operator[](std::size_t k) const { return data_[k]; }
    const Entry* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return room_; }
    void clear() { size_ = 0; }
    // Room for `n` entries, those held kept.
    void reserve(std::size_t n);
    __attribute__((always_inline)) void push_back(const Entry& e) {
      if (size_ == room_) reserve(room_ < 64 ? 64 : 2 * room_);
      data_[size_++] = e;
    }

   private:
    std::unique_ptr<Entry[]> data_;
    std::size_t size_ = 0;
    std::size_t room_ = 0;
  };
  bool string_at(std::size_t& i, bool& escaped, bool& reprinted) const;
  // Writes the text of the escaped string body at `to` (room for the
  // body's length); returns the end.
  static char* decode(std::string_view body, char* to);
  bool number_at(std::size_t& i, bool& is_unsigned) const;

  std::string_view text_;
  Entries entries_;
  std::vector<std::uint32_t> open_;
  std::size_t depth_ = 0;
  bool wide_ = false;  // the string scan's 64-byte blocks run
};

inline ScanValue::Kind ScanValue::kind() const { return scan_->entries_[at_].kind; }

// Whether the `n` bytes at `a` and at `b` are the same. Member names are
// short: looking at them eight bytes at a time in place costs less than a
// call to memcmp for each name a lookup passes.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  const auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  if (n < 8) {
    for (std::size_t k = 0; k < n; ++k)
      if (a[k] != b[k]) return false;
    return true;
  }
  for (; n > 8; a += 8, b += 8, n -= 8)
    if (word(a) != word(b)) return false;
  return word(a + n - 8) == word(b + n - 8);  // the last eight, some of them again
}

inline bool ScanValue::string_equals(std::string_view s) const {
  const auto& e = scan_->entries_[at_];
  if (e.kind != Kind::String) return false;
  if (e.escaped) return string() == s;
  return e.end - e.begin - 2 == s.size() && same_bytes(scan_->text_.data() + e.begin + 1, s.data(), s.size());
}

template <std::size_t N>
std::array<std::optional<ScanValue>, N> ScanValue::members(const std::string_view (&keys)[N]) const {
  std::array<std::optional<ScanValue>, N> found;
  if (!is_object()) return found;
  const auto& entries = scan_->entries_;
  for (std::uint32_t k = at_ + 1; k < entries[at_].next; k = entries[k + 1].next) {
    const ScanValue name(scan_, k);
    const auto& e = entries[k];
    const std::size_t size = e.end - e.begin - 2;
    for (std::size_t j = 0; j < N; ++j) {
      if (e.escaped ? name.string_equals(keys[j])
                    : size == keys[j].size() && (size == 0 || scan_->text_[e.begin + 1] == keys[j][0]) &&
                          same_bytes(scan_->text_.data() + e.begin + 1, keys[j].data(), size)) {
        found[j] = ScanValue(scan_, k + 1);
        break;
      }
    }
  }
  return found;
}

// The helpers of records.h for scanned values.
std::string text(const ScanValue& value, std::string_view key);
std::string value_text(const std::optional<ScanValue>& value);
std::optional<std::uint64_t> as_unsigned(const std::optional<ScanValue>& value);
inline std::optional<ScanValue> member(const ScanValue& value, std::string_view key) { return value.member(key); }
template <std::size_t N>
std::array<std::optional<ScanValue>, N> members(const ScanValue& value, const std::string_view (&keys)[N]) {
  return value.members(keys);
}
// A string's text; "" for anything else or nothing.
inline std::string text_of(const std::optional<ScanValue>& value) { return value ? value->string() : std::string(); }
Block image_block(const ScanValue& item);

}  // namespace kovra_app::sessions
