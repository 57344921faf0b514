// The session list's first opening and the Markdown export, each beside
// `cat` of the same files in the same loop, for the light line scanner the
// library uses and for parsing every line into a document (the reader it
// had before; ScopedFullParse). Both give byte for byte the same list and
// the same Markdown: the run stops when they differ.
//
// The store holds sessions in each tool's own record shapes: Codex (its
// session_meta with instructions, turn context, messages, reasoning, tool
// calls with JSON-text arguments and their outputs, token counts, events),
// Claude Code (questions, answers with usage, tool_use inputs and tool
// results) and Gemini CLI chats; texts mix ASCII, escapes and Chinese.
// g++ 12 reports a false -Wrestrict inside std::string's append for the
// concatenations that write the records below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <stdlib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/sessions/file_index.h"
#include "app/sessions/library.h"
#include "core/file_key.h"

namespace {

namespace fs = std::filesystem;
namespace s = kovra_app::sessions;
using Clock = std::chrono::steady_clock;

// A fresh directory for one benchmark run, deleted with everything in it when the object goes out
// of scope.
class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "kovra-bench-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in place, so it needs the string's own
    // buffer. Without a directory there is nothing to measure, hence the abort.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = fs::canonical(tmpl);
  }
  ~BenchDir() {
    // With an error code remove_all reports a failed deletion without throwing, and an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Any exit status but zero aborts, so a `cat` that failed early cannot pass for a fast baseline.
void run_shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::abort();
}

std::string uuid(int n) {
  // The last group holds the whole number in decimal, which keeps ids distinct even where the
  // first group wraps at 65536: 10 gives 0199000a-c3d4-7e5f-8a9b-000000000010.
  char id[64];
  std::snprintf(id, sizeof id, "0199%04x-c3d4-7e5f-8a9b-%012d", n % 65536, n);
  return id;
}

// Prose of about `n` bytes: words, a Chinese sentence, an escaped quote and
// line feeds, as JSON string content.
std::string prose(std::size_t n, int seed) {
  // The parts are already escaped for JSON, so callers paste them between quotes as they are.
  static const std::string parts[] = {"the function returns ", "会话列表应当立即显示。", "\\\"quoted\\\" ",
                                      "line one\\nline two\\n", "src/app/sessions/transcript.cpp ",
                                      "error: expected ';' ", "\\tindented ", "numbers 12345 "};
  std::string out;
  // The index moves by 7 modulo 8, so the parts come in the order 0, 7, 6 down to 1 before they
  // repeat. Only whole parts are added: the text may pass `n` by less than one part, but no escape
  // or Chinese character is cut in half.
  for (int i = seed; out.size() < n; ++i) out += parts[static_cast<std::size_t>(i * 7 + seed) % 8];
  return out;
}

// Writes one record per line and counts the bytes, line feeds included, so the session writers can
// stop at a given size. The file is flushed and closed when the Writer goes out of scope, before
// the caller reads anything back.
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
  // Opens the object and leaves it open; each record below adds a comma, its own fields and the
  // closing brace.
  const std::string head = R"({"timestamp":"2025-01-05T10:00:00.123Z")";
  w.put(head + R"(,"type":"session_meta","payload":{"id":")" + uuid(n) +
        R"(","timestamp":"2025-01-05T10:00:00Z","cwd":"/home/u/project)" + std::to_string(n % 9) +
        R"(","originator":"codex_cli_rs","cli_version":"0.40.0","instructions":")" + prose(6000, n) +
        R"(","git":{"commit_hash":"abc123","branch":"main"}}})");
  // In a raw string \n stays a backslash and a letter, a JSON escape, so the record keeps to one
  // line as JSONL requires.
  w.put(head + R"(,"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>\n  <cwd>/home/u/project</cwd>\n</environment_context>"}]}})");
  // The size is tested before each step, not inside it, so the file ends with a complete record
  // and may exceed `bytes` by up to one step's records.
  for (int i = 0; w.written < bytes; ++i) {
    const std::string k = std::to_string(i);
    switch (i % 6) {
      case 0:
        w.put(head + R"(,"type":"turn_context","payload":{"cwd":"/home/u/project","approval_policy":"on-request","model":"gpt-5","effort":"medium"}})");
        w.put(head + R"(,"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"question )" + k + " " + prose(400, i) + R"("}]}})");
        // The question goes in a second time as an event, without the prose, next to the
        // response_item that carries the full text.
        w.put(head + R"(,"type":"event_msg","payload":{"type":"user_message","message":"question )" + k + R"(","images":[]}})");
        break;
      case 1:
        w.put(head + R"(,"type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"**Planning** )" + prose(300, i) + R"("}],"content":null,"encrypted_content":"gAAAAB)" + std::string(1200, 'Q') + R"("}})");
        break;
      case 2:
        // The arguments are JSON text inside a JSON string, so their quotes carry backslashes,
        // which the raw literal passes through unchanged.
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
        // The total is input plus output, with the cached tokens not added again: step 5 writes
        // 5000 input, 2500 cached, 450 output and 5450 in total.
        w.put(head + R"(,"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" + std::to_string(i * 1000) + R"(,"cached_input_tokens":)" + std::to_string(i * 500) + R"(,"output_tokens":)" + std::to_string(i * 90) + R"(,"reasoning_output_tokens":0,"total_tokens":)" + std::to_string(i * 1090) + R"(},"model_context_window":272000},"rate_limits":null}})");
    }
  }
}

void claude_session(const fs::path& p, int n, std::size_t bytes) {
  Writer w(p);
  // Fields that the question, answer and tool result records share. The text has neither an
  // opening brace nor a comma at its end: each record puts its type in front and continues with a
  // comma.
  const std::string common = R"("parentUuid":"p","isSidechain":false,"userType":"external","cwd":"/home/u/c)" +
                             std::to_string(n % 7) + R"(","sessionId":")" + uuid(n) +
                             R"(","version":"1.0.0","gitBranch":"main","timestamp":"2025-02-01T00:00:00.000Z")";
  w.put(R"({"type":"summary","summary":"Fixing the list","leafUuid":"x"})");
  for (int i = 0; w.written < bytes; ++i) {
    const std::string k = std::to_string(i);
    // Four steps make one exchange: a question, an answer that calls a tool, the tool's result,
    // and an answer with thinking and text.
    switch (i % 4) {
      case 0:
        w.put(std::string(R"({"type":"user",)") + common + R"(,"uuid":"u)" + k + R"(","message":{"role":"user","content":")" + prose(500, i) + R"("}})");
        break;
      case 1:
        w.put(std::string(R"({"type":"assistant",)") + common + R"(,"uuid":"a)" + k + R"(","requestId":"req_)" + k + R"(","message":{"id":"msg_)" + k + R"(","type":"message","role":"assistant","model":"claude","content":[{"type":"text","text":")" + prose(700, i) + R"("},{"type":"tool_use","id":"toolu_)" + k + R"(","name":"Bash","input":{"command":"grep -rn \"session\" src","description":"Find the reader"}}],"stop_reason":null,"usage":{"input_tokens":)" + k + R"(,"cache_creation_input_tokens":100,"cache_read_input_tokens":2000,"output_tokens":50,"service_tier":"standard"}}})");
        break;
      case 2:
        w.put(std::string(R"({"type":"user",)") + common + R"(,"uuid":"r)" + k + R"(","message":{"role":"user","content":[{"tool_use_id":"toolu_)" + std::to_string(i - 1) + R"(","type":"tool_result","content":")" + prose(2500, i) + R"(","is_error":false}]},"toolUseResult":{"stdout":"...","stderr":"","interrupted":false}})");
        // The result names the tool_use written one step earlier: step 6 answers toolu_5.
        break;
      default:
        w.put(std::string(R"({"type":"assistant",)") + common + R"(,"uuid":"b)" + k + R"(","message":{"id":"msg_)" + k + R"(","type":"message","role":"assistant","model":"claude","content":[{"type":"thinking","thinking":")" + prose(400, i) + R"(","signature":"sig"},{"type":"text","text":")" + prose(600, i) + R"("}],"usage":{"input_tokens":5,"output_tokens":80}}})");
    }
  }
}

void gemini_chat(const fs::path& p, int n, std::size_t bytes) {
  Writer w(p);
  // A chat is one JSON document, not a record per line, so it is built in memory and its size is
  // taken from `doc`; the Writer receives it in one piece at the end.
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
  // The marker lies two levels above the chat, in the project directory: tmp/p3/.project_root for
  // tmp/p3/chats/session-3.json. Chats of one project share it, so only the first writes it. The
  // Writer has already created the directories.
  if (!fs::exists(p.parent_path().parent_path() / ".project_root"))
    std::ofstream(p.parent_path().parent_path() / ".project_root") << "/home/u/g";
}

// Sleeps 100 ms longer than settle(), so that files just written are older than that interval when
// the library first looks at them.
void settle_down() { std::this_thread::sleep_for(kovra_core::settle() + std::chrono::milliseconds(100)); }

// Points the library at the three directories the writers fill and sets both opencode places to
// nullopt. BM_FirstListOverCat relies on no other sessions turning up, since it aborts on any
// count but `n`.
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
  // Without Gemini, even numbers become Codex sessions and odd ones Claude Code: 2000 sessions are
  // 1000 of each, some 303 MiB together. The remainders spread them over a fixed number of project
  // directories.
  for (int i = 0; i < n; ++i) {
    const fs::path& b = dir.path();
    if (gemini) gemini_chat(b / "gemini" / "tmp" / ("p" + std::to_string(i % 11)) / "chats" / ("session-" + std::to_string(i) + ".json"), i, 155 * 1024);
    else if (i % 2 == 0) codex_session(b / "codex" / "sessions" / "2025" / "01" / ("rollout-" + std::to_string(i) + ".jsonl"), i, 155 * 1024);
    else claude_session(b / "claude" / "projects" / ("p" + std::to_string(i % 13)) / (uuid(i) + ".jsonl"), i, 155 * 1024);
  }
  const s::SessionLibrary lib = library(dir.path());
  // The pattern matches both .json and .jsonl but not the .project_root markers, so `cat` reads
  // the session files alone.
  const std::string cat = "find '" + dir.path().string() + "' -name '*.json*' -exec cat {} + > /dev/null";
  // An untimed pass brings the files into the page cache, so the first measured reader does not
  // pay for the disk alone.
  run_shell(cat);
  Clock::duration full{}, scanned{}, baseline{};
  // Each pass times the full parse, the light scanner and `cat` one after another, so a change in
  // the machine's load tends to touch all three. The benchmark's own time covers their sum; the
  // counters hold the separate figures.
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string before;
    {
      // Whole-document parsing lasts as long as this object, and the inner block ends it before
      // the second list is made.
      s::ScopedFullParse whole;
      // Summaries remembered from an earlier list would spare the reader its work, so they are
      // dropped before each of the two lists.
      s::forget_summaries();
      auto c = lib.list();
      // Comparing the two lists would not notice sessions that both readers miss, so the count is
      // checked against what was written.
      if (!c.ok() || c->sessions.size() != static_cast<std::size_t>(n)) std::abort();
      before = s::to_json(*c).dump();
    }
    auto t1 = Clock::now();
    s::forget_summaries();
    auto c = lib.list();
    if (!c.ok()) std::abort();
    const std::string after = s::to_json(*c).dump();
    auto t2 = Clock::now();
    run_shell(cat);
    auto t3 = Clock::now();
    // Compared after the last clock reading, so the check is in none of the three sums.
    if (after != before) {
      std::fprintf(stderr, "the list differs from the full parse's\n");
      std::abort();
    }
    full += t1 - t0;
    scanned += t2 - t1;
    baseline += t3 - t2;
  }
  // All three sums cover the same number of passes, so their ratio needs no division by it. With
  // 1.5 s scanned and 0.5 s of `cat` over five passes, scan_over_cat is 3, scan_ms 300 and cat_ms
  // 100.
  state.counters["full_over_cat"] = seconds(full) / seconds(baseline);
  state.counters["scan_over_cat"] = seconds(scanned) / seconds(baseline);
  state.counters["scan_ms"] = 1000 * seconds(scanned) / static_cast<double>(state.iterations());
  state.counters["cat_ms"] = 1000 * seconds(baseline) / static_cast<double>(state.iterations());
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
  // The assignment inside the argument keeps the path, which the `cat` command below needs.
  if (state.range(0) == 0) codex_session(file = dir.path() / "codex" / "sessions" / "big.jsonl", 1, bytes);
  else if (state.range(0) == 1) claude_session(file = dir.path() / "claude" / "projects" / "p" / "big.jsonl", 1, bytes);
  else gemini_chat(file = dir.path() / "gemini" / "tmp" / "p" / "chats" / "session-big.json", 1, bytes);
  settle_down();
  const s::SessionLibrary lib = library(dir.path());
  // The store holds a single session, so the first entry is the one just written; at() throws if
  // the list is empty.
  const std::string id = lib.list()->sessions.at(0).id;
  const std::string cat = "cat '" + file.string() + "' > /dev/null";
  run_shell(cat);
  Clock::duration full{}, scanned{}, baseline{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string before;
    {
      s::ScopedFullParse whole;
      s::forget_summaries();
      auto md = lib.markdown(id);
      if (!md.ok()) std::abort();
      // Moves the Markdown out of the result, so the timed span does not include a copy of a text
      // that can run to many megabytes.
      before = std::move(*md);
    }
    auto t1 = Clock::now();
    s::forget_summaries();
    auto md = lib.markdown(id);
    auto t2 = Clock::now();
    run_shell(cat);
    auto t3 = Clock::now();
    // The result is tested before it is dereferenced, and only after t3, so neither the test nor
    // the comparison of the two texts is timed.
    if (!md.ok() || *md != before) {
      std::fprintf(stderr, "the export differs from the full parse's\n");
      std::abort();
    }
    full += t1 - t0;
    scanned += t2 - t1;
    baseline += t3 - t2;
  }
  state.counters["full_over_cat"] = seconds(full) / seconds(baseline);
  state.counters["scan_over_cat"] = seconds(scanned) / seconds(baseline);
  state.counters["scan_ms"] = 1000 * seconds(scanned) / static_cast<double>(state.iterations());
  state.counters["cat_ms"] = 1000 * seconds(baseline) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Export30MiBOverCat)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
