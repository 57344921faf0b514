/*
 * Builds JSON text piece by piece inside a SecretString, and wipes or takes out the strings of a
 * parsed document. Each ObjectWriter member goes through key(), which places the comma, before its
 * value: string("a", "x").integer("n", 5).finish() gives {"a":"x","n":5}.
 */
#include "core/store/secret_json.h"

#include <string>

#include "core/formats/json_escape.h"

namespace kovra_core::secret_json {

void append_string(SecretString& out, std::string_view text) { json_escape::append(out, text); }

ObjectWriter::ObjectWriter() {
  out_.reserve(256);
  out_.append("{");
}

void ObjectWriter::key(std::string_view key) {
  if (!first_) out_.append(",");
  first_ = false;
  append_string(out_, key);
  out_.append(":");
}

ObjectWriter& ObjectWriter::string(std::string_view k, std::string_view value) {
  key(k);
  append_string(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::optional_string(std::string_view k,
                                            std::optional<std::string_view> value) {
  // An empty string counts as present and is written as "", not null.
  if (value) return string(k, *value);
  key(k);
  out_.append("null");
  return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view k, std::int64_t value) {
  key(k);
  out_.append(std::to_string(value));
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_.append(value ? "true" : "false");
  return *this;
}

ObjectWriter& ObjectWriter::value(std::string_view k, const json::Json& value) {
  key(k);
  // Holds no secret by contract; the writer's own escapes still apply.
  Result<std::string> text = json::to_compact(value);
  // The key is already written, so a value that cannot be serialized becomes null to keep the
  // object well formed.
  out_.append(text.ok() ? std::string_view(*text) : std::string_view("null"));
  return *this;
}

// Must be the last call: the text is moved out and the writer is left without its opening brace.
SecretString ObjectWriter::finish() {
  out_.append("}");
  return std::move(out_);
}

void wipe_strings(json::Json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) wipe_strings(item);
  }
  // Comes after the wiping, because this assignment releases the strings and containers.
  value = nullptr;
}

std::optional<SecretString> take_string(json::Json& value) {
  if (!value.is_string()) return std::nullopt;
  // The SecretString constructor wipes what the move leaves in the document's string.
  SecretString secret(std::move(value.get_ref<std::string&>()));
  value = nullptr;
  return secret;
}

}  // namespace kovra_core::secret_json
