#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "agents/codex.h"
#include "agents/codex_connection.h"
#include "agents/codex_multi_agent.h"
#include "agents/ownership.h"
#include "core/atomic.h"
#include "core/backup.h"
#include "core/encoding.h"
#include "core/paths.h"
#include "core/store/secret.h"
#include "core/text.h"

namespace kovra_agents::codex {

namespace fs = std::filesystem;
namespace toml = kovra_core::toml;
namespace atomic = kovra_core::atomic;
namespace backup = kovra_core::backup;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using manifest::Manifest;

namespace {

const Json* recorded(const Json& prior, std::string_view key) {
  if (!prior.is_object()) return nullptr;
  auto it = prior.find(std::string(key));
  return it == prior.end() ? nullptr : &*it;
}

KovraError restore_failed(const KovraError& e) {
  return KovraError(ErrorCode::ConfigRestoreFailed, e.message());
}

// The copy from before the first connection is gone or no longer what was
// copied: nothing is put back, and the disconnect, which needs no copy, is
// the way out.
KovraError copy_unusable(const backup::BackupRecord& record, std::string_view what) {
  const std::string named = kovra_core::encoding::utf8_lossy(record.original.native());
  return KovraError(ErrorCode::ConfigRestoreFailed,
                    named + " 首次接入前的副本 " +
                        kovra_core::encoding::utf8_lossy(record.backup.native()) + " " +
                        std::string(what) +
                        "，无法恢复原始配置；文件未做任何修改。可改用“断开接入”把接入时修改的配置项恢复为接入前的值。")
      .with("path", named);
}

// Adds `own` as OPENAI_API_KEY to auth.json as it is now, unless it holds a
// key again or does not read as an object; the entry keeps the digests of
// what this wrote, for a later restore.
Result<void> give_back_key(manifest::ManagedFile& entry, const Json& own) {
  const fs::path path = kovra_core::paths::codex_auth_path();
  std::optional<std::string> now = KOVRA_TRY(atomic::read_optional(path));
  Json content = Json::object();
  if (now) {
    Result<kovra_core::json::Doc> current = kovra_core::json::parse(*now);
    if (!current.ok() || !current->value().is_object()) return {};
    content = std::move(*current).take();
  }
  if (content.contains("OPENAI_API_KEY")) return {};
  manifest::note_user_change(entry, now);
  content["OPENAI_API_KEY"] = own;
  if (now) KOVRA_TRY(backup::backup_file(path, false));
  const std::string text = KOVRA_TRY(auth_json_text(content));
  KOVRA_TRY(atomic::write_atomic(path, text, /*private_file=*/true));
  entry.written_sha256 = backup::sha256_hex(text);
  entry.connection_sha256 = codex_connection::auth_hash(text);
  return {};
}

// The key of a login of the user's after the connection that a later write
// of this system took out of auth.json again (apply_auth records it): the
// user's auth.json is then the file as that login left it, not the copy from
// before the connection, which holds the key the login replaced.
std::optional<Json> later_login(const Manifest& m) {
  auto entry = m.files.find(std::string(manifest::kCodexAuth));
  if (entry == m.files.end()) return std::nullopt;
  const Json* later = recorded(entry->second.prior_values, "OPENAI_API_KEY");
  if (later == nullptr || !later->is_string()) return std::nullopt;
  return *later;
}

// Puts the user's own OPENAI_API_KEY, which the connection took out of
// auth.json, back in: the pinned copy's bytes when auth.json is still exactly
// what the connection wrote, else the member added to the object as it is
// now. Either way the record then follows the file: auth.json back as it was
// before the connection is no longer under management, its entry goes (the
// pinned copy stays on disk); one the user edited since keeps its entry and
// pinned copy for a later restore, with the digests of what this wrote.
// Nothing to do when the connection found no key, the copy no longer matches
// its record, or the file holds a key again.
Result<void> give_back_own_key(Manifest& m) {
  auto entry = m.files.find(std::string(manifest::kCodexAuth));
  if (entry == m.files.end()) return {};
  // A key the user logged in with after the connection, which a later write
  // took out: that one goes back, into the file as it is now, whatever the
  // pinned copy holds.
  if (const std::optional<Json> later = later_login(m)) return give_back_key(entry->second, *later);
  if (!entry->second.pinned_original ||
      !entry->second.pinned_original->original_exists ||
      entry->second.strategy.find("global_api_key_removed") == std::string::npos) {
    return {};
  }
  const backup::BackupRecord& pinned = *entry->second.pinned_original;
  Result<std::optional<std::string>> copy = atomic::read_optional(pinned.backup);
  if (!copy.ok() || !copy.value() || backup::sha256_hex(*copy.value()) != pinned.sha256) return {};
  Result<kovra_core::json::Doc> original = kovra_core::json::parse(*copy.value());
  if (!original.ok() || !original->value().is_object()) return {};
  const Json* own = recorded(original->value(), "OPENAI_API_KEY");
  if (own == nullptr || !own->is_string()) return {};

  const fs::path path = kovra_core::paths::codex_auth_path();
  std::optional<std::string> now = KOVRA_TRY(atomic::read_optional(path));
  if (!now || (entry->second.written_sha256 && backup::sha256_hex(*now) == *entry->second.written_sha256)) {
    KOVRA_TRY(atomic::write_atomic(path, *copy.value(), /*private_file=*/true));
    KOVRA_TRY(backup::restore_mode(pinned));
    m.files.erase(entry);
    return {};
  }
  return give_back_key(entry->second, *own);
}

}  // namespace

std::optional<toml::Item> restore_prior_item(const Json& prior) {
  if (prior.is_string()) return toml::Item(toml::Value::string(prior.get<std::string>()));
  if (!prior.is_object()) return std::nullopt;
  auto text = prior.find(std::string(kPriorItemKey));
  if (text == prior.end() || !text->is_string()) return std::nullopt;
  Result<toml::Document> doc =
      toml::Document::parse("__kovra_restore_item =" + text->get<std::string>());
  if (!doc.ok()) return std::nullopt;
  const toml::Item* item = doc->root().get("__kovra_restore_item");
  if (item == nullptr) return std::nullopt;
  return *item;
}

std::optional<toml::Table> restore_prior_provider(std::string_view text) {
  Result<toml::Document> doc =
      toml::Document::parse("[__kovra_restore_provider]\n" + std::string(text));
  if (!doc.ok()) return std::nullopt;
  const toml::Item* item = doc->root().get("__kovra_restore_provider");
  if (item == nullptr || !item->is_table()) return std::nullopt;
  return *item->as_table();
}

bool carries_connection(std::string_view config_text, std::string_view provider_id) {
  Result<toml::Document> doc = toml::Document::parse(std::string(config_text));
  return doc.ok() && carries_connection(*doc, provider_id);
}

bool carries_connection(const toml::Document& config, std::string_view provider_id) {
  const toml::Table* providers = config.root().get_table("model_providers");
  const toml::Table* provider = providers ? providers->get_table(provider_id) : nullptr;
  const toml::Item* token = provider ? provider->get("experimental_bearer_token") : nullptr;
  return token != nullptr && token->as_string() != nullptr &&
         !kovra_core::text::is_blank(*token->as_string());
}

Result<void> disconnect(std::string_view provider_id, Manifest& m, bool keep_provider) {
  const std::string file_id(manifest::kCodexConfig);
  auto entry = m.files.find(file_id);
  const fs::path path = kovra_core::paths::codex_config_path();
  KOVRA_TRY(manifest::refuse_linked(path));
  KOVRA_TRY(manifest::refuse_linked(kovra_core::paths::codex_auth_path()));
  if (entry == m.files.end()) {
    // Nothing to undo, unless the relay key is still in the file: then
    // "disconnected" would be untrue.
    Result<std::optional<std::string>> now = atomic::read_optional(path);
    if (now.ok() && now.value() &&
        carries_connection(kovra_core::encoding::utf8_lossy(*now.value()), provider_id)) {
      const std::string shown = kovra_core::encoding::utf8_lossy(path.native());
      KovraError e(ErrorCode::ConfigAmbiguous,
                   "Codex 配置文件 " + shown +
                       " 仍带有中转连接，但没有找到它的连接记录，无法自动断开。请重新连接一次后再断开。");
      e.set("path", Json(shown));
      return e;
    }
    return {};
  }
  std::optional<std::string> bytes = KOVRA_TRY(atomic::read_optional(path));
  if (!bytes) return {};
  // Undone key by key, a change made since the last write stays in the file;
  // the mark goes with the copy kept below.
  manifest::note_user_change(entry->second, bytes);
  Result<toml::Document> parsed = toml::Document::parse(kovra_core::encoding::utf8_lossy(*bytes));
  if (!parsed.ok()) return KovraError(ErrorCode::ConfigAmbiguous, parsed.error().message());
  toml::Document doc = std::move(parsed).value();
  toml::Table& root = doc.root();
  const Json prior = entry->second.prior_values.is_object() ? entry->second.prior_values
                                                            : Json::object();

  if (const Json* pm = recorded(prior, kPriorProfileModel); pm && pm->is_object()) {
    auto name = pm->find("name");
    toml::Table* profiles = root.get_table("profiles");
    if (name != pm->end() && name->is_string() && profiles != nullptr) {
      if (toml::Table* profile = profiles->get_table(name->get<std::string>())) {
        auto value = pm->find("value");
        std::optional<toml::Item> item;
        if (value != pm->end()) item = restore_prior_item(*value);
        if (item) {
          profile->set("model", std::move(*item));
        } else {
          profile->remove("model");
        }
      }
    }
  }

  std::optional<Json> receipt;
  if (const Json* r = recorded(prior, kPriorMultiAgent)) receipt = *r;
  KOVRA_TRY(codex_multi_agent::restore(doc, receipt));

  for (std::string_view key : kManagedRootKeys) {
    if (keep_provider && key == "model_provider") continue;
    const Json* value = recorded(prior, key);
    std::optional<toml::Item> item;
    if (value != nullptr) item = restore_prior_item(*value);
    if (item) {
      root.set(key, std::move(*item));
    } else {
      root.remove(key);
    }
  }

  if (const toml::Item* mp = root.get("model_providers"); mp != nullptr && mp->is_table()) {
    toml::Table& providers = *root.get_table("model_providers");
    const toml::Table* custom = providers.get_table("custom");
    const Json* alias = recorded(prior, "model_providers.custom");
    if (custom != nullptr && alias != nullptr && owned_legacy_alias(*custom, provider_id)) {
      std::optional<toml::Item> item;
      if (alias->is_string()) {
        if (auto t = restore_prior_provider(alias->get<std::string>())) item = toml::Item(*t);
      } else {
        item = restore_prior_item(*alias);
      }
      if (item) providers.set("custom", std::move(*item));
    }
    const Json* own = recorded(prior, "model_providers." + std::string(provider_id));
    if (own != nullptr && own->is_string()) {
      if (auto t = restore_prior_provider(own->get<std::string>())) {
        providers.set(provider_id, toml::Item(std::move(*t)));
      }
    } else if (keep_provider) {
      if (toml::Table* t = providers.get_table(provider_id)) t->remove("experimental_bearer_token");
    } else {
      providers.remove(provider_id);
    }
    if (providers.empty()) root.remove("model_providers");
  }

  KOVRA_TRY(backup::backup_file(path, false));
  const std::string text = doc.to_string();
  const auto& pinned = entry->second.pinned_original;
  const bool removed = kovra_core::text::is_blank(text) && pinned && !pinned->original_exists;
  if (removed) {
    // The connection created the file and nothing but blank lines is left.
    KOVRA_TRY(atomic::note_removal(path));
    std::error_code ec;
    if (!fs::remove(path, ec) && ec) return KovraError::io(ec);
  } else {
    KOVRA_TRY(atomic::write_atomic(path, text, /*private_file=*/true));
    KOVRA_TRY(backup::restore_mode_at(path, pinned));
  }
  if (entry->second.pinned_original && !m.files.contains(std::string(manifest::kCodexConfigOriginal))) {
    manifest::ManagedFile kept;
    kept.path = entry->second.path;
    kept.pinned_original = entry->second.pinned_original;
    kept.pinned_connected_by_user = entry->second.pinned_connected_by_user;
    kept.strategy = "pinned copy kept after disconnect";
    m.files.emplace(std::string(manifest::kCodexConfigOriginal), std::move(kept));
  }
  // What the disconnect wrote, so that a restore can tell an edit made since.
  if (auto kept = m.files.find(std::string(manifest::kCodexConfigOriginal)); kept != m.files.end()) {
    kept->second.written_sha256 = removed ? std::nullopt : std::optional<std::string>(backup::sha256_hex(text));
    if (!kept->second.user_changed_since) kept->second.user_changed_since = entry->second.user_changed_since;
  }
  m.files.erase(entry);
  KOVRA_TRY(give_back_own_key(m));
  return m.save();
}

Result<CopyState> copy_state(const backup::BackupRecord& record) {
  std::optional<std::string> copy = KOVRA_TRY(atomic::read_optional(record.backup));
  if (!copy) return CopyState::Lost;
  const bool whole = backup::sha256_hex(*copy) == record.sha256;
  kovra_core::wipe(*copy);
  return whole ? CopyState::Whole : CopyState::Changed;
}

bool copy_carries_connection(const backup::BackupRecord& record, std::string_view provider_id) {
  if (provider_id.empty() || !record.original_exists) return false;
  Result<std::optional<std::string>> bytes = atomic::read_optional(record.backup);
  return bytes.ok() && bytes.value() &&
         carries_connection(kovra_core::encoding::utf8_lossy(*bytes.value()), provider_id);
}

bool has_pinned_original(const Manifest& m) {
  for (std::string_view id :
       {manifest::kCodexConfig, manifest::kCodexConfigOriginal, manifest::kCodexAuth}) {
    auto it = m.files.find(std::string(id));
    if (it != m.files.end() && it->second.pinned_original) return true;
  }
  return false;
}

Result<void> pin_original_config(Manifest& m) {
  if (auto it = m.files.find(std::string(manifest::kCodexConfig));
      it != m.files.end() && it->second.pinned_original) {
    return {};
  }
  const fs::path path = kovra_core::paths::codex_config_path();
  backup::BackupRecord pinned = KOVRA_TRY(backup::backup_file(path, true));
  manifest::ManagedFile& entry = m.file_mut(manifest::kCodexConfig, path.string());
  entry.pinned_original = std::move(pinned);
  if (entry.strategy.empty()) entry.strategy = "pinned before a change without undo values";
  return m.save();
}

Result<void> pin_original_config(Manifest& m, std::string_view written) {
  KOVRA_TRY(pin_original_config(m));
  auto entry = m.files.find(std::string(manifest::kCodexConfig));
  if (entry == m.files.end()) return {};
  entry->second.written_sha256 = backup::sha256_hex(written);
  return m.save();
}

std::optional<backup::BackupRecord> pinned_copy_beside(const fs::path& path) {
  return ownership::earlier_original(path);
}

Result<void> restore_original(Manifest& m) {
  return restore_original(m, {});
}

namespace {

struct Target {
  std::string id;
  backup::BackupRecord record;
};

// What restore_original would put back, and the files the system changed
// that have no copy from before.
void plan_restore(const Manifest& m, const std::vector<backup::BackupRecord>& unrecorded,
                  std::string_view provider_id, std::vector<Target>& targets,
                  std::vector<std::string>& without_copy) {
  for (std::string_view id : {manifest::kCodexConfig, manifest::kCodexAuth}) {
    // A login since the connection makes auth.json the user's own again:
    // its key goes back into the file as it is now (restore_original), and
    // no copy is put over it.
    if (id == manifest::kCodexAuth && later_login(m)) continue;
    // Of auth.json every copy is a way back: the connection never puts its
    // key there. Of config.toml one that carries the connection is not,
    // unless the record says the user had routed it so by hand before the
    // first write: then it is the user's file, relay and key included.
    const auto way_back = [&](const backup::BackupRecord& r) {
      return id != manifest::kCodexConfig || !copy_carries_connection(r, provider_id);
    };
    const auto recorded_way_back = [&](const manifest::ManagedFile& f) {
      return f.pinned_original && (f.pinned_connected_by_user || way_back(*f.pinned_original));
    };
    auto it = m.files.find(std::string(id));
    if (it != m.files.end() && recorded_way_back(it->second)) {
      targets.push_back({std::string(id), *it->second.pinned_original});
      continue;
    }
    auto kept = m.files.find(std::string(manifest::kCodexConfigOriginal));
    if (id == manifest::kCodexConfig && kept != m.files.end() && recorded_way_back(kept->second)) {
      targets.push_back({std::string(manifest::kCodexConfigOriginal), *kept->second.pinned_original});
      continue;
    }
    const fs::path path = id == manifest::kCodexConfig ? kovra_core::paths::codex_config_path()
                                                       : kovra_core::paths::codex_auth_path();
    auto copy = std::find_if(unrecorded.begin(), unrecorded.end(),
                             [&](const backup::BackupRecord& r) { return r.original == path && way_back(r); });
    if (copy != unrecorded.end()) {
      targets.push_back({std::string(id), *copy});
      continue;
    }
    // A file the system changed without a copy from before: putting back the
    // other one alone would leave a half-restored connection.
    if (it != m.files.end()) without_copy.push_back(it->second.path);
  }
}

}  // namespace

std::vector<std::string> files_without_copy(const Manifest& m,
                                            const std::vector<backup::BackupRecord>& unrecorded,
                                            std::string_view provider_id) {
  std::vector<Target> targets;
  std::vector<std::string> without_copy;
  plan_restore(m, unrecorded, provider_id, targets, without_copy);
  return targets.empty() ? std::vector<std::string>{} : without_copy;
}

std::vector<RestoreTarget> restore_targets(const Manifest& m,
                                           const std::vector<backup::BackupRecord>& unrecorded,
                                           std::string_view provider_id) {
  std::vector<Target> targets;
  std::vector<std::string> without_copy;
  plan_restore(m, unrecorded, provider_id, targets, without_copy);
  std::vector<RestoreTarget> out;
  if (!without_copy.empty()) return out;
  for (Target& t : targets) {
    // The entry of the file itself records the last write; without one,
    // the copy kept by a disconnect records what the disconnect wrote.
    const std::string_view file_id = t.id == manifest::kCodexConfigOriginal ? manifest::kCodexConfig : t.id;
    auto entry = m.files.find(std::string(file_id));
    if (entry == m.files.end()) entry = m.files.find(t.id);
    std::optional<std::string> written;
    bool user_changed = false;
    if (entry != m.files.end()) {
      written = entry->second.written_sha256;
      user_changed = entry->second.user_changed_since.has_value();
    }
    if (auto own = m.files.find(t.id); own != m.files.end() && own->second.user_changed_since) user_changed = true;
    out.push_back({std::move(t.record), std::move(written), user_changed});
  }
  return out;
}

Result<void> restore_original(Manifest& m, const std::vector<backup::BackupRecord>& unrecorded,
                              std::string_view provider_id) {
  std::vector<Target> targets;
  std::vector<std::string> without_copy;
  plan_restore(m, unrecorded, provider_id, targets, without_copy);
  const std::optional<Json> login = later_login(m);
  if (targets.empty() && !login) return {};
  if (!without_copy.empty()) {
    std::string names;
    for (const std::string& p : without_copy) names += (names.empty() ? "" : "、") + p;
    KovraError e(ErrorCode::ConfigRestoreFailed,
                 "没有 " + names +
                     " 首次接入前的副本，无法完整恢复原始配置；文件未做任何修改。可改用“断开接入”把接入时修改的配置项恢复为接入前的值。");
    e.set("paths", Json(without_copy));
    return e;
  }
  for (const Target& t : targets) KOVRA_TRY(manifest::refuse_linked(t.record.original));
  if (login) KOVRA_TRY(manifest::refuse_linked(kovra_core::paths::codex_auth_path()));
  // Every copy is checked before either file is touched, so that a damaged
  // copy of auth.json cannot leave config.toml restored alone.
  for (const Target& t : targets) {
    const Result<CopyState> state = copy_state(t.record);
    if (!state.ok()) return restore_failed(state.error()).with("path", t.record.original.string());
    if (*state == CopyState::Lost) return copy_unusable(t.record, "已丢失");
    if (*state == CopyState::Changed) return copy_unusable(t.record, "已被改动");
  }
  // A file that cannot be put back is named; the entries all stay, so that
  // the restore can be run again.
  for (const Target& t : targets) {
    if (Result<void> r = backup::restore(t.record); !r.ok()) {
      return restore_failed(r.error()).with("path", t.record.original.string());
    }
  }
  if (login) {
    auto entry = m.files.find(std::string(manifest::kCodexAuth));
    if (Result<void> r = give_back_key(entry->second, *login); !r.ok()) {
      return restore_failed(r.error()).with("path", kovra_core::paths::codex_auth_path().string());
    }
    m.files.erase(entry);
  }
  for (const Target& t : targets) m.files.erase(t.id);
  m.files.erase(std::string(manifest::kCodexConfigOriginal));
  return m.save();
}

}  // namespace kovra_agents::codex
