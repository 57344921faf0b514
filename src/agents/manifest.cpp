#include "agents/manifest.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "agents/claude_connection.h"
#include "agents/codex_connection.h"
#include "core/atomic.h"
#include "core/encoding.h"
#include "core/formats/json_fields.h"
#include "core/paths.h"
#include "core/rfc3339.h"
#include "core/text.h"

namespace kovra_agents::manifest {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
namespace atomic = kovra_core::atomic;
namespace codex_connection = kovra_agents::codex_connection;

namespace {

const auto& managed_file_fields() {
  namespace f = kovra_core::json::fields;
  static const auto table = std::make_tuple(
      f::required("path", &ManagedFile::path),
      f::optional("pinned_original", &ManagedFile::pinned_original),
      f::optional("last_backup", &ManagedFile::last_backup),
      f::defaulted("prior_values", &ManagedFile::prior_values, Json()),
      f::optional("written_sha256", &ManagedFile::written_sha256),
      f::optional("connection_sha256", &ManagedFile::connection_sha256),
      f::defaulted("strategy", &ManagedFile::strategy, std::string()),
      f::omitted_when_none("user_changed_since", &ManagedFile::user_changed_since),
      f::omitted_when_none("pinned_connected_by_user", &ManagedFile::pinned_connected_by_user));
  return table;
}

const auto& manifest_fields() {
  namespace f = kovra_core::json::fields;
  using Files = std::map<std::string, ManagedFile>;
  using Hashes = std::map<std::string, std::string>;
  using List = std::vector<std::string>;
  static const auto table = std::make_tuple(
      f::defaulted("files", &Manifest::files, Files{}),
      f::defaulted("binaries", &Manifest::binaries, List{}),
      f::defaulted("binary_sha256", &Manifest::binary_sha256, Hashes{}),
      f::defaulted("path_entries", &Manifest::path_entries, List{}),
      f::defaulted("shell_profile_lines", &Manifest::shell_profile_lines, List{}),
      f::defaulted("symlinks", &Manifest::symlinks, List{}));
  return table;
}

// The record reader only refuses duplicates of the fields it reads; a
// duplicated key anywhere (a file id, a prior value) makes the whole
// document unreadable.
bool has_duplicates(const kovra_core::json::Node& n) {
  const Json& v = n.value();
  if (v.is_object()) {
    if (!n.duplicates().empty()) return true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (has_duplicates(n.child(it.value()))) return true;
    }
  } else if (v.is_array()) {
    for (const Json& item : v) {
      if (has_duplicates(n.child(item))) return true;
    }
  }
  return false;
}

// Moves an unreadable manifest out of the way of the save about to replace
// it. A file that reads, is blank or cannot be read is left to the save.
Result<void> move_aside_if_unreadable(const fs::path& path) {
  Result<std::optional<std::string>> bytes = atomic::read_optional(path);
  if (!bytes.ok() || !bytes.value() || kovra_core::text::is_blank(*bytes.value())) return {};
  if (from_text(*bytes.value())) return {};
  const fs::path aside = atomic::aside_path(path, kUnreadableInfix);
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    std::fprintf(stderr, "kovra: manifest %s does not read and could not be moved aside: %s\n",
                 path.c_str(), ec.message().c_str());
    return KovraError::io(ec);
  }
  std::fprintf(stderr,
               "kovra: manifest %s did not read; it was moved to %s and a new manifest is "
               "written\n",
               path.c_str(), aside.c_str());
  return {};
}

}  // namespace

Result<std::string> to_text(const Manifest& m) {
  return kovra_core::json::to_pretty(kovra_core::json::write(m));
}

std::optional<Manifest> from_text(std::string_view text) {
  Result<kovra_core::json::Doc> doc = kovra_core::json::parse(text);
  if (!doc.ok()) return std::nullopt;
  if (has_duplicates(doc->root())) return std::nullopt;
  Result<Manifest> m = kovra_core::json::read<Manifest>(doc->root());
  if (!m.ok()) return std::nullopt;
  return std::move(m).value();
}

Result<Manifest> Manifest::load() {
  const fs::path path = kovra_core::paths::manifest_path();
  std::optional<std::string> bytes = KOVRA_TRY(atomic::read_optional(path));
  if (!bytes) return Manifest{};
  std::optional<Manifest> m = from_text(*bytes);
  if (!m) return Manifest{};
  return std::move(*m);
}

Result<void> Manifest::save() const {
  const std::string text = KOVRA_TRY(to_text(*this));
  const fs::path path = kovra_core::paths::manifest_path();
  KOVRA_TRY(move_aside_if_unreadable(path));
  return atomic::write_atomic(path, text, /*private_file=*/true);
}

Result<void> refuse_linked(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return {};
  const fs::path target = fs::read_symlink(path, ec);
  const std::string shown = kovra_core::encoding::utf8_lossy(path.native());
  const std::string to = ec ? std::string("?") : kovra_core::encoding::utf8_lossy(target.native());
  KovraError e(ErrorCode::ConfigAmbiguous,
               "配置文件 " + shown + " 是符号链接（指向 " + to +
                   "），已停止，未做任何修改：写回会把链接换成普通文件，而链接指向的文件仍会保留中转连接和密钥。"
                   "请先把它换回普通文件（或在链接指向的文件中自行改回）后重试。");
  e.set("path", Json(shown));
  return e;
}

ManagedFile& Manifest::file_mut(std::string_view file_id, std::string_view path) {
  auto it = files.find(std::string(file_id));
  if (it != files.end()) return it->second;
  ManagedFile entry;
  entry.path = std::string(path);
  return files.emplace(std::string(file_id), std::move(entry)).first->second;
}

std::optional<std::string> connection_hash(std::string_view file_id,
                                           std::optional<std::string_view> content) {
  if (file_id == kCodexAuth) return codex_connection::auth_hash_optional(content);
  if (file_id == kCodexConfig) {
    if (!content) return std::nullopt;
    return codex_connection::config_hash(*content);
  }
  if (file_id == kClaudeConfig) return claude_connection::config_hash(content);
  if (file_id == kClaudeSettings) {
    if (!content) return std::nullopt;
    return claude_connection::settings_hash(*content);
  }
  return std::nullopt;
}

void note_user_change(ManagedFile& entry, const std::optional<std::string>& now) {
  if (entry.user_changed_since || !entry.written_sha256 || !now) return;
  if (kovra_core::backup::sha256_hex(*now) == *entry.written_sha256) return;
  entry.user_changed_since = kovra_core::rfc3339::format_local(kovra_core::rfc3339::now());
}

Result<bool> file_drifted(std::string_view file_id, const ManagedFile& entry) {
  if (!entry.written_sha256 && !entry.connection_sha256) return false;
  const fs::path path(entry.path);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return KovraError::io(ec);
  if (!ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::regular) {
    return true;
  }
  std::optional<std::string> content = KOVRA_TRY(atomic::read_optional(path));
  std::optional<std::string_view> view;
  if (content) view = *content;

  if (entry.connection_sha256) {
    const std::string& stored = *entry.connection_sha256;
    std::optional<std::string> expected;
    if (file_id == kCodexAuth && !stored.starts_with(codex_connection::kAuthPrefix)) {
      if (view) expected = codex_connection::legacy_auth_hash(*view);
      if (!expected) expected = connection_hash(file_id, view);
    } else if (file_id == kCodexConfig && !stored.starts_with(codex_connection::kConfigPrefix)) {
      if (!view) return true;
      expected = codex_connection::legacy_config_hash(*view);
    } else {
      expected = connection_hash(file_id, view);
    }
    if (!expected) return true;
    return *expected != stored;
  }
  if (!view) return true;
  return kovra_core::backup::sha256_hex(*view) != *entry.written_sha256;
}

Result<bool> Manifest::connection_drift(std::string_view tool) const {
  std::vector<std::string_view> ids;
  if (tool == "codex") {
    ids = {kCodexConfig, kCodexAuth};
  } else if (tool == "claude" || tool == "claude_code") {
    ids = {kClaudeSettings, kClaudeConfig};
  } else {
    return false;
  }
  for (std::string_view id : ids) {
    auto it = files.find(std::string(id));
    if (it == files.end()) continue;
    if (KOVRA_TRY(file_drifted(id, it->second))) return true;
  }
  return false;
}

}  // namespace kovra_agents::manifest

namespace kovra_core::json {
KOVRA_DEFINE_TABLE_CODEC(kovra_agents::manifest::ManagedFile, "ManagedFile",
                         kovra_agents::manifest::managed_file_fields,
                         RecordShape{.accepts_array = false});
KOVRA_DEFINE_TABLE_CODEC(kovra_agents::manifest::Manifest, "Manifest",
                         kovra_agents::manifest::manifest_fields,
                         RecordShape{.accepts_array = false});
}  // namespace kovra_core::json
