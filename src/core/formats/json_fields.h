// Records described once, as a table of fields, from which the strict reader
// and the declaration-order writer are both derived, so that the order of the
// members and the defaults of absent keys cannot drift apart.
//
//   const auto& fields() {
//     static const auto table = std::make_tuple(
//         json::fields::required("id", &Rec::id),
//         json::fields::defaulted("name", &Rec::name, "unnamed"),
//         json::fields::optional("note", &Rec::note));
//     return table;
//   }
//   Result<Rec> r = json::read_fields<Rec>(node, "Rec", fields());
//   Json out = json::write_fields(rec, fields());
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/formats/json.h"

namespace kovra_core::json {

enum class Presence {
  Required,         // a missing key fails the read
  Defaulted,        // a missing key takes the fallback; null is read as the type
  Optional,         // std::optional: a missing key or null is none, written as null
  OmittedWhenNone,  // as Optional, but none leaves the key out of the output
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Presence presence;
  T fallback;  // used by Defaulted only
};

namespace fields {

template <class R, class T>
Field<R, T> required(std::string_view key, T R::*member) {
  return {key, member, Presence::Required, T{}};
}
template <class R, class T, class U>
Field<R, T> defaulted(std::string_view key, T R::*member, U&& fallback) {
  return {key, member, Presence::Defaulted, T(std::forward<U>(fallback))};
}
template <class R, class T>
Field<R, std::optional<T>> optional(std::string_view key, std::optional<T> R::*member) {
  return {key, member, Presence::Optional, std::nullopt};
}
template <class R, class T>
Field<R, std::optional<T>> omitted_when_none(std::string_view key, std::optional<T> R::*member) {
  return {key, member, Presence::OmittedWhenNone, std::nullopt};
}

}  // namespace fields

// Which JSON shapes a record accepts besides the object form.
struct RecordShape {
  // A JSON array of the members in declaration order.
  bool accepts_array = true;
  // Members other than the record's are refused instead of skipped.
  bool denies_unknown = false;
};

namespace detail {
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class R, class T>
void read_field(RecordReader& r, R& rec, const Field<R, T>& f) {
  T& out = rec.*f.member;
  switch (f.presence) {
    case Presence::Required:
      r.required(f.key, out);
      return;
    case Presence::Defaulted:
      r.optional_or(f.key, out, f.fallback);
      return;
    case Presence::Optional:
    case Presence::OmittedWhenNone:
      if constexpr (is_optional_v<T>) {
        r.optional(f.key, out);
      } else {
        r.required(f.key, out);
      }
      return;
  }
}

template <class R, class T>
void write_field(Json::object_t& out, const R& rec, const Field<R, T>& f) {
  const T& v = rec.*f.member;
  if constexpr (is_optional_v<T>) {
    if (f.presence == Presence::OmittedWhenNone && !v.has_value()) return;
  }
  // Keys of one table are distinct, so the members can be appended directly.
  out.emplace_back(std::string(f.key), Codec<T>::write(v));
}
}  // namespace detail

template <class R, class... T>
Result<R> read_fields(const Node& n, std::string_view struct_name,
                      const std::tuple<Field<R, T>...>& fields, RecordShape shape = {}) {
  if (!shape.accepts_array && n->is_array()) {
    return invalid_type(n.value(), "struct " + std::string(struct_name));
  }
  RecordReader r(n, struct_name);
  if (shape.denies_unknown) r.deny_unknown_fields();
  R rec{};
  std::apply([&](const auto&... f) { (detail::read_field(r, rec, f), ...); }, fields);
  return r.finish(std::move(rec));
}

template <class R, class... T>
Json write_fields(const R& rec, const std::tuple<Field<R, T>...>& fields) {
  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  obj.reserve(sizeof...(T));
  std::apply([&](const auto&... f) { (detail::write_field(obj, rec, f), ...); }, fields);
  return out;
}

// A table as data, for tests that walk every field of a record.
struct FieldInfo {
  std::string key;
  Presence presence;
  Json fallback;  // the written form of a Defaulted field's fallback, else null
};

template <class R, class... T>
std::vector<FieldInfo> describe_fields(const std::tuple<Field<R, T>...>& fields) {
  std::vector<FieldInfo> out;
  std::apply(
      [&](const auto&... f) {
        (out.push_back({std::string(f.key), f.presence,
                        f.presence == Presence::Defaulted
                            ? Codec<std::remove_cvref_t<decltype(f.fallback)>>::write(f.fallback)
                            : Json()}),
         ...);
      },
      fields);
  return out;
}

}  // namespace kovra_core::json

// Declares the Codec of a record described by a field table, with the table
// as data for tests; the definitions call read_fields, write_fields and
// describe_fields.
#define KOVRA_TABLE_CODEC(Type)                          \
  template <>                                            \
  struct kovra_core::json::Codec<Type> {                 \
    static kovra_core::Result<Type> read(const Node& n); \
    static Json write(const Type& v);                    \
    static std::vector<FieldInfo> fields();              \
  }

// Defines that Codec from a function returning the table; used inside
// namespace kovra_core::json. A RecordShape may follow the table.
#define KOVRA_DEFINE_TABLE_CODEC(Type, name, table, ...)                   \
  Result<Type> Codec<Type>::read(const Node& n) {                          \
    return read_fields<Type>(n, name, table() __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                        \
  Json Codec<Type>::write(const Type& v) {                                 \
    return write_fields(v, table());                                       \
  }                                                                        \
  std::vector<FieldInfo> Codec<Type>::fields() {                           \
    return describe_fields(table());                                       \
  }
