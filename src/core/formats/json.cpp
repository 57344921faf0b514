#include "core/formats/json.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/encoding.h"

namespace kovra_core::json {
namespace {

// Repeated keys met while parsing, by the position of their object: member
// and element indices from the root. Those indices never change while the
// tree grows, whereas addresses do: an object's members live in a vector of
// pairs with const keys, which is copied, not moved, when it grows, and with
// it every object nested in it. Ordered, so that everything inside one value
// is one range.
using PendingDuplicates = std::map<std::vector<std::size_t>, std::vector<std::string>>;

// Objects with this many members get a hash index of their keys while parsed.
constexpr std::size_t kIndexedObjectSize = 16;

// Builds an ordered_json tree like nlohmann's own DOM parser, but records
// duplicated keys and refuses nesting deeper than kMaxDepth.
class StrictSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictSax(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)) != nullptr; }
  bool string(string_t& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    auto& obj = stack_.back()->get_ref<Json::object_t&>();
    const std::optional<std::size_t> seen = find_member(obj, k);
    if (seen) {
      slot_index_ = *seen;
      Json& earlier = (obj.begin() + static_cast<std::ptrdiff_t>(*seen))->second;
      // Repeats recorded inside the value now displaced went with it.
      if (earlier.is_structured()) {
        path_.push_back(slot_index_);
        auto from = pending_.lower_bound(path_);
        path_.back() = slot_index_ + 1;
        pending_.erase(from, pending_.lower_bound(path_));
        path_.pop_back();
      }
      auto& keys = pending_[path_];
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      // The later value wins, in the first one's position.
      earlier = Json();
      slot_ = &earlier;
    } else {
      slot_index_ = obj.size();
      // Appended directly: ordered_map's own insertion would search again.
      slot_ = &obj.emplace_back(k, Json()).second;
      auto& index = key_index_.back();
      if (index) {
        index->emplace(k, slot_index_);
      } else if (obj.size() >= kIndexedObjectSize) {
        index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        for (std::size_t i = 0; i < obj.size(); ++i) index->emplace((obj.begin() + i)->first, i);
      }
    }
    return true;
  }

  // The index of the repeated keys, by the address each object has in the
  // finished tree (which no longer moves).
  DuplicateIndex duplicates() const {
    DuplicateIndex index;
    for (const auto& [path, keys] : pending_) {
      const Json* at = &root_;
      for (std::size_t i : path) {
        at = at->is_array() ? &(*at)[i]
                            : &(at->get_ref<const Json::object_t&>().begin() + i)->second;
      }
      index[&at->get_ref<const Json::object_t&>()] = keys;
    }
    return index;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (message_.empty()) message_ = ex.what();
    return false;
  }

  const std::string& message() const { return message_; }

 private:
  Json* put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& arr = top->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  // Member index of key `k` in the innermost open object, if present. Large
  // objects keep a hash index so that reading one stays linear in its size.
  std::optional<std::size_t> find_member(const Json::object_t& obj, const std::string& k) const {
    if (const auto& index = key_index_.back()) {
      auto it = index->find(k);
      if (it == index->end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < obj.size(); ++i) {
      if ((obj.begin() + static_cast<std::ptrdiff_t>(i))->first == k) return i;
    }
    return std::nullopt;
  }

  bool open(Json&& container) {
    if (stack_.size() >= kMaxDepth) {
      return fail("JSON nesting exceeds " + std::to_string(kMaxDepth) + " levels");
    }
    if (!stack_.empty()) {
      const Json* top = stack_.back();
      path_.push_back(top->is_array() ? top->size() : slot_index_);
    }
    stack_.push_back(put(std::move(container)));
    key_index_.emplace_back();
    return true;
  }
  bool close() {
    stack_.pop_back();
    key_index_.pop_back();
    if (!path_.empty() && path_.size() >= stack_.size()) path_.pop_back();
    return true;
  }
  bool fail(std::string message) {
    message_ = std::move(message);
    return false;
  }
  Json& root_;
  std::vector<Json*> stack_;
  // Per open container: a key index once an object has grown large.
  std::vector<std::unique_ptr<std::unordered_map<std::string, std::size_t>>> key_index_;
  std::vector<std::size_t> path_;  // position of the innermost open container
  Json* slot_ = nullptr;           // where the value of the last key goes
  std::size_t slot_index_ = 0;     // and its member index
  PendingDuplicates pending_;
  std::string message_;
};

const std::vector<std::string>& no_duplicates() {
  static const std::vector<std::string> empty;
  return empty;
}

// Paths that are not UTF-8 travel as binary values (see Codec<path>); nothing
// else makes one, so finding one means a path cannot be written.
bool holds_unwritable_path(const Json& v) {
  if (v.is_binary()) return true;
  if (v.is_object() || v.is_array()) {
    for (const Json& item : v) {
      if (holds_unwritable_path(item)) return true;
    }
  }
  return false;
}

template <class Fn>
Result<std::string> dump_guarded(const Json& v, Fn&& fn) {
  if (holds_unwritable_path(v)) return KovraError::from_json(std::string(kInvalidPathMessage));
  try {
    return fn();
  } catch (const std::exception& e) {
    return KovraError::from_json(e);
  }
}

}  // namespace

Node Doc::root() const { return Node(value_, dups_); }

Result<Doc> parse(std::string_view text) {
  Doc doc;
  StrictSax sax(doc.value_);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception& e) {
    return KovraError::from_json(e);
  }
  if (!ok) {
    return KovraError::from_json(sax.message().empty() ? std::string("invalid JSON")
                                                       : sax.message());
  }
  DuplicateIndex dups = sax.duplicates();
  if (!dups.empty()) doc.dups_ = std::make_shared<DuplicateIndex>(std::move(dups));
  return doc;
}

const std::vector<std::string>& Node::duplicates() const {
  if (!dups_ || !value_->is_object()) return no_duplicates();
  auto it = dups_->find(&value_->get_ref<const Json::object_t&>());
  return it == dups_->end() ? no_duplicates() : it->second;
}

bool Node::has_duplicate(std::string_view key) const {
  const auto& list = duplicates();
  return std::find(list.begin(), list.end(), key) != list.end();
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

KovraError invalid_type(const Json& v, std::string_view expected) {
  return KovraError::from_json("invalid type: " + describe(v) + ", expected " +
                               std::string(expected));
}

KovraError invalid_value(const Json& v, std::string_view expected) {
  return KovraError::from_json("invalid value: " + describe(v) + ", expected " +
                               std::string(expected));
}

Json object(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  for (const auto& [k, v] : members) out[k] = v;
  return out;
}

Result<bool> Codec<bool>::read(const Node& n) {
  if (!n->is_boolean()) return invalid_type(n.value(), "a boolean");
  return n->get<bool>();
}

Result<std::string> Codec<std::string>::read(const Node& n) {
  if (!n->is_string()) return invalid_type(n.value(), "a string");
  return n->get<std::string>();
}

Result<std::filesystem::path> Codec<std::filesystem::path>::read(const Node& n) {
  if (!n->is_string()) return invalid_type(n.value(), "path string");
  return std::filesystem::path(n->get_ref<const std::string&>());
}

Json Codec<std::filesystem::path>::write(const std::filesystem::path& v) {
  const std::string& bytes = v.native();
  if (encoding::is_valid_utf8(bytes)) return bytes;
  return Json::binary(Json::binary_t::container_type(bytes.begin(), bytes.end()));
}

Result<double> Codec<double>::read(const Node& n) {
  if (!n->is_number()) return invalid_type(n.value(), "f64");
  return n->get<double>();
}

Result<std::int64_t> read_i64(const Json& v, std::string_view type_name, std::int64_t min,
                              std::int64_t max) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return invalid_value(v, type_name);
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < min || i > max) return invalid_value(v, type_name);
    return i;
  }
  return invalid_type(v, type_name);
}

Result<std::uint64_t> read_u64(const Json& v, std::string_view type_name, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > max) return invalid_value(v, type_name);
    return u;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return invalid_value(v, type_name);
    return static_cast<std::uint64_t>(i);
  }
  return invalid_type(v, type_name);
}

Result<std::string> to_compact(const Json& v) {
  return dump_guarded(v, [&] { return v.dump(); });
}

Result<std::string> to_pretty(const Json& v) {
  return dump_guarded(v, [&] { return v.dump(2); });
}

Json sort_keys(const Json& v) {
  if (v.is_object()) {
    std::vector<const Json::object_t::value_type*> members;
    members.reserve(v.size());
    for (const auto& m : v.get_ref<const Json::object_t&>()) members.push_back(&m);
    // std::string's ordering compares bytes as unsigned char.
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    Json out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    for (const auto* m : members) obj.emplace_back(m->first, sort_keys(m->second));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) out.push_back(sort_keys(item));
    return out;
  }
  return v;
}

Result<std::string> to_sorted_pretty(const Json& v) { return to_pretty(sort_keys(v)); }

// ---- RecordReader -----------------------------------------------------------

RecordReader::RecordReader(const Node& node, std::string_view struct_name)
    : node_(node), struct_name_(struct_name) {
  if (node_->is_array()) {
    array_mode_ = true;
  } else if (!node_->is_object()) {
    fail(invalid_type(node_.value(), "struct " + struct_name_));
  }
}

void RecordReader::fail(KovraError e) {
  if (!error_) error_ = std::move(e);
}

const Json* RecordReader::locate(std::string_view key, bool required) {
  if (deny_unknown_) known_.emplace_back(key);
  if (error_) return nullptr;
  if (array_mode_) {
    const std::size_t index = position_++;
    if (index < node_->size()) return &node_.value()[index];
    if (required && !short_at_) short_at_ = index;
    return nullptr;
  }
  const auto& obj = node_->get_ref<const Json::object_t&>();
  auto it = obj.find(std::string(key));
  if (it == obj.end()) {
    if (required && !missing_) {
      missing_ = KovraError::from_json("missing field `" + std::string(key) + "`");
    }
    return nullptr;
  }
  if (node_.has_duplicate(key)) {
    fail(KovraError::from_json("duplicate field `" + std::string(key) + "`"));
    return nullptr;
  }
  return &it->second;
}

// serde's wording: one key alone, two joined by "or", more as "one of".
static std::string expected_keys(const std::vector<std::string>& keys) {
  auto quoted = [](const std::string& k) { return "`" + k + "`"; };
  if (keys.empty()) return "there are no fields";
  if (keys.size() == 1) return "expected " + quoted(keys[0]);
  if (keys.size() == 2) return "expected " + quoted(keys[0]) + " or " + quoted(keys[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(keys[i]);
  }
  return out;
}

void RecordReader::finish_checks() {
  if (deny_unknown_ && !array_mode_ && !error_ && node_->is_object()) {
    for (const auto& member : node_->get_ref<const Json::object_t&>()) {
      const std::string& k = member.first;
      if (std::find(known_.begin(), known_.end(), k) == known_.end()) {
        fail(KovraError::from_json("unknown field `" + k + "`, " + expected_keys(known_)));
        break;
      }
    }
  }
  if (!array_mode_ || error_) return;
  if (short_at_) {
    fail(KovraError::from_json("invalid length " + std::to_string(*short_at_) +
                               ", expected struct " + struct_name_ + " with " +
                               std::to_string(position_) + " elements"));
  } else if (node_->size() > position_) {
    fail(KovraError::from_json("invalid length " + std::to_string(node_->size()) +
                               ", expected fewer elements in array"));
  }
}

}  // namespace kovra_core::json
