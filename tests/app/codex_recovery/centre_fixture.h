// A recovery centre over a real application object and a real Codex home
// (the chat-repair fixture's sessions and databases), with the process
// table and the connection check chosen by the test.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/codex_recovery.h"
#include "app/state.h"
#include "migrate/chat_repair/chat_fixture.h"
#include "support/temp_dir.h"

namespace centre_fixture {

namespace fs = std::filesystem;
namespace recovery = kovra_app::codex_recovery;
using kovra_agents::codex_recovery::TlsRecoveryBackup;
using kovra_agents::codex_recovery::TlsRecoveryView;

// The check of a provider that passes TLS and upgrades: "verified".
TlsRecoveryView verified(std::string token = "snapshot-1");
// The same check with another outcome.
TlsRecoveryView outcome(std::string code, std::string tls, std::string wss, std::string token = "snapshot-1");

class Centre {
 public:
  Centre();
  const fs::path& home() const { return home_path_; }
  chat_fixture::Home& codex() { return home_; }
  kovra_app::state::App& app() { return *app_; }
  const std::string& site() const { return site_; }

  // What the connection check answers from now on.
  void diagnose(kovra_core::Result<TlsRecoveryView> answer);
  // The neighbours: the real history engine and home discovery, the
  // connection check above, no desktop launch.
  recovery::Deps deps() const;

  // The process table the centre reads.
  kovra_migrate_test::FakeProcessSource processes;

  // A home with `n` repairable chats (a notification recorded as a tool
  // output), a state database listing them and a history index.
  std::vector<std::string> repairable(int n);

 private:
  chat_fixture::Home home_;
  fs::path home_path_;
  kovra_test::TempDir dir_;
  kovra_test::EnvGuard data_;
  kovra_test::EnvGuard vault_;
  kovra_test::EnvGuard codex_;
  kovra_platform::ScopedProcessSource scoped_;
  std::shared_ptr<kovra_app::state::App> app_;
  std::string site_;
  struct Answer {
    std::mutex m;
    kovra_core::Result<TlsRecoveryView> value = verified();
  };
  std::shared_ptr<Answer> answer_ = std::make_shared<Answer>();
};

// Every regular file below `root` with its bytes, and every folder (value
// "<dir>"), keyed by the path relative to `root`.
std::map<std::string, std::string> tree(const fs::path& root);

}  // namespace centre_fixture
