// The records of a chat-repair diagnosis (its plan and issues) and of what
// the page is told about it (view, backups, result).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "migrate/chat_repair/indexes.h"

namespace kovra_migrate::chat_repair {

struct ChatRepairIssue {
  std::string file_id;
  std::uint64_t line = 0;
  std::string code;
  std::string message;
  bool repairable = false;
  bool informational = false;

  bool operator==(const ChatRepairIssue&) const = default;
  kovra_core::json::Json to_json() const;
};

// One same-length replacement of a whole line in the logical content.
struct Edit {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string before;
  std::string after;

  bool operator==(const Edit&) const = default;
};

struct FilePlan {
  std::filesystem::path path;
  std::filesystem::path resolved;
  std::string file_identity;
  bool compressed = false;
  std::uint64_t logical_size = 0;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::string> identity;
  std::optional<std::string> referenced;
  std::vector<Edit> edits;
};

struct Plan {
  std::filesystem::path home;
  std::string site;
  std::vector<FilePlan> files;
  std::vector<indexes::Cell> cells;
  std::vector<indexes::Scope> scopes;
  std::vector<ChatRepairIssue> issues;
};

// The compact JSON whose digest is the scan token. Fails (INTERNAL) on a
// path that is not valid UTF-8.
kovra_core::Result<std::string> plan_json(const Plan& plan);

struct ChatRepairBackup {
  std::string id;
  std::string created_at;
  std::string status;
  std::uint64_t files = 0;

  kovra_core::json::Json to_json() const;
};

struct ChatRepairView {
  std::filesystem::path codex_home;
  std::uint64_t scanned_files = 0;
  std::uint64_t affected_files = 0;
  std::uint64_t repairable_records = 0;
  std::uint64_t unresolved_records = 0;
  std::uint64_t ignored_records = 0;
  std::uint64_t missing_history = 0;
  std::vector<ChatRepairIssue> issues;
  std::string scan_token;
  std::vector<std::string> running_processes;
  std::vector<ChatRepairBackup> backups;

  // The page reply; fails on a home that is not valid UTF-8.
  kovra_core::Result<kovra_core::json::Json> to_json() const;
};

struct ChatRepairResult {
  std::string status;
  std::uint64_t files_repaired = 0;
  std::uint64_t records_repaired = 0;
  std::uint64_t unresolved_records = 0;
  std::optional<std::string> backup_id;
  bool restart_required = false;

  bool operator==(const ChatRepairResult&) const = default;
  kovra_core::json::Json to_json() const;
};

}  // namespace kovra_migrate::chat_repair
