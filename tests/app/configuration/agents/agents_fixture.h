// A real application object on a temporary home: data folder, file vault,
// Codex and Claude Code folders, and a PATH of one fake-tool folder. Events
// the App sends are collected by `events()`.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/installer/installer_support.h"
#include "app/events.h"
#include "app/state.h"
#include "core/store/settings.h"
#include "support/temp_dir.h"

namespace kovra_agents_app_test {

namespace fs = std::filesystem;

using kovra_installer_test::write_script;

// Node.js 22 and an npm in `dir` whose "install" lays out the package named
// in its arguments as the registry's does, and whose "view" answers `latest`.
inline void write_fake_node_and_npm(const fs::path& dir, const std::string& latest = "0.50.0") {
  write_script(dir / "node", "echo v22.11.0");
  write_script(
      dir / "npm",
      "case \"$1\" in --version) echo 10.9.0; exit 0;; config) exit 1;;\n"
      "  view) echo '\"" + latest + "\"'; exit 0;; esac\n"
      "prefix=; for a in \"$@\"; do case \"$a\" in --prefix=*) prefix=\"${a#--prefix=}\";; esac; "
      "done\n"
      "case \"$*\" in\n"
      "*@anthropic-ai/claude-code*)\n"
      "  pkg=\"$prefix/lib/node_modules/@anthropic-ai/claude-code\"\n"
      "  mkdir -p \"$pkg/bin\" \"$prefix/bin\"\n"
      "  echo '{\"bin\":{\"claude\":\"bin/claude.exe\"}}' > \"$pkg/package.json\"\n"
      "  printf '#!/bin/sh\\necho \"2.1.351 (Claude Code)\"\\n' > \"$pkg/bin/claude.exe\"\n"
      "  chmod 755 \"$pkg/bin/claude.exe\"\n"
      "  ln -s ../lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe \"$prefix/bin/claude\";;\n"
      "*@openai/codex*)\n"
      "  mkdir -p \"$prefix/bin\"\n"
      "  printf '#!/bin/sh\\necho codex-cli 0.50.0\\n' > \"$prefix/bin/codex\"\n"
      "  chmod 755 \"$prefix/bin/codex\";;\n"
      "esac\n");
}

class AgentsAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(fakebin());
    ASSERT_TRUE(kovra_core::settings::Settings::defaults().save().ok());
    auto created = kovra_app::state::App::create();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    app_ = *created;
    receiver_.emplace(app_->subscribe());
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path fakebin() const { return dir_ / "fakebin"; }
  fs::path bin() const { return home() / ".kovra" / "bin"; }

  // The install_progress stages sent since the last call.
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (;;) {
      auto got = receiver_->try_recv();
      if (!got.value) break;
      if (const auto* p = std::get_if<kovra_app::InstallProgress>(&*got.value))
        out.push_back(p->stage);
    }
    return out;
  }

  kovra_test::TempDir dir_;
  kovra_test::TempDir tmp_;
  kovra_test::EnvGuard tmpdir_{"TMPDIR", tmp_.path().string()};
  kovra_test::EnvGuard home_{"HOME", (dir_ / "home").string()};
  kovra_test::EnvGuard codex_{"CODEX_HOME", (dir_ / "home" / ".codex").string()};
  kovra_test::EnvGuard claude_{"CLAUDE_CONFIG_DIR", (dir_ / "home" / ".claude").string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  kovra_test::EnvGuard path_{"PATH", (dir_ / "fakebin").string() + ":/usr/bin:/bin"};
  kovra_test::EnvGuard registry_{"CODEX_SETUP_NPM_REGISTRY", std::nullopt};
  kovra_test::EnvGuard shell_{"SHELL", "/bin/bash"};
  std::shared_ptr<kovra_app::state::App> app_;
  std::optional<kovra_app::EventReceiver> receiver_;
};

}  // namespace kovra_agents_app_test
