// The binding records of the multi-provider clients: the library store read
// from a real data directory (missing, extra fields, damaged, links), the
// baseline identifiers and labels, and the secure-store recovery records.
#include "app/configuration/local_providers/binding_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/store/vault.h"
#include "support/temp_dir.h"

namespace {

namespace clients = kovra_app::configuration::local_providers::clients;
namespace community = kovra_app::configuration::local_providers::community;
namespace fs = std::filesystem;
using kovra_test::read_file;
using kovra_test::write_file;

struct Dirs {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard data{"KOVRA_DATA_DIR", (dir / "data").string()};
  kovra_test::EnvGuard vault{"KOVRA_VAULT_FILE", (dir / "vault.json").string()};
  kovra_test::EnvGuard gemini{"GEMINI_CLI_HOME", (dir / "home").string()};
};

constexpr const char* kBinding =
    R"({"provider_id":"p1","revision":"r1","digest":"d","baseline_id":"b-1","labels":["gemini:0:x"]})";

TEST(BindingStore, LibraryStoreReadsAndRefusesDamagedOrLinkedFiles) {
  Dirs d;
  auto library = clients::Library::native();
  ASSERT_TRUE(library.ok());
  auto empty = library->load();
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_TRUE(empty->clients.empty());
  fs::create_directories(library->folder());

  const std::string store = library->store_path().string();
  struct Case {
    std::string text;
    bool damaged;
  } cases[] = {
      {std::string(R"({"extra":1,"clients":{"gemini":)") + kBinding + "}}", false},
      {std::string(R"({"clients":{"gemini":{"provider_id":"old","revision":"r","digest":"d",)"
                   R"("baseline_id":"b","labels":[]},"gemini":)") + kBinding + "}}", false},
      {R"({"clients":{"gemini":{"provider_id":"p1","revision":"r1","digest":"d","baseline_id":"b"}}})", true},
      {R"({"clients":{"gemini":{"provider_id":"p1","revision":"r1","digest":"d","baseline_id":"b","labels":"x"}}})", true},
      {std::string(R"({"clients":{}} x)"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(store, c.text);
    auto loaded = library->load();
    if (c.damaged) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().message(), "本地客户端绑定记录损坏，已保留现场。");
      EXPECT_EQ(read_file(store), c.text);
    } else {
      ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
      EXPECT_EQ(loaded->clients.at("gemini").provider_id, "p1");
      EXPECT_TRUE(*library->uses("p1"));
      EXPECT_FALSE(*library->uses("old"));
    }
  }
  // Written back compact, every field, keys in order; the extra field is gone.
  clients::Store s;
  s.clients["opencode"] = {"p2", "r2", "d2", "b2", {"opencode:0:y"}};
  EXPECT_EQ(kovra_core::json::write(s).dump(),
            R"({"clients":{"opencode":{"provider_id":"p2","revision":"r2","digest":"d2",)"
            R"("baseline_id":"b2","labels":["opencode:0:y"]}}})");
  EXPECT_EQ(kovra_core::json::write(clients::Captured{"l", std::nullopt}).dump(),
            R"({"label":"l","content":null})");

  // A link in place of the store, or of its folder, is never followed.
  fs::remove(store);
  write_file(d.dir / "elsewhere.json", R"({"clients":{}})");
  fs::create_symlink(d.dir / "elsewhere.json", store);
  EXPECT_EQ(library->load().error().message(), "客户端配置必须是 16 MiB 以内的普通文件。");
  fs::remove(store);
  fs::rename(library->folder(), d.dir / "real-folder");
  fs::create_symlink(d.dir / "real-folder", library->folder());
  EXPECT_EQ(library->load().error().message(), "客户端配置经过链接或非常规目录，已停止操作。");
}

TEST(BindingStore, BaselineIdentifiersTargetsAndLabels) {
  Dirs d;
  auto library = *clients::Library::native();
  EXPECT_TRUE(library.baseline_path(std::string(100, 'a')).ok());
  EXPECT_EQ(library.baseline_path("1700000000-42-0")->filename(), "1700000000-42-0.json");
  for (std::string bad : {std::string(101, 'a'), std::string(), std::string("a_b"), std::string("a.b")}) {
    EXPECT_EQ(library.baseline_path(bad).error().message(), "客户端原始备份编号无效。") << bad;
  }
  auto gemini = library.targets("gemini");
  ASSERT_TRUE(gemini.ok());
  ASSERT_EQ(gemini->size(), 2u);
  EXPECT_EQ(gemini->at(1).filename(), ".env");
  EXPECT_EQ(library.targets("opencode")->size(), 1u);
  EXPECT_EQ(library.targets("codex").error().message(), "不支持的本地客户端。");
  const std::string label = clients::Library::label("gemini", 1, gemini->at(1));
  EXPECT_TRUE(label.starts_with("gemini:1:"));
  EXPECT_EQ(label.size(), std::string("gemini:1:").size() + 64);
  EXPECT_NE(label, clients::Library::label("gemini", 1, d.dir / "moved" / ".env"));
}

TEST(BindingStore, RecoveryRecordsInTheSecureStore) {
  Dirs d;
  auto vault = kovra_core::vault::Vault::open();
  EXPECT_FALSE(community::binding(vault, "crush")->has_value());
  ASSERT_TRUE(vault.set("community-provider-crush-index",
                        R"({"generation":"g","provider_id":"","revision":"r","path_hash":"h",)"
                        R"("applied":"a"})").ok());
  EXPECT_FALSE(community::binding(vault, "crush")->has_value());
  ASSERT_TRUE(vault.set("community-provider-crush-index",
                        R"({"generation":"g","provider_id":"p","revision":"r","path_hash":"h",)"
                        R"("before":null,"applied":"a"})").ok());
  auto b = community::binding(vault, "crush");
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_EQ((*b)->provider_id, "p");
  EXPECT_FALSE((*b)->before.has_value());
  ASSERT_TRUE(vault.set("community-provider-crush-index", "{").ok());
  EXPECT_EQ(community::binding(vault, "crush").error().message(), "客户端恢复记录损坏，已保留现场。");
  ASSERT_TRUE(vault.set("community-provider-dsh-index", R"({"generation":"g"})").ok());
  EXPECT_EQ(community::dsh::binding(vault).error().message(), "DSH 恢复记录损坏。");

  kovra_test::EnvGuard relative("DSH_HOME", "relative/dsh");
  EXPECT_EQ(community::dsh::folder().error().message(), "DSH 配置目录必须为绝对路径。");
  EXPECT_EQ(community::dsh::path("/d", "web")->string(), "/d/profiles/web/cordis.patch.yml");
  EXPECT_EQ(community::dsh::path("/d", "credentials")->string(), "/d/.credentials.yaml");
  EXPECT_EQ(community::dsh::path("/d", "other").error().message(), "未知 DSH 配置目标。");
}

}  // namespace
