// The skill catalogue and the extraction of a downloaded skill, each against
// a baseline run beside it:
//  - the catalogue of 200 skills of 50 files, each enabled in Codex and
//    Claude Code (every installed copy and every client copy hashed), against
//    `find … -type f -exec cat {} + | sha256sum` reading the same bytes;
//  - unpack of a 40 MiB archive whose selected skill folder holds 5 MiB,
//    against `tar -xzf` of that folder alone.
// The "ratio" counters are our time over the baseline's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "app/skills/library.h"
#include "app/skills/remote.h"
#include "bench_home.h"

namespace {

namespace fs = std::filesystem;
namespace sk = kovra_app::skills;
using clock_type = std::chrono::steady_clock;

// Creates missing parent folders first, since ofstream does not. The temporary stream closes at
// the end of the statement, so the bytes are flushed before a later command or import reads the
// file.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Wall time of a shell command, including the start of the shell and its processes. A non-zero
// status ends the program, so a failed baseline never enters a ratio.
double seconds_of(const std::string& command) {
  const auto t0 = clock_type::now();
  if (std::system(command.c_str()) != 0) std::abort();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct Catalogue {
  kovra_bench::BenchHome home;
  Catalogue() {
    const sk::SkillLibrary lib = sk::SkillLibrary::standard();
    const std::string body(2000, 'x');
    for (int s = 0; s < 200; ++s) {
      const fs::path dir = home.path() / "src" / ("skill-" + std::to_string(s));
      write(dir / "SKILL.md", "---\nname: skill " + std::to_string(s) + "\ndescription: d\n---\n");
      // Starts at 1 because SKILL.md is already the first file: 49 more make 50 per skill, or
      // 10,000 source files over 200 skills.
      for (int f = 1; f < 50; ++f) write(dir / "files" / ("f" + std::to_string(f) + ".md"), body);
      const auto skill = lib.import(dir);
      if (!skill.ok()) std::abort();
      if (!lib.toggle(skill->id, skill->revision, "codex", true).ok()) std::abort();
      if (!lib.toggle(skill->id, skill->revision, "claude", true).ok()) std::abort();
    }
  }
  // Covers the installed tree and both client trees. The "+" form passes many files to each cat,
  // so the time is mostly reading and hashing and not process starts.
  std::string baseline() const {
    return "find '" + (home.path() / "data" / "skill-library" / "installed").string() + "' '" +
           (home.path() / "codex" / "skills").string() + "' '" + (home.path() / "claude" / "skills").string() +
           "' -type f -exec cat {} + | sha256sum > /dev/null";
  }
};

void BM_CatalogueVsFindSha256(benchmark::State& state) {
  // Static, so the costly setup runs once, on the first call and outside the timed loop, even if
  // the function is entered again.
  static Catalogue fixture;
  clock_type::duration ours{};
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    // The library object is created anew in each round, so its construction is part of the
    // measured time.
    const auto catalog = sk::SkillLibrary::standard().list();
    ours += clock_type::now() - t0;
    // Checked after the clock has stopped; a short listing would otherwise pass for a fast one.
    if (!catalog.ok() || catalog->managed.size() != 200) std::abort();
    ++runs;
  }
  double baseline = 0;
  for (int i = 0; i < 3; ++i) baseline += seconds_of(fixture.baseline());
  baseline /= 3;
  // Both sides are mean seconds per run. With 0.3 s here and 0.2 s for the baseline, the ratio is
  // 1.5, so values above 1 mean slower than the shell command.
  const double per_run = std::chrono::duration<double>(ours).count() / static_cast<double>(runs);
  state.counters["find_ms"] = baseline * 1000;
  state.counters["ours_ms"] = per_run * 1000;
  state.counters["ratio"] = per_run / baseline;
}
BENCHMARK(BM_CatalogueVsFindSha256)->Unit(benchmark::kMillisecond)->Iterations(3);

struct Archive {
  kovra_bench::BenchHome home;
  // Initialised from home, so home must stay declared above it: members are built in declaration
  // order.
  fs::path archive = home.path() / "repo.tar.gz";
  std::string bytes;
  Archive() {
    // The fixed seed yields the same file contents on every run, which keeps results comparable.
    std::mt19937_64 random(7);
    // Random bytes hardly compress, so the archive stays close to the size of its input. The
    // generator is captured by reference and advances with each call, so the files differ from one
    // another.
    const auto noise = [&](std::size_t n) {
      std::string s(n, '\0');
      for (char& c : s) c = static_cast<char>(random());
      return s;
    };
    const fs::path top = home.path() / "repo" / "r-0123456789abcdef0123456789abcdef01234567";
    write(top / "skills" / "pick" / "SKILL.md", "---\nname: pick\n---\n");
    // 20 files of 256 KiB make the 5 MiB to be extracted; the next line adds 70 of 512 KiB, 35 MiB
    // that must be passed over.
    for (int i = 0; i < 20; ++i) write(top / "skills" / "pick" / ("d" + std::to_string(i)), noise(256 * 1024));
    for (int i = 0; i < 70; ++i) write(top / "other" / ("o" + std::to_string(i)), noise(512 * 1024));
    // Changing into the parent folder makes entry names begin with the r-… folder, which the
    // baseline's member path relies on.
    const std::string cmd = "tar -czf '" + archive.string() + "' -C '" + (home.path() / "repo").string() + "' " +
                            top.filename().string();
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::ifstream in(archive, std::ios::binary);
    // The archive is held in memory, so the timed unpack does not include reading it from disk,
    // whereas tar opens the file.
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Emptying the output folder is part of the timed command, so each run extracts into a new
  // directory. The && chain stops at the first failure, which seconds_of turns into an abort.
  std::string baseline() const {
    const fs::path out = home.path() / "out";
    return "rm -rf '" + out.string() + "' && mkdir '" + out.string() + "' && tar -xzf '" + archive.string() +
           "' -C '" + out.string() + "' r-0123456789abcdef0123456789abcdef01234567/skills/pick";
  }
};

void BM_UnpackVsTar(benchmark::State& state) {
  static Archive fixture;
  clock_type::duration ours{};
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    {
      // The inner braces destroy the result before the clock is read again, so its clean-up counts
      // towards our time.
      const auto unpacked = sk::remote::unpack(fixture.bytes, {"o/r", "", "skills/pick"});
      if (!unpacked.ok()) std::abort();
    }
    ours += clock_type::now() - t0;
    ++runs;
  }
  double baseline = 0;
  for (int i = 0; i < 3; ++i) baseline += seconds_of(fixture.baseline());
  baseline /= 3;
  const double per_run = std::chrono::duration<double>(ours).count() / static_cast<double>(runs);
  state.counters["archive_mib"] = static_cast<double>(fixture.bytes.size()) / (1024.0 * 1024.0);
  state.counters["tar_ms"] = baseline * 1000;
  state.counters["ours_ms"] = per_run * 1000;
  state.counters["ratio"] = per_run / baseline;
}
BENCHMARK(BM_UnpackVsTar)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
