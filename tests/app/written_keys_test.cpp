#include "app/written_keys.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace wk = kovra_app::written_keys;
using kovra_core::vault::Vault;

struct WrittenKeys : ::testing::Test {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard file{"KOVRA_VAULT_FILE", (dir / "vault.json").string()};
  Vault vault = Vault::open();
};

// What is remembered outlives the store's reopening, once each, and only
// what can be told apart as a key or a route.
TEST_F(WrittenKeys, RemembersEachKeyAndRouteOnce) {
  struct Step {
    const char* key;
    const char* url;
  };
  const Step steps[] = {
      {"kv-first-key-0123456789", "https://line.example/v1/"},
      {"kv-first-key-0123456789", "https://line.example/v1"},
      {"short", ""},               // too short to be told apart
      {"two\nlines-of-text", ""},  // no key spans lines
      {"kv-second-key-9876543210", "http://127.0.0.1:8787"},
  };
  for (const Step& s : steps) ASSERT_TRUE(wk::remember(vault, s.key, s.url).ok()) << s.key;
  const Vault reopened = Vault::open();
  const auto got = wk::recall(reopened);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->keys,
            (std::vector<std::string>{"kv-first-key-0123456789", "kv-second-key-9876543210"}));
  EXPECT_EQ(got->urls,
            (std::vector<std::string>{"https://line.example/v1", "http://127.0.0.1:8787"}));
  EXPECT_TRUE(wk::routes_to("ANTHROPIC_BASE_URL=https://line.example/v1/messages", got->urls));
  EXPECT_FALSE(wk::routes_to("https://other.example/v1", got->urls));

  // Kept empty, the entry is gone.
  ASSERT_TRUE(wk::keep(vault, {}).ok());
  auto entry = vault.get(wk::kEntry);
  ASSERT_TRUE(entry.ok());
  EXPECT_FALSE(*entry);
}

// A damaged record reads as empty and is replaced by the next key, never
// stopping the write that remembers it.
TEST_F(WrittenKeys, ADamagedRecordReadsAsEmpty) {
  for (const char* damaged :
       {"", "not json", "[1,2]", R"({"keys":"kv-not-a-list-000"})", R"({"keys":[1,null]})"}) {
    ASSERT_TRUE(vault.set(wk::kEntry, damaged).ok());
    const auto got = wk::recall(vault);
    ASSERT_TRUE(got.ok()) << damaged;
    EXPECT_TRUE(got->keys.empty()) << damaged;
    ASSERT_TRUE(wk::remember(vault, "kv-after-damage-0000").ok()) << damaged;
    EXPECT_EQ(wk::recall(vault)->keys, std::vector<std::string>{"kv-after-damage-0000"}) << damaged;
  }
}

}  // namespace
