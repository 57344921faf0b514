// Shared by the Codex adapter tests: a connection request, a temporary Codex
// home and data directory, and Python's tomllib as an independent reader of
// the TOML the adapter writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agents/connect_spec.h"
#include "core/formats/json.h"
#include "support/oracles.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace kovra_agents_test {

namespace fs = std::filesystem;

inline kovra_agents::ConnectSpec spec(std::string key = "sk-relay-0123456789",
                                      std::string model = "gpt-5-codex") {
  kovra_agents::ConnectSpec s;
  s.provider_id = "kovra";
  s.provider_name = "Kovra";
  s.relay_base_url = "https://relay.example.com//";
  s.key = kovra_core::SecretString(std::string_view(key));
  s.model = std::move(model);
  return s;
}

inline std::string fixture(const std::string& name) {
  return kovra_test::read_file(fs::path(KOVRA_FIXTURES_DIR) / "codex" / name);
}

// A line of fixtures/fingerprint_goldens.txt ("<name> <fingerprint>"), which
// tests/tools/derive_fingerprints.py derives independently; "" when missing.
inline std::string golden(std::string_view name) {
  const std::string text =
      kovra_test::read_file(fs::path(KOVRA_FIXTURES_DIR) / "fingerprint_goldens.txt");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ') {
      return std::string(line.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

// The document as tomllib reads it, as JSON; nullopt when tomllib refuses it.
using kovra_test::tomllib;

// A Codex home and a data directory under one temporary folder.
class CodexHome : public ::testing::Test {
 protected:
  kovra_test::TempDir dir;
  kovra_test::EnvGuard codex_home{"CODEX_HOME", (dir.path() / "codex").string()};
  kovra_test::EnvGuard data{"KOVRA_DATA_DIR", (dir.path() / "data").string()};

  void SetUp() override {
    fs::create_directories(dir.path() / "codex");
    fs::create_directories(dir.path() / "data");
  }
  fs::path config() const { return dir.path() / "codex" / "config.toml"; }
  fs::path auth() const { return dir.path() / "codex" / "auth.json"; }
  std::optional<std::string> read(const fs::path& p) const {
    if (!fs::exists(p)) return std::nullopt;
    return kovra_test::read_file(p);
  }
};

}  // namespace kovra_agents_test
