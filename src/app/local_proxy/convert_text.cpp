// The shared pieces of the text converters.
#include "app/local_proxy/convert_text.h"

namespace kovra_app::local_proxy::convert::scan {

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
    if (step == Step::Fault || in.peek() != '{') return false;
    in.open();
    Kept part_type, part_text;
    bool first_member = true;
    for (;;) {
      const Step m = in.member(first_member, key);
      if (m == Step::End) break;
      if (m == Step::Fault) return false;
      Kept* kept = key == "type" ? &part_type : key == "text" ? &part_text : nullptr;
      std::string_view span;
      if (kept != nullptr ? !keep(in, 2, *kept) : !in.skip(2, span)) return false;
    }
    if (!part_type.is_string || !part_text.is_string) return false;
    type.clear();
    if (!Scanner(part_type.literal.text).string(type)) return false;
    if (type != "text" && type != "input_text" && type != "output_text") return false;
    const Literal& text = part_text.literal;
    if (text.canonical) {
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

void separate(std::string& out, bool& any) {
  if (any) out += ',';
  any = true;
}

}  // namespace kovra_app::local_proxy::convert::scan
