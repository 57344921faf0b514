// g++ 12 reports a false -Wrestrict inside std::string's append for the
// concatenations that write the records below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

// The session browser against the plain tools doing the same reads, each
// "ratio" measured alternately in the same loop:
// - list of 1,000 Codex sessions (1 MiB each, 1 GiB in all) against `cat` of
//   the same files to /dev/null;
// - the last page of one 200 MB session against one `cat` of it;
// - the OpenCode database list of 5,000 sessions against the sqlite3 program
//   running the same statement;
// - a heavy user's home: stores of 20, 200 and 2,000 sessions (about 155 KiB
//   each, Codex and Claude Code half and half) opened twice, and one session
//   of 1, 10 and 100 MiB read a page of 100 messages at a time and of 1, 10
//   and 30 MiB exported as Markdown. Each is measured "whole" (nothing
//   remembered between reads, every page and every export page read from
//   the start of the file) and "indexed" (what the library does), against
//   `cat` of the same files in the same loop.
// - the first list of 2,000 sessions and the export of one of 30 MiB, with
//   the light line scanner and with every line parsed whole (see below).
// - the export's peak memory, each case in a process of its own, beside the
//   peak the library states (BM_ExportPeak; figures in bench/sessions.md);
//   and that of the export, a page and its reply of one message printing to
//   about 1 GB in each store (BM_FatMessagePeak, likewise).
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <benchmark/benchmark.h>

#include "app/sessions/file_index.h"
#include "app/sessions/library.h"
#include "app/sessions/opencode.h"
#include "core/file_key.h"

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

// Nothing is remembered while one of these lives, and what was remembered is
// forgotten: every read is a whole read.
struct Whole {
  kovra_core::ScopedSettle never{std::chrono::hours(24 * 365 * 100)};
  Whole() { s::forget_summaries(); }
};

void set_old_time(const fs::path& p) {
  struct timespec ts[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0) std::abort();
}

// A Codex or Claude Code session of about `bytes` bytes in the tools' own
// record shapes: a question, reasoning, a tool call and its output, an
// answer, each about 1-2 KiB.
void write_heavy_session(const fs::path& p, bool codex, int n, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  char id[64];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  const std::string words(1500, 'w');
  std::size_t written = 0;
  auto put = [&](const std::string& line) {
    out << line << '\n';
    written += line.size() + 1;
  };
  if (codex) {
    put(std::string(R"({"timestamp":"2025-01-05T10:00:00Z","type":"session_meta","payload":{"id":")") + id +
        R"(","cwd":"/home/u/p)" + std::to_string(n % 7) + R"("}})");
  }
  for (int i = 0; written < bytes; ++i) {
    const std::string ts = R"("timestamp":"2025-01-05T10:00:01Z")";
    if (codex) {
      switch (i % 4) {
        case 0:
          put("{" + ts + R"(,"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"question )" + std::to_string(i) + " " + words + R"("}]}})");
          break;
        case 1:
          put("{" + ts + R"(,"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"cmd\":\"ls )" + words.substr(0, 300) + R"(\"}","call_id":"c)" + std::to_string(i) + R"("}})");
          break;
        case 2:
          put("{" + ts + R"(,"type":"response_item","payload":{"type":"function_call_output","call_id":"c)" + std::to_string(i - 1) + R"(","output":")" + words + R"("}})");
          break;
        default:
          put("{" + ts + R"(,"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"answer )" + words + R"("}]}})");
          put("{" + ts + R"(,"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" + std::to_string(i * 100) + R"(,"output_tokens":)" + std::to_string(i * 10) + "}}}}");
      }
    } else {
      const std::string head = std::string(R"({"type":")") + (i % 2 ? "assistant" : "user") + R"(","sessionId":")" + id +
                               R"(","cwd":"/home/u/c","timestamp":"2025-02-01T00:00:00Z","message":{"role":")" +
                               (i % 2 ? "assistant" : "user") + "\"";
      if (i % 2) {
        put(head + R"(,"id":"m)" + std::to_string(i) + R"(","usage":{"input_tokens":10,"output_tokens":5},"content":[{"type":"text","text":")" + words + R"("},{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})");
      } else {
        put(head + R"(,"content":")" + words + R"("}})");
      }
    }
  }
  out.close();
  set_old_time(p);
}

// Waits until freshly written files count as left alone.
void settle_down() { std::this_thread::sleep_for(kovra_core::settle() + std::chrono::milliseconds(100)); }

void BM_HeavyHomeList(benchmark::State& state) {
  BenchDir dir;
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    const bool codex = i % 2 == 0;
    const fs::path p = codex ? dir.path() / "codex" / "sessions" / "2025" / ("rollout-" + std::to_string(i) + ".jsonl")
                             : dir.path() / "claude" / "projects" / ("p" + std::to_string(i % 13)) / (std::to_string(i) + ".jsonl");
    write_heavy_session(p, codex, i, 155 * 1024);
  }
  settle_down();
  s::SessionLibrary lib;
  lib.codex_home = dir.path() / "codex";
  lib.claude_dir = dir.path() / "claude";
  const std::string cat = "find '" + dir.path().string() + "' -name '*.jsonl' -exec cat {} + > /dev/null";
  Clock::duration whole{}, first{}, second{}, baseline{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      Whole w;
      auto c = lib.list();
      if (!c.ok() || c->sessions.size() != static_cast<std::size_t>(n)) std::abort();
    }
    auto t1 = Clock::now();
    s::forget_summaries();
    auto c1 = lib.list();
    auto t2 = Clock::now();
    auto c2 = lib.list();
    auto t3 = Clock::now();
    if (!c1.ok() || !c2.ok() || s::to_json(*c1) != s::to_json(*c2)) std::abort();
    run_shell(cat);
    auto t4 = Clock::now();
    whole += t1 - t0;
    first += t2 - t1;
    second += t3 - t2;
    baseline += t4 - t3;
  }
  state.counters["whole_over_cat"] = seconds(whole) / seconds(baseline);
  state.counters["first_over_cat"] = seconds(first) / seconds(baseline);
  state.counters["second_over_cat"] = seconds(second) / seconds(baseline);
  state.counters["second_over_first"] = seconds(second) / seconds(first);
  state.counters["whole_ms"] = 1000 * seconds(whole) / static_cast<double>(state.iterations());
  state.counters["second_ms"] = 1000 * seconds(second) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HeavyHomeList)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);

// One session of each size; the library and the session's identifier.
struct Sizes {
  BenchDir dir;
  s::SessionLibrary lib;
  std::vector<std::pair<fs::path, std::string>> files;  // path, id

  explicit Sizes(std::initializer_list<int> mib) {
    lib.codex_home = dir.path() / "codex";
    lib.claude_dir = dir.path() / "claude";
    int n = 0;
    for (int m : mib) {
      const fs::path p = dir.path() / "codex" / "sessions" / ("s" + std::to_string(m) + ".jsonl");
      write_heavy_session(p, true, n++, static_cast<std::size_t>(m) << 20);
    }
    settle_down();
    auto c = lib.list();
    if (!c.ok()) std::abort();
    for (int m : mib) {
      const fs::path p = dir.path() / "codex" / "sessions" / ("s" + std::to_string(m) + ".jsonl");
      for (const s::Session& row : c->sessions) {
        kovra_app::sessions::Source src{p, "codex", false, dir.path() / "codex" / "sessions"};
        if (row.id == s::id(src)) files.emplace_back(p, row.id);
      }
    }
    if (files.size() != mib.size()) std::abort();
  }
};

// The last page of 100 messages (the first page costs the same), whole and
// indexed, for sessions of 1, 10 and 100 MiB.
void BM_PageOf100BySize(benchmark::State& state) {
  Sizes sizes({1, 10, 100});
  std::vector<Clock::duration> whole(3), indexed(3);
  Clock::duration baseline{};
  for (auto _ : state) {
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string& id = sizes.files[i].second;
      const std::uint64_t total = sizes.lib.read(id, 0, 1)->total;
      auto t0 = Clock::now();
      std::string w;
      {
        Whole nothing;
        auto t = sizes.lib.read(id, total - 100, 100);
        if (!t.ok() || t->messages.size() != 100) std::abort();
        w = s::to_json(*t).dump();
      }
      whole[i] += Clock::now() - t0;
      // The list remembers the file again (not timed).
      if (!sizes.lib.list().ok()) std::abort();
      auto t1 = Clock::now();
      auto t = sizes.lib.read(id, total - 100, 100);
      auto t2 = Clock::now();
      if (!t.ok() || s::to_json(*t).dump() != w) std::abort();
      indexed[i] += t2 - t1;
    }
    auto t3 = Clock::now();
    run_shell("cat '" + sizes.files[0].first.string() + "' > /dev/null");
    baseline += Clock::now() - t3;
  }
  const char* names[] = {"1MiB", "10MiB", "100MiB"};
  for (std::size_t i = 0; i < 3; ++i) {
    state.counters[std::string("whole_") + names[i] + "_over_cat1MiB"] = seconds(whole[i]) / seconds(baseline);
    state.counters[std::string("indexed_") + names[i] + "_over_cat1MiB"] = seconds(indexed[i]) / seconds(baseline);
  }
  state.counters["whole_100MiB_over_1MiB"] = seconds(whole[2]) / seconds(whole[0]);
  state.counters["indexed_100MiB_over_1MiB"] = seconds(indexed[2]) / seconds(indexed[0]);
}
BENCHMARK(BM_PageOf100BySize)->Unit(benchmark::kMillisecond)->Iterations(5);

// Markdown as pages of 200, each read from the start of the file.
std::string paged_markdown(const s::SessionLibrary& lib, const std::string& id) {
  auto first = lib.read(id, 0, 200);
  if (!first.ok()) std::abort();
  std::string out = s::markdown_header(first->session);
  std::uint64_t written = 0;
  s::Transcript page = std::move(*first);
  for (;;) {
    for (const s::Message& m : page.messages) s::markdown_message(out, m);
    written += page.messages.size();
    if (written >= page.total || page.messages.empty()) return out;
    auto next = lib.read(id, written, 200);
    if (!next.ok()) std::abort();
    page = std::move(*next);
  }
}

// Export of sessions of 1, 10 and 30 MiB: time per MiB at 30 and 10 MiB over
// time per MiB at 1 MiB, the paged way and the library's.
void BM_ExportBySize(benchmark::State& state) {
  Sizes sizes({1, 10, 30});
  const double mib[] = {1, 10, 30};
  std::vector<Clock::duration> paged(3), once(3);
  Clock::duration baseline{};
  for (auto _ : state) {
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string& id = sizes.files[i].second;
      auto t0 = Clock::now();
      std::string old_text;
      {
        Whole nothing;
        old_text = paged_markdown(sizes.lib, id);
      }
      auto t1 = Clock::now();
      auto md = sizes.lib.markdown(id);
      auto t2 = Clock::now();
      if (!md.ok() || *md != old_text) std::abort();
      paged[i] += t1 - t0;
      once[i] += t2 - t1;
    }
    auto t3 = Clock::now();
    run_shell("cat '" + sizes.files[0].first.string() + "' > /dev/null");
    baseline += Clock::now() - t3;
  }
  const char* names[] = {"1MiB", "10MiB", "30MiB"};
  for (std::size_t i = 0; i < 3; ++i) {
    state.counters[std::string("paged_") + names[i] + "_over_cat1MiB"] = seconds(paged[i]) / seconds(baseline);
    state.counters[std::string("once_") + names[i] + "_over_cat1MiB"] = seconds(once[i]) / seconds(baseline);
  }
  auto per_mib = [&](const std::vector<Clock::duration>& d, std::size_t i) { return seconds(d[i]) / mib[i]; };
  state.counters["paged_perMiB_30_over_1"] = per_mib(paged, 2) / per_mib(paged, 0);
  state.counters["once_perMiB_30_over_1"] = per_mib(once, 2) / per_mib(once, 0);
}
BENCHMARK(BM_ExportBySize)->Unit(benchmark::kMillisecond)->Iterations(1);


// The median of five runs of `cmd`: one `cat` of a file in the page cache
// takes a few milliseconds, and a single run now and then takes twice that.
Clock::duration median_run(const std::string& cmd) {
  std::array<Clock::duration, 5> runs{};
  for (Clock::duration& d : runs) {
    const auto t0 = Clock::now();
    run_shell(cmd);
    d = Clock::now() - t0;
  }
  std::nth_element(runs.begin(), runs.begin() + 2, runs.end());
  return runs[2];
}

// The first opening of the list and the Markdown export, each beside `cat`
// of the same files in the same loop, for the light scanner the library
// uses and for parsing every line (and every Gemini chat) into a document
// (the reader it had before; ScopedFullParse). Both must give byte for byte the same list
// and the same Markdown. The store holds sessions in each tool's own record
// shapes: Codex (its session_meta with instructions, turn context, messages,
// reasoning, tool calls with JSON-text arguments and their outputs, token
// counts, events), Claude Code (questions, answers with usage, tool_use
// inputs and tool results) and Gemini CLI chats; texts mix ASCII, escapes
// and Chinese.
// Each round: `produce` with every line parsed whole (the reader as it
// was), then with the light scanner, then `cat`; nothing is remembered
// before either read; `cat` counts as the median of five runs. Stops when
// the two outputs differ.
template <class Produce>
void beside_cat(benchmark::State& state, const std::string& cat, Produce produce) {
  Clock::duration full{}, scanned{}, baseline{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string before;
    {
      s::ScopedFullParse whole;
      s::forget_summaries();
      before = produce();
    }
    auto t1 = Clock::now();
    s::forget_summaries();
    const std::string after = produce();
    auto t2 = Clock::now();
    if (after != before) {
      std::fprintf(stderr, "the output differs from the full parse's\n");
      std::abort();
    }
    full += t1 - t0;
    scanned += t2 - t1;
    baseline += median_run(cat);
  }
  state.counters["full_over_cat"] = seconds(full) / seconds(baseline);
  state.counters["scan_over_cat"] = seconds(scanned) / seconds(baseline);
  state.counters["scan_ms"] = 1000 * seconds(scanned) / static_cast<double>(state.iterations());
  state.counters["cat_ms"] = 1000 * seconds(baseline) / static_cast<double>(state.iterations());
}

std::string uuid(int n) {
  char id[64];
  std::snprintf(id, sizeof id, "0199%04x-c3d4-7e5f-8a9b-%012d", n % 65536, n);
  return id;
}

// Prose of about `n` bytes: words, a Chinese sentence, an escaped quote and
// line feeds, as JSON string content.
std::string prose(std::size_t n, int seed) {
  static const std::string parts[] = {"the function returns ", "会话列表应当立即显示。", "\\\"quoted\\\" ",
                                      "line one\\nline two\\n", "src/app/sessions/transcript.cpp ",
                                      "error: expected ';' ", "\\tindented ", "numbers 12345 "};
  std::string out;
  for (int i = seed; out.size() < n; ++i) out += parts[static_cast<std::size_t>(i * 7 + seed) % 8];
  return out;
}

struct Writer {
  std::ofstream out;
  std::size_t written = 0;
  explicit Writer(const fs::path& p) {
    fs::create_directories(p.parent_path());
    out.open(p, std::ios::binary);
  }
  void put(const std::string& line) {
    out << line << '\n';
    written += line.size() + 1;
  }
};

void codex_session(const fs::path& p, int n, std::size_t bytes) {
  Writer w(p);
  const std::string head = R"({"timestamp":"2025-01-05T10:00:00.123Z")";
  w.put(head + R"(,"type":"session_meta","payload":{"id":")" + uuid(n) +
        R"(","timestamp":"2025-01-05T10:00:00Z","cwd":"/home/u/project)" + std::to_string(n % 9) +
        R"(","originator":"codex_cli_rs","cli_version":"0.40.0","instructions":")" + prose(6000, n) +
        R"(","git":{"commit_hash":"abc123","branch":"main"}}})");
  w.put(head + R"(,"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>\n  <cwd>/home/u/project</cwd>\n</environment_context>"}]}})");
  for (int i = 0; w.written < bytes; ++i) {
    const std::string k = std::to_string(i);
    switch (i % 6) {
      case 0:
        w.put(head + R"(,"type":"turn_context","payload":{"cwd":"/home/u/project","approval_policy":"on-request","model":"gpt-5","effort":"medium"}})");
        w.put(head + R"(,"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"question )" + k + " " + prose(400, i) + R"("}]}})");
        w.put(head + R"(,"type":"event_msg","payload":{"type":"user_message","message":"question )" + k + R"(","images":[]}})");
        break;
      case 1:
        w.put(head + R"(,"type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"**Planning** )" + prose(300, i) + R"("}],"content":null,"encrypted_content":"gAAAAB)" + std::string(1200, 'Q') + R"("}})");
        break;
      case 2:
        w.put(head + R"(,"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"rg -n session src\"],\"workdir\":\"/home/u/project\",\"timeout_ms\":120000}","call_id":"call_)" + k + R"("}})");
        break;
      case 3:
        w.put(head + R"(,"type":"response_item","payload":{"type":"function_call_output","call_id":"call_)" + k + R"(","output":"{\"output\":\")" + prose(2500, i) + R"(\",\"metadata\":{\"exit_code\":0,\"duration_seconds\":0.2}}"}})");
        break;
      case 4:
        w.put(head + R"(,"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" + prose(900, i) + R"("}]}})");
        w.put(head + R"(,"type":"event_msg","payload":{"type":"agent_message","message":")" + prose(200, i) + R"("}})");
        break;
      default:
        w.put(head + R"(,"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" + std::to_string(i * 1000) + R"(,"cached_input_tokens":)" + std::to_string(i * 500) + R"(,"output_tokens":)" + std::to_string(i * 90) + R"(,"reasoning_output_tokens":0,"total_tokens":)" + std::to_string(i * 1090) + R"(},"model_context_window":272000},"rate_limits":null}})");
    }
  }
}

void claude_session(const fs::path& p, int n, std::size_t bytes) {
  Writer w(p);
  const std::string common = R"("parentUuid":"p","isSidechain":false,"userType":"external","cwd":"/home/u/c)" +
                             std::to_string(n % 7) + R"(","sessionId":")" + uuid(n) +
                             R"(","version":"1.0.0","gitBranch":"main","timestamp":"2025-02-01T00:00:00.000Z")";
  w.put(R"({"type":"summary","summary":"Fixing the list","leafUuid":"x"})");
  for (int i = 0; w.written < bytes; ++i) {
    const std::string k = std::to_string(i);
    switch (i % 4) {
      case 0:
        w.put(std::string(R"({"type":"user",)") + common + R"(,"uuid":"u)" + k + R"(","message":{"role":"user","content":")" + prose(500, i) + R"("}})");
        break;
      case 1:
        w.put(std::string(R"({"type":"assistant",)") + common + R"(,"uuid":"a)" + k + R"(","requestId":"req_)" + k + R"(","message":{"id":"msg_)" + k + R"(","type":"message","role":"assistant","model":"claude","content":[{"type":"text","text":")" + prose(700, i) + R"("},{"type":"tool_use","id":"toolu_)" + k + R"(","name":"Bash","input":{"command":"grep -rn \"session\" src","description":"Find the reader"}}],"stop_reason":null,"usage":{"input_tokens":)" + k + R"(,"cache_creation_input_tokens":100,"cache_read_input_tokens":2000,"output_tokens":50,"service_tier":"standard"}}})");
        break;
      case 2:
        w.put(std::string(R"({"type":"user",)") + common + R"(,"uuid":"r)" + k + R"(","message":{"role":"user","content":[{"tool_use_id":"toolu_)" + std::to_string(i - 1) + R"(","type":"tool_result","content":")" + prose(2500, i) + R"(","is_error":false}]},"toolUseResult":{"stdout":"...","stderr":"","interrupted":false}})");
        break;
      default:
        w.put(std::string(R"({"type":"assistant",)") + common + R"(,"uuid":"b)" + k + R"(","message":{"id":"msg_)" + k + R"(","type":"message","role":"assistant","model":"claude","content":[{"type":"thinking","thinking":")" + prose(400, i) + R"(","signature":"sig"},{"type":"text","text":")" + prose(600, i) + R"("}],"usage":{"input_tokens":5,"output_tokens":80}}})");
    }
  }
}

void gemini_chat(const fs::path& p, int n, std::size_t bytes) {
  Writer w(p);
  std::string doc = std::string(R"({"sessionId":")") + uuid(n) + R"(","projectHash":"h","startTime":"2025-03-01T00:00:00Z","lastUpdated":"2025-03-01T01:00:00Z","messages":[)";
  for (int i = 0; doc.size() < bytes; ++i) {
    if (i) doc += ",";
    const std::string k = std::to_string(i);
    if (i % 2 == 0) {
      doc += std::string(R"({"id":"m)") + k + R"(","timestamp":"2025-03-01T00:00:01Z","type":"user","content":")" + prose(500, i) + R"("})";
    } else {
      doc += std::string(R"({"id":"m)") + k + R"(","timestamp":"2025-03-01T00:00:02Z","type":"gemini","content":")" + prose(900, i) +
             R"(","thoughts":[{"subject":"Plan","description":")" + prose(200, i) +
             R"("}],"toolCalls":[{"name":"read_file","args":{"path":"src/a.cpp"},"result":[{"functionResponse":{"response":{"output":")" +
             prose(1500, i) + R"("}}}]}],"tokens":{"input":100,"output":20}})";
    }
  }
  w.put(doc + "]}");
  if (!fs::exists(p.parent_path().parent_path() / ".project_root"))
    std::ofstream(p.parent_path().parent_path() / ".project_root") << "/home/u/g";
}

s::SessionLibrary library(const fs::path& base) {
  s::SessionLibrary lib;
  lib.codex_home = base / "codex";
  lib.claude_dir = base / "claude";
  lib.gemini_dir = base / "gemini";
  lib.opencode_db = std::nullopt;
  lib.opencode_storage = std::nullopt;
  return lib;
}

// The first opening of a store of `n` sessions of about 155 KiB: Codex and
// Claude Code half and half (range 1 = 0), or Gemini chats alone (1).
void BM_FirstListOverCat(benchmark::State& state) {
  BenchDir dir;
  const int n = static_cast<int>(state.range(0));
  const bool gemini = state.range(1) == 1;
  for (int i = 0; i < n; ++i) {
    const fs::path& b = dir.path();
    if (gemini) gemini_chat(b / "gemini" / "tmp" / ("p" + std::to_string(i % 11)) / "chats" / ("session-" + std::to_string(i) + ".json"), i, 155 * 1024);
    else if (i % 2 == 0) codex_session(b / "codex" / "sessions" / "2025" / "01" / ("rollout-" + std::to_string(i) + ".jsonl"), i, 155 * 1024);
    else claude_session(b / "claude" / "projects" / ("p" + std::to_string(i % 13)) / (uuid(i) + ".jsonl"), i, 155 * 1024);
  }
  const s::SessionLibrary lib = library(dir.path());
  const std::string cat = "find '" + dir.path().string() + "' -name '*.json*' -exec cat {} + > /dev/null";
  run_shell(cat);
  beside_cat(state, cat, [&] {
    auto c = lib.list();
    if (!c.ok() || c->sessions.size() != static_cast<std::size_t>(n)) std::abort();
    return s::to_json(*c).dump();
  });
}
BENCHMARK(BM_FirstListOverCat)
    ->Args({2000, 0})
    ->Args({200, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The Markdown export of one 30 MiB session of Codex (range 0 = 0), Claude
// Code (1) or Gemini (2, a chat of 30 MiB), nothing remembered beforehand.
void BM_Export30MiBOverCat(benchmark::State& state) {
  BenchDir dir;
  const std::size_t bytes = 30u << 20;
  fs::path file;
  if (state.range(0) == 0) codex_session(file = dir.path() / "codex" / "sessions" / "big.jsonl", 1, bytes);
  else if (state.range(0) == 1) claude_session(file = dir.path() / "claude" / "projects" / "p" / "big.jsonl", 1, bytes);
  else gemini_chat(file = dir.path() / "gemini" / "tmp" / "p" / "chats" / "session-big.json", 1, bytes);
  settle_down();
  const s::SessionLibrary lib = library(dir.path());
  const std::string id = lib.list()->sessions.at(0).id;
  const std::string cat = "cat '" + file.string() + "' > /dev/null";
  run_shell(cat);
  beside_cat(state, cat, [&] {
    auto md = lib.markdown(id);
    if (!md.ok()) std::abort();
    return std::move(*md);
  });
}
BENCHMARK(BM_Export30MiBOverCat)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- The export's peak memory ----------------------------------------------
//
// Each case runs in a fresh process (this program again, told by
// kPeakChild what to do), which reports its peak resident memory (VmHWM)
// less what it held before the call, the text's length and whether it was
// refused; the case's files are written beforehand by the parent. Beside
// it, the peak the library states for that export: the cap and its margin,
// or (in the builds that bound the text by a multiple of the file) about
// twice that bound; the OpenCode stores stated none there.

constexpr const char* kPeakChild = "KOVRA_BENCH_EXPORT_PEAK";
constexpr double kMiB = 1024.0 * 1024.0;

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  return 0;
}

s::SessionLibrary peak_library(const fs::path& base) {
  s::SessionLibrary lib;
  lib.codex_home = base / "codex";
  lib.claude_dir = base / "claude";
  lib.gemini_dir = base / "gemini";
  lib.opencode_db = base / "opencode.db";
  lib.opencode_storage = base / "storage";
  return lib;
}

// The stated peak of an export, in MiB (0: none stated).
template <class L>
double stated_mib(const L& lib, std::uint64_t file_bytes, bool opencode) {
  if constexpr (requires { lib.export_cap; }) {
    // (the margin is the library's kExportMargin, which the builds before
    // it do not have)
    constexpr std::uint64_t kMargin = 64ull * 1024 * 1024;
    return static_cast<double>(lib.export_cap + kMargin) / kMiB;
  } else {
    return opencode ? 0.0 : 2.0 * static_cast<double>(lib.export_bound.of(file_bytes)) / kMiB;
  }
}

// In the child: "<what>\t<base folder>\t<id>", what being "export",
// "page" (a page of 50 messages) or "reply" (that page as the JSON the page
// command answers); prints "<0|1 refused> <text bytes> <peak KiB over the
// start>" and ends.
[[maybe_unused]] const bool peak_child = [] {
  const char* job = std::getenv(kPeakChild);
  if (job == nullptr) return false;
  const std::string text = job;
  const std::size_t a = text.find('\t');
  const std::size_t b = text.find('\t', a + 1);
  const std::string what = text.substr(0, a);
  const s::SessionLibrary lib = peak_library(text.substr(a + 1, b - a - 1));
  const std::string id = text.substr(b + 1);
  const std::uint64_t before = status_kib("VmRSS:");
  bool refused = false;
  std::uint64_t bytes = 0;
  if (what == "page" || what == "reply") {
    auto page = lib.read(id, 0, 50);
    refused = !page.ok();
    if (page.ok())
      for (const s::Message& m : page->messages)
        for (const s::Block& b : m.blocks) bytes += b.text.size();
    if (page.ok() && what == "reply") bytes = s::to_json(*page).dump().size();
  } else {
    auto md = lib.markdown(id);
    refused = !md.ok();
    if (md.ok()) bytes = md->size();
    else std::fprintf(stderr, "%s\n", md.error().message().c_str());
  }
  const std::uint64_t peak = status_kib("VmHWM:");
  std::printf("%d %llu %llu\n", refused ? 1 : 0, static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(peak > before ? peak - before : 0));
  std::fflush(stdout);
  ::_exit(0);
}();

struct Peak {
  bool refused = false;
  double text_mib = 0;
  double peak_mib = 0;
};

Peak run_peak_child(const std::string& what, const fs::path& base, const std::string& id) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) std::abort();
  self[n] = '\0';
  const std::string cmd = std::string(kPeakChild) + "='" + what + "\t" + base.string() + "\t" + id + "' '" +
                          self + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) std::abort();
  int refused = 0;
  unsigned long long bytes = 0, kib = 0;
  if (std::fscanf(p, "%d %llu %llu", &refused, &bytes, &kib) != 3) std::abort();
  ::pclose(p);
  return Peak{refused != 0, static_cast<double>(bytes) / kMiB, static_cast<double>(kib) / 1024.0};
}

// A Claude Code session of about `bytes` bytes whose tool calls carry
// `input` (JSON text), one call a line with a short answer after it.
void claude_tool_session(const fs::path& p, std::size_t bytes, const std::string& input) {
  Writer w(p);
  const std::string common = R"("cwd":"/home/u/c","sessionId":")" + uuid(1) + R"(","timestamp":"2025-02-01T00:00:00.000Z")";
  for (int i = 0; w.written < bytes; ++i) {
    const std::string k = std::to_string(i);
    w.put(std::string(R"({"type":"assistant",)") + common + R"(,"message":{"id":"msg_)" + k +
          R"(","role":"assistant","content":[{"type":"tool_use","id":"toolu_)" + k + R"(","name":"sheet","input":)" +
          input + "}]}}");
    w.put(std::string(R"({"type":"user",)") + common + R"(,"message":{"role":"user","content":"ok )" + k + R"("}})");
  }
}

// Arrays nested `depth` deep around one number.
std::string nested_arrays(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

void BM_ExportPeak(benchmark::State& state) {
  BenchDir dir;
  const fs::path base = dir.path();
  const s::SessionLibrary lib = peak_library(base);
  // A table of numbers as a spreadsheet tool gives it: rows of one-digit
  // numbers, each printed on a line of its own.
  std::string rows = R"({"range":"A1:T400","values":[)";
  for (int r = 0; r < 400; ++r) {
    rows += r ? ",[" : "[";
    for (int c = 0; c < 20; ++c) rows += (c ? "," : "") + std::to_string((r + c) % 10);
    rows += "]";
  }
  rows += "]}";
  // Tool calls nested 31 deep, about 120 KB of them a message.
  std::string calls = "[";
  while (calls.size() < 120'000) {
    if (calls.size() > 1) calls += ",";
    calls += R"({"type":"tool","tool":"f","state":{"input":)" + nested_arrays(31) + R"(,"output":"ok"}})";
  }
  calls += "]";
  struct Case {
    const char* name;
    const char* what;
    std::function<fs::path()> write;  // the file it reads
    bool opencode = false;
  };
  const Case cases[] = {
      {"ordinary_16MiB", "export",
       [&] {
         const fs::path f = base / "claude" / "projects" / "o16" / "a.jsonl";
         claude_session(f, 1, 16u << 20);
         return f;
       }},
      {"ordinary_200MiB", "export",
       [&] {
         const fs::path f = base / "claude" / "projects" / "o200" / "a.jsonl";
         claude_session(f, 2, 200u << 20);
         return f;
       }},
      {"table_16MiB", "export",
       [&] {
         const fs::path f = base / "claude" / "projects" / "t16" / "a.jsonl";
         claude_tool_session(f, 16u << 20, rows);
         return f;
       }},
      {"nested_past_the_cap_32MiB", "export",
       [&] {
         const fs::path f = base / "claude" / "projects" / "n32" / "a.jsonl";
         std::string input = "{\"a\":[";
         for (int i = 0; i < 100; ++i) input += (i ? "," : "") + nested_arrays(31);
         claude_tool_session(f, 32u << 20, input + "]}");
         return f;
       }},
      {"long_texts_past_the_cap_510MiB", "export",
       [&] {
         // Texts of 30 MiB of line feeds, each printed at 2.5 times its
         // bytes in one block.
         const fs::path f = base / "claude" / "projects" / "l510" / "a.jsonl";
         Writer w(f);
         std::string text;
         for (int i = 0; i < 15 * 1024 * 1024; ++i) text += "\\n";
         const std::string head = R"({"type":"user","cwd":"/home/u/c","sessionId":")" + uuid(3) +
                                  R"(","timestamp":"2025-02-01T00:00:00.000Z","message":{"role":"user","content":")";
         while (w.written < (510u << 20)) w.put(head + text + "\"}}");
         return f;
       }},
      {"opencode_40_rows_export", "export",
       [&] {
         std::string script =
             "CREATE TABLE session_v2(id TEXT PRIMARY KEY, title TEXT, directory TEXT, time_updated INTEGER);"
             "CREATE TABLE session_message(id TEXT PRIMARY KEY, session_id TEXT, type TEXT, seq INTEGER, "
             "time_created INTEGER, time_updated INTEGER, data TEXT);"
             "INSERT INTO session_v2 VALUES('ses_peak','P','/p',1);\n";
         for (int i = 0; i < 40; ++i)
           script += "INSERT INTO session_message VALUES('m" + std::to_string(i) + "','ses_peak','assistant'," +
                     std::to_string(i) + ",1,1,'{\"content\":" + calls + "}');\n";
         const fs::path sql = base / "peak.sql";
         std::ofstream(sql, std::ios::binary) << script;
         run_shell("sqlite3 '" + (base / "opencode.db").string() + "' < '" + sql.string() + "'");
         return base / "opencode.db";
       },
       true},
      {"opencode_40_rows_page_of_50", "page", [&] { return base / "opencode.db"; }, true},
  };
  for (auto _ : state) {
    for (const Case& c : cases) {
      const fs::path file = c.write();
      std::string id;
      if (c.opencode) {
        id = s::opencode::token(base / "opencode.db", "ses_peak");
      } else {
        auto src = lib.sources();
        if (!src.ok()) std::abort();
        for (const s::Source& x : src->first)
          if (x.path == file) id = s::id(x);
      }
      const Peak got = run_peak_child(c.what, base, id);
      const double stated = std::string_view(c.what) == "page" ? 0.0 : stated_mib(lib, fs::file_size(file), c.opencode);
      state.counters[std::string(c.name) + "_peak_MiB"] = got.peak_mib;
      state.counters[std::string(c.name) + "_stated_MiB"] = stated;
      state.counters[std::string(c.name) + "_text_MiB"] = got.text_mib;
      state.counters[std::string(c.name) + "_refused"] = got.refused ? 1 : 0;
      std::fprintf(stderr, "%-32s file %8.1f MiB  text %8.1f MiB  %-8s  peak %8.1f MiB  stated %8.1f MiB\n", c.name,
                   static_cast<double>(fs::file_size(file)) / kMiB, got.text_mib, got.refused ? "refused" : "exported",
                   got.peak_mib, stated);
      if (!c.opencode) fs::remove(file);
    }
  }
}
BENCHMARK(BM_ExportPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- One fat message in each store -----------------------------------------
//
// A session of one message whose blocks print to about 1 GB, within every
// store's limits: 240 values of about 120 KB, each a flat list of
// 60,000 numbers inside 30 levels of arrays, printed one number a line at
// 31 levels of indent (about 4 MB a block, just under the 4 MiB a printed
// value keeps), as Claude Code and Codex tool calls in one record of about
// 29 MB, a Gemini chat's function calls (a chat document and a JSON Lines
// log), and OpenCode tool parts (the older database schema and the legacy
// files; the newer schema holds a message in one row of at most 2 MiB, so
// its fattest message is 16 of them). Each is exported, read as one page of
// 50, and read as that page's JSON reply, in a process of its own; then again with 275 values (about
// 1.1 GB, past the export's cap; the newer schema's message as before).

std::string fat_value() {
  std::string v(30, '[');
  for (int i = 0; i < 60'000; ++i) v += i ? ",1" : "1";
  return v + std::string(30, ']');
}

void write_text(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The items of a JSON array, each `make(i)`.
template <class F>
std::string items(int n, F make) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + make(i);
  return out;
}

void BM_FatMessagePeak(benchmark::State& state) {
  const int kFatItems = static_cast<int>(state.range(0));
  BenchDir dir;
  const std::string value = fat_value();
  const auto tool_use = [&](int) { return R"({"type":"tool_use","name":"sheet","input":)" + value + "}"; };
  struct Case {
    const char* name;
    std::function<std::string(const fs::path&)> write;  // writes the store under a base, gives the id
  };
  const auto file_id = [](const fs::path& base, const fs::path& file) {
    auto src = peak_library(base).sources();
    if (!src.ok()) std::abort();
    for (const s::Source& x : src->first)
      if (x.path == file) return s::id(x);
    std::abort();
  };
  const Case cases[] = {
      {"claude_code",
       [&](const fs::path& base) {
         const fs::path f = base / "claude" / "projects" / "p" / "a.jsonl";
         const std::string common = R"("cwd":"/home/u/c","sessionId":")" + uuid(1) + R"(","timestamp":"2025-02-01T00:00:00.000Z")";
         write_text(f, R"({"type":"assistant",)" + common + R"(,"message":{"role":"assistant","content":[)" +
                           items(kFatItems, tool_use) + "]}}\n");
         return file_id(base, f);
       }},
      {"codex",
       [&](const fs::path& base) {
         const fs::path f = base / "codex" / "sessions" / "2025" / "rollout-fat.jsonl";
         write_text(f, R"({"timestamp":"2025-01-05T10:00:00Z","type":"session_meta","payload":{"id":")" + uuid(2) +
                           R"(","cwd":"/w"}})" "\n" R"({"timestamp":"2025-01-05T10:00:01Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[)" +
                           items(kFatItems, tool_use) + "]}}\n");
         return file_id(base, f);
       }},
      {"gemini_chat",
       [&](const fs::path& base) {
         const fs::path f = base / "gemini" / "tmp" / "p" / "chats" / "session-fat.json";
         write_text(base / "gemini" / "tmp" / "p" / ".project_root", "/home/u/g");
         write_text(f, R"({"sessionId":")" + uuid(3) + R"(","messages":[{"id":"m1","type":"gemini","content":[)" +
                           items(kFatItems, [&](int) { return R"({"functionCall":{"name":"sheet","args":)" + value + "}}"; }) +
                           "]}]}");
         return file_id(base, f);
       }},
      {"gemini_json_lines",
       [&](const fs::path& base) {
         const fs::path f = base / "gemini" / "tmp" / "p" / "chats" / "session-fat.jsonl";
         write_text(base / "gemini" / "tmp" / "p" / ".project_root", "/home/u/g");
         write_text(f, R"({"sessionId":")" + uuid(4) + R"(","projectHash":"h"})" "\n" R"({"id":"m1","type":"gemini","content":[)" +
                           items(kFatItems, [&](int) { return R"({"functionCall":{"name":"sheet","args":)" + value + "}}"; }) +
                           "]}\n");
         return file_id(base, f);
       }},
      {"opencode_newer_schema",
       [&](const fs::path& base) {
         std::string script =
             "CREATE TABLE session_v2(id TEXT PRIMARY KEY, title TEXT, directory TEXT, time_updated INTEGER);"
             "CREATE TABLE session_message(id TEXT PRIMARY KEY, session_id TEXT, type TEXT, seq INTEGER, "
             "time_created INTEGER, time_updated INTEGER, data TEXT);"
             "INSERT INTO session_v2 VALUES('ses_fat','F','/p',1);\n"
             "INSERT INTO session_message VALUES('msg_1','ses_fat','assistant',1,1,1,'{\"content\":[" +
             items(16, [&](int) { return R"({"type":"tool","tool":"sheet","state":{"input":)" + value + "}}"; }) + "]}');\n";
         write_text(base / "fat.sql", script);
         run_shell("sqlite3 '" + (base / "opencode.db").string() + "' < '" + (base / "fat.sql").string() + "'");
         return s::opencode::token(base / "opencode.db", "ses_fat");
       }},
      {"opencode_older_schema",
       [&](const fs::path& base) {
         std::string script =
             "CREATE TABLE session(id TEXT PRIMARY KEY, title TEXT, directory TEXT NOT NULL, time_updated INTEGER);"
             "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT);"
             "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
             "INSERT INTO session VALUES('ses_fat','F','/p',1);\n"
             "INSERT INTO message VALUES('msg_1','ses_fat',1,'{\"role\":\"assistant\"}');\n";
         for (int i = 0; i < kFatItems; ++i)
           script += "INSERT INTO part VALUES('prt_" + std::to_string(100000 + i) + "','msg_1','ses_fat',1,'" +
                     R"({"type":"tool","tool":"sheet","state":{"input":)" + value + "}}');\n";
         write_text(base / "fat.sql", script);
         run_shell("sqlite3 '" + (base / "opencode.db").string() + "' < '" + (base / "fat.sql").string() + "'");
         return s::opencode::token(base / "opencode.db", "ses_fat");
       }},
      {"opencode_legacy_store",
       [&](const fs::path& base) {
         const fs::path root = base / "storage";
         write_text(root / "session" / "p" / "ses_fat.json", R"({"id":"ses_fat","title":"F","directory":"/p","time":{"updated":1}})");
         write_text(root / "message" / "ses_fat" / "msg_1.json", R"({"id":"msg_1","sessionID":"ses_fat","role":"assistant","time":{"created":1}})");
         for (int i = 0; i < kFatItems; ++i)
           write_text(root / "part" / "msg_1" / ("prt_" + std::to_string(100000 + i) + ".json"),
                      R"({"id":"prt_)" + std::to_string(100000 + i) + R"(","messageID":"msg_1","sessionID":"ses_fat","type":"tool","tool":"sheet","state":{"input":)" + value + "}}");
         return s::opencode_legacy::token(fs::canonical(root), fs::canonical(root / "session" / "p" / "ses_fat.json"));
       }},
  };
  const std::string only = std::getenv("KOVRA_BENCH_FAT_CASE") ? std::getenv("KOVRA_BENCH_FAT_CASE") : "";
  for (auto _ : state) {
    for (const Case& c : cases) {
      if (!only.empty() && only != c.name) continue;
      const fs::path base = fs::canonical(dir.path()) / c.name;
      fs::create_directories(base);
      const std::string id = c.write(base);
      settle_down();
      for (const char* what : {"export", "page", "reply"}) {
        const Peak got = run_peak_child(what, base, id);
        const std::string key = std::string(c.name) + "_" + what;
        state.counters[key + "_peak_MiB"] = got.peak_mib;
        state.counters[key + "_text_MiB"] = got.text_mib;
        state.counters[key + "_refused"] = got.refused ? 1 : 0;
        std::fprintf(stderr, "%-24s %3d %-6s text %8.1f MiB  %-8s  peak %8.1f MiB  stated %8.1f MiB\n", c.name,
                     kFatItems, what, got.text_mib, got.refused ? "refused" : "ok", got.peak_mib,
                     static_cast<double>(kovra_app::sessions::kExportCap + kovra_app::sessions::kExportMargin) / kMiB);
      }
      fs::remove_all(base);
    }
  }
}
BENCHMARK(BM_FatMessagePeak)->Arg(240)->Arg(275)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
