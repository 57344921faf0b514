// The provider migration's plan builder and the small helpers every later
// step of the migration shares: confinement of paths to the Codex home, the
// repair lock, discovery and opening of Codex's databases, the body hash of
// a session file, and the planning of moved history offsets.
//
// The builder only reads. It refuses, with a message and no plan, whenever it
// cannot prove that a change touches exactly the provider marker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "migrate/db.h"
#include "migrate/plan_record.h"

namespace kovra_migrate {

struct MigrateOptions {
  std::filesystem::path codex_home;
  std::string target_provider;
  bool rewrite_jsonl = false;
  bool dry_run = false;  // only preview; the builder ignores it
};

}  // namespace kovra_migrate

namespace kovra_migrate::transaction::plan {

inline constexpr std::size_t kTargetCap = 128;

// Thread id -> canonical session files that `threads.rollout_path` names.
using RolloutIndex = std::map<std::string, std::set<std::filesystem::path>>;

// One examined session file of a thread, changed or not: where its bytes
// after the first line start, and how far they move.
struct ExaminedFile {
  std::filesystem::path path;  // absolute, below the home
  std::uint64_t old_length = 0;
  std::int64_t delta = 0;
};
using ExaminedFiles = std::map<std::string, std::vector<ExaminedFile>>;

kovra_core::Result<Plan> build(const MigrateOptions& options);

// `path` below `root` through plain names and no symbolic link, rebuilt
// from `root` and its components.
kovra_core::Result<std::filesystem::path> safe(const std::filesystem::path& root, const std::filesystem::path& path);
kovra_core::Result<std::filesystem::path> relative(const std::filesystem::path& root,
                                                   const std::filesystem::path& path);

// The exclusive, non-waiting lock of the home's writers; held as long as the
// descriptor lives.
kovra_core::Result<kovra_core::Fd> lock(const std::filesystem::path& home);

// State databases (and those of the "sqlite" folder), or history databases,
// sorted component by component.
kovra_core::Result<std::vector<std::filesystem::path>> databases(const std::filesystem::path& home, bool history);
kovra_core::Result<db::Db> open_db(const std::filesystem::path& path, bool writable);
kovra_core::Result<std::set<std::string>> columns(const db::Db& db, const std::string& table);
// IO "无法读取或更新 Codex 本地索引，请退出 Codex 后重新预览。": SQLite's own text is dropped.
kovra_core::KovraError db_error();

// SHA-256 (lowercase hex) of the bytes from `start` to the end, or of at
// most `limit` of them, and how many bytes were hashed.
kovra_core::Result<std::pair<std::string, std::uint64_t>> hash_body(const std::filesystem::path& path,
                                                                    std::uint64_t start,
                                                                    std::optional<std::uint64_t> limit);

// Appends the offset cells and scopes of the plan's changed files. Besides
// the changed files, `examined` names every session file seen per thread
// (unchanged ones included): a thread whose rollout path does not single out
// one file must have one (old length, delta) over all of them.
kovra_core::Result<void> build_offsets(Plan& plan, const RolloutIndex& index, const ExaminedFiles& examined = {});
kovra_core::Result<std::vector<OffsetPair>> offset_values(const db::Db& db, const std::string& table,
                                                          const std::string& column, const std::string& thread_id);

}  // namespace kovra_migrate::transaction::plan
