/*
 * Reads MCP files under guard, writes JSON with indentation, and converts the store's records to
 * and from JSON. read_text() checks a path before and after opening it and returns only bounded
 * UTF-8 text. indented() checks the whole value first and then writes it recursively, using the
 * canonical compact form for keys and scalars. put_member() and remove_member() fix how member
 * order changes under an edit, and the codecs map each record to its JSON object.
 */
#include "app/mcp/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <utility>

#include "agents/canonical_json.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/fd.h"

namespace kovra_app::mcp {

using kovra_core::ErrorCode;

namespace {

KovraError refused(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

// Starts a new line at the given level: depth 2 gives a line break and four spaces.
void indent_to(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

// Objects and arrays here; scalars in the canonical compact form.
void write_indented(std::string& out, const Json& v, std::size_t depth) {
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      indent_to(out, depth + 1);
      // Keys take the same canonical form as string values, so both are escaped alike.
      out += kovra_agents::canonical_json::compact(Json(it.key()));
      out += ": ";
      write_indented(out, it.value(), depth + 1);
    }
    indent_to(out, depth);
    out.push_back('}');
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const Json& item : v) {
      if (!first) out.push_back(',');
      first = false;
      indent_to(out, depth + 1);
      write_indented(out, item, depth + 1);
    }
    indent_to(out, depth);
    out.push_back(']');
  } else {
    out += kovra_agents::canonical_json::compact(v);
  }
}

// Looks at keys as well as values, at every depth. indented() calls it first because
// write_indented() has no way to report a failure halfway.
bool has_invalid_text(const Json& v) {
  if (v.is_string()) return !kovra_core::encoding::is_valid_utf8(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!kovra_core::encoding::is_valid_utf8(it.key()) || has_invalid_text(it.value())) return true;
    }
  } else if (v.is_array()) {
    for (const Json& item : v) {
      if (has_invalid_text(item)) return true;
    }
  }
  return false;
}

}  // namespace

std::string store_key(std::string_view source, std::string_view id) {
  std::string key(source);
  key.push_back(':');
  key.append(id);
  return key;
}

Json canonical(const Json& value) { return kovra_agents::canonical_json::ordered(value); }

std::string revision(const Json& spec) {
  return kovra_core::digest::sha256_hex(kovra_agents::canonical_json::serialize(spec));
}

// Only a missing path gives nullopt; every other failure is an error, so a caller cannot mistake
// an unreadable file for an absent one.
Result<std::optional<std::string>> read_text(const std::filesystem::path& path) {
  struct stat st {};
  // lstat() looks at the link itself, where stat() would follow it and hide that the path is a
  // symbolic link.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return KovraError::last_os_error();
  }
  if (S_ISLNK(st.st_mode)) return refused(kSymlinkMessage);
  if (!S_ISREG(st.st_mode)) return refused(kNotRegularMessage);
  if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) return refused(kTooLargeMessage);
  // O_NOFOLLOW covers a link put in place after the lstat() above; open() then fails with ELOOP,
  // which gets the same message as a link seen earlier.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return refused(kSymlinkMessage);
    return KovraError::last_os_error();
  }
  // Takes over the descriptor before anything else can return, so it is closed on every path
  // below.
  kovra_core::Fd owned(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return KovraError::last_os_error();
  // Replaced by something else between the look and the open.
  if (!S_ISREG(opened.st_mode)) return refused(kNotRegularMessage);
  std::optional<std::string> bytes = KOVRA_TRY(
      kovra_core::read_capped(fd, kMaxFileBytes, static_cast<std::size_t>(opened.st_size)));
  // The file may have grown since its size was checked, so the cap is applied again to the bytes
  // actually read.
  if (!bytes) return refused(kTooLargeMessage);
  if (!kovra_core::encoding::is_valid_utf8(*bytes)) return refused(kNotUtf8Message);
  return bytes;
}

Result<std::string> indented(const Json& value) {
  if (has_invalid_text(value)) return KovraError::from_json("invalid UTF-8 in JSON text");
  std::string out;
  write_indented(out, value, 0);
  return out;
}

// Assigning to an existing key keeps its position, while a new key is appended.
void put_member(Json& object, std::string_view key, Json value) {
  if (!object.is_object()) return;
  object[std::string(key)] = std::move(value);
}

// Removing b from {a, b, c, d} gives {a, d, c}: the last member fills the gap and the others stay
// where they are.
bool remove_member(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto found = object.find(std::string(key));
  if (found == object.end()) return false;
  // Removing the last member leaves no gap to fill, so a plain erase is enough.
  const bool is_last = std::next(found) == object.end();
  if (is_last) {
    object.erase(found);
    return true;
  }
  // Rebuild: the last member takes the removed member's place.
  Json rebuilt = Json::object();
  // The loop stops at `last`, whose value has by then been moved into the removed member's place.
  // Values are moved out of `object`, so it must not be read again until it is reassigned below.
  auto last = std::prev(object.end());
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it == last) break;
    if (it == found) {
      rebuilt[last.key()] = std::move(last.value());
    } else {
      rebuilt[it.key()] = std::move(it.value());
    }
  }
  object = std::move(rebuilt);
  return true;
}

}  // namespace kovra_app::mcp

namespace kovra_core::json {

using kovra_app::mcp::ManagedServer;
using kovra_app::mcp::Splice;
using kovra_app::mcp::Store;

// `source` falls back to an empty string when the record has none, and `disabled` may be missing;
// the other members are required.
Result<ManagedServer> Codec<ManagedServer>::read(const Node& n) {
  if (!n.value().is_object()) return invalid_type(n.value(), "struct ManagedServer");
  RecordReader r(n, "ManagedServer");
  ManagedServer v;
  r.required("id", v.id);
  r.optional_or("source", v.source, std::string{});
  r.required("spec", v.spec);
  r.required("targets", v.targets);
  r.required("revision", v.revision);
  r.optional("disabled", v.disabled);
  return r.finish(std::move(v));
}

Json Codec<ManagedServer>::write(const ManagedServer& v) {
  Json out = object({{"id", v.id},
                     {"source", v.source},
                     {"spec", v.spec},
                     {"targets", json::write(v.targets)},
                     {"revision", v.revision}});
  // The key is left out, not written empty, when the server has no stored cut.
  if (v.disabled) out["disabled"] = json::write(*v.disabled);
  return out;
}

// All four members are required, since a cut can be put back only with its position, both texts
// and the hash of the resulting file.
Result<Splice> Codec<Splice>::read(const Node& n) {
  if (!n.value().is_object()) return invalid_type(n.value(), "struct Splice");
  RecordReader r(n, "Splice");
  Splice v;
  r.required("at", v.at);
  r.required("removed", v.removed);
  r.required("inserted", v.inserted);
  r.required("file", v.file);
  return r.finish(std::move(v));
}

Json Codec<Splice>::write(const Splice& v) {
  return object({{"at", v.at}, {"removed", v.removed}, {"inserted", v.inserted}, {"file", v.file}});
}

Result<Store> Codec<Store>::read(const Node& n) {
  if (!n.value().is_object()) return invalid_type(n.value(), "struct Store");
  RecordReader r(n, "Store");
  Store v;
  r.required("servers", v.servers);
  return r.finish(std::move(v));
}

Json Codec<Store>::write(const Store& v) { return object({{"servers", json::write(v.servers)}}); }

}  // namespace kovra_core::json
