#include "core/store/secret_json.h"

#include <string>

namespace kovra_core::secret_json {

void append_string(SecretString& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\"");
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    char unicode[7] = {'\\', 'u', '0', '0', 0, 0, 0};
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        if (c < 0x20) {
          unicode[4] = kHex[c >> 4];
          unicode[5] = kHex[c & 15];
          escape = unicode;
        }
    }
    if (escape == nullptr) continue;
    out.append(text.substr(run, i - run));
    out.append(escape);
    run = i + 1;
  }
  out.append(text.substr(run));
  out.append("\"");
}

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
  out_.append(text.ok() ? std::string_view(*text) : std::string_view("null"));
  return *this;
}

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
  value = nullptr;
}

std::optional<SecretString> take_string(json::Json& value) {
  if (!value.is_string()) return std::nullopt;
  SecretString secret(std::move(value.get_ref<std::string&>()));
  value = nullptr;
  return secret;
}

}  // namespace kovra_core::secret_json
