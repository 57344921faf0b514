// The machine's process table as the programs that must not run beside a
// writer of their files see it: each process's name and, when asked, its
// executable's path. The real source reads /proc afresh on every call; tests
// put a source of their own in force.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra_platform {

struct ProcessName {
  pid_t pid = 0;
  // The name as the system reports it (bytes, not necessarily UTF-8). The
  // kernel cuts a process's own name to 15 bytes; a cut name is completed
  // from the base name of argv[0] or of the executable when one of them
  // begins with it.
  std::string name;

  bool operator==(const ProcessName&) const = default;
};

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  // Every process running now, in no particular order. Processes that end
  // while the table is read are left out.
  virtual std::vector<ProcessName> processes() = 0;
  // The path of the process's executable; nullopt when the system does not
  // say (another user's process, a kernel thread, a process that ended).
  virtual std::optional<std::string> executable(pid_t pid) = 0;
};

// The /proc reader.
class ProcProcessSource final : public ProcessSource {
 public:
  explicit ProcProcessSource(std::string proc_root = "/proc");
  std::vector<ProcessName> processes() override;
  std::optional<std::string> executable(pid_t pid) override;

 private:
  std::string root_;
};

// The source in force: the /proc reader unless a test put another in place.
ProcessSource& process_source();

// Puts `source` in force for the whole process until destroyed. For tests.
class ScopedProcessSource {
 public:
  explicit ScopedProcessSource(ProcessSource& source);
  ~ScopedProcessSource();
  ScopedProcessSource(const ScopedProcessSource&) = delete;
  ScopedProcessSource& operator=(const ScopedProcessSource&) = delete;

 private:
  ProcessSource* previous_;
};

// One process, told apart from a later one that was given the same pid: its
// pid, its start time (clock ticks after boot) and the id of the boot.
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  std::string boot_id;

  bool operator==(const ProcessIdentity&) const = default;
};

// This process; nullopt when /proc does not say.
std::optional<ProcessIdentity> own_identity();
// Whether the process `who` names still runs (read afresh from /proc).
bool is_running(const ProcessIdentity& who);

}  // namespace kovra_platform
