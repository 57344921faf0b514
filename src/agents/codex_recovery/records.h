// What the Codex recovery check learns about the connection Codex makes:
// the TLS and WebSocket outcome of one diagnosis, and the CA backups kept
// for a Codex home. The recovery centre of the application builds its view
// from these records.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kovra_agents::codex_recovery {

// One CA backup folder of a Codex home's recovery root.
struct TlsRecoveryBackup {
  std::string id;          // the folder name ("ca-...")
  std::string created_at;  // as the journal records it
  std::string status;      // as the journal records it
  std::filesystem::path path;
};

// The outcome of one diagnosis. It carries no credential, header value or
// file content.
struct TlsRecoveryView {
  std::string provider_origin;
  std::string code;
  std::string message;
  std::string token;
  std::string tls_status;
  std::string wss_status;
  std::string tls_message;
  std::vector<TlsRecoveryBackup> backups;
  std::optional<std::filesystem::path> ca_path;
  bool repair_available = false;
  bool restart_required = false;
};

// The canonical Codex home: CODEX_HOME when set and not blank, else
// ~/.codex; it must be an existing directory.
kovra_core::Result<std::filesystem::path> discover_home();

// Refuses when the Codex home no longer resolves to `home`.
kovra_core::Result<void> require_current_home(const std::filesystem::path& home);

// Reads the home's connection inputs, runs the strict TLS and WebSocket
// check against its provider, and confirms nothing changed meanwhile.
kovra_core::Result<TlsRecoveryView> diagnose(const std::filesystem::path& home);

// The CA backups of `home`, newest first.
kovra_core::Result<std::vector<TlsRecoveryBackup>> list_backups(const std::filesystem::path& home);

// Puts back the CA backup `backup_id` (already validated as "ca-" plus
// ASCII letters, digits and "-") for the resolved home. The store is only
// read: a backup already marked restored succeeds without change, any other
// is refused.
kovra_core::Result<void> restore_ca(const std::filesystem::path& home, std::string_view backup_id);

// Called after a successful start of the Codex desktop app.
void mark_launched();

}  // namespace kovra_agents::codex_recovery
