// A one-pass reader of JSON text for records whose members are all known in
// advance. Values go straight into the record as they are met, without a
// document tree, and reading stops at the first problem with a message that
// ends in the line and column where it was found:
//
//   unknown field `extra`, expected one of `id`, `display_name`, `base_url`
//     at line 3 column 14
//
// Lines count from 1; the column is the number of bytes of that line read up
// to and including the byte where the problem showed (0 before any).
//
//   json_stream::Reader r(text);
//   Line line;
//   static constexpr std::string_view kKeys[] = {"id", "name"};
//   KOVRA_TRY(r.object("Line", kKeys, [&](std::size_t i) {
//     return i == 0 ? r.string(line.id) : r.string(line.name);
//   }));
//   KOVRA_TRY(r.finish());
//
// The text must be RFC 8259 JSON in UTF-8: strings are checked to be valid
// UTF-8 without lone surrogates, numbers are of the strict grammar, and only
// white space may follow the value. Errors are INTERNAL with the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace kovra_core::json_stream {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // One object whose member names are exactly `keys`, in any order. A member
  // that is not listed, or is given twice, fails the read; so does a missing
  // one, unless its bit is set in `optional_mask` (bit i for keys[i]).
  // `member(i)` is called for each member with its index in `keys` and must
  // read exactly one value. Anything but an object is a type error expecting
  // "struct <struct_name>".
  template <class F>
  Result<void> object(std::string_view struct_name, std::span<const std::string_view> keys,
                      F&& member, std::uint64_t optional_mask = 0) {
    using Fn = std::remove_reference_t<F>;
    return object_impl(struct_name, keys, optional_mask,
                       MemberFn{erase(member), [](void* f, std::size_t i) -> Result<void> {
                                  return (*static_cast<Fn*>(f))(i);
                                }});
  }

  // One array; `element()` is called for each element and must read exactly
  // one value. Anything but an array expects "a sequence".
  template <class F>
  Result<void> array(F&& element) {
    using Fn = std::remove_reference_t<F>;
    return array_impl(MemberFn{erase(element), [](void* f, std::size_t) -> Result<void> {
                                 return (*static_cast<Fn*>(f))();
                               }});
  }

  // A string; anything else is a type error expecting "a string".
  Result<void> string(std::string& out);
  // null gives none; otherwise as string().
  Result<void> nullable_string(std::optional<std::string>& out);
  // true or false; anything else expects "a boolean".
  Result<void> boolean(bool& out);
  // A JSON integer from 0 to `max`: a fraction or an exponent is a type
  // error, a negative or larger integer an invalid value, both expecting
  // `type_name` ("u32", "u64").
  Result<void> unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view type_name);

  // Succeeds when only white space is left.
  Result<void> finish();

  // An error whose message is followed by the current position.
  KovraError error(std::string message) const;

  // Bytes read so far.
  std::size_t offset() const { return pos_; }

 private:
  struct MemberFn {
    void* self;
    Result<void> (*call)(void*, std::size_t);
  };
  template <class T>
  static void* erase(T& callable) {
    return const_cast<void*>(static_cast<const void*>(std::addressof(callable)));
  }
  // What a scalar found in the wrong place looked like, for messages.
  enum class Kind : std::uint8_t { Null, True, False, Integer, Float, String, Object, Array };

  Result<void> object_impl(std::string_view struct_name, std::span<const std::string_view> keys,
                           std::uint64_t optional_mask, MemberFn member);
  Result<void> array_impl(MemberFn element);

  void skip_ws();
  // The next byte after white space, or nullopt at the end.
  std::optional<char> peek();
  // Reads a string token starting at the opening quote into `out`.
  Result<void> read_string_token(std::string& out);
  // Reads a number token; sets whether it has a fraction or exponent.
  Result<void> read_number_token(std::string_view& lexeme, bool& integral);
  Result<void> read_literal(std::string_view word);
  // Reads the value at the current position (not an object or array, which
  // are only consumed up to their first byte) and builds the type error.
  KovraError invalid_type_here(std::string_view expected);
  KovraError syntax_error(std::string message);

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace kovra_core::json_stream
