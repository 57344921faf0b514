// The shared pieces of the text converters.
#include "app/local_proxy/convert_text.h"

namespace kovra_app::local_proxy::convert::scan {

// Moves string values from one JSON text to another without decoding them where their escapes
// already match the writer's. keep_members() walks an object and stores the wanted values as views
// in Kept slots, and put_text() later writes a slot out, so the source text must outlive the
// slots. The put_joined() path can return false with part of a string already appended, which the
// caller has to discard.
bool keep(Scanner& in, int depth, Kept& kept) {
  if (kept.seen) return false;
  kept.seen = true;
  if (in.peek() == '"') {
    kept.is_string = true;
    if (!in.string_literal(kept.literal.text, kept.literal.canonical)) return false;
    kept.span = kept.literal.text;
    return true;
  }
  return in.skip(depth, kept.span);
}

bool put(std::string& out, const Literal& literal) {
  return json_ops::write_literal(out, literal.text, literal.canonical);
}

bool put_value(std::string& out, const Json& value) {
  return json_ops::write_compact(out, value).ok();
}

bool put_joined(std::string& out, std::string_view array) {
  Scanner in(array);
  if (in.peek() != '[') return false;
  in.open();
  out += '"';
  std::string key, type, piece;
  bool first = true;
  for (;;) {
    const Step step = in.element(first);
    if (step == Step::End) break;
    if (step == Step::Fault) return false;
    Kept part_type, part_text;
    // Depth 2 because a part's values sit inside an object inside the array.
    if (!keep_members(in, 2, key, {{"type", &part_type}, {"text", &part_text}})) return false;
    if (!part_type.is_string || !part_text.is_string) return false;
    type.clear();
    if (!Scanner(part_type.literal.text).string(type)) return false;
    if (type != "text" && type != "input_text" && type != "output_text") return false;
    const Literal& text = part_text.literal;
    if (text.canonical) {
      // Drops the literal's own quotes, as one pair encloses all parts: "ab" and "c" join to
      // "abc", and an empty array gives "".
      out.append(text.text.substr(1, text.text.size() - 2));
    } else {
      piece.clear();
      if (!put(piece, text)) return false;
      out.append(piece, 1, piece.size() - 2);
    }
  }
  out += '"';
  return in.finish();
}

bool put_text(std::string& out, const Kept& kept) {
  if (!kept.seen) return false;
  if (kept.is_string) return put(out, kept.literal);
  return put_joined(out, kept.span);
}

bool pass(Scanner& in, int depth) {
  std::string_view span;
  return in.skip(depth, span);
}

bool keep_members(Scanner& in, int depth, std::string& key,
                  std::initializer_list<std::pair<std::string_view, Kept*>> slots) {
  return members(in, key, [&] {
    for (const auto& [name, slot] : slots) {
      if (key == name) return keep(in, depth, *slot);
    }
    // Unwanted values are still checked, so a fault in them fails the walk.
    return pass(in, depth);
  });
}

void separate(std::string& out, bool& any) {
  if (any) out += ',';
  any = true;
}

}  // namespace kovra_app::local_proxy::convert::scan
