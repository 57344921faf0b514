/*
 * Reads a JSON object of base64 strings into a FileMap, renders a FileMap back to text, and
 * replaces the file with that text. update_map and set_aside_if_unparsable hold the lock beside
 * the file from before the read until the write or rename is done. read_map and write_map take no
 * lock themselves, so a change built on what was read belongs in update_map. Bad content is not an
 * error of read_map: it sets the unparsable flag, which update_map and write_map turn into a
 * refusal and set_aside_if_unparsable into a rename.
 */
#include "core/store/vault_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>

#include <re2/re2.h>

#include "core/atomic.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/formats/json.h"

namespace kovra_core::vault {
namespace {

KovraError unparsable_error(const std::filesystem::path& path) {
  return KovraError(ErrorCode::VaultUnavailable, std::string(kUnparsableMessage))
      .with("path", path.string());
}

// JSON string form of a member name or of a value kept verbatim.
Result<std::string> json_string(std::string_view text) {
  try {
    // The strict handler throws on bytes that are not UTF-8, so such text fails the render instead
    // of being written altered.
    return json::Json(std::string(text)).dump(-1, ' ', false, json::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return KovraError::from_json(e);
  }
}

// Holds an exclusive flock on path + ".lock" for its lifetime. The lock file
// is never removed: removing it would let a waiter lock an unlinked file.
class FileLock {
 public:
  static Result<FileLock> acquire(const std::filesystem::path& path) {
    std::filesystem::path lock_path = path;
    lock_path += ".lock";
    if (lock_path.has_parent_path()) {
      std::error_code ec;
      // Makes the folder on first use; one that already exists leaves ec clear.
      std::filesystem::create_directories(lock_path.parent_path(), ec);
      if (ec) return KovraError::io(ec);
    }
    // Without O_CLOEXEC a program started meanwhile would inherit the open file, and the flock
    // would last until that program closed it too.
    Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return KovraError::last_os_error();
    // A signal can interrupt the blocking wait; that case waits again, and other errors end the
    // attempt.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      return KovraError::last_os_error();
    }
    return FileLock(std::move(fd));
  }

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace

Result<FileMap> read_map(const std::filesystem::path& path) {
  std::optional<std::string> text = KOVRA_TRY(atomic::read_optional(path));
  FileMap map;
  // An empty file holds nothing that a rewrite could lose.
  if (!text || text->empty()) return map;
  Result<json::Doc> doc = json::parse(*text);
  // The parsed document has its own strings by now, so the raw text can be erased before any
  // return below.
  wipe(*text);
  if (!doc.ok() || !doc->value().is_object()) {
    map.unparsable = true;
    return map;
  }
  json::Json& root = doc->value();
  // The whole object is checked before anything is decoded, because one value that is not a string
  // rejects the file. With {"a": "eA==", "b": 1} the flag is set at b and a never becomes an
  // entry.
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it.value().is_string()) {
      map.unparsable = true;
      break;
    }
  }
  // Runs for a rejected file too: its strings are then not decoded but still wiped.
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it.value().is_string()) continue;
    // A reference into the document, so that the wipe below erases the parsed value itself and not
    // a copy.
    std::string& member = it.value().get_ref<std::string&>();
    if (!map.unparsable) {
      std::optional<std::string> decoded = encoding::base64_decode(member);
      if (decoded && encoding::is_valid_utf8(*decoded)) {
        map.entries.insert_or_assign(it.key(), SecretString(std::move(*decoded)));
      } else {
        if (decoded) wipe(*decoded);
        // Keeps the text as found, not the decoded bytes, so that render_map can write the same
        // value back.
        map.undecodable.insert_or_assign(it.key(), SecretString(std::string_view(member)));
      }
    }
    wipe(member);
  }
  if (map.unparsable) {
    map.entries.clear();
    map.undecodable.clear();
  }
  return map;
}

Result<SecretString> render_map(const FileMap& map) {
  // The opening brace is written by the first member, so a map without members needs its own
  // answer.
  if (map.entries.empty() && map.undecodable.empty()) return SecretString(std::string("{}"));
  SecretString out;
  bool first = true;
  const auto member = [&](const std::string& name, std::string_view json_value) -> Result<void> {
    const std::string key = KOVRA_TRY(json_string(name));
    // The separator goes in front of each member, which leaves no comma after the last one. One
    // entry a with value x gives an opening brace, then "a": "eA==" on its own line, then the
    // closing brace.
    out.append(first ? "{\n  " : ",\n  ");
    first = false;
    out.append(key);
    out.append(": ");
    out.append(json_value);
    return ok();
  };
  // Both maps are sorted and share no name: merge them in byte order.
  auto e = map.entries.begin();
  auto u = map.undecodable.begin();
  while (e != map.entries.end() || u != map.undecodable.end()) {
    const bool take_entry =
        u == map.undecodable.end() || (e != map.entries.end() && e->first < u->first);
    if (take_entry) {
      // Base64 text has no character that JSON escapes, so the two quotes can be put around it
      // directly.
      SecretString encoded(encoding::base64_encode(e->second.view()));
      SecretString value;
      value.reserve(encoded.size() + 2);
      value.append("\"");
      value.append(encoded.view());
      value.append("\"");
      KOVRA_TRY(member(e->first, value.view()));
      ++e;
    } else {
      // An undecodable value can hold quotes, backslashes or control characters, so it needs real
      // JSON escaping.
      Result<std::string> raw = json_string(u->second.view());
      if (!raw.ok()) return std::move(raw).error();
      const SecretString value(std::move(raw).value());
      KOVRA_TRY(member(u->first, value.view()));
      ++u;
    }
  }
  out.append("\n}");
  return out;
}

Result<void> write_map(const std::filesystem::path& path, const FileMap& map) {
  // read_map leaves both maps empty for such a file, so rendering it would put "{}" in place of
  // content that may still be recoverable.
  if (map.unparsable) return unparsable_error(path);
  const SecretString text = KOVRA_TRY(render_map(map));
  return atomic::write_atomic(path, text.view(), /*private_=*/true);
}

Result<std::optional<std::filesystem::path>> set_aside_if_unparsable(const std::filesystem::path& path) {
  const FileLock lock = KOVRA_TRY(FileLock::acquire(path));
  const FileMap map = KOVRA_TRY(read_map(path));
  if (!map.unparsable) return std::optional<std::filesystem::path>();
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // The first try ends in the bare stamp; if that name is taken, -1 to -99 follow, a hundred tries
  // in all.
  for (int n = 0; n < 100; ++n) {
    std::filesystem::path aside = path;
    aside += ".damaged-" + std::string(stamp) + (n == 0 ? "" : "-" + std::to_string(n));
    // RENAME_NOREPLACE makes the kernel fail with EEXIST when the name is taken, where a plain
    // rename would replace the earlier file. There is no gap between check and move.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      // It may still hold secrets.
      ::chmod(aside.c_str(), 0600);
      return std::optional<std::filesystem::path>(std::move(aside));
    }
    if (errno != EEXIST) return KovraError::last_os_error().with("path", path.string());
  }
  return KovraError::io_message("no free name beside " + path.string());
}

std::map<std::string, SecretString> salvage_entries(std::string_view text) {
  // Byte by byte: names of printable ASCII other than the quote and the
  // backslash, as this application names its entries.
  static const RE2 member(R"re("([\x20\x21\x23-\x5b\x5d-\x7e]*)"[ \t\r\n]*:[ \t\r\n]*"([A-Za-z0-9+/=]*)")re",
                          RE2::Latin1);
  std::map<std::string, SecretString> out;
  re2::StringPiece rest(text.data(), text.size());
  std::string name;
  std::string value;
  // Each match moves rest past itself, and text that fits no member is skipped. From {"a": "eA==",
  // "b": "eQ, cut short, only a = x comes back, since b has no closing quote.
  while (RE2::FindAndConsume(&rest, member, &name, &value)) {
    // The pattern checks only the alphabet, so wrong length or padding is left for the decoder to
    // reject.
    std::optional<std::string> decoded = encoding::base64_decode(value);
    wipe(value);
    if (decoded && encoding::is_valid_utf8(*decoded)) {
      // When a name occurs twice, the later readable value wins.
      out.insert_or_assign(name, SecretString(std::move(*decoded)));
    } else if (decoded) {
      wipe(*decoded);
    }
  }
  return out;
}

Result<void> update_map(const std::filesystem::path& path,
                        const std::function<void(FileMap&)>& change) {
  const FileLock lock = KOVRA_TRY(FileLock::acquire(path));
  FileMap map = KOVRA_TRY(read_map(path));
  if (map.unparsable) return unparsable_error(path);
  // Runs with the lock held, so change must not call update_map or set_aside_if_unparsable for the
  // same path: each opens the lock file anew, and flock would wait on this very call forever.
  change(map);
  return write_map(path, map);
}

}  // namespace kovra_core::vault
