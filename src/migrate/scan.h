// The read-only conversation scan: how many session files and database rows
// carry which provider, and which would change for a target provider.
// Tolerant: what cannot be read is counted, never reported as a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "migrate/sqlite.h"

namespace kovra_migrate::scan {

using sqlite::SqliteEntry;

struct JsonlEntry {
  std::filesystem::path path;
  std::string provider;
  std::optional<std::string> thread_id;

  bool operator==(const JsonlEntry&) const = default;
};

struct ScanResult {
  std::string target;
  std::vector<JsonlEntry> jsonl;    // files whose provider differs from the target
  std::vector<SqliteEntry> sqlite;  // rows whose provider is NULL or differs
  std::uint64_t jsonl_files = 0;
  std::map<std::string, std::uint64_t> providers;         // files per provider
  std::map<std::string, std::uint64_t> sqlite_providers;  // rows per provider
  std::uint64_t without_meta = 0;
  std::uint64_t unreadable = 0;
};

// Every regular "*.jsonl" file below "sessions" and "archived_sessions"
// (links below them neither followed nor listed), sorted by path. Never
// fails.
std::vector<std::filesystem::path> session_files(const std::filesystem::path& codex_home);

kovra_core::Result<ScanResult> scan(const std::filesystem::path& codex_home, const std::string& target);

}  // namespace kovra_migrate::scan
