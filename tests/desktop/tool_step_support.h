// What the tests of the tools' whole steps share: the tools' files, the
// manifest and the settings file taken and put back between runs, a disk
// that fills up at the n-th file written, the next start of the
// application, and a Codex connection cut short whose recovery point lost
// its record.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/codex.h"
#include "agents/manifest.h"
#include "app/configuration/recovery.h"
#include "core/atomic.h"
#include "core/paths.h"
#include "desktop/agent_support.h"
#include "support/commit_points.h"

namespace kovra_test {

// The tools' files in `folders`, the manifest, the settings file and the
// files `also` as the page's commands leave them, put back at will: a test's
// walk starts each run from them.
struct ToolRecords {
  std::vector<std::filesystem::path> folders;
  std::map<std::filesystem::path, std::optional<std::string>> files;

  static ToolRecords take(std::vector<std::filesystem::path> folders,
                          std::vector<std::filesystem::path> also = {}) {
    ToolRecords out;
    std::vector<std::filesystem::path> paths = std::move(also);
    paths.push_back(kovra_core::paths::manifest_path());
    paths.push_back(kovra_core::paths::settings_path());
    for (const auto& folder : folders) {
      for (const auto& e : std::filesystem::directory_iterator(folder)) paths.push_back(e.path());
    }
    for (const auto& p : paths) {
      out.files[p] = std::filesystem::exists(p) ? std::optional<std::string>(read_bytes(p))
                                                : std::nullopt;
    }
    out.folders = std::move(folders);
    return out;
  }
  // The files as taken; the copies and marks of later runs gone; the
  // settings held in memory read again, as a start reads them.
  void put_back(kovra_app::state::App& app) const {
    for (const auto& folder : folders) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
    }
    std::filesystem::remove_all(kovra_core::paths::backups_dir());
    std::filesystem::remove_all(kovra_core::paths::app_data_dir() / "pending-tool-writes");
    for (const auto& [p, bytes] : files) {
      if (bytes) {
        write_bytes(p, *bytes);
      } else {
        std::filesystem::remove(p);
      }
    }
    *app.settings.write() = kovra_core::settings::Settings::load().value();
  }
};

// Every file under `folders`, the manifest and the settings file with its
// bytes and its time, put back exactly so (a time a storage fault keeps
// included): the cases of a test start from one state made once.
struct FrozenFiles {
  std::vector<std::filesystem::path> folders;
  std::map<std::filesystem::path, std::pair<std::string, std::filesystem::file_time_type>> files;

  static FrozenFiles take(std::vector<std::filesystem::path> folders,
                          std::vector<std::filesystem::path> also = {}) {
    FrozenFiles out;
    std::vector<std::filesystem::path> paths = std::move(also);
    paths.push_back(kovra_core::paths::manifest_path());
    paths.push_back(kovra_core::paths::settings_path());
    for (const auto& folder : folders) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) paths.push_back(e.path());
      }
    }
    for (const auto& p : paths) {
      if (std::filesystem::exists(p)) out.files[p] = {read_bytes(p), std::filesystem::last_write_time(p)};
    }
    out.folders = std::move(folders);
    return out;
  }
  void put_back(kovra_app::state::App& app) const {
    for (const auto& folder : folders) std::filesystem::remove_all(folder);
    std::filesystem::remove(kovra_core::paths::manifest_path());
    for (const auto& [p, file] : files) {
      write_bytes(p, file.first);
      std::filesystem::last_write_time(p, file.second);
    }
    *app.settings.write() = kovra_core::settings::Settings::load().value();
  }
};

// A copy cut to `keep` bytes, its time kept, as a storage fault leaves it.
inline void cut_keeping_time(const std::filesystem::path& p, std::size_t keep) {
  const auto time = std::filesystem::last_write_time(p);
  write_bytes(p, read_bytes(p).substr(0, keep));
  std::filesystem::last_write_time(p, time);
}

inline std::map<std::filesystem::path, std::string> folder_bytes(
    const std::filesystem::path& folder) {
  std::map<std::filesystem::path, std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    out[it->path()] = read_bytes(it->path());
  }
  return out;
}

// The next start of the application: interrupted tool writes are settled,
// then the settings are read.
inline void next_start(kovra_app::state::App& app) {
  ASSERT_TRUE(kovra_app::configuration::recover_tool_writes_at_start(*app.vault).ok());
  *app.settings.write() = kovra_core::settings::Settings::load().value();
}

// A disk that fills up at the n-th file created through the atomic write's
// seam, and with `stays` stays full for as long as it is in place.
class FullFromWrite : public kovra_core::atomic::FsOps {
 public:
  FullFromWrite(int at, bool stays) : at_(at), stays_(stays) {}
  int open(const char* path, int flags, mode_t mode) override {
    if (full(path, flags)) return -1;
    return FsOps::open(path, flags, mode);
  }
  int openat(int dir, const char* path, int flags, mode_t mode) override {
    if (full(path, flags)) return -1;
    return FsOps::openat(dir, path, flags, mode);
  }
  void sleep_for(std::chrono::milliseconds) override {}
  int seen() const { return seen_; }
  // The temporary file of the write that found the disk full first.
  const std::string& first_refused() const { return first_refused_; }

 private:
  bool full(const char* path, int flags) {
    if ((flags & O_CREAT) == 0) return false;
    ++seen_;
    if (seen_ < at_ || (seen_ > at_ && !stays_)) return false;
    if (seen_ == at_) first_refused_ = std::filesystem::path(path).filename().string();
    errno = ENOSPC;
    return true;
  }
  int at_;
  bool stays_;
  int seen_ = 0;
  std::string first_refused_;
};

// A Codex connection over the files as they are now, killed at its first
// commit point after config.toml holds the relay and before the manifest
// records the copy pinned before it; its recovery point then loses its
// record (unless `lose_record` is false), so that start-up cannot roll it
// back. The point's folder.
inline std::filesystem::path cut_short_codex_connection(AgentsFixture& f, kovra_app::state::App& app,
                                                        bool lose_record = true) {
  const ToolRecords before = ToolRecords::take({f.codex_dir()});
  for (int at = 1; at < 60; ++at) {
    before.put_back(app);
    const auto preview = f.call("preview_agent_config", {{"req", f.request("codex")}});
    EXPECT_EQ(preview.kind, kovra_desktop::commands::Reply::Kind::Ok) << preview.to_wire();
    const bool killed = run_until_commit(at, [&] {
      ::alarm(120);
      (void)f.call("apply_agent_config", {{"previewId", preview.value["preview_id"]}});
    });
    if (!killed) break;
    const std::filesystem::path point = kovra_core::paths::backups_dir() / "configuration" /
                                        preview.value["preview_id"].get<std::string>() / "codex";
    auto recorded = kovra_agents::manifest::Manifest::load();
    if (!std::filesystem::exists(point / std::string(kovra_app::configuration::kInProgressName)) ||
        read_bytes(f.codex_dir() / "config.toml").find(f.main.base()) == std::string::npos ||
        !recorded.ok() || kovra_agents::codex::has_pinned_original(*recorded)) {
      continue;
    }
    if (lose_record) std::filesystem::remove(point / "ledger.json");
    return point;
  }
  ADD_FAILURE() << "no commit point left the connection cut short and unrecorded";
  return {};
}

}  // namespace kovra_test
