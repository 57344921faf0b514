/*
 * Keeps the record of keys and addresses as one JSON text under two entries of the secure store.
 * Reading merges both entries with what set-aside store files still hold, and notes which entries
 * read whole; writing puts the same text in both. The public functions that read or change the
 * record take one process-wide mutex and then call the _locked helpers, which rely on it being
 * held. Adding to the record is refused while the only entries present are damaged.
 */
#include "app/written_keys.h"

#include <algorithm>
#include <mutex>

#include "core/atomic.h"
#include "core/formats/json.h"
#include "core/store/vault_file.h"

namespace kovra_app::written_keys {

namespace {

using kovra_core::json::Json;

// One read-modify-write of the record at a time within the process.
std::mutex& record_lock() {
  static std::mutex m;
  return m;
}

std::string without_trailing_slash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Keeps the order of first appearance and drops repeats, so adding a known value leaves the list
// equal to what it was; remember() relies on that to see that nothing changed.
void add(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

Written parse(std::string_view text) {
  Written out;
  auto doc = kovra_core::json::parse(text);
  if (!doc.ok() || !doc->value().is_object()) return out;
  const Json& root = doc->value();
  for (const auto& [name, list] : {std::pair{"keys", &out.keys}, std::pair{"urls", &out.urls}}) {
    const auto it = root.find(name);
    if (it == root.end() || !it->is_array()) continue;
    for (const Json& v : *it) {
      if (v.is_string()) add(*list, v.get<std::string>());
    }
  }
  return out;
}

// Stricter than parse(): {"keys":["a",1]} is not whole, though parse() still gets "a" from it. A
// missing member is accepted, so {} is whole.
bool whole(std::string_view text) {
  auto doc = kovra_core::json::parse(text);
  if (!doc.ok() || !doc->value().is_object()) return false;
  const Json& root = doc->value();
  for (const char* name : {"keys", "urls"}) {
    const auto it = root.find(name);
    if (it == root.end()) continue;
    if (!it->is_array()) return false;
    for (const Json& v : *it) {
      if (!v.is_string()) return false;
    }
  }
  return true;
}

Result<std::string> print(const Written& written) {
  Json root = Json::object();
  root["keys"] = written.keys;
  root["urls"] = written.urls;
  return kovra_core::json::to_compact(root);
}

namespace {

void add_all(Written& to, Written from) {
  for (std::string& key : from.keys) add(to.keys, std::move(key));
  for (std::string& url : from.urls) add(to.urls, std::move(url));
}

// What both entries hold, and how they read; with what the stores set aside
// as damaged still hold of the record.
struct Stored {
  Written written;
  bool any_whole = false;
  bool any_damaged = false;
  bool both_whole = false;
};

// The caller holds record_lock(), which is not recursive. Entries holding [a,b] and [b,c] give
// [a,b,c].
Result<Stored> recall_locked(const kovra_core::vault::Vault& vault) {
  Stored out;
  int wholes = 0;
  const auto found = KOVRA_TRY(vault.get_each({kEntry, kSecondEntry}));
  for (const kovra_core::vault::Vault::Lookup& entry : found) {
    if (!entry.value) {
      // An entry that is merely absent counts neither as whole nor as damaged, so a store without
      // a record still accepts its first key.
      if (entry.unreadable) out.any_damaged = true;
      continue;
    }
    const bool read_whole = whole(entry.value->view());
    (read_whole ? out.any_whole : out.any_damaged) = true;
    add_all(out.written, parse(entry.value->view()));
    wholes += read_whole ? 1 : 0;
  }
  out.both_whole = wholes == 2;
  for (const std::filesystem::path& aside : set_aside_stores(vault)) {
    auto text = kovra_core::atomic::read_optional(aside);
    // Set-aside files are a bonus: one that cannot be read is skipped and neither fails the recall
    // nor counts as damage.
    if (!text.ok() || !*text) continue;
    const auto entries = kovra_core::vault::salvage_entries(**text);
    // The file's text may hold keys, so it is wiped as soon as the entries are taken out.
    kovra_core::wipe(**text);
    for (std::string_view entry : {kEntry, kSecondEntry}) {
      if (const auto it = entries.find(std::string(entry)); it != entries.end()) {
        add_all(out.written, parse(it->second.view()));
      }
    }
  }
  return out;
}

// The entries are written one after the other. If the second write fails, the first entry already
// has the new text and the error is returned; the next recall merges the two.
Result<void> keep_locked(const kovra_core::vault::Vault& vault, const Written& written) {
  if (written.keys.empty() && written.urls.empty()) {
    KOVRA_TRY(vault.remove(kEntry));
    return vault.remove(kSecondEntry);
  }
  const std::string text = KOVRA_TRY(print(written));
  KOVRA_TRY(vault.set(kEntry, text));
  return vault.set(kSecondEntry, text);
}

}  // namespace

std::vector<std::filesystem::path> set_aside_stores(const kovra_core::vault::Vault& vault) {
  std::vector<std::filesystem::path> out;
  // Only the file backend has a store file that copies could lie beside.
  if (vault.backend() != kovra_core::vault::Vault::Backend::File) return out;
  const std::filesystem::path& store = vault.file_path();
  const std::string prefix = store.filename().string() + ".damaged-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(store.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e;
    // is_regular_file follows links, so links are ruled out separately. An error on one item only
    // skips that item, whereas an error in ec ends the listing.
    if (it->path().filename().string().starts_with(prefix) && it->is_regular_file(e) && !it->is_symlink(e)) {
      out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> remember(const kovra_core::vault::Vault& vault, std::string_view key,
                      std::string_view url) {
  // A key of 7 characters, or one with a line break, is not recorded, but the address given with
  // it still is.
  const bool key_counts = key.size() >= kShortestKey && key.find('\n') == std::string_view::npos;
  const std::string route = without_trailing_slash(url);
  if (!key_counts && route.empty()) return {};
  // Held from the read to the write; otherwise two threads could start from the same lists and the
  // later write would drop the other's key.
  const std::lock_guard guard(record_lock());
  const Stored stored = KOVRA_TRY(recall_locked(vault));
  // Only a whole entry says all that the record held: one damaged entry
  // alone may hold keys that no longer read.
  if (stored.any_damaged && !stored.any_whole) {
    return kovra_core::KovraError(kovra_core::ErrorCode::VaultUnavailable,
                      "记录本应用写入工具文件的密钥的凭据条目已损坏，为免遗忘其中的密钥，未写入新的密钥。"
                      "可在“设置”中执行“恢复配置并清理受管安装”后重新接入。")
        .with("entry", std::string(kEntry));
  }
  Written written = stored.written;
  if (key_counts) add(written.keys, std::string(key));
  if (!route.empty()) add(written.urls, route);
  // Both entries are written again when one of them is damaged or lost.
  if (written.keys == stored.written.keys && written.urls == stored.written.urls && stored.both_whole) return {};
  return keep_locked(vault, written);
}

Result<Written> recall(const kovra_core::vault::Vault& vault) {
  const std::lock_guard guard(record_lock());
  return KOVRA_TRY(recall_locked(vault)).written;
}

// The same condition under which remember() refuses; false when there are no entries at all.
Result<bool> damaged(const kovra_core::vault::Vault& vault) {
  const std::lock_guard guard(record_lock());
  const Stored stored = KOVRA_TRY(recall_locked(vault));
  return stored.any_damaged && !stored.any_whole;
}

// Replaces the record rather than merging into it, so what the caller leaves out is gone from both
// entries. Set-aside files are not touched, and recall() may still find keys in them.
Result<void> keep(const kovra_core::vault::Vault& vault, const Written& written) {
  const std::lock_guard guard(record_lock());
  return keep_locked(vault, written);
}

}  // namespace kovra_app::written_keys
