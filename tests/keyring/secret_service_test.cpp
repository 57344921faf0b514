// The secure store against a real Secret Service. Run by
// scripts/run-keyring-tests.sh, which starts a private session bus and an
// unlocked throwaway GNOME Keyring and sets KOVRA_TEST_KEYRING=1.
#include "platform/secret_service.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/encoding.h"
#include "core/store/vault.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace vault = kovra_core::vault;
using kovra_test::ProcessResult;
using kovra_test::run_process;

namespace {

// Runs the store against the live keyring and checks each result from outside, through secret-tool
// or a second process, so a value the store merely remembers cannot pass. SetUp must register the
// Secret Service before a test opens a Vault. A test passes its names through entry(), which keeps
// its items apart from those of other runs.
class KeyringTest : public ::testing::Test {
 protected:
  // Declared first because members are built in order and the guard below takes its path from this
  // folder.
  kovra_test::TempDir dir;
  kovra_test::EnvGuard data_dir{"KOVRA_DATA_DIR", (dir / "data").string()};
  kovra_test::EnvGuard vault_file{"KOVRA_VAULT_FILE", std::nullopt};

  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs, so it must cope with
    // nothing having been registered.
    if (std::getenv("KOVRA_TEST_KEYRING") == nullptr) {
      GTEST_SKIP() << "needs a throwaway keyring: run scripts/run-keyring-tests.sh";
    }
    kovra_platform::register_secret_service();
  }
  void TearDown() override { vault::register_keychain(nullptr); }

  // Entry names of their own per test and process, so that tests running at
  // once share the keyring without meeting.
  std::string entry(const std::string& suffix) const {
    // For example, "EdgeValuesAndMissingEntries-4242-edge" in process 4242. The process id also
    // lets a test search the whole keyring for its own leftovers.
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(::getpid()) + "-" + suffix;
  }

  static ProcessResult secret_tool(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), "/usr/bin/secret-tool");
    return run_process(args, {}, input);
  }
  static ProcessResult lookup(const std::string& account) {
    return secret_tool({"lookup", "service", "com.kovrani.desktop", "account", account});
  }
  static ProcessResult cli(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), KOVRA_VAULT_CLI);
    return run_process(args, {}, input);
  }
};

std::string value_of(const vault::Vault& v, std::string_view name) {
  auto r = v.get(name);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() && r.value() ? std::string(r.value()->view()) : "<none>";
}

TEST_F(KeyringTest, ValuesAreSecretServiceItems) {
  const vault::Vault v = vault::Vault::open();
  // Stops here on any other backend, since the secret-tool lookups below would then say nothing
  // about this store.
  ASSERT_EQ(v.backend_name(), "keychain");
  EXPECT_EQ(v.file_path(), dir / "data" / "vault.json");

  const std::string plain = entry("plain");
  ASSERT_TRUE(v.set(plain, "sk-plain 中文").ok());
  EXPECT_EQ(lookup(plain).out, "sk-plain 中文");
  ASSERT_TRUE(v.set(plain, "replaced").ok());
  EXPECT_EQ(lookup(plain).out, "replaced");
  // Replaced in place, not stored a second time.
  const auto items =
      secret_tool({"search", "--all", "service", "com.kovrani.desktop", "account", plain});
  // Must hold before the next comparison: with no secret printed, both searches there would give
  // npos and compare equal.
  ASSERT_NE(items.out.find("secret = replaced"), std::string::npos) << items.out;
  // The first "replaced" is also the last secret of any value, so no second item follows it.
  EXPECT_EQ(items.out.find("secret = replaced"), items.out.rfind("secret = "));
  EXPECT_EQ(items.out.find("secret = sk-plain"), std::string::npos) << items.out;

  // 1,300 characters of three bytes: 3,901 bytes in five chunks, cut inside
  // characters.
  std::string long_value;
  for (int i = 0; i < 1300; ++i) long_value += "键";
  long_value += "!";
  const std::string chunked = entry("chunked");
  ASSERT_TRUE(v.set(chunked, long_value).ok());
  // For a chunked value the item under the entry's own name holds a manifest, and its generation
  // is needed to name the chunk items.
  const std::string manifest_text = lookup(chunked).out;
  const auto m = vault::chunks::manifest(manifest_text);
  ASSERT_TRUE(m.ok() && m.value()) << manifest_text;
  EXPECT_EQ(m.value()->chunks, 5u);
  for (std::uint64_t i = 0; i < 5; ++i) {
    // Chunk 4 starts at byte 3600, where substr stops at the end of the value and gives the
    // remaining 301 bytes.
    EXPECT_EQ(
        lookup(vault::chunks::chunk_name(chunked, m.value()->generation, i)).out,
        kovra_core::encoding::base64_encode(std::string_view(long_value).substr(i * 900, 900)));
  }
  EXPECT_EQ(value_of(v, chunked), long_value);

  // Another process opens the store afresh and reads both.
  const auto other_plain = cli({"get", plain});
  EXPECT_EQ(other_plain.exit_code, 0) << other_plain.err;
  EXPECT_EQ(other_plain.out, "replaced");
  const auto other_chunked = cli({"get", chunked});
  EXPECT_EQ(other_chunked.exit_code, 0) << other_chunked.err;
  EXPECT_EQ(other_chunked.out, long_value);
  // And what it writes, this one reads.
  const std::string written_elsewhere = entry("elsewhere");
  ASSERT_EQ(cli({"set", written_elsewhere}, long_value + long_value).exit_code, 0);
  EXPECT_EQ(value_of(v, written_elsewhere), long_value + long_value);

  // Replacing the chunked value by a short one leaves only the plain item.
  ASSERT_TRUE(v.set(chunked, "short").ok());
  EXPECT_EQ(lookup(chunked).out, "short");
  // The old generation comes from the manifest read earlier; the entry's own item no longer tells
  // where the chunks were.
  EXPECT_NE(lookup(vault::chunks::chunk_name(chunked, m.value()->generation, 0)).exit_code, 0);

  for (const auto& name : {plain, chunked, written_elsewhere}) {
    ASSERT_TRUE(v.remove(name).ok());
    EXPECT_NE(lookup(name).exit_code, 0) << name;
    EXPECT_EQ(value_of(v, name), "<none>");
  }
  // Searches by service alone, so items that a lookup by entry name would miss, such as stray
  // chunks, show up too.
  const auto leftovers = secret_tool({"search", "--all", "service", "com.kovrani.desktop"});
  EXPECT_EQ(leftovers.out.find(std::to_string(::getpid())), std::string::npos) << leftovers.out;
  // The probe only ever reads.
  EXPECT_EQ(leftovers.out.find("__probe__"), std::string::npos) << leftovers.out;
}

TEST_F(KeyringTest, ItemsWrittenByOtherToolsAreRead) {
  const vault::Vault v = vault::Vault::open();
  ASSERT_EQ(v.backend_name(), "keychain");
  const std::string name = entry("tool");
  ASSERT_EQ(secret_tool({"store", "--label=x", "service", "com.kovrani.desktop", "account", name},
                        "from secret-tool")
                .exit_code,
            0);
  EXPECT_EQ(value_of(v, name), "from secret-tool");

  // The same attributes as before, so secret-tool overwrites the item. The bytes FF and FE never
  // occur in UTF-8.
  ASSERT_EQ(secret_tool({"store", "--label=x", "service", "com.kovrani.desktop", "account", name},
                        "bad \xFF\xFE")
                .exit_code,
            0);
  const auto r = v.get(name);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kovra_core::KovraError(kovra_core::ErrorCode::VaultUnavailable,
                                              "Data is not UTF-8 encoded"));
  // Such an item can still be replaced (in place: the name keeps one item)
  // and deleted.
  ASSERT_TRUE(v.set(name, "mine").ok());
  EXPECT_EQ(value_of(v, name), "mine");
  const auto items =
      secret_tool({"search", "--all", "service", "com.kovrani.desktop", "account", name});
  ASSERT_NE(items.out.find("secret = mine"), std::string::npos) << items.out;
  // Stricter than looking for the new value: the first secret printed must also be the last, so
  // exactly one item is left.
  EXPECT_EQ(items.out.find("secret = "), items.out.rfind("secret = ")) << items.out;
  // The set above made the item readable again, so it is spoiled once more to test removal of an
  // unreadable one.
  ASSERT_TRUE(
      secret_tool({"store", "--label=x", "service", "com.kovrani.desktop", "account", name}, "\xFF")
          .exit_code == 0);
  ASSERT_TRUE(v.remove(name).ok());
  EXPECT_NE(lookup(name).exit_code, 0);
}

TEST_F(KeyringTest, EdgeValuesAndMissingEntries) {
  const vault::Vault v = vault::Vault::open();
  ASSERT_EQ(v.backend_name(), "keychain");
  const std::string name = entry("edge");
  EXPECT_EQ(value_of(v, name), "<none>");
  // Removing an entry that was never stored counts as success.
  EXPECT_TRUE(v.remove(name).ok());
  // An empty value is still an entry and must not read back as missing.
  ASSERT_TRUE(v.set(name, "").ok());
  EXPECT_EQ(value_of(v, name), "");
  // A plain value may begin like a manifest; it has to come back unchanged, not be taken for a
  // chunked one.
  const std::string prefixed = std::string(vault::chunks::kManifestPrefix) + "not a manifest";
  ASSERT_TRUE(v.set(name, prefixed).ok());
  EXPECT_EQ(value_of(v, name), prefixed);
  ASSERT_TRUE(v.remove(name).ok());
  EXPECT_EQ(v.get("").error().message(), "Attribute user is invalid: cannot be empty");
}

}  // namespace
