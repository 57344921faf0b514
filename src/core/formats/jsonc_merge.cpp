// The minimal edit of a round-trip tree from one value to another: equal
// values are not touched, scalars are replaced in place, removed members take
// only their own tokens with them, and new members follow the container's
// existing layout.
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/formats/json5_reader.h"
#include "core/formats/jsonc.h"

namespace kovra_core::jsonc {
namespace {

// Member lookup by key; objects past a few members get a hash index so that
// comparing or merging large objects stays linear.
class KeyIndex {
 public:
  // The map holds views of the object's key strings and pointers to its members, so the object
  // must outlive the index and stay unmodified. If a key came twice, emplace would keep the first,
  // as the linear scan does.
  explicit KeyIndex(const Json& object) : obj_(object.get_ref<const Json::object_t&>()) {
    if (obj_.size() > kIndexFrom) {
      map_.reserve(obj_.size());
      for (const auto& [k, v] : obj_) map_.emplace(k, &v);
    }
  }

  // Repeats the constructor's size test, so the map is consulted only when it was filled: 16
  // members are scanned, 17 go through the hash. A missing key gives nullptr.
  const Json* find(std::string_view key) const {
    if (obj_.size() > kIndexFrom) {
      auto it = map_.find(key);
      return it == map_.end() ? nullptr : it->second;
    }
    for (const auto& [k, v] : obj_) {
      if (k == key) return &v;
    }
    return nullptr;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  const Json::object_t& obj_;
  std::unordered_map<std::string_view, const Json*> map_;
};

// An integer and a float differ even at the same magnitude, so going from 1 to 1.0 counts as an
// edit. Two NaNs count as equal; otherwise an unchanged NaN would be rewritten on every merge.
bool numbers_equal(const Json& a, const Json& b) {
  if (a.is_number_float() != b.is_number_float()) return false;
  if (a.is_number_float()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  const bool au = a.is_number_unsigned();
  const bool bu = b.is_number_unsigned();
  if (au && bu) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!au && !bu) return a.get<std::int64_t>() == b.get<std::int64_t>();
  const std::int64_t s = (au ? b : a).get<std::int64_t>();
  const std::uint64_t u = (au ? a : b).get<std::uint64_t>();
  // The sign is tested before the cast because -1 would turn into 18446744073709551615 and could
  // match a real unsigned value.
  return s >= 0 && static_cast<std::uint64_t>(s) == u;
}

// Member order does not count. With equal sizes and unique keys, finding a's members in b is
// enough. For {a, b, c} against {a, c, b}, a is paired directly, then b and c are looked up.
bool objects_equal(const Json& a, const Json& b) {
  const auto& ao = a.get_ref<const Json::object_t&>();
  const auto& bo = b.get_ref<const Json::object_t&>();
  if (ao.size() != bo.size()) return false;
  // Usually the members come in the same order; look up only past the
  // first difference.
  auto ai = ao.begin();
  auto bi = bo.begin();
  for (; ai != ao.end(); ++ai, ++bi) {
    if (ai->first != bi->first) break;
    if (!values_equal(ai->second, bi->second)) return false;
  }
  if (ai == ao.end()) return true;
  const KeyIndex index(b);
  for (; ai != ao.end(); ++ai) {
    const Json* other = index.find(ai->first);
    if (other == nullptr || !values_equal(ai->second, *other)) return false;
  }
  return true;
}

bool has_newline(std::string_view text) {
  return text.find('\n') != std::string_view::npos;
}

template <class Item>
bool items_multi_line(const std::string& opening, const std::vector<Item>& items) {
  if (has_newline(opening)) return true;
  for (const Item& item : items) {
    // The compile-time branch keeps the colon texts from being named for array elements. Line
    // breaks inside an item's own value are not looked at, so a one-line list holding a multi-line
    // object still counts as one line.
    if constexpr (std::is_same_v<Item, RtMember>) {
      if (has_newline(item.before_colon) || has_newline(item.after_colon)) return true;
    }
    if (has_newline(item.after_value)) return true;
    if (item.after_comma && has_newline(*item.after_comma)) return true;
  }
  return false;
}

template <class Item>
Layout items_layout(const std::string& opening, const std::vector<Item>& items,
                    std::string_view parent_indent) {
  Layout layout;
  layout.multi_line = items_multi_line(opening, items);
  // The indent comes from the first text with a line break that leads up to an item: the opening,
  // else the text after a comma. after_value is left out because it may lead to the closing
  // bracket instead.
  const std::string* decider = has_newline(opening) ? &opening : nullptr;
  for (std::size_t i = 0; decider == nullptr && i < items.size(); ++i) {
    if (items[i].after_comma && has_newline(*items[i].after_comma))
      decider = &*items[i].after_comma;
  }
  if (decider != nullptr) layout.indent = extract_trailing_indent(*decider);
  // Reached when no such text exists or the items stand at column zero. A one-line container gets
  // an indent too, since a value nested in it may need line breaks.
  if (layout.indent.empty()) {
    layout.indent = parent_indent;
    layout.indent += "  ";
  }
  return layout;
}

std::string separator(const Layout& layout, std::string_view newline) {
  if (!layout.multi_line) return {};
  std::string s(newline);
  s += layout.indent;
  return s;
}

// Removal keeps every text of the removed item except what lay inside it,
// joined to its neighbours.
template <class Item>
void remove_item(std::string& opening, std::vector<Item>& items, std::size_t i) {
  Item& m = items[i];
  const bool last = i + 1 == items.size();
  if (!last) {
    // An item follows, so item i - 1 must have a comma and its optional can be dereferenced. A
    // comment written after the removed comma survives in the text before the next item.
    std::string& before = i == 0 ? opening : *items[i - 1].after_comma;
    before += m.after_comma.value_or(std::string());
  } else if (i > 0) {
    Item& prev = items[i - 1];
    if (m.after_comma) {
      // The previous comma becomes the trailing comma.
      *prev.after_comma += *m.after_comma;
    } else {
      // The previous comma has to go as well, or the container would gain a trailing comma. In
      // `[1, 2\n]` the space after the comma and the line break both end up behind the 1.
      prev.after_value += prev.after_comma.value_or(std::string());
      prev.after_value += m.after_value;
      prev.after_comma.reset();
    }
  } else {
    opening += m.after_value;
    if (m.after_comma) opening += *m.after_comma;
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
}

// Appending keeps the text that stood before the closing bracket there.
template <class Item>
void append_item(std::string& opening, std::vector<Item>& items, Item item, std::string sep) {
  if (items.empty()) {
    // For `{\n}` with no parent indent, the opening becomes a line break and two spaces, and the
    // old line break moves behind the new item to keep the closing brace on its own line.
    item.after_value = std::move(opening);
    opening = std::move(sep);
  } else {
    Item& last = items.back();
    if (!last.after_comma) {
      // The text before the bracket moves to the new item and the former last one gains a comma:
      // `[\n  1\n]` becomes `[\n  1,\n  2\n]`.
      item.after_value = std::move(last.after_value);
      last.after_value.clear();
      last.after_comma = std::move(sep);
    } else {
      // A trailing comma counts as layout: the new item takes it over with the text behind it, so
      // the container still ends in a comma.
      item.after_comma = std::move(*last.after_comma);
      last.after_comma = std::move(sep);
    }
  }
  items.push_back(std::move(item));
}

// Pretty JSON with two spaces per level; each line break is `newline` and
// then `indent`. Floating values that JSON cannot hold are written in their
// JSON5 form so that they read back as the same number.
class PrettyWriter {
 public:
  PrettyWriter(std::string_view indent, std::string_view newline) {
    line_break_ = newline;
    line_break_ += indent;
  }

  // On false, out_ holds a partial text that must not be taken.
  bool write(const Json& v, std::size_t depth) {
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        return true;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return true;
      case Json::value_t::number_integer:
        out_ += std::to_string(v.get<std::int64_t>());
        return true;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(v.get<std::uint64_t>());
        return true;
      case Json::value_t::number_float: {
        const double d = v.get<double>();
        if (std::isnan(d)) {
          out_ += "NaN";
        } else if (std::isinf(d)) {
          out_ += d < 0 ? "-Infinity" : "Infinity";
        } else {
          // Non-finite numbers must be handled before this point, because dump() prints them as
          // null.
          out_ += v.dump();
        }
        return true;
      }
      case Json::value_t::string:
        return detail::append_quoted(out_, v.get_ref<const std::string&>());
      case Json::value_t::object:
        return write_object(v, depth);
      case Json::value_t::array:
        return write_array(v, depth);
      default:
        return false;  // binary or discarded values have no JSON form
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void newline(std::size_t level) {
    out_ += line_break_;
    out_.append(level * 2, ' ');
  }

  bool write_object(const Json& v, std::size_t depth) {
    // Depth is tested before emptiness, so at the limit even an empty object is refused. The limit
    // also bounds the recursion through write.
    if (depth >= kMaxDepth) return false;
    if (v.empty()) {
      out_ += "{}";
      return true;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [k, item] : v.get_ref<const Json::object_t&>()) {
      if (!first) out_ += ',';
      first = false;
      // With an indent of two spaces and depth 0, members start at four spaces and the closing
      // brace at two.
      newline(depth + 1);
      if (!detail::append_quoted(out_, k)) return false;
      out_ += ": ";
      if (!write(item, depth + 1)) return false;
    }
    newline(depth);
    out_ += '}';
    return true;
  }

  bool write_array(const Json& v, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    if (v.empty()) {
      out_ += "[]";
      return true;
    }
    out_ += '[';
    bool first = true;
    for (const Json& item : v.get_ref<const Json::array_t&>()) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      if (!write(item, depth + 1)) return false;
    }
    newline(depth);
    out_ += ']';
    return true;
  }

  std::string out_;
  std::string line_break_;
};

// Returns a static object so that merge_object can choose between it and an old member by
// reference, without a temporary.
const Json& null_json() {
  static const Json null_value;
  return null_value;
}

// Edits the tree in place and does not undo them: an error can come after earlier members have
// already been changed or removed.
Result<bool> merge_object(RtObject& obj, const Json& old_value, const Json& new_value,
                          std::string_view parent_indent, std::string_view newline) {
  const Layout layout = object_layout(obj, parent_indent);
  const KeyIndex old_index(old_value);
  const KeyIndex new_index(new_value);
  std::unordered_set<std::string> seen;
  bool changed = false;
  std::size_t i = 0;
  while (i < obj.members.size()) {
    std::string key = KOVRA_TRY(json5_key_name(obj.members[i].key));
    const Json* target = new_index.find(key);
    if (target == nullptr) {
      remove_item(obj.opening, obj.members, i);
      changed = true;
      // The index stays, because removal has moved the next member into slot i.
      continue;
    }
    const Json* old_member = old_index.find(key);
    // In {"a": 1, "a": 2} the second copy passes only if "a" keeps its value. If "a" is dropped,
    // both copies are removed above and never reach this test.
    if (seen.contains(key)) {
      // A key written twice can stay as it is, but not be edited.
      if (old_member != nullptr && values_equal(*old_member, *target)) {
        ++i;
        continue;
      }
      return config();
    }
    seen.insert(std::move(key));
    const bool member_changed = KOVRA_TRY(
        merge_rt_value(obj.members[i].value, old_member != nullptr ? *old_member : null_json(),
                       *target, layout.indent, newline));
    changed = changed || member_changed;
    ++i;
  }
  for (const auto& [key, value] : new_value.get_ref<const Json::object_t&>()) {
    if (seen.contains(key)) continue;
    // Read again for each new member, since removals and appends change the texts the layout is
    // taken from.
    const Layout fresh = object_layout(obj, parent_indent);
    RtMember member;
    if (!detail::append_quoted(member.key, key)) return config();
    member.after_colon = " ";
    member.value = KOVRA_TRY(value_to_rt_value(value, fresh.indent, newline));
    append_item(obj.opening, obj.members, std::move(member), separator(fresh, newline));
    changed = true;
  }
  return changed;
}

Result<bool> merge_array(RtArray& arr, const Json& old_value, const Json& new_value,
                         std::string_view parent_indent, std::string_view newline) {
  const Layout layout = array_layout(arr, parent_indent);
  // Elements are paired by position: going from [1, 2, 3] to [2, 3] rewrites the first two and
  // removes the third. The minimum keeps the three lookups in range.
  const std::size_t common = std::min({arr.elements.size(), old_value.size(), new_value.size()});
  bool changed = false;
  for (std::size_t k = 0; k < common; ++k) {
    const bool element_changed = KOVRA_TRY(
        merge_rt_value(arr.elements[k].value, old_value[k], new_value[k], layout.indent, newline));
    changed = changed || element_changed;
  }
  while (arr.elements.size() > new_value.size()) {
    remove_item(arr.opening, arr.elements, arr.elements.size() - 1);
    changed = true;
  }
  while (arr.elements.size() < new_value.size()) {
    const Layout fresh = array_layout(arr, parent_indent);
    RtElement element;
    element.value =
        KOVRA_TRY(value_to_rt_value(new_value[arr.elements.size()], fresh.indent, newline));
    append_item(arr.opening, arr.elements, std::move(element), separator(fresh, newline));
    changed = true;
  }
  return changed;
}

}  // namespace

bool values_equal(const Json& a, const Json& b) {
  // Numbers come before the type test because signed and unsigned integers have different types
  // and can still be equal.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object:
      return objects_equal(a, b);
    case Json::value_t::binary:
      return a == b;
    default:
      return false;
  }
}

std::string extract_trailing_indent(std::string_view text) {
  // Only the last line counts, and only its leading blanks: "\n  // x\n    " gives four spaces,
  // "\n  // x" gives two.
  const std::size_t nl = text.rfind('\n');
  if (nl == std::string_view::npos) return {};
  const std::size_t start = nl + 1;
  std::size_t end = start;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  return std::string(text.substr(start, end - start));
}

Layout object_layout(const RtObject& object, std::string_view parent_indent) {
  return items_layout(object.opening, object.members, parent_indent);
}

Layout array_layout(const RtArray& array, std::string_view parent_indent) {
  return items_layout(array.opening, array.elements, parent_indent);
}

Result<RtValue> value_to_rt_value(const Json& value, std::string_view indent,
                                  std::string_view newline) {
  PrettyWriter writer(indent, newline);
  if (!writer.write(value, 0)) return config();
  // Printing and parsing back gives new nodes the same token structure as nodes read from a
  // document. The first line carries no indent, since it follows a colon or a separator.
  RtDocument doc = KOVRA_TRY(parse_round_trip(writer.take()));
  return std::move(doc.root);
}

Result<bool> merge_rt_value(RtValue& node, const Json& old_value, const Json& new_value,
                            std::string_view parent_indent, std::string_view newline) {
  // The decision rests on the two values, not on the node, so old_value must describe the node as
  // it stands.
  if (values_equal(old_value, new_value)) return false;
  if (RtObject* obj = node.object();
      obj != nullptr && old_value.is_object() && new_value.is_object()) {
    return merge_object(*obj, old_value, new_value, parent_indent, newline);
  }
  if (RtArray* arr = node.array(); arr != nullptr && old_value.is_array() && new_value.is_array()) {
    return merge_array(*arr, old_value, new_value, parent_indent, newline);
  }
  // Reached for scalars and for a change of kind, such as object to array. The node is replaced
  // whole, including comments inside it.
  node = KOVRA_TRY(value_to_rt_value(new_value, parent_indent, newline));
  return true;
}

}  // namespace kovra_core::jsonc
