/*
 * Builds throwaway Codex homes for the migration tests and reads them back. A CodexHome works in a
 * temporary directory, and its writers take paths relative to that home and create parent folders
 * as needed. Session files are put together from text lines, while databases are made by running
 * SQL through the SQLite library, or through the sqlite3 program where a leftover write-ahead log
 * is wanted. Setup failures throw, whereas query and integrity report trouble in the string they
 * return, so it shows up in the failed comparison.
 */
#include "codex_home.h"

#include <sqlite3.h>

#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/subprocess.h"

namespace kovra_migrate_test {

// The extra process goes into the returned copy, so table stays as the test set it. With
// running_from at 2, the call that raises calls to 2 and those after it also list pid 4242.
std::vector<kovra_platform::ProcessName> FakeProcessSource::processes() {
  ++calls;
  std::vector<kovra_platform::ProcessName> out = table;
  if (running_from && calls >= *running_from) out.push_back({4242, "codex"});
  return out;
}

std::optional<std::string> FakeProcessSource::executable(pid_t pid) {
  // Recorded before the lookup, so pids without an entry are noted too.
  executable_asked.push_back(pid);
  const auto it = executables.find(pid);
  if (it == executables.end()) return std::nullopt;
  return it->second;
}

// Zero-padded to twelve digits, so uuid(7) ends in 000000000007 and equal numbers give equal ids.
std::string uuid(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

std::string rollout_name(const std::string& id) { return "rollout-2025-03-01T08-15-02-" + id + ".jsonl"; }

fs::path write_notification_chat(const fs::path& home, const std::string& id) {
  const fs::path chat = home / "sessions" / "a" / rollout_name(id);
  fs::create_directories(chat.parent_path());
  // The 120-character id pushes name and namespace far into the second line, beyond the reach of a
  // short prefix scan.
  kovra_test::write_file(chat, "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id +
                                   "\"}}\n{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\","
                                   "\"id\":\"" + std::string(120, 'x') +
                                   "\",\"name\":\"send_message_to_thread\",\"namespace\":\"codex_app\",\"output\":"
                                   "\"<codex_delegation>hi</codex_delegation>\"}}\n");
  return chat;
}

// Without a provider the key is absent, not empty. The extra text lands unescaped inside payload,
// so it must start with its own comma.
std::string meta_line(const std::string& id, const std::optional<std::string>& provider, const std::string& extra) {
  std::string line = "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id + "\"";
  if (provider) line += ",\"model_provider\":\"" + *provider + "\"";
  line += extra + "}}\n";
  return line;
}

// Only the temporary directory is canonicalised, because fs::canonical fails on a path that does
// not exist yet.
CodexHome::CodexHome() : home_(fs::canonical(dir_.path()) / "codex") { fs::create_directories(home_); }

fs::path CodexHome::file(const std::string& rel, const std::string& bytes) const {
  const fs::path p = home_ / rel;
  fs::create_directories(p.parent_path());
  kovra_test::write_file(p, bytes);
  return p;
}

fs::path CodexHome::session(const std::string& id, const std::vector<std::string>& lines,
                            const std::string& folder) const {
  std::string bytes;
  // No separator is added: each line must bring its own newline, as meta_line does.
  for (const std::string& l : lines) bytes += l;
  return file(folder + "/" + rollout_name(id), bytes);
}

void CodexHome::sql(const std::string& rel, const std::string& statements) const {
  const fs::path p = home_ / rel;
  fs::create_directories(p.parent_path());
  sqlite3* db = nullptr;
  if (sqlite3_open(p.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open " + p.string());
  char* err = nullptr;
  const int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &err);
  // Copied before sqlite3_free releases it; the handle is closed before any throw.
  std::string message = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sql: " + message);
}

// Plain CREATE TABLE makes a second call on the same file throw.
void CodexHome::state_db(const std::string& rel) const {
  sql(rel,
      "CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT, model_provider TEXT, model TEXT, "
      "reasoning_effort TEXT, host_id TEXT);"
      "CREATE TABLE local_thread_catalog(thread_id TEXT, model_provider TEXT, host_id TEXT);");
}

void CodexHome::history_db(const std::string& rel) const {
  sql(rel,
      "CREATE TABLE thread_turns(thread_id TEXT NOT NULL, turn_id TEXT NOT NULL, rollout_ordinal INTEGER, "
      "rollout_byte_offset INTEGER, rollout_end_ordinal INTEGER, rollout_end_byte_offset INTEGER, "
      "PRIMARY KEY(thread_id, turn_id));"
      "CREATE TABLE thread_history_projection_state(thread_id TEXT PRIMARY KEY, next_rollout_byte_offset "
      "INTEGER NOT NULL, next_rollout_ordinal INTEGER NOT NULL);");
}

void CodexHome::sql_pending_wal(const std::string& rel, const std::string& statements) const {
  // The sqlite3 program ends without a checkpoint when told not to make one.
  const fs::path p = home_ / rel;
  // Statements must end with a semicolon, or the shell reads .dbconfig as more SQL. Automatic
  // checkpoints are off, so commits stay in the log.
  kovra_test::ProcessResult r = kovra_test::run_process(
      {"/usr/bin/sqlite3", p.string()}, {},
      "PRAGMA journal_mode=WAL;\nPRAGMA wal_autocheckpoint=0;\n" + statements +
          "\n.dbconfig no_ckpt_on_close on\n.exit\n");
  if (r.exit_code != 0) throw std::runtime_error("sqlite3: " + r.err);
}

std::string CodexHome::query(const std::string& rel, const std::string& select) const {
  sqlite3* db = nullptr;
  const fs::path p = home_ / rel;
  if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "<open failed>";
  sqlite3_stmt* st = nullptr;
  std::string out = "<none>";
  if (sqlite3_prepare_v2(db, select.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out = t == nullptr ? "" : reinterpret_cast<const char*>(t);
  }
  // Finalizing comes first, since sqlite3_close refuses while a statement is open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::string integrity(const fs::path& database) {
  kovra_test::ProcessResult r =
      kovra_test::run_process({"/usr/bin/sqlite3", database.string(), "PRAGMA integrity_check;"});
  // The trailing newline is trimmed so callers can compare with plain "ok".
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return r.exit_code == 0 ? out : "sqlite3 failed: " + r.err;
}

std::string dump(const fs::path& database) {
  return kovra_test::run_process({"/usr/bin/sqlite3", database.string(), ".dump"}).out;
}

void expect_sound_databases(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder)) {
    // Looks at direct children only; a "-wal" file has another extension and is passed over.
    if (e.path().extension() == ".sqlite") {
      EXPECT_EQ(integrity(e.path()), "ok") << e.path();
    }
  }
}

}  // namespace kovra_migrate_test
