// Pieces shared by the converters that write one protocol's text straight
// from another's (requests and replies): members passed over as literals or
// kept as spans, and their values written as the value writer writes them.
// Not part of the conversion's interface.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/json_ops.h"

namespace kovra_app::local_proxy::convert::scan {

using json_ops::Scanner;
using Step = Scanner::Step;

// A string member passed over.
struct Literal {
  std::string_view text;
  bool canonical = false;
};

// A member whose value is kept for later: its text, and whether it was seen
// (a repeated one gives up: its values would not be the ones the value
// conversion sees).
struct Kept {
  bool seen = false;
  bool is_string = false;
  Literal literal;
  std::string_view span;
};

// The value at the scanner, at nesting `depth`, kept; false on a repeat or
// a fault.
bool keep(Scanner& in, int depth, Kept& kept);

// A literal written as write_compact writes its string.
bool put(std::string& out, const Literal& literal);
bool put_value(std::string& out, const Json& value);
// take_text() of an array of text parts, from its text: one string of the
// parts' texts joined. The text was checked when it was passed over.
bool put_joined(std::string& out, std::string_view array);
// take_text() of a kept value: a string as it stands, or text parts joined.
bool put_text(std::string& out, const Kept& kept);
// Each member of the object at the scanner (on its '{'): `take()` reads
// the value of the member `key` names, or passes it over. False on a fault,
// or when `take` gives up.
template <typename Take>
bool members(Scanner& in, std::string& key, Take&& take) {
  if (in.peek() != '{') return false;
  in.open();
  bool first = true;
  for (;;) {
    const Step step = in.member(first, key);
    if (step == Step::End) return true;
    if (step == Step::Fault) return false;
    if (!take()) return false;
  }
}
// The value at the scanner, at nesting `depth`, passed over.
bool pass(Scanner& in, int depth);
// The members of the object at the scanner that `slots` name kept, the
// others passed over (values at nesting `depth`).
bool keep_members(Scanner& in, int depth, std::string& key,
                  std::initializer_list<std::pair<std::string_view, Kept*>> slots);
// A ',' before every item but the first.
void separate(std::string& out, bool& any);

}  // namespace kovra_app::local_proxy::convert::scan
