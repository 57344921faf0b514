// JSON records that hold secrets (tokens, keys), written and read without
// leaving unwiped copies behind: the writer builds the text straight into a
// SecretString, and wipe_strings clears the string values of a parsed
// document before it is released.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/formats/json.h"
#include "core/store/secret.h"

namespace kovra_core::secret_json {

// Appends `text` as a JSON string literal with the house escapes: only the
// quotation mark, the backslash and the control characters (\b \f \n \r \t,
// the others as \u00xx in lower case).
void append_string(SecretString& out, std::string_view text);

// A compact JSON object, members in the order they are added.
class ObjectWriter {
 public:
  ObjectWriter();
  ObjectWriter& string(std::string_view key, std::string_view value);
  // null when absent.
  ObjectWriter& optional_string(std::string_view key, std::optional<std::string_view> value);
  ObjectWriter& integer(std::string_view key, std::int64_t value);
  ObjectWriter& boolean(std::string_view key, bool value);
  // A value that holds no secret, written in compact form.
  ObjectWriter& value(std::string_view key, const json::Json& value);
  // Closes the object and hands the text over.
  SecretString finish();

 private:
  void key(std::string_view key);
  SecretString out_;
  bool first_ = true;
};

// Overwrites every string value inside `value` (object keys are left alone)
// and then makes it null.
void wipe_strings(json::Json& value);

// Takes a string value out of a document as a secret, wiping the document's
// copy; nullopt when `value` is not a string.
std::optional<SecretString> take_string(json::Json& value);

}  // namespace kovra_core::secret_json
