// A Codex home left by the older relay set-up, for the legacy repair tests:
// session files whose first lines are shaped as the Codex CLI writes them
// and marked "openai" or "OpenAI", a state database with `threads` and
// `local_thread_catalog` (with host_id), an extra catalog database and a
// config.toml of the verified relay binding in either authentication form.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "codex_home.h"
#include "migrate/legacy_repair/config.h"

namespace kovra_legacy_test {

namespace fs = std::filesystem;

inline constexpr const char* kKey = "sk-legacy-0123456789abcdef";
inline constexpr const char* kProvider = "kovra";
inline constexpr const char* kEndpoint = "https://relay.example.com";

kovra_migrate::legacy_repair::RepairTarget target(const std::string& site = "kovrani",
                                                  const std::string& key = kKey);

// The relay provider in bearer-token form (requires_openai_auth false),
// with dotted keys and tables out of order around it.
std::string bearer_config(const std::string& base_url = "https://relay.example.com/v1");
// The relay provider reading its key from auth.json.
std::string auth_file_config();
std::string auth_json(const std::string& key = kKey);

// A session_meta first line as the Codex CLI writes it, with the provider
// member spelt exactly as `provider_member` (e.g. "\"model_provider\":\"openai\"").
std::string cli_meta_line(const std::string& id, const std::string& provider_member,
                          const std::string& payload_extra = "");

struct LegacyHome {
  kovra_migrate_test::CodexHome home;
  std::vector<fs::path> sessions;

  // bearer config, three legacy sessions (one archived), one "custom"
  // session, state_5.sqlite and sqlite/x.db with legacy rows.
  LegacyHome();
  const fs::path& path() const { return home.path(); }

  // Every byte the repair may touch: config.toml, each session file, and
  // the .dump of each catalog database.
  std::map<std::string, std::string> snapshot() const;
};

// PRAGMA quick_check of a database ("ok" when sound).
std::string quick_check(const fs::path& database);

}  // namespace kovra_legacy_test
