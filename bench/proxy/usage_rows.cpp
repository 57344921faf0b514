// The usage writer's cost per row: rows pushed in groups of a given size,
// each group flushed, in a fresh folder. Prints, per group size, the CPU
// time of the whole process (user and system, every thread) per row, and
// how far the writer took the process's resident memory beyond where it
// stood.
//
//   kovra_usage_rows [ROWS [TABLE GROUP]]
//
// Under callgrind (`valgrind --tool=callgrind kovra_usage_rows 5120 new 5`)
// the dump named "rows" starts with the measured rows: the inclusive cost
// of `Writer::run()` and of `main` in it over 5120 is the instructions per
// row (its total also holds the ended thread that made the old rows).
//
// Four tables: "new" rows with keys of their own in a table under its
// bound, "full" the same into a table already at the kept 10000 rows (so
// that the pruning runs), "same" one key over and over (a stream's rows of
// the same reply), and "rate": a full table given GROUP rows a millisecond,
// as replies end, with the writer's own settings, flushed only at the end
// (`kovra_usage_rows 300000 rate 40`: the proxy bench's 40,000 replies a
// second). Keys are reply ids as providers give them.
#include <unistd.h>

// Without valgrind's header there is no dump of the rows alone.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/local_proxy/usage.h"
#include "proc_status.h"

namespace usage = kovra_app::local_proxy::usage;

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A reply id as providers give them: "chatcmpl-" and 32 random hex digits,
// so that the rows' keys fall all over the table's key index as they do in
// use (keys in order would fill its last page alone).
std::string reply_id(std::mt19937_64& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "chatcmpl-";
  for (int i = 0; i < 2; ++i) {
    auto bits = random();
    for (int d = 0; d < 16; ++d, bits >>= 4) id += kHex[bits & 15];
  }
  return id;
}

usage::Entry row(const std::string& key) {
  kovra_core::settings::LocalProvider provider;
  provider.id = "chat";
  provider.agent = "opencode";
  provider.api_format = "openai_chat";
  provider.model = "bench-model";
  usage::TokenUsage used;
  used.input_tokens = 1000;
  used.output_tokens = 200;
  used.cache_read_tokens = 100;
  used.response_id = key;
  return usage::entry("opencode", provider, 200, used, usage::Pricing{1'000'000, 2'000'000, 100'000, 0}, true);
}

void run(const char* table, std::size_t group, std::size_t total) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kovra-usage-rows-" + std::to_string(getpid()) + "-" + table + "-" + std::to_string(group));
  std::filesystem::remove_all(dir);
  const std::string name = table;
  usage::Writer::Options options;
  options.batch_rows = group;
  options.queue_rows = std::max<std::size_t>(group, 4096);
  // The rows beyond the kept ones go as they would at a steady rate.
  options.prune_every = std::chrono::milliseconds(10'000);
  {
    // The table as the measured writer finds it.
    usage::Writer writer(dir, options);
    std::mt19937_64 random(1);
    const std::size_t old = name == "full" || name == "rate" ? 10'000 : 1;
    for (std::size_t i = 0; i < old; ++i) {
      writer.push(row(reply_id(random)));
      if (i % 1000 == 999) writer.flush();
    }
  }
  // Made after the old rows, as a request makes its row when it ends.
  std::mt19937_64 random(2);
  std::vector<usage::Entry> rows;
  rows.reserve(total);
  for (std::size_t i = 0; i < total; ++i) rows.push_back(row(name == "same" ? "c" : reply_id(random)));
  CALLGRIND_ZERO_STATS;
  // The peak starts again from here ("5" to clear_refs).
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  const long resident = status_kib("VmRSS");
  const double start = cpu_seconds();
  {
    usage::Writer writer(dir, name == "rate" ? usage::Writer::Options() : options);
    auto tick = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < total; i += group) {
      for (std::size_t j = i; j < std::min(total, i + group); ++j) writer.push(std::move(rows[j]));
      if (name != "rate") {
        writer.flush();
        continue;
      }
      // As requests end: `group` rows a millisecond, with the writer's
      // own settings.
      tick += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(tick);
    }
    writer.flush();
    if (writer.dropped() + writer.turned_away() != 0) {
      std::fprintf(stderr, "rows lost: %llu\n",
                   static_cast<unsigned long long>(writer.dropped() + writer.turned_away()));
    }
  }
  // The writer's thread has ended: its counts are in.
  const double seconds = cpu_seconds() - start;
  CALLGRIND_DUMP_STATS_AT("rows");
  std::filesystem::remove_all(dir);
  // The measured writer's peak beyond what the process held before it (the
  // rows made in advance among it): an estimate, as the freed texts of the
  // rows pushed are used again.
  const double peak_mib = static_cast<double>(status_kib("VmHWM") - resident) / 1024.0;
  std::printf("%-4s group %4zu: %8.2f us CPU/row, peak RSS +%.1f MiB\n", table, group,
              seconds * 1e6 / static_cast<double>(total), peak_mib);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20'480;
  // ROWS TABLE GROUP: that one alone.
  if (argc > 3) {
    run(argv[2], std::strtoul(argv[3], nullptr, 10), total);
    return 0;
  }
  for (const char* table : {"new", "full", "same"}) {
    for (std::size_t group : {1, 5, 64, 512}) {
      // Single rows commit once each: fewer of them.
      run(table, group, group == 1 ? total / 8 : total);
    }
  }
  return 0;
}
