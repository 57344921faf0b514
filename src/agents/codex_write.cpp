#include <filesystem>
#include <system_error>

#include "agents/codex.h"
#include "agents/codex_connection.h"
#include "agents/codex_multi_agent.h"
#include "agents/ownership.h"
#include "core/atomic.h"
#include "core/backup.h"
#include "core/encoding.h"
#include "core/paths.h"
#include "core/rfc3339.h"
#include "core/text.h"

namespace kovra_agents::codex {

namespace fs = std::filesystem;
namespace atomic = kovra_core::atomic;
namespace backup = kovra_core::backup;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using manifest::ManagedFile;
using manifest::Manifest;

namespace {

// Something other than a regular file at the path (links followed). A path
// that cannot be examined is left to the read that follows.
bool non_regular(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec) return false;
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::regular;
}

// `pin`: the file is as it was before any connection, so a pinned copy of it
// may serve restore_original.
Result<void> take_backups(ManagedFile& entry, const fs::path& path, bool exists, bool pin = true) {
  if (pin && !entry.pinned_original) {
    entry.pinned_original = KOVRA_TRY(backup::backup_file(path, true));
  }
  if (exists) entry.last_backup = KOVRA_TRY(backup::backup_file(path, false));
  return {};
}

// The plan's keys in its order, each keeping a value recorded by an earlier
// connection, then the keys only the entry records: undo goes back to the
// state before the first connection.
Json merge_prior(const Json& recorded, const Json& planned) {
  if (!recorded.is_object()) return planned;
  Json out = Json::object();
  for (auto it = planned.begin(); it != planned.end(); ++it) {
    auto old = recorded.find(it.key());
    out[it.key()] = old != recorded.end() ? *old : it.value();
  }
  for (auto it = recorded.begin(); it != recorded.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = it.value();
  }
  return out;
}

// The file as it was before an earlier first write whose entry is gone: the
// copy a disconnect kept in the manifest, else the pinned copy beside the
// file. Nothing when this system never wrote the file as far as anything
// recorded tells.
std::optional<backup::BackupRecord> earlier_original(const Manifest& m, const fs::path& path) {
  auto kept = m.files.find(std::string(manifest::kCodexConfigOriginal));
  if (kept != m.files.end() && kept->second.pinned_original) return kept->second.pinned_original;
  return ownership::earlier_original(path);
}

// Prior values over a connected file this system wrote before, with neither
// a record nor the copy from before that write left: what the connection
// sets is not the user's, so it is recorded as absent (the provider's table
// holds the relay key); the rest stays as planned. The legacy alias is left out: it is a copy of the connected table.
Json prior_over_connected(Json planned, const ConnectSpec& spec) {
  if (!planned.is_object()) return planned;
  const auto clear_when = [&](std::string_view key, std::string_view connected) {
    auto it = planned.find(std::string(key));
    if (it != planned.end() && it->is_string() && it->get<std::string>() == connected) {
      *it = nullptr;
    }
  };
  clear_when("localeOverride", "zh-CN");
  clear_when("model_provider", spec.provider_id);
  clear_when("preferred_auth_method", "apikey");
  planned["model_providers." + spec.provider_id] = nullptr;
  planned.erase("model_providers.custom");
  return planned;
}

// A copy of config.toml kept by an earlier disconnect gives way to the new
// entry: a new entry pins the file as it is now, except over a connection
// nothing recorded, which is no original; that entry takes the kept copy.
void settle_kept_original(Manifest& m, ManagedFile& entry, bool adopt) {
  auto kept = m.files.find(std::string(manifest::kCodexConfigOriginal));
  if (kept == m.files.end()) return;
  if (adopt && !entry.pinned_original) {
    entry.pinned_original = kept->second.pinned_original;
    entry.pinned_connected_by_user = kept->second.pinned_connected_by_user;
    if (!entry.user_changed_since) entry.user_changed_since = kept->second.user_changed_since;
  }
  m.files.erase(kept);
}

void record_hashes(ManagedFile& entry, std::string_view bytes, bool config) {
  entry.written_sha256 = backup::sha256_hex(bytes);
  entry.connection_sha256 = config ? codex_connection::config_hash(bytes)
                                   : codex_connection::auth_hash(bytes);
}

// config.toml's hashes from `checked`, the parse of exactly these bytes.
void record_config_hashes(ManagedFile& entry, std::string_view bytes,
                          const kovra_core::toml::Document& checked) {
  entry.written_sha256 = backup::sha256_hex(bytes);
  entry.connection_sha256 = kovra_core::encoding::is_valid_utf8(bytes)
                                ? codex_connection::config_hash(checked)
                                : std::nullopt;
}

// The pinned copy beside auth.json when `now` is exactly what a connection
// writes from it (the copy with its global key taken out): an earlier first
// write of this system whose record is gone, and nothing changed since.
// Nothing otherwise; a file changed since is the user's or the tool's.
std::optional<backup::BackupRecord> taken_out_before(const fs::path& path, std::string_view now);

}  // namespace

bool remove_openai_api_key(Json& auth) {
  auto& members = auth.get_ref<Json::object_t&>();
  auto found = members.find("OPENAI_API_KEY");
  if (found == members.end() || !found->second.is_string()) return false;
  // The last member takes the removed one's place.
  const std::size_t removed = static_cast<std::size_t>(found - members.begin());
  const std::size_t last = members.size() - 1;
  Json rebuilt = Json::object();
  for (std::size_t i = 0; i < last; ++i) {
    const std::size_t from = (i == removed) ? last : i;
    const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(from));
    rebuilt[member.first] = member.second;
  }
  auth = std::move(rebuilt);
  return true;
}

Result<std::string> auth_json_text(const Json& auth) {
  return KOVRA_TRY(kovra_core::json::to_pretty(auth)) + "\n";
}

Result<Plan> apply(const ConnectSpec& spec, Manifest& m) {
  return apply_with_backup_policy(spec, m, true, std::nullopt);
}

Result<Plan> apply_provider(const ConnectSpec& spec, Manifest& m, std::string_view base_url) {
  return apply_with_backup_policy(spec, m, true, std::string(base_url));
}

Result<Plan> apply_without_backup(const ConnectSpec& spec, Manifest& m) {
  return apply_with_backup_policy(spec, m, false, std::nullopt);
}

Result<Plan> apply_with_backup_policy(const ConnectSpec& spec, Manifest& m, bool backups,
                                      const std::optional<std::string>& base_url) {
  const fs::path path = kovra_core::paths::codex_config_path();
  if (non_regular(path)) {
    return KovraError(ErrorCode::ConfigAmbiguous,
                      "config.toml path exists but is not a regular file");
  }
  std::optional<std::string> bytes = KOVRA_TRY(atomic::read_optional(path));
  std::optional<std::string> current;
  if (bytes) current = kovra_core::encoding::utf8_lossy(*bytes);
  PlanReadings readings;
  Plan plan = KOVRA_TRY(plan_connection(current, spec, base_url, &readings));
  const kovra_core::toml::Document& checked = readings.checked;

  const std::string file_id(manifest::kCodexConfig);
  const bool recorded = m.files.contains(file_id);
  // Nothing recorded for a file that is connected already: the user's own
  // setup, unless a copy of an earlier first write of this system is still
  // kept (its record lost). Then the record is made now from that copy, or a
  // later disconnect would have nothing to undo.
  std::optional<Json> earlier_prior;
  // That copy, which the new entry records as the way back to the file
  // before the first write: its digest went with the lost record, so it is
  // taken from the copy as it is now.
  std::optional<backup::BackupRecord> earlier_pinned;
  bool users_connection = false;
  if (!recorded && current && readings.carried_connection) {
    auto kept = m.files.find(std::string(manifest::kCodexConfigOriginal));
    const bool kept_users = kept != m.files.end() && kept->second.pinned_connected_by_user;
    const std::optional<backup::BackupRecord> earlier = earlier_original(m, path);
    const std::optional<std::string> text = earlier ? ownership::copy_text(*earlier) : std::nullopt;
    if (!ownership::written_before(path) && kept == m.files.end()) {
      // No trace of any write of this system: the user's own.
      users_connection = true;
    } else if (earlier && text && (kept_users || !carries_connection(*text, spec.provider_id))) {
      // The copy from before an earlier first write: its values are the
      // ones to give back.
      std::optional<std::string> before;
      if (!text->empty()) before = kovra_core::encoding::utf8_lossy(*text);
      Result<Plan> undone = plan_connection(before, spec, base_url);
      if (!undone.ok()) {
        return KovraError(ErrorCode::ConfigAmbiguous,
                          "Codex 配置的首次接入前副本 " + earlier->backup.string() +
                              " 无法读取，原配置未修改。");
      }
      earlier_prior = std::move(undone->prior_values);
      earlier_pinned = earlier;
    } else {
      // This system wrote the file before, and no copy tells what the user
      // had (none kept, or one that carries a connection nothing records as
      // the user's): the connection's values are not recorded as theirs.
      earlier_prior = prior_over_connected(plan.prior_values, spec);
    }
  }
  const bool unrecorded_connection = earlier_prior.has_value();
  if (current && *current == plan.after) {
    if (!recorded && !unrecorded_connection) return plan;
    ManagedFile& entry = m.file_mut(file_id, path.string());
    settle_kept_original(m, entry, !recorded);
    if (!entry.pinned_original && earlier_pinned) entry.pinned_original = earlier_pinned;
    if (!recorded) {
      entry.prior_values = *earlier_prior;
      entry.strategy = std::string(kConfigStrategy);
    } else {
      // Nothing to write, but the file may hold a change made since the
      // last write, now recorded as written.
      manifest::note_user_change(entry, bytes);
    }
    record_config_hashes(entry, plan.after, checked);
    KOVRA_TRY(m.save());
    return plan;
  }
  ManagedFile& entry = m.file_mut(file_id, path.string());
  settle_kept_original(m, entry, unrecorded_connection);
  if (!entry.pinned_original && earlier_pinned) entry.pinned_original = earlier_pinned;
  // A file connected already is no original: no pinned copy is made of it
  // (an older one on disk stays as it is).
  if (users_connection && backups && !entry.pinned_original) {
    entry.pinned_connected_by_user = kovra_core::rfc3339::format_local(kovra_core::rfc3339::now());
  }
  if (backups) KOVRA_TRY(take_backups(entry, path, bytes.has_value(), !unrecorded_connection));
  entry.prior_values =
      unrecorded_connection ? *earlier_prior
                            : merge_prior(entry.prior_values, plan.prior_values);
  entry.strategy = std::string(kConfigStrategy);
  // The plan keeps what the user or the tool changed since the last write;
  // the bytes recorded below are then not this system's alone.
  if (recorded) manifest::note_user_change(entry, bytes);

  KOVRA_TRY(atomic::write_atomic(path, plan.after, /*private_file=*/true));
  std::optional<std::string> written = KOVRA_TRY(atomic::read_optional(path));
  const std::string back = written.value_or(std::string());
  if (back != plan.after) return KovraError::io_message("verify after write failed");
  // The bytes read back are those the plan checked, multi-agent settings
  // included.
  record_config_hashes(entry, back, checked);
  KOVRA_TRY(m.save());
  return plan;
}

Result<void> apply_auth(std::string_view key, Manifest& m) {
  return apply_auth_with_backup_policy(key, m, true);
}

Result<void> apply_auth_without_backup(std::string_view key, Manifest& m) {
  return apply_auth_with_backup_policy(key, m, false);
}

Result<void> apply_auth_with_backup_policy(std::string_view key, Manifest& m, bool backups) {
  if (kovra_core::text::is_blank(key)) {
    return KovraError(ErrorCode::ApiKeyInvalid, "Codex API key is empty");
  }
  const fs::path path = kovra_core::paths::codex_auth_path();
  if (non_regular(path)) {
    return KovraError(ErrorCode::ConfigAmbiguous, "auth.json path exists but is not a regular file");
  }
  std::optional<std::string> bytes = KOVRA_TRY(atomic::read_optional(path));
  Json content = Json::object();
  std::string label;
  if (!bytes) {
    label = "missing_written";
  } else if (Result<kovra_core::json::Doc> doc = kovra_core::json::parse(*bytes); !doc.ok()) {
    label = "invalid_replaced";
  } else if (!doc->value().is_object()) {
    return KovraError(ErrorCode::ConfigAmbiguous, "auth.json is not a JSON object");
  } else {
    content = std::move(*doc).take();
    // A key found by a later write was put there since the first one (a
    // login of the user's; the connection never writes one): it is the key
    // to give back, not the one the first connection took out.
    std::optional<std::string> logged_in;
    if (auto found = content.find("OPENAI_API_KEY"); found != content.end() && found->is_string())
      logged_in = found->get<std::string>();
    if (remove_openai_api_key(content) && logged_in) {
      if (auto it = m.files.find(std::string(manifest::kCodexAuth)); it != m.files.end()) {
        if (!it->second.prior_values.is_object()) it->second.prior_values = Json::object();
        it->second.prior_values["OPENAI_API_KEY"] = *logged_in;
      }
    } else {
      const std::string file_id(manifest::kCodexAuth);
      if (auto it = m.files.find(file_id); it != m.files.end()) {
        // A login or a token refresh since the last write stays the tool's.
        manifest::note_user_change(it->second, bytes);
        record_hashes(it->second, *bytes, false);
        KOVRA_TRY(m.save());
      } else if (auto earlier = taken_out_before(path, *bytes)) {
        // An earlier connection took the user's key out and its record is
        // gone: the entry is made again from the copy from before it, so
        // that the disconnect puts that key back.
        ManagedFile& entry = m.file_mut(file_id, path.string());
        entry.pinned_original = std::move(earlier);
        entry.strategy = "json OPENAI_API_KEY merge (global_api_key_removed)";
        record_hashes(entry, *bytes, false);
        KOVRA_TRY(m.save());
      }
      return {};
    }
    label = "global_api_key_removed";
  }
  const std::string text = KOVRA_TRY(auth_json_text(content));

  ManagedFile& entry = m.file_mut(manifest::kCodexAuth, path.string());
  if (backups) {
    KOVRA_TRY(take_backups(entry, path, bytes.has_value()));
  } else if (label != "missing_written" && !entry.pinned_original) {
    // The user's own key, or a file that no longer reads, is about to be
    // replaced: without this copy nothing could bring it back.
    entry.pinned_original = KOVRA_TRY(backup::backup_file(path, true));
  }
  entry.strategy = "json OPENAI_API_KEY merge (" + label + ")";
  manifest::note_user_change(entry, bytes);

  KOVRA_TRY(atomic::write_atomic(path, text, /*private_file=*/true));
  std::optional<std::string> written = KOVRA_TRY(atomic::read_optional(path));
  const std::string back = written.value_or(std::string());
  if (back != text) return KovraError::io_message("verify auth.json write failed");
  record_hashes(entry, back, false);
  return m.save();
}

namespace {

std::optional<backup::BackupRecord> taken_out_before(const fs::path& path, std::string_view now) {
  std::optional<backup::BackupRecord> earlier = ownership::earlier_original(path);
  if (!earlier || !earlier->original_exists) return std::nullopt;
  const std::optional<std::string> text = ownership::copy_text(*earlier);
  if (!text) return std::nullopt;
  Result<kovra_core::json::Doc> doc = kovra_core::json::parse(*text);
  if (!doc.ok() || !doc->value().is_object()) return std::nullopt;
  Json content = std::move(*doc).take();
  if (!remove_openai_api_key(content)) return std::nullopt;
  Result<std::string> written = auth_json_text(content);
  if (!written.ok() || *written != now) return std::nullopt;
  return earlier;
}

}  // namespace

}  // namespace kovra_agents::codex
