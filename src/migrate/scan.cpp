/*
 * Lists the session files of a Codex home and tallies the provider of files and database rows
 * against a target. A file or database that cannot be read raises a counter and the scan goes on,
 * so one bad item does not hide the rest.
 */
#include "migrate/scan.h"

#include "migrate/jsonl.h"
#include "migrate/walk.h"

namespace kovra_migrate::scan {

namespace fs = std::filesystem;

std::vector<fs::path> session_files(const fs::path& codex_home) {
  std::vector<fs::path> out;
  for (const char* folder : {"sessions", "archived_sessions"}) {
    const fs::path root = codex_home / folder;
    std::error_code ec;
    // A missing folder is passed over. status() follows links, so a root folder that is itself a
    // link to a directory is walked.
    if (!fs::is_directory(fs::status(root, ec)) || ec) continue;
    walk_files(root, [&](const fs::path& p) {
      if (is_jsonl_name(p)) out.push_back(p);
    });
  }
  sort_paths(out);
  return out;
}

kovra_core::Result<ScanResult> scan(const fs::path& codex_home, const std::string& target) {
  ScanResult r;
  r.target = target;
  for (const fs::path& path : session_files(codex_home)) {
    ++r.jsonl_files;
    auto meta = jsonl::read_session_meta(path);
    if (!meta.ok()) {
      ++r.unreadable;
      continue;
    }
    if (!meta.value()) {
      ++r.without_meta;
      continue;
    }
    const jsonl::SessionMeta& m = *meta.value();
    // Files already on the target are counted here too; only the others are listed.
    r.providers[m.model_provider] += 1;
    if (m.model_provider != target) r.jsonl.push_back(JsonlEntry{path, m.model_provider, m.id});
  }
  for (const fs::path& database : sqlite::provider_databases(codex_home)) {
    auto rows = sqlite::scan_provider_rows(database, target);
    if (!rows.ok()) {
      // Shares its counter with the session files.
      ++r.unreadable;
      continue;
    }
    for (const auto& [name, count] : rows->second) r.sqlite_providers[name] += count;
    for (SqliteEntry& e : rows->first) r.sqlite.push_back(std::move(e));
  }
  return r;
}

}  // namespace kovra_migrate::scan
