// The JSON record toolkit every persisted and wire record uses.
//
// Reading is strict where nlohmann is lenient: a record fails on a duplicated
// field it reads ("duplicate field `k`"), on a missing required field
// ("missing field `k`"), and on a number of the wrong kind or out of range
// (`get<int64_t>()` would truncate 1.5, `get<uint32_t>()` would wrap -1).
// Maps keep the later of two entries with one key. Unknown keys are skipped.
//
//   Result<Doc> doc = json::parse(text);
//   Result<MyRecord> r = json::read<MyRecord>(doc->root());
//
// A record type opts in by specialising Codec:
//
//   template <> struct json::Codec<MyRecord> {
//     static Result<MyRecord> read(const json::Node& n) {
//       json::RecordReader r(n, "MyRecord");
//       MyRecord v;
//       r.required("id", v.id);
//       r.optional_or("name", v.name, std::string{});
//       return r.finish(std::move(v));
//     }
//     static json::Json write(const MyRecord& v) {
//       return json::object({{"id", json::write(v.id)}, {"name", json::write(v.name)}});
//     }
//   };
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace kovra_core::json {

using Json = nlohmann::ordered_json;

// Deepest nesting the reader accepts; deeper input is refused, not recursed.
inline constexpr std::size_t kMaxDepth = 512;

// Keys that occurred more than once, per object of a parsed document.
using DuplicateIndex = std::unordered_map<const Json::object_t*, std::vector<std::string>>;

class Node;

// A parsed JSON document that remembers duplicated keys.
class Doc {
 public:
  Doc() = default;
  Node root() const;
  Json& value() { return value_; }
  const Json& value() const { return value_; }
  Json take() && { return std::move(value_); }

 private:
  friend Result<Doc> parse(std::string_view text);
  Json value_;
  std::shared_ptr<DuplicateIndex> dups_;
};

// Parses exactly one JSON document (RFC 8259; only white space may follow).
// Failures are INTERNAL with the reader's message.
Result<Doc> parse(std::string_view text);

// A read position inside a document; also wraps a free-standing value (which
// then has no duplicate information).
class Node {
 public:
  explicit Node(const Json& value, std::shared_ptr<const DuplicateIndex> dups = nullptr)
      : value_(&value), dups_(std::move(dups)) {}

  const Json& value() const { return *value_; }
  const Json* operator->() const { return value_; }
  Node child(const Json& v) const { return Node(v, dups_); }
  // Duplicated keys of this object; empty when none or not an object.
  const std::vector<std::string>& duplicates() const;
  bool has_duplicate(std::string_view key) const;

 private:
  const Json* value_;
  std::shared_ptr<const DuplicateIndex> dups_;
};

// How a value of the wrong type is described in messages: "string \"x\"",
// "integer `-1`", "floating point `1.5`", "null", "map", "sequence".
std::string describe(const Json& v);
KovraError invalid_type(const Json& v, std::string_view expected);
KovraError invalid_value(const Json& v, std::string_view expected);

template <class T, class Enable = void>
struct Codec;

// A record with a reader of its own (`static Result<T> from_json(const
// Node&)`) is read through it.
template <class T>
struct Codec<T, std::void_t<decltype(T::from_json(std::declval<const Node&>()))>> {
  static Result<T> read(const Node& n) { return T::from_json(n); }
};

template <class T>
Result<T> read(const Node& n) {
  return Codec<T>::read(n);
}
template <class T>
Result<T> read(const Json& v) {
  return Codec<T>::read(Node(v));
}
// Parses text and reads T from it in one step.
template <class T>
Result<T> read_text(std::string_view text) {
  Result<Doc> doc = parse(text);
  if (!doc.ok()) return std::move(doc).error();
  return Codec<T>::read(doc->root());
}

template <class T>
Json write(const T& v) {
  return Codec<T>::write(v);
}

// Builds an object in the order given.
Json object(std::initializer_list<std::pair<const char*, Json>> members);

// ---- Writers -------------------------------------------------------------
// Each fails with INTERNAL "path contains invalid UTF-8 characters" when the
// value holds a path that is not valid UTF-8 (see Codec<path>).

// Compact text, members in their stored (declaration) order.
Result<std::string> to_compact(const Json& v);
// Two-space indented text, members in their stored order, no final newline.
Result<std::string> to_pretty(const Json& v);
// A copy whose objects list their members sorted by the bytes of their keys.
Json sort_keys(const Json& v);
// Two-space indented text with every object's keys in byte order.
Result<std::string> to_sorted_pretty(const Json& v);

// ---- Record reader -------------------------------------------------------

// Reads the fields of one record from an object (by key) or an array (by
// position, in the order the fields are read). Errors are collected: the first
// type, value or duplicate error wins; a missing field is reported only when
// nothing else went wrong, as the JSON reader would have met it last.
class RecordReader {
 public:
  RecordReader(const Node& node, std::string_view struct_name);

  template <class T>
  void required(std::string_view key, T& out) {
    const Json* v = locate(key, /*required=*/true);
    if (v != nullptr) store(read<T>(node_.child(*v)), out);
  }
  // A missing key leaves `fallback`; null counts as a value and is read as T.
  template <class T, class U>
  void optional_or(std::string_view key, T& out, U&& fallback) {
    const Json* v = locate(key, /*required=*/false);
    if (v == nullptr) {
      out = T(std::forward<U>(fallback));
      return;
    }
    store(read<T>(node_.child(*v)), out);
  }
  // A missing key or null gives nullopt.
  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    const Json* v = locate(key, /*required=*/false);
    if (v == nullptr || v->is_null()) {
      out.reset();
      return;
    }
    Result<T> r = read<T>(node_.child(*v));
    if (r.ok()) {
      out = std::move(r).value();
    } else {
      fail(std::move(r).error());
    }
  }
  // The raw value of a key (nullptr when missing), for fields that need a
  // reader of their own.
  const Json* raw(std::string_view key) { return locate(key, /*required=*/false); }

  // Refuses members this reader was not asked for, as "unknown field `k`,
  // expected one of `a`, `b`, `c`" naming the keys read (in reading order).
  // Call before the first field is read.
  void deny_unknown_fields() { deny_unknown_ = true; }

  void fail(KovraError e);
  bool failed() const { return error_.has_value() || missing_.has_value(); }
  bool is_array() const { return array_mode_; }

  template <class T>
  Result<T> finish(T value) {
    finish_checks();
    if (error_) return *error_;
    if (missing_) return *missing_;
    return value;
  }

 private:
  const Json* locate(std::string_view key, bool required);
  template <class T>
  void store(Result<T> r, T& out) {
    if (r.ok()) {
      out = std::move(r).value();
    } else {
      fail(std::move(r).error());
    }
  }
  void finish_checks();

  Node node_;
  std::string struct_name_;
  bool array_mode_ = false;
  std::size_t position_ = 0;
  std::optional<KovraError> error_;
  std::optional<KovraError> missing_;
  std::optional<std::size_t> short_at_;
  bool deny_unknown_ = false;
  std::vector<std::string> known_;
};

// ---- Codecs for plain types ----------------------------------------------

template <>
struct Codec<Json> {
  static Result<Json> read(const Node& n) { return n.value(); }
  static Json write(const Json& v) { return v; }
};

template <>
struct Codec<bool> {
  static Result<bool> read(const Node& n);
  static Json write(bool v) { return v; }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Node& n);
  static Json write(const std::string& v) { return v; }
};

// Paths are JSON strings. A path that is not valid UTF-8 has no JSON form:
// the writers below then fail with kInvalidPathMessage (INTERNAL).
inline constexpr std::string_view kInvalidPathMessage = "path contains invalid UTF-8 characters";

template <>
struct Codec<std::filesystem::path> {
  static Result<std::filesystem::path> read(const Node& n);
  static Json write(const std::filesystem::path& v);
};

template <>
struct Codec<double> {
  static Result<double> read(const Node& n);
  static Json write(double v) { return v; }
};

// Integers: only JSON integers within the type's range; floats are refused.
Result<std::int64_t> read_i64(const Json& v, std::string_view type_name, std::int64_t min,
                              std::int64_t max);
Result<std::uint64_t> read_u64(const Json& v, std::string_view type_name, std::uint64_t max);

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view type_name() {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return "i8";
      else if constexpr (sizeof(T) == 2) return "i16";
      else if constexpr (sizeof(T) == 4) return "i32";
      else return "i64";
    } else {
      if constexpr (sizeof(T) == 1) return "u8";
      else if constexpr (sizeof(T) == 2) return "u16";
      else if constexpr (sizeof(T) == 4) return "u32";
      else return "u64";
    }
  }
  static Result<T> read(const Node& n) {
    if constexpr (std::is_signed_v<T>) {
      auto r = read_i64(n.value(), type_name(), std::numeric_limits<T>::min(),
                        std::numeric_limits<T>::max());
      if (!r.ok()) return std::move(r).error();
      return static_cast<T>(r.value());
    } else {
      auto r = read_u64(n.value(), type_name(), std::numeric_limits<T>::max());
      if (!r.ok()) return std::move(r).error();
      return static_cast<T>(r.value());
    }
  }
  static Json write(T v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Node& n) {
    if (n.value().is_null()) return std::optional<T>{};
    Result<T> r = Codec<T>::read(n);
    if (!r.ok()) return std::move(r).error();
    return std::optional<T>(std::move(r).value());
  }
  static Json write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Json(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Node& n) {
    if (!n.value().is_array()) return invalid_type(n.value(), "a sequence");
    std::vector<T> out;
    out.reserve(n.value().size());
    for (const Json& item : n.value()) {
      Result<T> r = Codec<T>::read(n.child(item));
      if (!r.ok()) return std::move(r).error();
      out.push_back(std::move(r).value());
    }
    return out;
  }
  static Json write(const std::vector<T>& v) {
    Json out = Json::array();
    for (const T& item : v) out.push_back(Codec<T>::write(item));
    return out;
  }
};

// A map keyed by text, iterated in byte order of its keys. A key given twice
// keeps the later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Node& n) {
    if (!n.value().is_object()) return invalid_type(n.value(), "a map");
    std::map<std::string, T> out;
    for (auto it = n.value().begin(); it != n.value().end(); ++it) {
      Result<T> r = Codec<T>::read(n.child(it.value()));
      if (!r.ok()) return std::move(r).error();
      out.insert_or_assign(it.key(), std::move(r).value());
    }
    return out;
  }
  static Json write(const std::map<std::string, T>& v) {
    Json out = Json::object();
    // The keys are distinct and already in order: append, no look-up.
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(v.size());
    for (const auto& [k, item] : v) members.emplace_back(k, Codec<T>::write(item));
    return out;
  }
};

}  // namespace kovra_core::json
