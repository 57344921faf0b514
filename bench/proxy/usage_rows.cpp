// The usage writer's cost per row: rows pushed in groups of a given size,
// each group flushed, in a fresh folder. Prints, per group size, the CPU
// time of the whole process (user and system, every thread) per row.
//
//   kovra_usage_rows [ROWS [TABLE GROUP]]
//
// Under callgrind (`valgrind --tool=callgrind kovra_usage_rows 5120 new 5`)
// the dump named "rows" starts with the measured rows: the inclusive cost
// of `Writer::run()` and of `main` in it over 5120 is the instructions per
// row (its total also holds the ended thread that made the old rows).
//
// Three tables: "new" rows with keys of their own in a table under its
// bound, "full" the same into a table already at the kept 10000 rows (so
// that the pruning runs), and "same" one key over and over (a stream's rows
// of the same reply, and the benchmark upstream's fixed reply id).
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
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "app/local_proxy/usage.h"

namespace usage = kovra_app::local_proxy::usage;

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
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
    const std::size_t old = name == "full" ? 10'000 : 1;
    for (std::size_t i = 0; i < old; ++i) {
      writer.push(row("old" + std::to_string(i)));
      if (i % 1000 == 999) writer.flush();
    }
  }
  // Made after the old rows, as a request makes its row when it ends.
  std::vector<usage::Entry> rows;
  rows.reserve(total);
  for (std::size_t i = 0; i < total; ++i) rows.push_back(row(name == "same" ? "c" : "r" + std::to_string(i)));
  CALLGRIND_ZERO_STATS;
  const double start = cpu_seconds();
  {
    usage::Writer writer(dir, options);
    for (std::size_t i = 0; i < total; i += group) {
      for (std::size_t j = i; j < std::min(total, i + group); ++j) writer.push(std::move(rows[j]));
      writer.flush();
    }
    if (writer.dropped() + writer.turned_away() != 0) std::fprintf(stderr, "rows lost\n");
  }
  // The writer's thread has ended: its counts are in.
  const double seconds = cpu_seconds() - start;
  CALLGRIND_DUMP_STATS_AT("rows");
  std::filesystem::remove_all(dir);
  std::printf("%-4s group %4zu: %8.2f us CPU/row\n", table, group, seconds * 1e6 / static_cast<double>(total));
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
