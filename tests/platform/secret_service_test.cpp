#include "platform/secret_service.h"

#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

// Without a session bus the Secret Service cannot be reached: the item store
// reports it as unavailable, and the secure store falls back to its file in
// the data directory.
TEST(SecretServiceTest, WithoutBusTheStoreFallsBackToTheFile) {
  kovra_test::TempDir dir;
  const std::map<std::string, std::optional<std::string>> env = {
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
      {"KOVRA_DATA_DIR", (dir / "data").string()},
      {"KOVRA_VAULT_FILE", std::nullopt},
      {"DISPLAY", std::nullopt},
  };
  const auto cli = [&](std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), KOVRA_VAULT_CLI);
    return kovra_test::run_process(args, env, input);
  };

  const auto backend = cli({"backend"});
  ASSERT_EQ(backend.exit_code, 0) << backend.err;
  EXPECT_EQ(backend.out, "file\n" + (dir / "data" / "vault.json").string() + "\n");

  const auto set = cli({"set", "token"}, "value");
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(kovra_test::read_file(dir / "data" / "vault.json"), "{\n  \"token\": \"dmFsdWU=\"\n}");
  const auto get = cli({"get", "token"});
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out, "value");

  const auto raw = cli({"raw-get", "token"});
  EXPECT_EQ(raw.exit_code, 2);
  const auto error = nlohmann::json::parse(raw.err);
  EXPECT_EQ(error["code"], "VAULT_UNAVAILABLE");
  EXPECT_TRUE(
      error["message"].get<std::string>().starts_with("Couldn't access platform secure storage: "))
      << raw.err;
  EXPECT_FALSE(error.contains("params"));
}

}  // namespace
