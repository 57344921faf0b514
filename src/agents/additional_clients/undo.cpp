#include "agents/additional_clients/undo.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "core/atomic.h"
#include "core/backup.h"
#include "core/encoding.h"
#include "core/text.h"

namespace kovra_agents::additional_clients {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::json::Json;

namespace {

KovraError refusal(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

// ---- Strict reader of the stored form ------------------------------------

class UndoReader {
 public:
  explicit UndoReader(std::string_view text) : s_(text) {}

  Result<ConfigUndo> document() {
    space();
    ConfigUndo undo;
    if (peek() == '{') {
      auto files = object_form();
      if (!files.ok()) return std::move(files).error();
      undo.files = std::move(files).value();
    } else if (peek() == '[') {
      ++i_;
      space();
      if (peek() == ']') return fail("invalid length 0, expected struct ConfigUndo with 1 element");
      auto files = file_list();
      if (!files.ok()) return std::move(files).error();
      space();
      if (peek() != ']') return fail("invalid length, expected struct ConfigUndo with 1 element");
      ++i_;
      undo.files = std::move(files).value();
    } else {
      return fail("invalid type, expected struct ConfigUndo");
    }
    space();
    if (i_ != s_.size()) return fail("trailing characters");
    return undo;
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool at_end() const { return i_ >= s_.size(); }

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  KovraError fail(std::string_view what) const {
    return KovraError::from_json(std::string(what) + " at offset " + std::to_string(i_));
  }

  Result<std::vector<UndoFile>> object_form() {
    ++i_;  // '{'
    space();
    std::optional<std::vector<UndoFile>> files;
    if (peek() == '}') {
      ++i_;
      return fail("missing field `files`");
    }
    while (true) {
      space();
      auto key = string_value();
      if (!key.ok()) return std::move(key).error();
      space();
      if (peek() != ':') return fail("expected `:`");
      ++i_;
      space();
      if (*key == "files") {
        if (files) return fail("duplicate field `files`");
        auto list = file_list();
        if (!list.ok()) return std::move(list).error();
        files = std::move(list).value();
      } else if (auto r = skip_value(1); !r.ok()) {
        return std::move(r).error();
      }
      auto next = more('}');
      if (!next.ok()) return std::move(next).error();
      if (!*next) break;
    }
    if (!files) return fail("missing field `files`");
    return std::move(*files);
  }

  Result<std::vector<UndoFile>> file_list() {
    if (peek() != '[') return fail("invalid type, expected a sequence of files");
    ++i_;
    std::vector<UndoFile> out;
    space();
    if (peek() == ']') {
      ++i_;
      return out;
    }
    while (true) {
      space();
      auto entry = file_entry();
      if (!entry.ok()) return std::move(entry).error();
      out.push_back(std::move(entry).value());
      auto next = more(']');
      if (!next.ok()) return std::move(next).error();
      if (!*next) return out;
    }
  }

  Result<UndoFile> file_entry() {
    if (peek() != '[') return fail("invalid type, expected a tuple of 3 elements");
    ++i_;
    UndoFile f;
    space();
    auto path = string_value();
    if (!path.ok()) return std::move(path).error();
    f.path = fs::path(std::move(path).value());
    if (!comma()) return fail("invalid length 1, expected a tuple of 3 elements");
    if (s_.substr(i_, 4) == "null") {
      i_ += 4;
    } else {
      auto original = byte_array();
      if (!original.ok()) return std::move(original).error();
      f.original = std::move(original).value();
    }
    if (!comma()) return fail("invalid length 2, expected a tuple of 3 elements");
    auto written = byte_array();
    if (!written.ok()) return std::move(written).error();
    f.written = std::move(written).value();
    if (comma()) {
      if (s_.substr(i_, 4) == "null") {
        i_ += 4;
      } else {
        auto bits = mode_value();
        if (!bits.ok()) return std::move(bits).error();
        f.mode = *bits;
      }
    }
    space();
    if (peek() != ']') return fail("invalid length, expected a tuple of 3 or 4 elements");
    ++i_;
    return f;
  }

  // Permission bits: an integer 0 to 07777.
  Result<std::uint32_t> mode_value() {
    if (peek() < '0' || peek() > '9') return fail("invalid type, expected permission bits");
    const std::size_t start = i_;
    std::uint32_t value = 0;
    while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(s_[i_] - '0');
      ++i_;
      if (value > 07777) return fail("invalid value, expected permission bits");
    }
    if (i_ - start > 1 && s_[start] == '0') return fail("invalid number");
    if (peek() == '.' || peek() == 'e' || peek() == 'E') return fail("invalid type, expected permission bits");
    return value;
  }

  // After a list item: true at ",", false after the closing bracket.
  Result<bool> more(char close) {
    space();
    if (peek() == ',') {
      ++i_;
      return true;
    }
    if (peek() == close) {
      ++i_;
      return false;
    }
    return fail(std::string("expected `,` or `") + close + "`");
  }

  bool comma() {
    space();
    if (peek() != ',') return false;
    ++i_;
    space();
    return true;
  }

  // [b, b, ...] with each b an integer 0 to 255, straight into bytes.
  Result<std::string> byte_array() {
    if (peek() != '[') return fail("invalid type, expected a sequence of bytes");
    ++i_;
    std::string out;
    space();
    if (peek() == ']') {
      ++i_;
      return out;
    }
    while (true) {
      space();
      if (peek() == '-') return fail("invalid value, expected u8");
      if (peek() < '0' || peek() > '9') return fail("invalid type, expected u8");
      const std::size_t start = i_;
      unsigned value = 0;
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') {
        value = value * 10 + static_cast<unsigned>(s_[i_] - '0');
        ++i_;
        if (value > 255) return fail("invalid value, expected u8");
      }
      if (i_ - start > 1 && s_[start] == '0') return fail("invalid number");
      if (peek() == '.' || peek() == 'e' || peek() == 'E') return fail("invalid type, expected u8");
      out.push_back(static_cast<char>(value));
      auto next = more(']');
      if (!next.ok()) return std::move(next).error();
      if (!*next) return out;
    }
  }

  // One JSON string, unescaped; invalid UTF-8 and raw control characters are
  // refused (by the JSON reader, given the token alone).
  Result<std::string> string_value() {
    if (peek() != '"') return fail("invalid type, expected a string");
    const std::size_t start = i_++;
    while (!at_end() && s_[i_] != '"') {
      if (s_[i_] == '\\') ++i_;
      ++i_;
    }
    if (at_end()) return fail("EOF while parsing a string");
    ++i_;
    Json v = Json::parse(s_.substr(start, i_ - start), nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded() || !v.is_string()) return fail("invalid string");
    return v.get<std::string>();
  }

  Result<void> skip_value(std::size_t depth) {
    if (depth > kovra_core::json::kMaxDepth) return fail("recursion limit exceeded");
    const char c = peek();
    if (c == '"') {
      auto r = string_value();
      if (!r.ok()) return std::move(r).error();
      return kovra_core::ok();
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      space();
      if (peek() == close) {
        ++i_;
        return kovra_core::ok();
      }
      while (true) {
        space();
        if (c == '{') {
          auto key = string_value();
          if (!key.ok()) return std::move(key).error();
          space();
          if (peek() != ':') return fail("expected `:`");
          ++i_;
          space();
        }
        if (auto r = skip_value(depth + 1); !r.ok()) return r;
        auto next = more(close);
        if (!next.ok()) return std::move(next).error();
        if (!*next) return kovra_core::ok();
      }
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return kovra_core::ok();
      }
    }
    return skip_number();
  }

  Result<void> skip_number() {
    auto digits = [&] {
      const std::size_t start = i_;
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - start;
    };
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (digits() == 0) {
      return fail("expected value");
    }
    if (peek() == '.') {
      ++i_;
      if (digits() == 0) return fail("invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (digits() == 0) return fail("invalid number");
    }
    return kovra_core::ok();
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

void append_bytes(std::string& out, std::string_view bytes) {
  out.push_back('[');
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (k != 0) out.push_back(',');
    const unsigned v = static_cast<unsigned char>(bytes[k]);
    if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
    if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  }
  out.push_back(']');
}

bool holds(const std::optional<std::string>& now, const std::optional<std::string>& expected) {
  return now == expected;
}

// JSON equality in which the order of object members does not count.
bool same_json(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (!same_json(a[k], b[k])) return false;
    }
    return true;
  }
  return a == b;
}

bool is_desktop_json(const fs::path& path) {
  const std::string name = path.filename().native();
  if (kovra_core::encoding::is_valid_utf8(name) &&
      (name == "_meta.json" || name == "claude_desktop_config.json" ||
       name == std::string(kLibraryEntryId) + ".json")) {
    return true;
  }
  std::vector<std::string> parts;
  for (const auto& part : path) parts.push_back(part.native());
  const std::size_t n = parts.size();
  return n >= 3 && parts[n - 3] == ".gemini" && parts[n - 2] == "config" &&
         parts[n - 1] == "config.json";
}

bool same_canonical(const fs::path& a, const fs::path& b) {
  std::error_code ea;
  std::error_code eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

bool is_library_entry(const Json& e) {
  if (!e.is_object()) return false;
  auto id = e.find("id");
  return id != e.end() && id->is_string() && id->get_ref<const std::string&>() == kLibraryEntryId;
}

// The original to keep for `entry` given the earlier connection's `prev`, for
// the JSON files the user may have edited in between.
std::optional<std::string> merged_original(const UndoFile& entry, const UndoFile& prev) {
  auto original = object(prev.original);
  auto written = object(prev.written);
  auto current = object(entry.original);
  if (!original.ok() || !written.ok() || !current.ok()) return prev.original;
  auto merged = desktop_original_with_user_changes::merge(*original, *written, *current);
  if (!merged) return prev.original;
  Json m = std::move(*merged);
  if (entry.path.filename() == "_meta.json") {
    auto w = written->find("entries");
    auto c = current->find("entries");
    const bool differs = (w == written->end()) != (c == current->end()) ||
                         (w != written->end() && !same_json(*w, *c));
    if (differs) {
      if (c == current->end() || !c->is_array()) return prev.original;
      Json entries = Json::array();
      for (const Json& e : *c) {
        if (!is_library_entry(e)) entries.push_back(e);
      }
      auto o = original->find("entries");
      if (o != original->end() && o->is_array()) {
        for (const Json& e : *o) {
          if (is_library_entry(e)) {
            entries.push_back(e);
            break;
          }
        }
      }
      m["entries"] = std::move(entries);
    }
  }
  if (!prev.original && m.is_object() && m.empty()) return std::nullopt;
  // Nothing of the user's to merge: the original's own bytes, not a new
  // rendering of them.
  if (prev.original && same_json(m, *original)) return prev.original;
  auto text = kovra_core::json::to_pretty(m);
  if (!text.ok()) return prev.original;
  return std::move(text).value();
}

// The lines of `text`, each without its line feed.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The original's lines less those the user took out since the earlier
// write (written there, gone now), then the lines the user added (neither
// written nor in the original); the original's own bytes when neither
// happened.
std::optional<std::string> merged_lines(const std::optional<std::string>& original, const std::string& written,
                                        const std::string& current) {
  const std::string original_text = original.value_or(std::string());
  const std::vector<std::string_view> o = text_lines(original_text);
  const std::vector<std::string_view> w = text_lines(written);
  const std::vector<std::string_view> c = text_lines(current);
  const auto has = [](const std::vector<std::string_view>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  std::string out;
  bool changed = false;
  for (std::string_view line : o) {
    if (has(w, line) && !has(c, line)) {
      changed = true;
      continue;
    }
    out.append(line).push_back('\n');
  }
  for (std::string_view line : c) {
    if (kovra_core::text::is_blank(line) || has(w, line) || has(o, line)) continue;
    out.append(line).push_back('\n');
    changed = true;
  }
  if (!changed) return original;
  if (!original && out.empty()) return std::nullopt;
  return out;
}

// The original to keep for `entry`, a file other than the desktop clients'
// JSON files, given the earlier connection's `prev`: that record's original,
// with what the user or the tool changed in the file since that write merged
// in (member by member in a JSON object, line by line in a ".env" file), so
// that a rollback of the newer record does not take the change away.
std::optional<std::string> original_with_changes(const UndoFile& entry, const UndoFile& prev) {
  if (!entry.original || *entry.original == prev.written) return prev.original;
  if (entry.path.filename() == ".env") return merged_lines(prev.original, prev.written, *entry.original);
  return merged_original(entry, prev);
}

// ---- The way back over the user's changes ---------------------------------

// The member names of the objects `written` and `current`, and of
// `original` when it is one, in ascending byte order.
std::set<std::string> member_names(const std::optional<Json>& original, const Json& written, const Json& current) {
  std::set<std::string> names;
  for (auto it = written.begin(); it != written.end(); ++it) names.insert(it.key());
  for (auto it = current.begin(); it != current.end(); ++it) names.insert(it.key());
  if (original && original->is_object()) {
    for (auto it = original->begin(); it != original->end(); ++it) names.insert(it.key());
  }
  return names;
}

// The member `name` of the object `obj`, nothing when it has none.
std::optional<Json> member(const Json& obj, const std::string& name) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::nullopt;
  return *it;
}

bool same_optional(const std::optional<Json>& a, const std::optional<Json>& b) {
  return a.has_value() == b.has_value() && (!a || same_json(*a, *b));
}

bool contains_json(const Json& list, const Json& value) {
  return std::any_of(list.begin(), list.end(), [&](const Json& e) { return same_json(e, value); });
}

// Every string a value holds, member values and array elements within it
// included.
void strings_in(const Json& v, std::set<std::string>& out) {
  if (v.is_string()) {
    out.insert(v.get<std::string>());
  } else if (v.is_object() || v.is_array()) {
    for (const Json& e : v) strings_in(e, out);
  }
}

// The original of a value with the user's changes since the write: what the
// write changed goes back, what the user added or changed elsewhere stays.
// `conflict` is set where the user changed a value the write set (it then
// holds neither what was written nor the original).
std::optional<Json> merge_back(const std::optional<Json>& original, const std::optional<Json>& written,
                               const std::optional<Json>& current, bool& conflict) {
  if (same_optional(written, current)) return original;
  if (same_optional(original, written) || same_optional(original, current)) return current;
  if (written && current && written->is_object() && current->is_object()) {
    const bool original_object = original && original->is_object();
    const std::set<std::string> names = member_names(original, *written, *current);
    // The current file's order of members, then the original's.
    Json out = Json::object();
    auto put = [&](const std::string& name) {
      if (out.contains(name)) return;
      auto value = merge_back(original_object ? member(*original, name) : std::nullopt, member(*written, name),
                              member(*current, name), conflict);
      if (value) out[name] = std::move(*value);
    };
    for (auto it = current->begin(); it != current->end(); ++it) put(it.key());
    if (original_object) {
      for (auto it = original->begin(); it != original->end(); ++it) put(it.key());
    }
    for (const std::string& name : names) {
      if (!current->contains(name) && !(original_object && original->contains(name))) put(name);
    }
    return out;
  }
  if (written && current && written->is_array() && current->is_array() &&
      (!original || original->is_array())) {
    const Json none = Json::array();
    const Json& o = original ? *original : none;
    Json out = Json::array();
    // The original's elements, but those the user took out since.
    for (const Json& e : o) {
      if (contains_json(*current, e) || !contains_json(*written, e)) out.push_back(e);
    }
    // What the write brought in: the strings of its own elements that the
    // original held nowhere (its key, its address, its entry's id).
    std::set<std::string> before;
    strings_in(o, before);
    std::set<std::string> brought;
    for (const Json& e : *written) {
      if (contains_json(o, e)) continue;
      std::set<std::string> own;
      strings_in(e, own);
      for (const std::string& text : own) {
        if (!before.contains(text)) brought.insert(text);
      }
    }
    // The user's own elements; one that holds what the write brought in is
    // an element of the write's changed by the user.
    for (const Json& e : *current) {
      if (contains_json(*written, e) || contains_json(o, e)) continue;
      std::set<std::string> own;
      strings_in(e, own);
      if (std::any_of(own.begin(), own.end(), [&](const std::string& t) { return brought.contains(t); })) {
        conflict = true;
      }
      out.push_back(e);
    }
    return out;
  }
  conflict = true;
  return current;
}

// A ".env" text back at its original with the user's lines kept; a line of
// the user's in place of a variable the write set is a change of what was
// written.
std::optional<std::string> lines_back(const std::optional<std::string>& original, const std::string& written,
                                      const std::string& current, bool& conflict) {
  const std::string original_text = original.value_or(std::string());
  const std::vector<std::string_view> o = text_lines(original_text);
  const std::vector<std::string_view> w = text_lines(written);
  const std::vector<std::string_view> c = text_lines(current);
  const auto has = [](const std::vector<std::string_view>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  std::set<std::string> written_keys;
  for (std::string_view line : w) {
    if (!has(o, line) && !kovra_core::text::is_blank(line)) written_keys.insert(env_key(line));
  }
  for (std::string_view line : c) {
    if (has(w, line) || has(o, line) || kovra_core::text::is_blank(line)) continue;
    if (written_keys.contains(env_key(line))) conflict = true;
  }
  return merged_lines(original, written, current);
}

// What a file that holds neither what was written nor its original gets
// back: the original with the user's changes since. Nullopt inside the
// result: the file goes. A refusal when the user changed what was written,
// or when the file no longer reads as the kind it was written as.
Result<std::optional<std::string>> original_with_users_changes(const UndoFile& f, const std::optional<std::string>& now) {
  const KovraError changed =
      refusal(kRollbackChangedMessage).with("path", f.path.string());
  if (!now) return changed;
  bool conflict = false;
  if (f.path.filename() == ".env") {
    std::optional<std::string> back = lines_back(f.original, f.written, *now, conflict);
    if (conflict) return changed;
    return back;
  }
  auto parse = [](const std::optional<std::string>& content) -> std::optional<Json> {
    if (!content) return std::nullopt;
    if (content->starts_with("\xEF\xBB\xBF")) return std::nullopt;
    auto doc = kovra_core::json::parse(*content);
    if (!doc.ok()) return std::nullopt;
    Json v = std::move(doc).value().take();
    if (!v.is_object() && !v.is_array()) return std::nullopt;
    return v;
  };
  const std::optional<Json> original = parse(f.original);
  const std::optional<Json> written = parse(f.written);
  const std::optional<Json> current = parse(now);
  if ((f.original && !original) || !written || !current) return changed;
  std::optional<Json> back = merge_back(original, written, current, conflict);
  if (conflict) return changed;
  if (!back) return std::optional<std::string>();
  // Nothing of the user's is left to keep: the original's own bytes.
  if (original && same_json(*back, *original)) return f.original;
  if (!f.original && ((back->is_object() || back->is_array()) && back->empty())) return std::optional<std::string>();
  auto text = kovra_core::json::to_pretty(*back);
  if (!text.ok()) return changed;
  return std::optional<std::string>(std::move(text).value());
}

}  // namespace

// ---- ConfigUndo ------------------------------------------------------------

ConfigUndo& ConfigUndo::operator=(const ConfigUndo& other) {
  if (this != &other) {
    wipe_all();
    files = other.files;
  }
  return *this;
}

ConfigUndo::ConfigUndo(ConfigUndo&& other) noexcept : files(std::move(other.files)) {
  other.wipe_all();
}

ConfigUndo& ConfigUndo::operator=(ConfigUndo&& other) noexcept {
  if (this != &other) {
    wipe_all();
    files = std::move(other.files);
    other.wipe_all();
  }
  return *this;
}

ConfigUndo::~ConfigUndo() { wipe_all(); }

void ConfigUndo::wipe_all() {
  for (UndoFile& f : files) {
    if (f.original) kovra_core::wipe(*f.original);
    kovra_core::wipe(f.written);
  }
  files.clear();
}

Result<kovra_core::SecretString> ConfigUndo::to_json() const {
  std::size_t size = 12;
  for (const UndoFile& f : files) {
    size += f.path.native().size() * 2 + 16 + (f.original ? f.original->size() * 4 : 4) +
            f.written.size() * 4;
  }
  kovra_core::SecretString out;
  out.reserve(size);
  std::string piece;
  out.append(R"({"files":[)");
  for (std::size_t k = 0; k < files.size(); ++k) {
    const UndoFile& f = files[k];
    if (k != 0) out.append(",");
    out.append("[");
    auto path = kovra_core::json::to_compact(kovra_core::json::write(f.path));
    if (!path.ok()) return std::move(path).error();
    out.append(*path);
    out.append(",");
    if (f.original) {
      append_bytes(piece, *f.original);
      out.append(piece);
      kovra_core::wipe(piece);
    } else {
      out.append("null");
    }
    out.append(",");
    append_bytes(piece, f.written);
    out.append(piece);
    kovra_core::wipe(piece);
    if (f.mode) {
      out.append(",");
      out.append(std::to_string(*f.mode & 07777));
    }
    out.append("]");
  }
  out.append("]}");
  return out;
}

Result<ConfigUndo> ConfigUndo::from_json(std::string_view text) {
  return UndoReader(text).document();
}

Result<bool> ConfigUndo::is_restored() const {
  for (const UndoFile& f : files) {
    auto now = read(f.path);
    if (!now.ok()) return std::move(now).error();
    if (!holds(*now, f.original)) return false;
  }
  return true;
}

Result<void> ConfigUndo::rollback() const {
  // A rollback cut short (a kill, a full disk) leaves some files back at their
  // original and the others as written: a file already back counts as done,
  // so that the next rollback finishes the job. A file holding neither was
  // changed since the write: it gets its original back with those changes
  // kept, unless they changed what the write set.
  struct Changed {
    std::optional<std::string> found;
    std::optional<std::string> back;
  };
  std::vector<std::optional<Changed>> changed(files.size());
  for (std::size_t k = 0; k < files.size(); ++k) {
    const UndoFile& f = files[k];
    auto now = read(f.path);
    if (!now.ok()) return std::move(now).error();
    if (holds(*now, f.written) || holds(*now, f.original)) continue;
    auto back = original_with_users_changes(f, *now);
    if (!back.ok()) return std::move(back).error();
    changed[k] = Changed{std::move(*now), std::move(*back)};
  }
  for (std::size_t k = files.size(); k-- > 0;) {
    const UndoFile* it = &files[k];
    auto now = read(it->path);
    if (!now.ok()) return std::move(now).error();
    const bool written = holds(*now, it->written);
    // Back already; one whose written bytes are its original is written
    // again all the same, for its bits.
    if (!written && holds(*now, it->original)) continue;
    if (!written) {
      if (!changed[k] || !holds(*now, changed[k]->found)) {
        return refusal(kRollbackChangedMessage).with("path", it->path.string());
      }
      const std::optional<std::string>& back = changed[k]->back;
      if (!back) {
        KOVRA_TRY(kovra_core::atomic::note_removal(it->path));
        std::error_code ec;
        fs::remove(it->path, ec);
        if (ec) return KovraError::io(ec);
        continue;
      }
      auto w = it->mode ? kovra_core::atomic::write_atomic_mode(it->path, *back, static_cast<mode_t>(*it->mode))
                        : kovra_core::atomic::write_atomic(it->path, *back, true);
      if (!w.ok()) return w;
      continue;
    }
    if (!it->original) {
      KOVRA_TRY(kovra_core::atomic::note_removal(it->path));
      std::error_code ec;
      fs::remove(it->path, ec);
      if (ec) return KovraError::io(ec);
    } else if (auto w = it->mode ? kovra_core::atomic::write_atomic_mode(
                                       it->path, *it->original, static_cast<mode_t>(*it->mode))
                                 : kovra_core::atomic::write_atomic(it->path, *it->original, true);
               !w.ok()) {
      return w;
    }
  }
  return kovra_core::ok();
}

Result<void> ConfigUndo::reapply() const {
  for (const UndoFile& f : files) {
    auto now = read(f.path);
    if (!now.ok()) return std::move(now).error();
    if (!holds(*now, f.original)) return refusal(kReapplyChangedMessage);
  }
  for (const UndoFile& f : files) {
    if (auto w = kovra_core::atomic::write_atomic(f.path, f.written, true); !w.ok()) return w;
  }
  return kovra_core::ok();
}

void ConfigUndo::retain_original(const ConfigUndo& previous) {
  if (files.empty() || previous.files.empty()) return;
  for (UndoFile& entry : files) {
    const UndoFile* match = nullptr;
    for (const UndoFile& p : previous.files) {
      if (p.path == entry.path ||
          (entry.original && *entry.original == p.written && same_canonical(entry.path, p.path))) {
        match = &p;
        break;
      }
    }
    if (match == nullptr) continue;
    std::optional<std::string> kept =
        is_desktop_json(entry.path) ? merged_original(entry, *match) : original_with_changes(entry, *match);
    if (entry.original) kovra_core::wipe(*entry.original);
    entry.original = std::move(kept);
    entry.mode = entry.original ? match->mode : std::nullopt;
  }
}

std::optional<std::uint32_t> original_bits(const fs::path& path,
                                           const std::optional<std::string>& original) {
  if (!original) return std::nullopt;
  return kovra_core::backup::permission_bits(path);
}

// ---- File helpers ----------------------------------------------------------

Result<std::optional<std::string>> read(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return refusal(kNotRegularFileMessage);
  }
  return kovra_core::atomic::read_optional(path);
}

Result<Json> object(const std::optional<std::string>& content) {
  if (!content) return Json::object();
  // The JSON reader would skip a byte-order mark; a client file carrying one
  // is not plain JSON.
  if (content->starts_with("\xEF\xBB\xBF")) return refusal(kUnparsableMessage);
  auto doc = kovra_core::json::parse(*content);
  if (!doc.ok()) return refusal(kUnparsableMessage);
  Json v = std::move(doc).value().take();
  if (!v.is_object()) return refusal(kNotObjectMessage);
  return v;
}

std::string env_key(std::string_view line) {
  std::string_view rest = kovra_core::text::trim_start(line);
  if (rest.starts_with("export ")) rest.remove_prefix(7);
  const std::size_t eq = rest.find('=');
  return std::string(kovra_core::text::trim(rest.substr(0, eq)));
}

namespace desktop_original_with_user_changes {

std::optional<Json> merge(const std::optional<Json>& original, const std::optional<Json>& written,
                          const std::optional<Json>& current) {
  if (!current) {
    if (!written) return original;
    return std::nullopt;
  }
  if (written && same_json(*written, *current)) return original;
  if (written && written->is_object() && current->is_object()) {
    const bool original_object = original && original->is_object();
    const std::set<std::string> names = member_names(original, *written, *current);
    Json out = Json::object();
    for (const std::string& name : names) {
      auto value = merge(original_object ? member(*original, name) : std::nullopt,
                         member(*written, name), member(*current, name));
      if (value) out[name] = std::move(*value);
    }
    return out;
  }
  return current;
}

}  // namespace desktop_original_with_user_changes

}  // namespace kovra_agents::additional_clients
