// Format-preserving editing of JSON5 / JSONC files that people also edit by
// hand (OpenCode's opencode.json(c), community clients' settings, MCP entries).
//
// A document holds the text twice: as a value (json::Json, members in
// document order) and as a round-trip tree of tokens and the exact text
// between them, so that an untouched tree renders back byte for byte. An edit
// is a whole target value; apply() changes the tree as little as it can, and
// validated_source() hands out the text only after reading it back and
// finding exactly the target value. Every doubt is the one CONFIG_AMBIGUOUS
// error, after which the caller writes nothing.
//
//   auto doc = KOVRA_TRY(jsonc::JsoncDocument::parse(text));
//   json::Json target = doc.value();
//   target["provider"]["relay"]["options"]["baseURL"] = url;
//   KOVRA_TRY(doc.apply(target));
//   std::string out = KOVRA_TRY(doc.validated_source());
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_core::jsonc {

using json::Json;

// Deepest nesting of objects and arrays read or written; deeper input is
// refused instead of recursing without bound.
inline constexpr std::size_t kMaxDepth = json::kMaxDepth;

// The one error of this module: CONFIG_AMBIGUOUS with a fixed message.
KovraError config();

// ---- JSON5 reader ------------------------------------------------------------

// Reads one JSON5 value of any kind. The text must be UTF-8. A key given
// twice keeps its first position and its last value. Integers become JSON
// integers (unsigned when not negative, as nlohmann does); numbers with a
// fraction or exponent, Infinity and NaN become floating values. Strings
// holding an unpaired UTF-16 surrogate escape are refused.
Result<Json> parse_json5(std::string_view text);

// ---- Round-trip tree -----------------------------------------------------------

// Every std::string below that is not a token is a "text": the exact run of
// white space and comments between two tokens, possibly empty.
struct RtMember;
struct RtElement;

struct RtObject {
  std::string opening;  // after "{"
  std::vector<RtMember> members;
};

struct RtArray {
  std::string opening;  // after "["
  std::vector<RtElement> elements;
};

// A number, string, true, false, null, Infinity or NaN, as written.
struct RtScalar {
  std::string token;
};

struct RtValue {
  std::variant<RtScalar, RtObject, RtArray> node;

  RtObject* object() { return std::get_if<RtObject>(&node); }
  const RtObject* object() const { return std::get_if<RtObject>(&node); }
  RtArray* array() { return std::get_if<RtArray>(&node); }
  const RtArray* array() const { return std::get_if<RtArray>(&node); }
};

struct RtMember {
  std::string key;  // identifier, double- or single-quoted string, as written
  std::string before_colon;
  std::string after_colon;
  RtValue value;
  std::string after_value;
  // Present exactly when a comma follows the value.
  std::optional<std::string> after_comma;
};

struct RtElement {
  RtValue value;
  std::string after_value;
  std::optional<std::string> after_comma;
};

struct RtDocument {
  std::string leading;
  RtValue root;
  std::string trailing;
};

// Splits a JSON5 text (any root) into its round-trip tree.
Result<RtDocument> parse_round_trip(std::string_view text);
// Concatenates the tree back into text.
std::string render(const RtDocument& doc);
std::string render(const RtValue& value);

// The key text of a key token as written: `a`, `"a"` and `'a'` all give "a",
// and escapes are resolved.
Result<std::string> json5_key_name(std::string_view token);

// ---- Values ------------------------------------------------------------------

// Equality used by the editor: objects ignore member order; numbers are
// equal only when both are integers or both floating, with equal values; two
// NaNs are equal (so a file holding NaN can be validated).
bool values_equal(const Json& a, const Json& b);

// ---- Merge -------------------------------------------------------------------

struct Layout {
  bool multi_line = false;
  std::string indent;  // indentation of the container's members
};

// The run of spaces and tabs after the last '\n' of a text ("" when none).
std::string extract_trailing_indent(std::string_view text);
Layout object_layout(const RtObject& object, std::string_view parent_indent);
Layout array_layout(const RtArray& array, std::string_view parent_indent);

// Renders a new value as pretty JSON whose lines after the first start with
// `newline` + `indent`, then reads it into a tree node.
Result<RtValue> value_to_rt_value(const Json& value, std::string_view indent,
                                  std::string_view newline);

// Edits `node` from `old_value` to `new_value` as little as the tree allows.
// Returns whether the node changed. On failure the node may be half edited.
Result<bool> merge_rt_value(RtValue& node, const Json& old_value, const Json& new_value,
                            std::string_view parent_indent, std::string_view newline);

// ---- Document ----------------------------------------------------------------

class JsoncDocument {
 public:
  // The root must be an object.
  static Result<JsoncDocument> parse(std::string_view text);

  // Makes the tree hold `target` (an object). Returns whether the tree
  // changed. After a failure the document refuses every further apply and
  // validated_source.
  Result<bool> apply(const Json& target);
  Result<bool> apply(Json&& target);

  // The text to write: the source itself when the value is unchanged,
  // otherwise the edited rendering, once it reads back as the current value.
  Result<std::string> validated_source() const;

  // How many root members have this key (`a` and `'a'` both count).
  Result<std::size_t> root_key_count(std::string_view key) const;

  // Sets or removes one member by its path of object keys, through apply.
  // set_member creates missing intermediate objects; a path through a value
  // that is not an object fails before anything is applied (an empty path
  // applies `value` itself). remove_member of a missing path changes nothing;
  // of an empty path fails.
  Result<bool> set_member(const std::vector<std::string>& path, Json value);
  Result<bool> remove_member(const std::vector<std::string>& path);

  const std::string& source() const { return source_; }
  const RtDocument& tree() const { return tree_; }
  const Json& parsed_value() const { return *parsed_; }
  // The value last applied (the parsed value until the first apply).
  const Json& value() const { return *current_; }

 private:
  JsoncDocument() = default;
  Result<bool> apply_shared(std::shared_ptr<const Json> target);

  std::string source_;
  RtDocument tree_;
  // Shared until the first apply: a large document is not copied for nothing.
  std::shared_ptr<const Json> parsed_;
  std::shared_ptr<const Json> current_;
  bool failed_ = false;
};

// Parse, apply, validated_source in one step: the text of `text` edited to
// hold `target`.
Result<std::string> edit(std::string_view text, const Json& target);

}  // namespace kovra_core::jsonc
