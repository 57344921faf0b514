// Lossless editing and plain reading of YAML files that people edit by hand
// (community clients' profile patches and credential files).
//
// One parser reads a text into a tree whose every node knows its byte span in
// the original; the readers (to JSON values, or keeping tags) and the editor
// all stand on it, so they never read one text differently. An unedited
// document renders back byte for byte. An edit is a splice on the text:
// only the bytes of the touched entry change, and the document re-parses the
// result before it is accepted, so a document always holds a text it reads.
//
// Supported: one document (directives and "---" / "..." markers kept),
// comments, block mappings and sequences, flow mappings and sequences,
// plain, quoted and block scalars on the lines they start on (quoted and
// plain scalars on one line), tags, anchors and aliases. Anything else
// (complex keys, multi-line plain or quoted scalars, several documents, tabs
// in indentation) is refused with CONFIG_AMBIGUOUS, never guessed.
//
//   auto doc = KOVRA_TRY(yaml::Document::parse(text));
//   KOVRA_TRY(doc.set({"refs"}, "KOVRA_DESKTOP_DSH", Json(key)));
//   std::string out = doc.text();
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

namespace kovra_core::yaml {

using json::Json;

// Deepest nesting read; deeper input is refused.
inline constexpr std::size_t kMaxDepth = 256;
// Most nodes an alias expansion may produce while reading.
inline constexpr std::size_t kMaxExpandedNodes = 1'000'000;

enum class Kind { Scalar, Mapping, Sequence, Alias };
enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node;

struct Pair {
  std::unique_ptr<Node> key;
  std::unique_ptr<Node> value;
  std::size_t indicator = 0;  // offset of the ":" (npos in a flow pair without one)
  // Block entries: offset of the line holding the key, and the offset just
  // after the entry's last line (its line break included).
  std::size_t line_begin = 0;
  std::size_t line_end = 0;
};

struct Item {
  std::unique_ptr<Node> value;
  std::size_t indicator = 0;   // offset of a block item's "-"
  std::size_t line_begin = 0;  // block items, as in Pair
  std::size_t line_end = 0;
};

struct Node {
  Kind kind = Kind::Scalar;
  bool flow = false;            // a flow collection ({...} / [...])
  std::size_t start = 0;        // where the node's properties (or content) begin
  std::size_t begin = 0;        // span of the node's content, properties excluded
  std::size_t end = 0;
  std::size_t column = 0;       // column of a block collection's entries
  std::string tag;              // as written ("!!js/function", "!local"), or empty
  std::string anchor;           // "&name" without "&", or empty
  std::string alias;            // for Kind::Alias, the name without "*"
  ScalarStyle style = ScalarStyle::Plain;
  std::string scalar;           // decoded scalar text
  bool empty = false;           // a scalar with no text at all (a null)
  std::vector<Pair> pairs;
  std::vector<Item> items;
};

// A tag, anchor or alias as the construct scan shows it.
struct Construct {
  enum class Type { Tag, Anchor, Alias } type;
  std::string name;
  bool in_key = false;
  std::vector<std::string> path;  // keys and item indices (as decimal) down to it
};

// A step of a path: a mapping key or a sequence index.
using Step = std::variant<std::string, std::size_t>;
using Path = std::vector<Step>;

// The value of a node, keeping tags (aliases expanded, flagged).
struct Tagged {
  std::string tag;
  bool from_alias = false;
  Json value;  // scalars resolved as in read_json; collections hold Tagged below
  std::vector<std::string> keys;  // mappings: the keys, in order, of the elements
  std::vector<Tagged> elements;   // mapping values or sequence items
  Kind kind = Kind::Scalar;
};

// The one error of this module: CONFIG_AMBIGUOUS with a fixed message.
KovraError config();

class Document {
 public:
  // Parses a whole text; refuses what it does not support.
  static Result<Document> parse(std::string_view text);

  // The document's text: the original bytes with every edit spliced in.
  const std::string& text() const { return text_; }
  // The root node, or null for a text without one (empty, comments only).
  const Node* root() const { return root_.get(); }
  // The node at a path, or null.
  const Node* at(const Path& path) const;

  // Sets key in the mapping at map_path to value (a new key goes last; an
  // existing key keeps its place and its comments). An absent root becomes
  // a block mapping.
  Result<void> set(const Path& map_path, std::string_view key, const Json& value);
  // Removes key from the mapping at map_path; an absent key is no change.
  Result<void> remove(const Path& map_path, std::string_view key);
  // Appends value to the sequence at seq_path (an empty "[]" is filled).
  Result<void> append(const Path& seq_path, const Json& value);
  // Deletes the item at index of the sequence at seq_path.
  Result<void> erase(const Path& seq_path, std::size_t index);

  // Every tag, anchor and alias, in text order.
  std::vector<Construct> constructs() const;

 private:
  Result<void> splice(std::size_t offset, std::size_t length, std::string content);
  Result<void> replace(const Path& path, const Json& value);
  std::string text_;
  std::unique_ptr<Node> root_;
};

// Reads a text into a JSON value by the YAML 1.2 core schema: integers and
// floats apart, duplicate keys refused, aliases expanded, unknown tags looked
// through. An empty text reads as null.
Result<Json> read_json(std::string_view text);
// The JSON value of a parsed node tree.
Result<Json> to_json(const Node* root);
// Reads a text keeping every tag.
Result<Tagged> read_tagged(std::string_view text);

// Structural equality: mappings regardless of key order, lists in order,
// numbers equal only when both integers or both floats of the same value.
bool same_value(const Json& a, const Json& b);

// A scalar string as it must be written to read back as that same string
// (plain where that is safe, else double-quoted).
std::string quote_string(std::string_view s);
// A JSON value as a block YAML text at an indentation (ends in a newline;
// empty collections as "{}" / "[]").
std::string emit_block(const Json& value, std::size_t indent = 0);
// A JSON value as a one-line flow YAML text.
std::string emit_flow(const Json& value);

}  // namespace kovra_core::yaml
