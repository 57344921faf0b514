// The session browser against the plain tools doing the same reads, each
// "ratio" measured alternately in the same loop:
// - list of 1,000 Codex sessions (1 MiB each, 1 GiB in all) against `cat` of
//   the same files to /dev/null;
// - the last page of one 200 MB session against one `cat` of it;
// - the OpenCode database list of 5,000 sessions against the sqlite3 program
//   running the same statement.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "app/sessions/library.h"
#include "app/sessions/opencode.h"

namespace {

namespace fs = std::filesystem;
namespace s = kovra_app::sessions;
using Clock = std::chrono::steady_clock;

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "kovra-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = fs::canonical(tmpl);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A Codex session of about `bytes` bytes made of 4 KiB messages.
void write_session(const fs::path& p, int n, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  char id[64];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  out << R"({"type":"session_meta","payload":{"id":")" << id << R"(","cwd":"/w"}})" << '\n';
  const std::string text(4000, 'x');
  std::size_t written = 0;
  for (int i = 0; written < bytes; ++i) {
    const std::string line = std::string(R"({"type":"response_item","payload":{"type":"message","role":")") +
                             (i % 2 ? "assistant" : "user") + R"(","content":[{"type":"input_text","text":")" +
                             text + "\"}]}}\n";
    out << line;
    written += line.size();
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void run_shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::abort();
}

void BM_ListOverCat(benchmark::State& state) {
  BenchDir dir;
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i)
    write_session(dir.path() / "codex" / "sessions" / ("s" + std::to_string(i) + ".jsonl"), i, 1 << 20);
  s::SessionLibrary lib;
  lib.codex_home = dir.path() / "codex";
  lib.claude_dir = dir.path() / "claude";
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto c = lib.list();
    if (!c.ok() || c->sessions.size() != static_cast<std::size_t>(n)) std::abort();
    auto t1 = Clock::now();
    run_shell("find '" + (dir.path() / "codex").string() + "' -name '*.jsonl' -exec cat {} + > /dev/null");
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  state.counters["ratio"] = seconds(ours) / seconds(theirs);
}
BENCHMARK(BM_ListOverCat)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LastPageOverCat(benchmark::State& state) {
  BenchDir dir;
  const fs::path file = dir.path() / "codex" / "sessions" / "big.jsonl";
  write_session(file, 1, static_cast<std::size_t>(state.range(0)) << 20);
  s::SessionLibrary lib;
  lib.codex_home = dir.path() / "codex";
  lib.claude_dir = dir.path() / "claude";
  const std::string id = lib.list()->sessions.at(0).id;
  const std::uint64_t total = lib.read(id, 0, 1)->total;
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto t = lib.read(id, total - 100, 100);
    if (!t.ok() || t->messages.size() != 100) std::abort();
    auto t1 = Clock::now();
    run_shell("cat '" + file.string() + "' > /dev/null");
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  state.counters["ratio"] = seconds(ours) / seconds(theirs);
}
BENCHMARK(BM_LastPageOverCat)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpencodeListOverSqlite(benchmark::State& state) {
  BenchDir dir;
  const fs::path db = dir.path() / "opencode.db";
  const int n = static_cast<int>(state.range(0));
  run_shell("sqlite3 '" + db.string() +
            "' \"CREATE TABLE session(id TEXT PRIMARY KEY, title TEXT, directory TEXT, time_updated INTEGER);"
            "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT);"
            "CREATE INDEX m_s ON message(session_id);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
            std::to_string(n) +
            ") INSERT INTO session SELECT printf('ses_%06d',i),'title '||i,'/w',i FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
            std::to_string(n * 4) +
            ") INSERT INTO message SELECT printf('msg_%06d',i),printf('ses_%06d',1+i%" + std::to_string(n) +
            "),i,'{}' FROM n;\"");
  const std::string statement =
      "SELECT s.id, substr(COALESCE(s.title,''),1,500), substr(s.directory,1,4096), s.time_updated, (SELECT "
      "count(*) FROM message m WHERE m.session_id=s.id) FROM session s ORDER BY s.time_updated DESC LIMIT 5001";
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto c = s::opencode::list(db);
    if (!c.ok() || c->sessions.size() != static_cast<std::size_t>(std::min(n, 5000))) std::abort();
    auto t1 = Clock::now();
    run_shell("sqlite3 '" + db.string() + "' \"" + statement + "\" > /dev/null");
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  state.counters["ratio"] = seconds(ours) / seconds(theirs);
}
BENCHMARK(BM_OpencodeListOverSqlite)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
