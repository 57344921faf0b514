// A Codex home for the migration tests: session files written byte for
// byte, state, extra and history databases in the shapes Codex uses, and a
// process table of our own choosing.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_source.h"
#include "support/temp_dir.h"

namespace kovra_migrate_test {

namespace fs = std::filesystem;

// A process table from a list; `running_from` makes every call from that
// one on (counting from 1) report a Codex process too.
class FakeProcessSource final : public kovra_platform::ProcessSource {
 public:
  std::vector<kovra_platform::ProcessName> table;
  std::map<pid_t, std::string> executables;
  std::optional<int> running_from;
  int calls = 0;
  std::vector<pid_t> executable_asked;

  std::vector<kovra_platform::ProcessName> processes() override;
  std::optional<std::string> executable(pid_t pid) override;
};

// A lowercase UUID made from a small number, e.g. uuid(1) =
// "00000000-0000-4000-8000-000000000001".
std::string uuid(int n);
// "rollout-2025-03-01T08-15-02-<id>.jsonl".
std::string rollout_name(const std::string& id);

// Writes home/sessions/a/<rollout name of id>: a chat whose only record
// after its first line is a cross-chat notification saved as a tool output
// without a call, the record the chat repair rewrites. Returns its path.
fs::path write_notification_chat(const fs::path& home, const std::string& id);

// A first line {"type":"session_meta","payload":{"id":..,"model_provider":..}}
// with "\n"; `extra` is spliced in after the provider member (",..." form).
std::string meta_line(const std::string& id, const std::optional<std::string>& provider,
                      const std::string& extra = "");

class CodexHome {
 public:
  CodexHome();
  const fs::path& path() const { return home_; }
  fs::path operator/(const std::string& rel) const { return home_ / rel; }

  // Writes bytes at home/rel (folders created).
  fs::path file(const std::string& rel, const std::string& bytes) const;
  // A session file sessions/2025/03/01/<rollout name of id> with the lines
  // given (each already ending as wanted).
  fs::path session(const std::string& id, const std::vector<std::string>& lines,
                   const std::string& folder = "sessions/2025/03/01") const;

  // Runs SQL on a database at home/rel, creating it.
  void sql(const std::string& rel, const std::string& statements) const;
  // The state database with the fewest tables the migration reads.
  void state_db(const std::string& rel = "state_5.sqlite") const;
  void history_db(const std::string& rel = "thread_history_1.sqlite") const;
  // Leaves the database in WAL mode with the writes of `statements` still
  // only in its -wal file.
  void sql_pending_wal(const std::string& rel, const std::string& statements) const;
  // One value of a query, as text ("" for NULL, "<none>" without a row).
  std::string query(const std::string& rel, const std::string& select) const;

 private:
  kovra_test::TempDir dir_;
  fs::path home_;
};

// sqlite3 PRAGMA integrity_check of a database ("ok" when sound).
std::string integrity(const fs::path& database);
// The sqlite3 CLI's .dump of a database.
std::string dump(const fs::path& database);
// Expects integrity() "ok" for every database directly in `folder`.
void expect_sound_databases(const fs::path& folder);

}  // namespace kovra_migrate_test
