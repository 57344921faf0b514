#include "app/written_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/encoding.h"

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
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

  // Kept empty, the entry is gone.
  ASSERT_TRUE(wk::keep(vault, {}).ok());
  auto entry = vault.get(wk::kEntry);
  ASSERT_TRUE(entry.ok());
  EXPECT_FALSE(*entry);
}

// One entry of the record damaged (each way it can be) or lost forgets no
// key: the other one still names it, the next key is added to both, and the
// damaged entry is written again whole. With no entry whole, nothing smaller
// replaces what the damaged one held: the next key is refused, and both
// entries stay as they were.
TEST_F(WrittenKeys, ADamagedRecordForgetsNothing) {
  const std::string kept = R"({"keys":["kv-before-damage-0000"],"urls":["https://line.example/v1"]})";
  const std::optional<std::string> damages[] = {
      "",
      "not json",
      "[1,2]",
      R"({"keys":"kv-not-a-list-000"})",
      R"({"keys":[1,null]})",
      R"({"keys":["kv-before-damage-0000"],"urls":["https://line.exa)",  // cut short
      R"({"keys":["kv-before-damagf-0000"],"urls":["https://line.example/v1"]})",  // one byte changed
      std::nullopt,  // removed
  };
  for (std::string_view damaged_entry : {wk::kEntry, wk::kSecondEntry}) {
    for (const auto& damage : damages) {
      const std::string label = std::string(damaged_entry) + " as " + damage.value_or("(removed)");
      ASSERT_TRUE(vault.set(wk::kEntry, kept).ok());
      ASSERT_TRUE(vault.set(wk::kSecondEntry, kept).ok());
      ASSERT_TRUE((damage ? vault.set(damaged_entry, *damage) : vault.remove(damaged_entry)).ok()) << label;
      auto got = wk::recall(vault);
      ASSERT_TRUE(got.ok()) << label;
      EXPECT_NE(std::find(got->keys.begin(), got->keys.end(), "kv-before-damage-0000"), got->keys.end()) << label;
      EXPECT_FALSE(wk::damaged(vault).value()) << label;
      ASSERT_TRUE(wk::remember(vault, "kv-after-damage-0000").ok()) << label;
      for (std::string_view entry : {wk::kEntry, wk::kSecondEntry}) {
        const auto text = vault.get(entry).value();
        ASSERT_TRUE(text) << label << ": " << entry;
        ASSERT_TRUE(wk::whole(text->view())) << label << ": " << entry;
        const wk::Written both = wk::parse(text->view());
        for (const char* key : {"kv-before-damage-0000", "kv-after-damage-0000"}) {
          EXPECT_NE(std::find(both.keys.begin(), both.keys.end(), key), both.keys.end())
              << label << ": " << entry << " lost " << key;
        }
        EXPECT_EQ(both.urls, std::vector<std::string>{"https://line.example/v1"}) << label;
      }
    }
  }

  // Neither entry whole: refused, nothing replaced.
  const std::string cut = R"({"keys":["kv-before-damage-0000","kv-second-before-00)";
  ASSERT_TRUE(vault.set(wk::kEntry, cut).ok());
  ASSERT_TRUE(vault.remove(wk::kSecondEntry).ok());
  EXPECT_TRUE(wk::damaged(vault).value());
  const auto refused = wk::remember(vault, "kv-after-damage-0000");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), kovra_core::ErrorCode::VaultUnavailable);
  EXPECT_EQ(vault.get(wk::kEntry).value()->view(), cut);
  EXPECT_FALSE(vault.get(wk::kSecondEntry).value());
}

// An entry whose stored form no longer decodes reads as no entry to the
// store, yet is no lost record: the other entry stands for it, and the next
// key writes both again.
TEST_F(WrittenKeys, AnEntryTheStoreCannotDecodeIsDamagedNotGone) {
  const std::string kept = R"({"keys":["kv-before-damage-0000"],"urls":[]})";
  ASSERT_TRUE(vault.set(wk::kEntry, kept).ok());
  const fs::path file = dir / "vault.json";
  std::string text = kovra_test::read_file(file);
  const std::string encoded = kovra_core::encoding::base64_encode(kept);
  ASSERT_NE(text.find(encoded), std::string::npos);
  text.replace(text.find(encoded), 1, "*");  // no base64 any more
  kovra_test::write_file(file, text);
  EXPECT_FALSE(vault.get(wk::kEntry).value());
  EXPECT_TRUE(vault.holds_unreadable(wk::kEntry).value());
  EXPECT_TRUE(wk::damaged(vault).value());
  EXPECT_FALSE(wk::remember(vault, "kv-after-damage-0000").ok());
  EXPECT_EQ(kovra_test::read_file(file), text);
}

}  // namespace
