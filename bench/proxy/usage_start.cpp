// The start of a usage writer over the log an earlier run left, damaged:
// ten groups of 1000 rows with MB megabytes of damage (bytes that are no
// record) after the third, or the damage alone, or MB megabytes of a
// record's magic over and over alone, or MB megabytes of false heads (each
// of a length over every byte after it) before the ten groups, or the ten
// groups with bit 28 of the third's row count flipped. Prints, for each, the
// time the start took, how far it took the process's resident memory beyond
// where it stood (its peak, VmHWM), and the rows that reached the table.
// Each case runs in a process of its own when named.
//
//   kovra_usage_start [MB [alone|groups|clean|magics|heads|count]]      (default 100, all six)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/local_proxy/usage.h"
#include "app/local_proxy/usage_log.h"
#include "proc_status.h"

namespace usage = kovra_app::local_proxy::usage;

namespace {

// Lets the peak start again from where the process stands.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string group(int g) {
  std::vector<usage::Entry> rows;
  for (int i = 0; i < 1000; ++i) {
    usage::Entry e;
    e.key = "chatcmpl-" + std::to_string(g) + "-" + std::to_string(i);
    e.time = "2026-01-01T00:00:00." + std::to_string(100000 + g * 1000 + i) + "+00:00";
    e.client = "opencode";
    e.provider = "chat";
    e.model = "bench-model";
    e.status = 200;
    e.input = 1000;
    e.complete = true;
    rows.push_back(std::move(e));
  }
  return usage::pending::encode(rows, static_cast<std::uint64_t>(g));
}

// The damage: random bytes, a record's magic over and over, false heads
// before the groups, or a bit of a group's row count.
enum class Damage { random, magics, heads, count };

void run(const char* what, std::size_t megabytes, bool groups, Damage kind = Damage::random) {
  const auto dir = std::filesystem::temp_directory_path() / ("kovra-usage-start-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::ofstream log(dir / usage::pending::kFileNames[0], std::ios::binary);
    std::mt19937_64 random(1);
    std::string damage(1u << 20, '\0');
    if (kind == Damage::heads) {
      // A group's head and count copied over and over, each length to the
      // last byte of the file.
      std::string groups_bytes;
      for (int g = 0; g < 10; ++g) groups_bytes += group(g);
      const std::size_t count = (megabytes << 20) / 28;
      std::string heads;
      heads.reserve(count * 28);
      for (std::size_t i = 0; i < count; ++i) {
        std::string h = groups_bytes.substr(0, 28);
        const auto length = static_cast<std::uint32_t>((count - i) * 28 - 24 + groups_bytes.size());
        std::memcpy(h.data() + 4, &length, sizeof length);
        heads += h;
      }
      log << heads << groups_bytes;
      groups = false;
      megabytes = 0;
    }
    for (int g = 0; g < 10; ++g) {
      if (groups && kind == Damage::count && g == 2) {
        auto record = group(g);
        record[27] = static_cast<char>(record[27] ^ 0x10);
        log << record;
        continue;
      }
      if (groups) log << group(g);
      if (g != 2) continue;
      for (std::size_t m = 0; m < megabytes; ++m) {
        for (std::size_t i = 0; i < damage.size(); i += 8) {
          if (kind == Damage::magics) {
            std::memcpy(damage.data() + i, "KUL2KUL2", 8);
            continue;
          }
          const auto bits = random();
          std::memcpy(damage.data() + i, &bits, 8);
        }
        log << damage;
      }
    }
  }
  reset_peak();
  const long before = status_kib("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  usage::Writer(dir).settle();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = status_kib("VmHWM");
  const auto summary = usage::summary(dir);
  std::printf("%-34s %8.3f s  peak +%7ld KiB  rows in the table %llu\n", what, seconds, peak - before,
              static_cast<unsigned long long>(summary ? summary->requests : 0));
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const std::string only = argc > 2 ? argv[2] : "";
  const std::string damage = std::to_string(megabytes) + " MB of damage";
  if (only.empty() || only == "alone") run((damage + " alone").c_str(), megabytes, false);
  if (only.empty() || only == "groups") run((damage + " in ten groups").c_str(), megabytes, true);
  if (only.empty() || only == "clean") run("ten groups, no damage", 0, true);
  if (only.empty() || only == "magics") {
    run((std::to_string(megabytes) + " MB of magics alone").c_str(), megabytes, false, Damage::magics);
  }
  if (only.empty() || only == "heads") {
    run((std::to_string(megabytes) + " MB of false heads, ten groups").c_str(), megabytes, true, Damage::heads);
  }
  if (only.empty() || only == "count") run("ten groups, a count's bit 28", 0, true, Damage::count);
  return 0;
}
