// The /proc reader on a process table laid out here: names the kernel cut
// to 15 bytes are completed from argv[0] or the executable, the executable
// is absent when its link cannot be read, and entries that are not process
// ids are passed over.
#include "platform/process_source.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kovra_platform::ProcessName;
using namespace std::string_view_literals;

void entry(const fs::path& root, int pid, const std::string& comm, const std::string& cmdline,
           const std::optional<std::string>& exe) {
  const fs::path dir = root / std::to_string(pid);
  fs::create_directories(dir);
  kovra_test::write_file(dir / "comm", comm + "\n");
  kovra_test::write_file(dir / "cmdline", cmdline);
  if (exe) fs::create_symlink(*exe, dir / "exe");
}

TEST(ProcProcessSource, CompletesCutNamesAndReadsExecutables) {
  kovra_test::TempDir proc;
  entry(proc.path(), 100, "Codex Helper (R", std::string("/app/Codex Helper (Renderer)\0--type\0"sv), std::nullopt);
  entry(proc.path(), 101, "abcdefghijklmno", std::string("other\0"sv), "/opt/abcdefghijklmnopq");
  entry(proc.path(), 102, "bash", std::string("-bash\0"sv), "/usr/bin/bash");
  entry(proc.path(), 103, "exactly15bytes!", std::string("x\0"sv), "/bin/y");
  fs::create_directories(proc.path() / "self");
  kovra_test::write_file(proc.path() / "self" / "comm", "self\n");
  fs::create_directories(proc.path() / "104");  // ended while read: no comm

  kovra_platform::ProcProcessSource source(proc.path().string());
  std::vector<ProcessName> table = source.processes();
  std::sort(table.begin(), table.end(), [](const ProcessName& a, const ProcessName& b) { return a.pid < b.pid; });
  EXPECT_EQ(table, (std::vector<ProcessName>{{100, "Codex Helper (Renderer)"},
                                             {101, "abcdefghijklmnopq"},
                                             {102, "bash"},
                                             {103, "exactly15bytes!"}}));
  EXPECT_EQ(source.executable(102), "/usr/bin/bash");
  EXPECT_EQ(source.executable(100), std::nullopt);
  EXPECT_EQ(source.executable(999), std::nullopt);
}

TEST(ProcProcessSource, RealTableHoldsThisProcess) {
  kovra_platform::ProcProcessSource source;
  const std::vector<ProcessName> table = source.processes();
  const auto self = std::find_if(table.begin(), table.end(),
                                 [](const ProcessName& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, table.end());
  EXPECT_TRUE(source.executable(::getpid()).has_value());
}

}  // namespace
