// Decoding of the platform's account API replies.
//
// A reply is the platform's envelope {"success", "message", "data"}, an
// OpenAI-style {"error": {...}} body, or something unusable. `parse` turns a
// status and a body into the payload the caller asked for, or into a
// KovraError whose code tells the page what went wrong:
//
//   Result<Quota> q = envelope::parse<Quota>(status, body);
//
// T is any type with a json::Codec reader: a record, a map of records,
// json::Json or std::optional<json::Json>. Nothing here is redacted: messages
// and the "body" excerpt are the server's text, and whoever shows or logs the
// error passes it through redact::full_mask first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_core::envelope {

// The platform's reply envelope. Only read, never written.
template <class T>
struct Envelope {
  bool success = false;   // missing: false
  std::string message;    // missing: empty; null or non-text: unreadable
  std::optional<T> data;  // missing or null: absent; read only when success is true
};

// One OpenAI-style error, read from an object or positionally from an array
// [message, type, code].
struct OpenAiError {
  std::string message;                    // missing: empty; null: unreadable
  std::string type;                       // read and not used; null: unreadable
  json::Json code = json::Json(nullptr);  // any JSON value, kept as is
};

// {"error": OpenAiError}; "error" is required.
struct OpenAiErrorBody {
  OpenAiError error;
};

// The excerpt of an unreadable body kept in the "body" detail, in bytes.
inline constexpr std::size_t kBodyExcerptBytes = 300;

}  // namespace kovra_core::envelope

namespace kovra_core::json {

template <class T>
struct Codec<envelope::Envelope<T>> {
  static Result<envelope::Envelope<T>> read(const Node& n) {
    RecordReader r(n, "Envelope");
    envelope::Envelope<T> v;
    r.optional_or("success", v.success, false);
    r.optional_or("message", v.message, std::string{});
    // A failing reply is classified by its message; what it put under "data"
    // (often "" or a stray value) must not make it unreadable and lose that
    // message. A duplicated "data" key still fails the read.
    const Json* data = r.raw("data");
    if (v.success && data != nullptr && !data->is_null()) {
      Result<T> d = json::read<T>(n.child(*data));
      if (d.ok()) {
        v.data = std::move(d).value();
      } else {
        r.fail(std::move(d).error());
      }
    }
    return r.finish(std::move(v));
  }
};

template <>
struct Codec<envelope::OpenAiError> {
  static Result<envelope::OpenAiError> read(const Node& n);
};

template <>
struct Codec<envelope::OpenAiErrorBody> {
  static Result<envelope::OpenAiErrorBody> read(const Node& n);
};

}  // namespace kovra_core::json

namespace kovra_core::envelope {

// Classifies a failure by its message (ASCII letters folded to lower case)
// and status. The error keeps the message unchanged and carries the single
// detail "status".
KovraError classify_message(std::uint16_t status, std::string_view message);

namespace detail {
// "success" true without data, and T cannot be read from null.
KovraError success_without_data();
// Tries the document as an OpenAI-style error body; nullopt when it is not
// one.
std::optional<KovraError> openai_error(std::uint16_t status, const json::Doc& doc);
// Neither reading worked: decide by the status alone.
KovraError unreadable(std::uint16_t status, std::string_view body);
}  // namespace detail

// Turns one HTTP reply into its payload or a classified error. Never fails in
// any other way and never passes on an error of the JSON reader.
template <class T>
Result<T> parse(std::uint16_t status, std::string_view body) {
  Result<json::Doc> doc = json::parse(body);
  if (!doc.ok()) return detail::unreadable(status, body);

  const json::Json& root = doc->value();
  if (root.is_object() && root.contains("success")) {
    Result<Envelope<T>> env = json::read<Envelope<T>>(doc->root());
    if (env.ok()) {
      // The status is not consulted while the envelope reports success.
      if (!env->success) return classify_message(status, env->message);
      if (env->data) return std::move(*env->data);
      // No data: fine for a plain or optional JSON value, not for a record.
      Result<T> from_null = json::read<T>(json::Json(nullptr));
      if (from_null.ok()) return from_null;
      return detail::success_without_data();
    }
  }
  if (std::optional<KovraError> e = detail::openai_error(status, *doc)) return std::move(*e);
  return detail::unreadable(status, body);
}

}  // namespace kovra_core::envelope
