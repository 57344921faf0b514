// A community client bound, examined and restored with its record and journal
// in a real Secret Service, and a change cut short by a crash settled by the
// next status in another process. Run by scripts/run-keyring-tests.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/community_clients.h"
#include "app/configuration/local_providers/community.h"
#include "app/transactions/transaction_support.h"
#include "platform/secret_service.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace community = kovra_app::configuration::local_providers::community;
using kovra_core::vault::Vault;
using kovra_test::content;
using kovra_test::put;

class CommunityKeyring : public ::testing::Test {
 protected:
  kovra_test::TempDir dir;
  kovra_test::EnvGuard home{"HOME", (dir / "home").string()};
  kovra_test::EnvGuard data_dir{"KOVRA_DATA_DIR", (dir / "data").string()};
  kovra_test::EnvGuard vault_file{"KOVRA_VAULT_FILE", std::nullopt};
  kovra_test::EnvGuard openclaw_home{"XDG_CONFIG_HOME", std::nullopt};

  void SetUp() override {
    if (std::getenv("KOVRA_TEST_KEYRING") == nullptr) {
      GTEST_SKIP() << "needs a throwaway keyring: run scripts/run-keyring-tests.sh";
    }
    kovra_platform::register_secret_service();
    fs::create_directories(dir / "home");
  }
  void TearDown() override {
    if (std::getenv("KOVRA_TEST_KEYRING") != nullptr) {
      const Vault vault = Vault::open();
      for (const std::string& name : {community::keys("openclaw").first, community::keys("openclaw").second}) {
        (void)vault.remove(name);
      }
    }
    kovra_core::vault::register_keychain(nullptr);
  }
};

TEST_F(CommunityKeyring, ApplyStatusRestoreAndACrashSettled) {
  const fs::path file(*kovra_app::community_clients::path("openclaw"));
  const std::string original = "{\n  // mine\n  \"theme\": \"dark\"\n}\n";
  put(file, original);
  kovra_core::settings::LocalProvider p;
  p.id = "provider-a";
  p.revision = "rev-1";
  p.agent = "openclaw";
  p.name = "Relay";
  p.base_url = "https://relay.example.com/v1";
  p.model = "model-a";
  p.api_format = "openai_chat";

  // The child talks to the Secret Service on a connection of its own, made
  // after the fork; it is killed once the journal is in the keyring and the
  // file written (the steps: "marker-removed" of the recovery that opens the
  // fingerprint and the apply, then "marker-written", "journal-stored",
  // "client-written").
  EXPECT_TRUE(kovra_test::run_crashing(5, [&] {
    const Vault vault = Vault::open();
    (void)community::apply(vault, p, "sk-keyring-aaaa", *community::fingerprint(vault, "openclaw"));
  }));
  ASSERT_TRUE(content(file).has_value());
  EXPECT_NE(content(file)->find("sk-keyring-aaaa"), std::string::npos) << "the crash came after the write";

  const Vault vault = Vault::open();
  ASSERT_EQ(vault.backend(), Vault::Backend::Keychain);
  EXPECT_TRUE(vault.get(community::keys("openclaw").second)->has_value()) << "the journal outlived the child";
  EXPECT_EQ(*community::status(vault, p), "saved");
  EXPECT_EQ(content(file), original) << "rolled back before the status was given";
  EXPECT_FALSE(vault.get(community::keys("openclaw").second)->has_value());

  ASSERT_TRUE(community::apply(vault, p, "sk-keyring-aaaa", *community::fingerprint(vault, "openclaw")).ok());
  EXPECT_EQ(*community::status(vault, p), "registered");
  ASSERT_TRUE(community::restore(vault, p, *community::fingerprint(vault, "openclaw")).ok());
  EXPECT_EQ(content(file), original);
}

}  // namespace
