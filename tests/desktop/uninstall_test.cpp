// Undo-everything through the dispatcher over a real application object:
// connected Codex and Claude Code, an additional client's receipt, published
// binaries in every state, the sign-in and the secure store, and the
// community clients bound over a keychain-backed store.
#include "desktop/uninstall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "agents/additional_clients/client_files.h"
#include "agents/additional_clients/gemini.h"
#include "agents/additional_clients/undo.h"
#include "agents/manifest.h"
#include "app/community_clients.h"
#include "app/configuration/local_providers/community.h"
#include "app/configuration/local_providers/community_support.h"
#include "app/configuration/local_providers/modes.h"
#include "app/configuration/point_marks.h"
#include "app/configuration/recovery.h"
#include "app/local_proxy/manager.h"
#include "app/written_keys.h"
#include "core/digest.h"
#include "core/paths.h"
#include "core/store/vault_file.h"
#include "desktop/additional_client_commands.h"
#include "desktop/agent_support.h"
#include "desktop/tool_step_support.h"

namespace {

namespace fs = std::filesystem;
using kovra_agents::additional_clients::ConfigUndo;
using kovra_agents::additional_clients::UndoFile;
using kovra_desktop::commands::Reply;
using kovra_test::PageJson;
using kovra_test::read_bytes;
using kovra_test::write_bytes;

constexpr fs::perms kUserBits =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

struct UninstallTest : ::testing::Test, kovra_test::AgentsFixture {
  void SetUp() override { start_agents(); }

  void connect(const std::string& tool) {
    const Reply preview = call("preview_agent_config", {{"req", request(tool)}});
    ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
    const Reply applied = call("apply_agent_config", {{"previewId", preview.value["preview_id"]}});
    ASSERT_EQ(applied.kind, Reply::Kind::Ok) << applied.to_wire();
  }

  // A client file connected through a receipt: `original` before, `written` now.
  void receipt(const std::string& client, const fs::path& file, const std::string& original,
               const std::string& written) {
    write_bytes(file, written);
    const auto stored = ConfigUndo({UndoFile{file, original, written}}).to_json();
    ASSERT_TRUE(stored.ok());
    ASSERT_TRUE(app->vault->set("additional-original-" + client, stored->view()).ok());
  }

  // Codex and Claude Code connected over the user's files: the files
  // undo-everything puts back as they were before and after (a file that is
  // not there reads as none), and the records to start each round from.
  struct TwoTools {
    std::map<std::string, std::optional<std::string>> original, connected;
    kovra_test::ToolRecords records;
  };
  std::map<std::string, std::optional<std::string>> two_tools_files() const {
    std::map<std::string, std::optional<std::string>> out;
    for (const fs::path& p : {codex_dir() / "config.toml", codex_dir() / "auth.json",
                              claude_dir() / "settings.json"}) {
      out[p.string()] = fs::exists(p) ? std::optional<std::string>(read_bytes(p)) : std::nullopt;
    }
    return out;
  }
  TwoTools connect_two_tools() {
    TwoTools out;
    out.original = two_tools_files();
    connect("codex");
    connect("claude");
    out.connected = two_tools_files();
    out.records = kovra_test::ToolRecords::take({codex_dir(), claude_dir()}, {dir_ / "vault.json"});
    return out;
  }

  std::map<std::string, std::string> vault_entries() const {
    auto map = kovra_core::vault::read_map(dir_ / "vault.json");
    EXPECT_TRUE(map.ok());
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : map->entries) out[k] = std::string(v.view());
    return out;
  }
};

TEST_F(UninstallTest, PutsEverythingBackAndLeavesNoSecretBehind) {
  const std::string codex_config = "# mine\nmodel = \"o3\"\n";
  const std::string claude_settings =
      "{\n  \"env\": {\n    \"KEEP_ME\": \"1\"\n  },\n  \"theme\": \"dark\"\n}\n";
  write_bytes(codex_dir() / "config.toml", codex_config);
  write_bytes(claude_dir() / "settings.json", claude_settings);
  connect("codex");
  connect("claude");
  // Gemini CLI connected over the user's own files, readable by others.
  const std::string gemini_settings = "{\n  \"theme\": \"dark\",\n  \"mine\": [1, 2]\n}\n";
  write_bytes(dir_ / "gemini/settings.json", gemini_settings);
  write_bytes(dir_ / "gemini/.env", "A=1\n");
  for (const char* name : {"settings.json", ".env"}) fs::permissions(dir_ / "gemini" / name, kUserBits);
  {
    auto connected = kovra_agents::additional_clients::gemini_apply_with_receipt(
        dir_ / "gemini", "https://relay.example", "gemini-secret-key", "gemini-2.5-pro", std::nullopt);
    ASSERT_TRUE(connected.ok()) << connected.error().to_string();
    const auto stored = connected->to_json();
    ASSERT_TRUE(stored.ok());
    ASSERT_TRUE(app->vault->set("additional-original-gemini", stored->view()).ok());
  }

  // Published binaries: as installed, replaced by the user, never recorded,
  // and one an interrupted earlier run already removed.
  const fs::path bin = dir_ / "home/.kovra/bin";
  write_bytes(bin / "codex", "codex binary");
  write_bytes(bin / "claude", "claude binary");
  write_bytes(bin / "node", "node binary");
  {
    auto m = *kovra_agents::manifest::Manifest::load();
    for (const char* name : {"codex", "claude", "node", "gone"}) {
      m.binaries.push_back((bin / name).string());
    }
    m.binary_sha256[(bin / "codex").string()] = kovra_core::digest::sha256_hex("codex binary");
    m.binary_sha256[(bin / "claude").string()] = kovra_core::digest::sha256_hex("as installed");
    m.binary_sha256[(bin / "gone").string()] = kovra_core::digest::sha256_hex("gone");
    ASSERT_TRUE(m.save().ok());
  }
  // Secrets the application keeps besides the bindings.
  for (const char* name : {"personal-key-cache-v1-7", "oidc-access-cache-v1", "local-provider-key-x"}) {
    ASSERT_TRUE(app->vault->set(name, "secret").ok());
  }

  const Reply r = call("uninstall_revert");
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  const PageJson expected = {
      "additional client restored gemini",
      "codex config/auth restored to pre-connect originals",
      "claude settings env reverted",
      "removed " + (bin / "codex").string(),
      "preserved user-modified binary " + (bin / "claude").string(),
      "preserved user-modified binary " + (bin / "node").string(),
      "already absent " + (bin / "gone").string(),
      // Claude Code's disconnect left a rolling copy with the key.
      "keys this application wrote taken out of kept copies: 1",
      "signed out; refresh token revocation sent",
      "all secure store entries of com.kovrani.desktop deleted",
  };
  EXPECT_EQ(r.value, expected);

  EXPECT_EQ(read_bytes(codex_dir() / "config.toml"), codex_config);
  EXPECT_EQ(read_bytes(claude_dir() / "settings.json"), claude_settings);
  EXPECT_EQ(read_bytes(dir_ / "gemini/.env"), "A=1\n");
  EXPECT_EQ(read_bytes(dir_ / "gemini/settings.json"), gemini_settings);
  for (const char* name : {"settings.json", ".env"}) {
    EXPECT_EQ(fs::status(dir_ / "gemini" / name).permissions() & fs::perms::all, kUserBits) << name;
  }
  EXPECT_FALSE(fs::exists(bin / "codex"));
  EXPECT_EQ(read_bytes(bin / "claude"), "claude binary");
  EXPECT_TRUE(vault_entries().empty());
  EXPECT_EQ(revocations.load(), 1);
  {
    auto s = kovra_core::settings::Settings::load();
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s->agents.empty());
    EXPECT_FALSE(s->cli_key_masked.has_value());
  }
  auto m = kovra_agents::manifest::Manifest::load();
  EXPECT_TRUE(m->binaries.empty());
  EXPECT_TRUE(m->binary_sha256.empty());
}

TEST_F(UninstallTest, RefusesWhileAConnectionModeOrProviderBindingIsActive) {
  connect("codex");
  const std::string config = read_bytes(codex_dir() / "config.toml");
  ASSERT_TRUE(app->update_settings([](auto& s) { s.connection_modes["claude"].mode = "route"; }).ok());
  ASSERT_TRUE(app->vault->set("community-provider-pi-index",
                              R"({"generation":"g","provider_id":"p1","revision":"r","path_hash":"h",)"
                              R"("before":null,"applied":"x","model":null})")
                  .ok());
  // A change cut short: only its journal is left, and the file may hold the key.
  ASSERT_TRUE(app->vault->set("community-provider-copilot-journal", "{}").ok());
  const auto before = vault_entries();
  const Reply r = call("uninstall_revert");
  ASSERT_EQ(r.kind, Reply::Kind::Failed) << r.to_wire();
  EXPECT_EQ(r.value["code"], "CONFIG_AMBIGUOUS");
  EXPECT_EQ(r.value["params"]["active"],
            PageJson({"connection mode claude", "provider binding pi", "provider binding copilot"}));
  // In words: which client to restore first, and where on the page.
  EXPECT_EQ(r.value["params"]["restore_first"],
            PageJson({"Claude Code CLI：接入配置 → 客户端选 Claude Code CLI → 在用的服务商「更多」→ 恢复接入前配置",
                      "Pi：接入配置 → 客户端选 Pi → 在用的服务商「更多」→ 恢复接入前配置",
                      "Copilot CLI：接入配置 → 客户端选 Copilot CLI → 在用的服务商「更多」→ 恢复接入前配置"}));
  EXPECT_EQ(r.value["message"].get<std::string>().find("provider binding"), std::string::npos);
  EXPECT_EQ(read_bytes(codex_dir() / "config.toml"), config);
  EXPECT_EQ(vault_entries(), before);
  EXPECT_EQ(revocations.load(), 0);
}

// The application over a keychain-backed store, which the community
// bindings require, holding the fixture's sign-in and command-line key.
struct UninstallBoundTest : UninstallTest {
  void SetUp() override {
    kovra_core::vault::register_keychain([keychain = keychain_] { return keychain; });
    const kovra_core::vault::Vault store = kovra_core::vault::Vault::open();
    ASSERT_EQ(store.backend(), kovra_core::vault::Vault::Backend::Keychain);
    ASSERT_TRUE(store.set("oidc-session", kovra_test::stored_session()).ok());
    ASSERT_TRUE(store.set("cli-key", kovra_test::kCliKey).ok());
    UninstallTest::SetUp();
  }
  void TearDown() override { kovra_core::vault::register_keychain(nullptr); }

  std::shared_ptr<kovra_test::FolderStore> keychain_ =
      std::make_shared<kovra_test::FolderStore>(dir_ / "keychain");
  kovra_test::EnvGuard no_file_{"KOVRA_VAULT_FILE", std::nullopt};
  std::vector<std::unique_ptr<kovra_test::EnvGuard>> unset_ = [] {
    std::vector<std::unique_ptr<kovra_test::EnvGuard>> v;
    for (const char* name :
         {"COPILOT_PROVIDER_BASE_URL", "COPILOT_HOME", "CODEBUDDY_CONFIG_DIR", "DSH_HOME",
          "KIMI_CODE_HOME", "QODER_CONFIG_DIR", "QODERCN_CONFIG_DIR", "HERMES_HOME",
          "PI_CODING_AGENT_DIR", "PI_CONFIG_DIR", "MINIMAX_DATA_DIR", "MAVIS_DATA_DIR"}) {
      v.push_back(std::make_unique<kovra_test::EnvGuard>(name, std::nullopt));
    }
    return v;
  }();
};

TEST_F(UninstallBoundTest, EveryBoundCommunityClientIsNamedUntilItsOwnRestoreGivesTheFileBack) {
  namespace community = kovra_app::configuration::local_providers::community;
  ASSERT_EQ(app->vault->backend(), kovra_core::vault::Vault::Backend::Keychain);
  // The user's files from before: the client's own sample where there is
  // one, readable by others; the other clients had none.
  const std::map<std::string, std::string> samples = {
      {"omp", "omp_models.yml"},       {"kimi", "kimi_config.toml"},
      {"grokbuild", "grok_config.toml"}, {"qoder", "qoder_settings.jsonc"},
      {"mcode", "mcode_config.yaml"},  {"copilot", "copilot_providers.json"},
      {"codebuddy", "codebuddy_models.json"}, {"zcode", "zcode_provider_config.json"},
  };
  const std::map<std::string, std::string> labels = {
      {"pi", "Pi"}, {"omp", "Oh My Pi"}, {"hermes", "Hermes Agent"}, {"openclaw", "OpenClaw"},
      {"kimi", "Kimi Code"}, {"mcode", "MiniMax Code"}, {"qoder", "Qoder CLI 国际版"},
      {"qoder_cn", "Qoder CLI 国内版"}, {"grokbuild", "Grok Build"}, {"zcode", "ZCode"},
      {"copilot", "Copilot CLI"}, {"codebuddy", "CodeBuddy"}, {"dsh", "DeepSeek Harness"},
  };
  struct Bound {
    std::string client;
    kovra_core::settings::LocalProvider provider;
    std::vector<fs::path> files;
  };
  std::vector<Bound> bound;
  std::map<fs::path, std::optional<std::string>> before;
  for (std::string_view id : kovra_app::community_clients::clients()) {
    const std::string client(id);
    SCOPED_TRACE(client);
    Bound b{client, kovra_test::provider(client, "provider-" + client, "model-a"), {}};
    const auto targets = community::target(client);
    ASSERT_TRUE(targets.ok()) << targets.error().to_string();
    for (const std::string& f : *targets) b.files.emplace_back(f);
    if (samples.contains(client)) {
      write_bytes(b.files.front(),
                  kovra_test::read_file(std::string(KOVRA_FIXTURES_DIR) + "/community_clients/" +
                                        samples.at(client)));
    } else if (client == "dsh") {
      write_bytes(b.files.at(1), "# mine\n- id: user-plugin\n");
    }
    for (const fs::path& f : b.files) {
      if (fs::exists(f)) fs::permissions(f, kUserBits);
      before[f] = kovra_test::content(f);
    }
    const auto fp = community::fingerprint(*app->vault, client);
    ASSERT_TRUE(fp.ok()) << fp.error().to_string();
    const auto applied = community::apply(*app->vault, b.provider, "sk-bound-" + client, *fp);
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    bound.push_back(std::move(b));
  }
  ASSERT_EQ(bound.size(), labels.size()) << "a client without a label here";
  std::map<fs::path, std::optional<std::string>> written;
  for (const auto& [f, text] : before) written[f] = kovra_test::content(f);

  const auto holds_a_key = [&] {
    std::vector<std::string> out;
    for (const Bound& b : bound) {
      for (const fs::path& f : b.files) {
        if (fs::exists(f) && read_bytes(f).find("sk-bound-") != std::string::npos) {
          out.push_back(f.string());
        }
      }
    }
    return out;
  };
  // Each refusal names every client still bound and where its restore is;
  // each client's own restore then gives its files back, bytes and mode.
  for (std::size_t next = 0; next < bound.size(); ++next) {
    PageJson active = PageJson::array();
    PageJson steps = PageJson::array();
    for (std::size_t i = next; i < bound.size(); ++i) {
      const std::string& label = labels.at(bound[i].client);
      active.push_back("provider binding " + bound[i].client);
      steps.push_back(label + "：接入配置 → 客户端选 " + label + " → 在用的服务商「更多」→ 恢复接入前配置");
    }
    const Reply r = call("uninstall_revert");
    ASSERT_EQ(r.kind, Reply::Kind::Failed) << r.to_wire();
    EXPECT_EQ(r.value["code"], "CONFIG_AMBIGUOUS");
    EXPECT_EQ(r.value["params"]["active"], active);
    EXPECT_EQ(r.value["params"]["restore_first"], steps);
    for (std::size_t i = next; i < bound.size(); ++i) {
      for (const fs::path& f : bound[i].files) {
        EXPECT_EQ(kovra_test::content(f), written.at(f)) << "refused before touching " << f;
      }
    }

    const Bound& b = bound[next];
    SCOPED_TRACE(b.client);
    const auto fp = community::fingerprint(*app->vault, b.client);
    ASSERT_TRUE(fp.ok()) << fp.error().to_string();
    const auto restored = community::restore(*app->vault, b.provider, *fp);
    ASSERT_TRUE(restored.ok()) << restored.error().to_string();
    for (const fs::path& f : b.files) {
      EXPECT_EQ(kovra_test::content(f), before.at(f)) << f;
      if (before.at(f)) {
        EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, kUserBits) << f;
      }
    }
  }

  const Reply r = call("uninstall_revert");
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  EXPECT_TRUE(holds_a_key().empty());
  EXPECT_TRUE(fs::is_empty(dir_ / "keychain")) << "no record of any binding is left";
  for (const auto& [f, text] : before) EXPECT_EQ(kovra_test::content(f), text) << f;
}

TEST_F(UninstallTest, AnInvalidReceiptStopsAfterTheEarlierClientsAndBeforeCodex) {
  connect("codex");
  const std::string config = read_bytes(codex_dir() / "config.toml");
  receipt("gemini", dir_ / "gemini/.env", "A=1\n", "A=2\n");
  receipt("claude_desktop", dir_ / "claude-desktop/config.json", "{}", "{\"x\":1}");
  ASSERT_TRUE(app->vault->set("additional-original-workbuddy", "not json").ok());

  const Reply r = call("uninstall_revert");
  ASSERT_EQ(r.kind, Reply::Kind::Failed) << r.to_wire();
  EXPECT_EQ(r.value["message"], "原始客户端配置记录无效，已保留当前配置。");
  EXPECT_EQ(read_bytes(dir_ / "gemini/.env"), "A=1\n");
  EXPECT_EQ(read_bytes(dir_ / "claude-desktop/config.json"), "{}");
  const auto entries = vault_entries();
  EXPECT_FALSE(entries.contains("additional-original-gemini"));
  EXPECT_FALSE(entries.contains("additional-original-claude_desktop"));
  EXPECT_TRUE(entries.contains("additional-original-workbuddy"));
  EXPECT_EQ(read_bytes(codex_dir() / "config.toml"), config);
  EXPECT_TRUE(app->settings.read()->agents.contains("codex"));
}

TEST_F(UninstallTest, WithNothingConnectedOnlyTheSignInAndStoreAreCleared) {
  const Reply r = call("uninstall_revert");
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  EXPECT_EQ(r.value, PageJson({"signed out; refresh token revocation sent",
                               "all secure store entries of com.kovrani.desktop deleted"}));
  EXPECT_TRUE(vault_entries().empty());
  EXPECT_FALSE(app->signed_in());
}

// Undo-everything with the disk full from each of its writes on (or at that
// write alone): each tool's files are back, with the manifest saying so, or
// as they were (at once, or at the next start); a failure names in "done"
// exactly the tools put back; a run again then finishes the job.
TEST_F(UninstallTest, AFullDiskNeverLeavesAToolHalfRestored) {
  write_bytes(codex_dir() / "config.toml", "# mine\nmodel = \"o3\"\n");
  write_bytes(codex_dir() / "auth.json", "{\n  \"OPENAI_API_KEY\": \"sk-users-own\"\n}\n");
  write_bytes(claude_dir() / "settings.json", "{\n  \"env\": {\n    \"KEEP_ME\": \"1\"\n  }\n}\n");
  const auto files = [&] { return two_tools_files(); };
  const TwoTools two = connect_two_tools();
  const auto& original = two.original;
  const auto& connected = two.connected;
  const kovra_test::ToolRecords& records = two.records;
  struct Tool {
    const char* line;
    std::vector<std::string> files;
    const char* entry;  // its manifest entry, gone once its files are back
  };
  const Tool tools[] = {
      {"codex config/auth restored to pre-connect originals",
       {(codex_dir() / "config.toml").string(), (codex_dir() / "auth.json").string()},
       "codex_config"},
      {"claude settings env reverted", {(claude_dir() / "settings.json").string()},
       "claude_settings"},
  };
  // Whether each tool is back, failing the test when one is half back.
  const auto back = [&](const std::string& label) {
    std::map<std::string, bool> out;
    const auto now = files();
    const auto m = kovra_agents::manifest::Manifest::load();
    EXPECT_TRUE(m.ok()) << label;
    for (const Tool& t : tools) {
      bool all_back = true;
      bool all_connected = true;
      for (const std::string& f : t.files) {
        all_back = all_back && now.at(f) == original.at(f);
        all_connected = all_connected && now.at(f) == connected.at(f);
      }
      EXPECT_TRUE(all_back || all_connected) << label << ": " << t.line;
      EXPECT_EQ(m.ok() && m->files.contains(t.entry), !all_back) << label << ": " << t.line;
      out[t.line] = all_back;
    }
    return out;
  };
  std::set<std::string> refused;
  for (const bool stays : {true, false}) {
    bool finished = false;
    for (int at = 1; !finished && at < 80; ++at) {
      records.put_back(*app);
      kovra_test::FullFromWrite full(at, stays);
      kovra_core::Result<std::vector<std::string>> r = std::vector<std::string>{};
      {
        kovra_core::atomic::ScopedFsOps scoped(full);
        r = kovra_desktop::agents::uninstall_revert(*app);
      }
      finished = full.seen() < at;
      const std::string label = std::string(stays ? "full from write " : "full at write ") +
                                std::to_string(at) + " (" + full.first_refused() + ")";
      for (const char* name :
           {".config.toml.", ".auth.json.", ".settings.json.", ".manifest.json."}) {
        if (full.first_refused().starts_with(name)) refused.insert(name);
      }
      // What the answer says was done.
      std::vector<std::string> said = r.ok() ? *r : std::vector<std::string>{};
      if (!r.ok() && r.error().param("done")) {
        said = r.error().param("done")->get<std::vector<std::string>>();
      }
      const auto named = [&](const std::string& line) {
        return std::find(said.begin(), said.end(), line) != said.end();
      };
      if (r.ok()) {
        EXPECT_EQ(files(), original) << label;
      }
      // With space to put a tool back, it is back at once; without, the next
      // start puts it back.
      if (!stays) {
        for (const auto& [line, is_back] : back(label)) EXPECT_EQ(named(line), is_back) << label;
      }
      kovra_test::next_start(*app);
      for (const auto& [line, is_back] : back(label + ", after the next start")) {
        EXPECT_EQ(named(line), is_back) << label;
      }
      if (r.ok()) continue;
      const auto again = kovra_desktop::agents::uninstall_revert(*app);
      ASSERT_TRUE(again.ok()) << label << ": " << again.error().to_string();
      EXPECT_EQ(files(), original) << label;
    }
    EXPECT_TRUE(finished) << stays;
  }
  for (const char* name : {".config.toml.", ".auth.json.", ".settings.json.", ".manifest.json."}) {
    EXPECT_TRUE(refused.contains(name)) << name;
  }
}

// A Codex connection cut short whose record was lost, the app started again,
// the pinned copy of config.toml moved away by the user and Codex connected
// again (nothing pinned then): undo-everything puts Codex's files back from
// the copies of the cut-short connection's point, as restore-original does,
// settles the point and forgets Codex. Where no copy can be trusted, it says
// Codex was not restored and keeps Codex's record and state, so that its
// disconnect still takes the relay and the key out.
TEST_F(UninstallTest, CodexComesBackFromTheCopiesOfAConnectionCutShort) {
  const std::string config = "# mine\nmodel = \"o3\"\n";
  write_bytes(codex_dir() / "config.toml", config);
  write_bytes(codex_dir() / "auth.json", "{\n  \"tokens\": null\n}\n");
  const std::string auth = read_bytes(codex_dir() / "auth.json");
  const fs::path point = kovra_test::cut_short_codex_connection(*this, *app);
  ASSERT_FALSE(point.empty());
  kovra_test::next_start(*app);
  const fs::path pinned = codex_dir() / "config.toml.kovra-original";
  const fs::path aside = dir_ / "aside";
  fs::rename(pinned, aside);
  const auto pinned_time = fs::last_write_time(aside);
  connect("codex");
  ASSERT_TRUE(app->settings.read()->agents.contains("codex"));
  const std::string connected = read_bytes(codex_dir() / "config.toml");
  const kovra_test::FrozenFiles state = kovra_test::FrozenFiles::take(
      {codex_dir(), kovra_core::paths::backups_dir()}, {dir_ / "vault.json", aside});
  // The pinned copy back beside the file, as damaged by `how`, its time kept.
  const auto put_pinned_back = [&](std::string (*how)(std::string)) {
    write_bytes(pinned, how(read_bytes(aside)));
    fs::last_write_time(pinned, pinned_time);
  };
  struct Case {
    const char* name;
    std::function<void()> more;
    bool restores;
    const char* line;  // the first line: Codex restored or why not
  };
  const Case cases[] = {
      {"the pinned copy moved away", [] {}, true, "codex config/auth restored to pre-connect originals"},
      {"the pinned copy back, cut to half",
       [&] { put_pinned_back([](std::string b) { return b.substr(0, b.size() / 2); }); }, true,
       "codex config/auth restored to pre-connect originals"},
      {"the point's copy of config.toml gone too", [&] { fs::remove(point / "0.backup"); }, false,
       "codex config/auth not restored: no copy from before the first connection"},
      {"the pinned copy back with a byte changed",
       [&] { put_pinned_back([](std::string b) { b[b.size() / 2] ^= 0x01; return b; }); }, false,
       "codex config/auth not restored: its copies from before the first connection disagree: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.put_back(*app);
    c.more();
    const Reply r = call("uninstall_revert");
    ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
    ASSERT_GE(r.value.size(), 2u);
    const std::string first = r.value[0];
    EXPECT_TRUE(first.starts_with(c.line)) << first;
    const auto on_disk = kovra_core::settings::Settings::load();
    ASSERT_TRUE(on_disk.ok());
    if (c.restores) {
      EXPECT_EQ(r.value[1], "codex connection cut short put back from the copies kept in: " + point.string());
      EXPECT_EQ(read_bytes(codex_dir() / "config.toml"), config);
      EXPECT_EQ(read_bytes(codex_dir() / "auth.json"), auth);
      EXPECT_FALSE(on_disk->agents.contains("codex"));
      // Settled: the banner goes, the copies stay.
      EXPECT_TRUE(kovra_app::configuration::kept_points().empty());
      EXPECT_TRUE(fs::exists(point / "0.backup"));
      continue;
    }
    if (first.find("disagree") != std::string::npos) {
      EXPECT_NE(first.find(pinned.string()), std::string::npos) << first;
      EXPECT_NE(first.find((point / "0.backup").string()), std::string::npos) << first;
    }
    EXPECT_EQ(r.value[1], "codex connection cut short kept as it was, its record damaged: " + point.string());
    // Codex's copies stay as they are, key and all, while they may be its
    // way back, and the answer names them.
    const std::string spared = "kept copy of codex left with its key while codex is not restored: ";
    EXPECT_NE(std::find_if(r.value.begin(), r.value.end(),
                           [&](const auto& l) { return l.template get<std::string>().starts_with(spared); }),
              r.value.end())
        << r.value.dump();
    // The files keep the relay and the key, and so the app keeps what takes
    // them out.
    EXPECT_EQ(read_bytes(codex_dir() / "config.toml"), connected);
    EXPECT_TRUE(on_disk->agents.contains("codex"));
    EXPECT_TRUE(app->settings.read()->agents.contains("codex"));
    EXPECT_EQ(kovra_app::configuration::kept_points().size(), 1u);
    const Reply gone = call("disconnect_agent", {{"agent", "codex"}, {"keepProviderId", false}});
    ASSERT_EQ(gone.kind, Reply::Kind::Ok) << gone.to_wire();
    EXPECT_EQ(read_bytes(codex_dir() / "config.toml").find("experimental_bearer_token"), std::string::npos)
        << read_bytes(codex_dir() / "config.toml");
    // The disconnect took out what the cut-short write left: its point is
    // settled, the banner goes, and its copies stay.
    EXPECT_TRUE(kovra_app::configuration::kept_points().empty());
    EXPECT_TRUE(fs::exists(point / "1.backup"));
    EXPECT_TRUE(fs::exists(point / std::string(kovra_app::configuration::kSettledName)));
    // With the connection out, undo-everything again takes the key out of
    // those copies.
    const Reply again = call("uninstall_revert");
    ASSERT_EQ(again.kind, Reply::Kind::Ok) << again.to_wire();
    for (const fs::path& d : {codex_dir(), kovra_core::paths::backups_dir()}) {
      for (const auto& e : fs::recursive_directory_iterator(d)) {
        if (e.is_regular_file()) EXPECT_EQ(read_bytes(e.path()).find(kovra_test::kCliKey), std::string::npos) << e.path();
      }
    }
  }
}

// With a copy from before the first connection lost or one byte changed,
// undo-everything leaves Codex connected and as it is, names it as not
// restored and the way out, and still does the rest; the way out it names
// then gives the user's files back.
TEST_F(UninstallTest, ACodexCopyLostOrChangedIsNamedAndTheRestStillDone) {
  const std::string config = "# mine\nmodel = \"o3\"\n";
  const std::string auth = "{\"OPENAI_API_KEY\":\"sk-users-own-login-key\"}";
  write_bytes(codex_dir() / "config.toml", config);
  write_bytes(codex_dir() / "auth.json", auth);
  connect("codex");
  connect("claude");
  const kovra_test::FrozenFiles state = kovra_test::FrozenFiles::take(
      {codex_dir(), claude_dir(), kovra_core::paths::backups_dir()}, {dir_ / "vault.json"});
  const std::string connected = read_bytes(codex_dir() / "config.toml");
  const struct {
    const char* name;
    const char* copy;
    bool lost;
    const char* what;
  } cases[] = {
      {"config.toml's copy lost", "config.toml.kovra-original", true, "lost"},
      {"config.toml's copy changed", "config.toml.kovra-original", false, "changed"},
      {"auth.json's copy lost", "auth.json.kovra-original", true, "lost"},
      {"auth.json's copy changed", "auth.json.kovra-original", false, "changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.put_back(*app);
    const fs::path copy = codex_dir() / c.copy;
    if (c.lost) {
      fs::remove(copy);
    } else {
      std::string b = read_bytes(copy);
      b[b.size() / 2] ^= 0x01;
      write_bytes(copy, b);
    }
    const Reply r = call("uninstall_revert");
    ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
    const std::string line = std::string("codex config/auth not restored: its copy from before the first connection is ") +
                             c.what + ": " + copy.string();
    EXPECT_NE(std::find(r.value.begin(), r.value.end(), line), r.value.end()) << r.value.dump();
    EXPECT_NE(std::find(r.value.begin(), r.value.end(), "claude settings env reverted"), r.value.end()) << r.value.dump();
    EXPECT_EQ(read_bytes(codex_dir() / "config.toml"), connected);
    EXPECT_TRUE(app->settings.read()->agents.contains("codex"));
    const Reply out = call("disconnect_agent", {{"agent", "codex"}, {"keepProviderId", false}});
    ASSERT_EQ(out.kind, Reply::Kind::Ok) << out.to_wire();
    EXPECT_EQ(read_bytes(codex_dir() / "config.toml"), config);
    // The user's key lived only in auth.json's copy: with that copy lost
    // it cannot come back, and a changed copy is left where it is.
    if (std::string_view(c.copy) == "config.toml.kovra-original") {
      EXPECT_EQ(read_bytes(codex_dir() / "auth.json"), auth);
    } else {
      EXPECT_EQ(fs::exists(copy), !c.lost);
    }
    EXPECT_EQ(read_bytes(codex_dir() / "auth.json").find(kovra_test::kCliKey), std::string::npos);
  }
}

// A connection cut short with its record kept, then the user's edit, then a
// start: start-up keeps the edit and can only pin the copy from before.
// Undo-everything still looks at Codex, and puts the copy from before back
// instead of leaving config.toml on the relay under a report that says
// nothing of Codex.
TEST_F(UninstallTest, ACutShortConnectionStartUpCouldOnlyPinIsPutBack) {
  const std::string config = "# mine\nmodel = \"o3\"\n";
  write_bytes(codex_dir() / "config.toml", config);
  const fs::path point = kovra_test::cut_short_codex_connection(*this, *app, /*lose_record=*/false);
  ASSERT_FALSE(point.empty());
  write_bytes(codex_dir() / "config.toml", read_bytes(codex_dir() / "config.toml") + "# a line of mine\n");
  kovra_test::next_start(*app);
  ASSERT_NE(read_bytes(codex_dir() / "config.toml").find("experimental_bearer_token"), std::string::npos);

  const Reply r = call("uninstall_revert");
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  ASSERT_GE(r.value.size(), 2u) << r.value.dump();
  // The copy pinned from before the connection puts the user's file back;
  // the edit over the relay is kept aside, without the key.
  EXPECT_EQ(r.value[0], "codex config/auth restored to pre-connect originals") << r.value.dump();
  EXPECT_EQ(read_bytes(codex_dir() / "config.toml"), config);
  EXPECT_TRUE(r.value[1].get<std::string>().starts_with("kept files a restore replaced: ")) << r.value.dump();
  EXPECT_FALSE(app->settings.read()->agents.contains("codex"));
  for (const fs::path& d : {codex_dir(), kovra_core::paths::backups_dir()}) {
    for (const auto& e : fs::recursive_directory_iterator(d)) {
      if (e.is_regular_file()) EXPECT_EQ(read_bytes(e.path()).find(kovra_test::kCliKey), std::string::npos) << e.path();
    }
  }
}

// Undo-everything killed at each of its commit points, then started again:
// a tool whose files are back is never still listed as connected in the
// settings, and one still connected is still listed, so that the next run,
// or its own disconnect, takes it out.
TEST_F(UninstallTest, AKillNeverLeavesAToolListedAsConnectedOverItsRestoredFiles) {
  write_bytes(codex_dir() / "config.toml", "# mine\nmodel = \"o3\"\n");
  write_bytes(claude_dir() / "settings.json", "{\n  \"env\": {\n    \"KEEP_ME\": \"1\"\n  }\n}\n");
  const auto files = [&] { return two_tools_files(); };
  const TwoTools two = connect_two_tools();
  const auto& original = two.original;
  const auto& connected = two.connected;
  const kovra_test::ToolRecords& records = two.records;
  struct Tool {
    const char* key;  // under "agents" in the settings
    std::vector<std::string> files;
  };
  const Tool tools[] = {
      {"codex", {(codex_dir() / "config.toml").string(), (codex_dir() / "auth.json").string()}},
      {"claude_code", {(claude_dir() / "settings.json").string()}},
  };
  bool between = false;  // a kill after the Codex step and before the Claude step
  bool both_back = false;
  for (int at = 1; !both_back && at < 80; ++at) {
    const std::string label = "killed before commit point " + std::to_string(at);
    records.put_back(*app);
    const bool killed = kovra_test::run_until_commit(at, [&] {
      ::alarm(120);
      (void)kovra_desktop::agents::uninstall_revert(*app);
    });
    ASSERT_TRUE(killed) << label << ": the walk ends once both tools are back";
    kovra_test::next_start(*app);
    const auto now = files();
    const auto settings = kovra_core::settings::Settings::load();
    ASSERT_TRUE(settings.ok()) << label;
    std::map<std::string, bool> back;
    for (const Tool& t : tools) {
      bool all_back = true;
      bool all_connected = true;
      for (const std::string& f : t.files) {
        all_back = all_back && now.at(f) == original.at(f);
        all_connected = all_connected && now.at(f) == connected.at(f);
      }
      ASSERT_TRUE(all_back || all_connected) << label << ": " << t.key << " half restored";
      EXPECT_EQ(settings->agents.contains(t.key), !all_back) << label << ": " << t.key;
      back[t.key] = all_back;
    }
    between = between || (back["codex"] && !back["claude_code"]);
    both_back = back["codex"] && back["claude_code"];
  }
  EXPECT_TRUE(between);
  EXPECT_TRUE(both_back);
}

// A rollback of an additional client's receipt cut short by a kill (then the
// next start) or by a full disk, at each of its writes, leaves some of the
// client's files back and the others as written. Undo-everything and the
// client's own restore, whichever ran first, then finish it: every file is
// back byte for byte with its bits, the receipt's entry is gone, the
// client's key is on its way out of the secure store and no file holds it,
// and the next start leaves it so.
// A file in which the user changed what was written meanwhile is still
// refused, naming the file, with nothing changed.
struct UninstallReceiptTest : UninstallTest {
  void SetUp() override {
    UninstallTest::SetUp();
    kovra_desktop::register_additional_client_commands(table, state);
  }

  static constexpr const char* kReceiptKey = "kv-receipt-relay-key-5521c0ffee";

  struct Client {
    const char* id;
    const char* model;
    // The client's files before the connection (none: not there), in the
    // order its receipt lists them.
    std::vector<std::pair<fs::path, std::optional<std::string>>> before;
  };
  std::vector<Client> clients() const {
    const fs::path gemini = dir_ / "home" / ".gemini";
    const fs::path claude = dir_ / "config";  // XDG_CONFIG_HOME
    const fs::path library = claude / "Claude-3p" / "configLibrary";
    return {
        {"gemini", "gemini-2.5-pro",
         {{gemini / "settings.json", "{\n  \"theme\": \"dark\"\n}\n"}, {gemini / ".env", std::nullopt}}},
        {"claude_desktop", "claude-sonnet-4-5",
         {{claude / "Claude" / "claude_desktop_config.json", R"({"other":1,"deploymentMode":"1p"})"},
          {claude / "Claude-3p" / "claude_desktop_config.json", R"({"deploymentMode":"1p","mine":true})"},
          {library / (std::string(kovra_agents::additional_clients::kLibraryEntryId) + ".json"),
           R"({"disableDeploymentModeChooser":false,"modelDiscoveryEnabled":true})"},
          {library / "_meta.json", R"({"entries":[{"id":"user"}]})"}}},
    };
  }
  static std::vector<fs::path> paths(const Client& c) {
    std::vector<fs::path> out;
    for (const auto& [p, bytes] : c.before) out.push_back(p);
    return out;
  }
  static std::string handle(const Client& c) { return "tool-credential-" + std::string(c.id) + "-1700000000000001"; }

  // The client's files as the user had them, readable by others.
  static void put_originals(const Client& c) {
    for (const auto& [p, bytes] : c.before) {
      if (!bytes) continue;
      write_bytes(p, *bytes);
      fs::permissions(p, kUserBits);
    }
  }
  // The client's connection over them: the receipt and the key in the
  // secure store, the binding in the settings.
  void connect_client(const Client& c) {
    auto receipt = kovra_agents::additional_clients::apply_with_receipt(
        c.id, "https://relay.example", kReceiptKey, c.model, {c.model}, std::nullopt, std::nullopt);
    ASSERT_TRUE(receipt.ok()) << receipt.error().to_string();
    ASSERT_EQ(receipt->files.size(), c.before.size());
    const auto stored = receipt->to_json();
    ASSERT_TRUE(stored.ok());
    ASSERT_TRUE(app->vault->set("additional-original-" + std::string(c.id), stored->view()).ok());
    ASSERT_TRUE(app->vault->set(handle(c), kReceiptKey).ok());
    kovra_core::settings::AgentState agent;
    agent.connected = true;
    agent.applied_binding = kovra_core::settings::AppliedBinding{};
    agent.applied_binding->vault_handle = handle(c);
    ASSERT_TRUE(app->update_settings([&](kovra_core::settings::Settings& s) { s.agents[c.id] = agent; }).ok());
  }

  // The files of the client, the secure-store file, the settings and the
  // manifest, put back at will with their bits; the copies and marks of
  // later runs gone.
  struct Taken {
    std::map<fs::path, kovra_test::FileState> files;
    void put_back(kovra_app::state::App& app) const {
      fs::remove_all(kovra_core::paths::backups_dir());
      fs::remove_all(kovra_core::paths::app_data_dir() / "pending-tool-writes");
      for (const auto& [p, state] : files) {
        fs::remove(p);
        if (!state.bytes) continue;
        write_bytes(p, *state.bytes);
        fs::permissions(p, static_cast<fs::perms>(state.mode));
      }
      *app.settings.write() = kovra_core::settings::Settings::load().value();
    }
  };
  Taken take(const Client& c) const {
    Taken out;
    std::vector<fs::path> all = paths(c);
    for (const fs::path& p : {dir_ / "vault.json", kovra_core::paths::settings_path(),
                              kovra_core::paths::manifest_path()}) {
      all.push_back(p);
    }
    for (const fs::path& p : all) out.files[p] = kovra_test::file_state(p);
    return out;
  }

  enum class Way { UndoEverything, OwnRestore };
  Reply go_back(Way way, const Client& c) {
    return way == Way::UndoEverything ? call("uninstall_revert") : call("restore_" + std::string(c.id));
  }
  static const char* name(Way way) { return way == Way::UndoEverything ? "undo-everything" : "own restore"; }

  bool has_receipt(const Client& c) { return vault_entry("additional-original-" + std::string(c.id)).has_value(); }
  // How many of the client's files hold their original now.
  static std::size_t files_back(const Client& c) {
    std::size_t n = 0;
    for (const auto& [p, bytes] : c.before) {
      if (kovra_agents::additional_clients::read(p).value() == bytes) ++n;
    }
    return n;
  }
};

// A client still listed as connected whose record of the original is gone:
// undo-everything cannot put its files back and leaves them, but names the
// client as not restored instead of calling everything done; its own
// restore refuses.
TEST_F(UninstallReceiptTest, AClientWhoseRecordIsGoneIsNamedAsNotRestored) {
  for (const Client& c : clients()) {
    SCOPED_TRACE(c.id);
    const Taken untouched = take(c);
    put_originals(c);
    connect_client(c);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app->vault->remove("additional-original-" + std::string(c.id)).ok());
    const auto connected = kovra_test::files_state(paths(c));

    const Reply own = call("restore_" + std::string(c.id));
    EXPECT_EQ(own.kind, Reply::Kind::Failed) << own.to_wire();
    const Reply r = call("uninstall_revert");
    ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
    const std::string line = "additional client " + std::string(c.id) +
                             " not restored: no record of its original, its files left as they are";
    EXPECT_EQ(std::count(r.value.begin(), r.value.end(), kovra_core::json::Json(line)), 1) << r.to_wire();
    EXPECT_EQ(kovra_test::files_state(paths(c)), connected);
    untouched.put_back(*app);
  }
}

TEST_F(UninstallReceiptTest, ARollbackCutShortIsFinishedByEitherWayBack) {
  enum class Cut { Kill, FullDisk };
  for (const Client& c : clients()) {
    SCOPED_TRACE(c.id);
    const Taken untouched = take(c);
    put_originals(c);
    const auto original = kovra_test::files_state(paths(c));
    connect_client(c);
    if (HasFatalFailure()) return;
    const Taken connected = take(c);
    // How many files each cut left back with the receipt still stored.
    std::set<std::size_t> left_back;
    for (const Cut cut : {Cut::Kill, Cut::FullDisk}) {
      for (const Way first : {Way::UndoEverything, Way::OwnRestore}) {
        for (const Way then : {Way::UndoEverything, Way::OwnRestore}) {
          for (int at = 1; at < 20; ++at) {
            const std::string label = std::string(cut == Cut::Kill ? "killed before commit point " : "disk full at write ") +
                                      std::to_string(at) + " of " + name(first) + ", then " + name(then);
            connected.put_back(*app);
            if (cut == Cut::Kill) {
              const bool killed = kovra_test::run_until_commit(at, [&] {
                ::alarm(120);
                (void)go_back(first, c);
              });
              if (!killed) break;
              kovra_test::next_start(*app);
            } else {
              kovra_test::FullFromWrite full(at, /*stays=*/true);
              {
                kovra_core::atomic::ScopedFsOps scoped(full);
                (void)go_back(first, c);
              }
              if (full.seen() < at) break;
            }
            // Past the rollback's end: the receipt went with it.
            if (!has_receipt(c)) break;
            left_back.insert(files_back(c));

            const Reply done = go_back(then, c);
            ASSERT_EQ(done.kind, Reply::Kind::Ok) << label << ": " << done.to_wire();
            EXPECT_EQ(kovra_test::files_state(paths(c)), original) << label;
            EXPECT_FALSE(has_receipt(c)) << label;
            for (const fs::path& d : {dir_ / "home", dir_ / "config"}) {
              EXPECT_EQ(kovra_test::files_holding(d, kReceiptKey), std::vector<std::string>{}) << label;
            }
            const auto settings = kovra_core::settings::Settings::load();
            ASSERT_TRUE(settings.ok()) << label;
            EXPECT_FALSE(settings->agents.contains(c.id)) << label;
            if (then == Way::UndoEverything) {
              EXPECT_EQ(vault_entries(), (std::map<std::string, std::string>{})) << label;
            } else {
              const auto& queued = settings->pending_local_credential_cleanup;
              EXPECT_NE(std::find(queued.begin(), queued.end(), handle(c)), queued.end()) << label;
            }
            // The next start leaves the finished job as it is.
            kovra_test::next_start(*app);
            EXPECT_EQ(kovra_test::files_state(paths(c)), original) << label << ", after the next start";
            EXPECT_FALSE(has_receipt(c)) << label << ", after the next start";
            EXPECT_EQ(kovra_test::files_holding(dir_ / "home", kReceiptKey), std::vector<std::string>{})
                << label << ", after the next start";
          }
        }
      }
    }
    // Every way of being cut short was met: after each file of the receipt.
    for (std::size_t n = 1; n <= c.before.size(); ++n) EXPECT_TRUE(left_back.contains(n)) << n;
    untouched.put_back(*app);
  }
}

TEST_F(UninstallReceiptTest, AFileTheUserEditedAfterARollbackCutShortIsStillRefused) {
  for (const Client& c : clients()) {
    SCOPED_TRACE(c.id);
    const Taken untouched = take(c);
    put_originals(c);
    connect_client(c);
    if (HasFatalFailure()) return;
    const Taken connected = take(c);
    bool met = false;
    for (int at = 1; !met && at < 10; ++at) {
      connected.put_back(*app);
      {
        kovra_test::FullFromWrite full(at, /*stays=*/true);
        kovra_core::atomic::ScopedFsOps scoped(full);
        (void)go_back(Way::UndoEverything, c);
      }
      const std::size_t back = files_back(c);
      if (back == 0 || back == c.before.size()) continue;
      met = true;
      // The user changes what was written in a file still as written: each
      // value the connection set there.
      const auto receipt = vault_entry("additional-original-" + std::string(c.id));
      ASSERT_TRUE(receipt.has_value());
      fs::path changed;
      for (const auto& [p, bytes] : c.before) {
        if (kovra_agents::additional_clients::read(p).value() == bytes) continue;
        const std::string now = read_bytes(p);
        if (p.filename() == ".env") {
          std::string out;
          std::istringstream lines(now);
          for (std::string line; std::getline(lines, line);) {
            out += line.substr(0, line.find('=')) + (line.find('=') == std::string::npos ? "" : "=edited") + "\n";
          }
          write_bytes(p, out);
        } else {
          PageJson doc = PageJson::parse(now);
          const PageJson before = bytes ? PageJson::parse(*bytes) : PageJson::object();
          for (auto& [member, value] : doc.items()) {
            if (!before.contains(member) || before[member] != value) value = "edited";
          }
          write_bytes(p, doc.dump());
        }
        changed = p;
        break;
      }
      const auto edited = kovra_test::files_state(paths(c));
      for (const Way way : {Way::UndoEverything, Way::OwnRestore}) {
        const Reply r = go_back(way, c);
        ASSERT_EQ(r.kind, Reply::Kind::Failed) << name(way) << ": " << r.to_wire();
        const std::string message = r.value["message"].get<std::string>();
        EXPECT_NE(message.find("本应用写入的设置已被改动"), std::string::npos) << name(way) << ": " << message;
        EXPECT_NE(message.find(changed.string()), std::string::npos) << name(way) << ": " << message;
        EXPECT_EQ(kovra_test::files_state(paths(c)), edited) << name(way);
        EXPECT_EQ(vault_entry("additional-original-" + std::string(c.id)), receipt) << name(way);
        EXPECT_TRUE(app->settings.read()->agents.contains(c.id)) << name(way);
      }
    }
    EXPECT_TRUE(met);
    untouched.put_back(*app);
  }
}

// After undo-everything no file of the tools' folders or of the application's
// data holds a key this application wrote there: not the rolling copies a
// line switch, a disconnect and a connection leave beside the files, nor the
// recovery points' copies, nor the copies kept of the user's edits (which
// keep the edits), whether the key is the account's or the local proxy's
// token. The user's own key in auth.json stays where it was.
struct UninstallKeysTest;
struct KeysCase {
  const char* name;
  // The steps after Codex and Claude Code have been connected once.
  void (*steps)(UninstallKeysTest&);
  // A line the user wrote that a kept copy still holds afterwards.
  const char* kept_line;
};

void PrintTo(const KeysCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kOwnKey = "sk-the-users-own-openai-key-0042";
constexpr const char* kProxyToken = "kovra-local-proxy-token-5f3a9c0e11";

// The steps of the cases.
struct KeysFixture : UninstallTest {
  void switch_line() {
    const Reply p = call("preview_line_switch", {{"lineId", "backup"}});
    ASSERT_EQ(p.kind, Reply::Kind::Ok) << p.to_wire();
    const Reply r = call("switch_line", {{"lineId", "backup"}, {"expectedScope", p.value["scope_fingerprint"]}});
    ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  }
  void disconnect(const std::string& tool) {
    const Reply r = call("disconnect_agent", {{"agent", tool}, {"keepProviderId", false}});
    ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  }
  // What a routed client's restore keeps of the user's edit over the file
  // the route wrote: the local proxy's token in it.
  void routed_edit_kept(const std::string& token = kProxyToken, const std::string& mine = "a line of mine") {
    ASSERT_TRUE(app->vault->set(std::string(kovra_app::local_proxy::kAccessTokenEntry), token).ok());
    const fs::path settings = claude_dir() / "settings.json";
    const std::string before = read_bytes(settings);
    write_bytes(settings, "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"" + token +
                              "\"\n  },\n  \"mine\": \"" + mine + "\"\n}\n");
    namespace modes = kovra_app::configuration::local_providers::modes;
    ASSERT_TRUE(kovra_app::configuration::OperationBackup::capture_at(kept_point(), kKeptOp, {settings}).ok());
    ASSERT_TRUE(modes::mark_replaced(kept_point(), "claude").ok());
    write_bytes(settings, before);
  }
  static constexpr const char* kKeptOp = "1700000000000000-1-1";
  static fs::path kept_point() {
    return kovra_app::configuration::local_providers::modes::recovery_root() / kKeptOp;
  }
};

struct UninstallKeysTest : KeysFixture, ::testing::WithParamInterface<KeysCase> {};

// No file can be written in one folder: the disk refuses new files there.
class FolderRefused : public kovra_core::atomic::FsOps {
 public:
  explicit FolderRefused(fs::path folder) : folder_(std::move(folder)) {}
  int open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_CREAT) != 0 && fs::path(path).parent_path() == folder_) {
      errno = ENOSPC;
      return -1;
    }
    return FsOps::open(path, flags, mode);
  }

 private:
  fs::path folder_;
};

// A kept copy that cannot be cleaned is named, as it is, and the answer says
// so instead of leaving it unsaid.
TEST_F(UninstallKeysTest, ACopyThatCannotBeCleanedIsNamed) {
  write_bytes(claude_dir() / "settings.json", "{\n  \"theme\": \"dark\"\n}\n");
  connect("claude");
  routed_edit_kept();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path copy = kept_point() / "0.backup";
  const std::string held = read_bytes(copy);
  Reply r;
  {
    FolderRefused refused(kept_point());
    kovra_core::atomic::ScopedFsOps in_force(refused);
    r = call("uninstall_revert");
  }
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  const std::string named = "kept copy still holds a key this application wrote: " + copy.string();
  EXPECT_NE(std::find(r.value.begin(), r.value.end(), PageJson(named)), r.value.end()) << r.value.dump();
  EXPECT_EQ(read_bytes(copy), held);
}

// What undo-everything keeps for the next run, when a copy could not be
// cleaned, is the keys this application put into files and nothing else of
// the secure store (not the sign-in session's tokens), and its last line
// says that an entry stays.
TEST_F(UninstallKeysTest, WhatIsKeptForTheNextRunHoldsOnlyTheKeysPutInFiles) {
  write_bytes(claude_dir() / "settings.json", "{\n  \"theme\": \"dark\"\n}\n");
  connect("claude");
  routed_edit_kept();
  ASSERT_FALSE(HasFatalFailure());
  auto recorded = kovra_app::written_keys::recall(*app->vault);
  ASSERT_TRUE(recorded.ok());
  std::vector<std::string> put = recorded->keys;
  put.emplace_back(kProxyToken);
  ASSERT_NE(std::find(put.begin(), put.end(), kovra_test::kCliKey), put.end());
  Reply r;
  {
    FolderRefused refused(kept_point());
    kovra_core::atomic::ScopedFsOps in_force(refused);
    r = call("uninstall_revert");
  }
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  // Only the record of written keys stays (in each of its places).
  const auto entries = vault_entries();
  ASSERT_FALSE(entries.empty());
  for (const auto& [name, value] : entries) {
    ASSERT_TRUE(name.starts_with(kovra_app::written_keys::kEntry)) << PageJson(entries).dump();
    const auto kept = kovra_app::written_keys::parse(value);
    EXPECT_FALSE(kept.keys.empty()) << name;
    for (const std::string& key : kept.keys) {
      EXPECT_NE(std::find(put.begin(), put.end(), key), put.end()) << name << ": " << key;
    }
  }
  const std::string said =
      "secure store entries of com.kovrani.desktop deleted but the keys this application wrote into the copies "
      "named, kept to clean them next time";
  EXPECT_NE(std::find(r.value.begin(), r.value.end(), PageJson(said)), r.value.end()) << r.value.dump();
  EXPECT_EQ(std::find(r.value.begin(), r.value.end(), PageJson("all secure store entries of com.kovrani.desktop deleted")),
            r.value.end())
      << r.value.dump();
}

// A copy beside a tool's file that cannot be read as a copy (a link, a file
// too large to be one, a file the disk refuses to read) may hold a key as
// well as any other: it is named, left as it is, and the answer is not
// "completed".
class ReadRefused : public kovra_core::atomic::FsOps {
 public:
  explicit ReadRefused(fs::path file) : file_(std::move(file)) {}
  int open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_CREAT) == 0 && fs::path(path) == file_) {
      errno = EIO;
      return -1;
    }
    return FsOps::open(path, flags, mode);
  }

 private:
  fs::path file_;
};

TEST_F(UninstallKeysTest, ACopyThatCannotBeReadIsNamed) {
  enum class Kind { Link, TooLarge, Unreadable };
  for (const Kind kind : {Kind::Link, Kind::TooLarge, Kind::Unreadable}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Each round from the start: the default key undo-everything forgot.
    fs::remove_all(claude_dir());
    ASSERT_TRUE(app->vault->set("cli-key", kovra_test::kCliKey).ok());
    write_bytes(claude_dir() / "settings.json", "{\n  \"theme\": \"dark\"\n}\n");
    connect("claude");
    const fs::path copy = claude_dir() / "settings.json.kovra-backup-20200101-000000-000";
    const std::string held = std::string("{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"") + kovra_test::kCliKey + "\"}}";
    const fs::path target = dir_ / "elsewhere.json";
    switch (kind) {
      case Kind::Link:
        write_bytes(target, held);
        fs::create_symlink(target, copy);
        break;
      case Kind::TooLarge:
        write_bytes(copy, held);
        fs::resize_file(copy, (64u << 20) + 1);
        break;
      case Kind::Unreadable:
        write_bytes(copy, held);
        break;
    }
    Reply r;
    {
      ReadRefused refused(kind == Kind::Unreadable ? copy : fs::path());
      kovra_core::atomic::ScopedFsOps in_force(refused);
      r = call("uninstall_revert");
    }
    ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
    const std::string named = "kept copy still holds a key this application wrote: " + copy.string();
    EXPECT_NE(std::find(r.value.begin(), r.value.end(), PageJson(named)), r.value.end()) << r.value.dump();
    EXPECT_EQ(read_bytes(kind == Kind::Link ? target : copy).substr(0, held.size()), held);
  }
}

// A key is taken out only where it stands as a whole value: a short token
// that is also part of the user's own words (a model's name) leaves those
// words as they are.
TEST_F(UninstallKeysTest, AKeyIsTakenOutOnlyWhereItStandsWhole) {
  write_bytes(claude_dir() / "settings.json", "{\n  \"theme\": \"dark\"\n}\n");
  connect("claude");
  const std::string mine = "lmstudio-community/qwen3 and models.lmstudio";
  routed_edit_kept("lmstudio", mine);
  ASSERT_FALSE(HasFatalFailure());
  const Reply r = call("uninstall_revert");
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  const std::string copy = read_bytes(kept_point() / "0.backup");
  EXPECT_NE(copy.find("\"ANTHROPIC_AUTH_TOKEN\": \"\""), std::string::npos) << copy;
  EXPECT_NE(copy.find("\"mine\": \"" + mine + "\""), std::string::npos) << copy;
}

TEST_P(UninstallKeysTest, NoFileKeepsAKeyTheApplicationWrote) {
  const KeysCase& c = GetParam();
  write_bytes(codex_dir() / "config.toml", "# mine\nmodel = \"o3\"\n");
  write_bytes(codex_dir() / "auth.json", std::string("{\n  \"OPENAI_API_KEY\": \"") + kOwnKey + "\"\n}\n");
  const std::string own_auth = read_bytes(codex_dir() / "auth.json");
  write_bytes(claude_dir() / "settings.json", "{\n  \"theme\": \"dark\"\n}\n");
  connect("codex");
  connect("claude");
  c.steps(*this);
  if (HasFatalFailure()) return;

  const Reply r = call("uninstall_revert");
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  for (const auto& line : r.value) {
    EXPECT_FALSE(line.get<std::string>().starts_with("kept copy still holds")) << line;
  }
  EXPECT_EQ(read_bytes(codex_dir() / "auth.json"), own_auth);
  std::vector<std::string> holding;
  bool kept_line = c.kept_line == nullptr;
  for (const fs::path& d : {codex_dir(), claude_dir(), dir_ / "data", dir_ / "home"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string bytes = read_bytes(it->path());
      for (const char* key : {kovra_test::kCliKey, kProxyToken}) {
        if (bytes.find(key) != std::string::npos) holding.push_back(it->path().string());
      }
      // A point's record still describes its copy as the copy now is.
      if (it->path().filename() == "ledger.json") {
        const PageJson ledger = PageJson::parse(bytes);
        for (const auto& rec : ledger["files"]) {
          const fs::path copy = rec["backup"].get<std::string>();
          if (fs::exists(copy)) {
            EXPECT_EQ(rec["sha256"], kovra_core::digest::sha256_hex(read_bytes(copy))) << copy;
          }
        }
      }
      if (c.kept_line != nullptr && it->path().string().find("connection-modes") != std::string::npos &&
          bytes.find(c.kept_line) != std::string::npos) {
        kept_line = true;
      }
    }
  }
  EXPECT_EQ(holding, std::vector<std::string>{});
  EXPECT_TRUE(kept_line) << c.kept_line;
}

const KeysCase kKeysCases[] = {
    {"line_switch", [](UninstallKeysTest& t) { t.switch_line(); }, nullptr},
    {"disconnect_then_connect_again",
     [](UninstallKeysTest& t) {
       t.disconnect("codex");
       t.disconnect("claude");
       t.connect("codex");
       t.connect("claude");
     },
     nullptr},
    {"codex_edited_then_switched",
     [](UninstallKeysTest& t) {
       t.switch_line();
       write_bytes(t.codex_dir() / "config.toml", read_bytes(t.codex_dir() / "config.toml") + "# a line of mine\n");
     },
     "# a line of mine"},
    {"routed_edit_kept", [](UninstallKeysTest& t) { t.routed_edit_kept(); }, "a line of mine"},
};
INSTANTIATE_TEST_SUITE_P(Cases, UninstallKeysTest, ::testing::ValuesIn(kKeysCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Every road to a way back, for each tool this application writes a key
// into: afterwards no file of the tool's folder (after a disconnect or a
// restore) or of any folder this application writes or keeps copies in
// (after undo-everything) holds a key it wrote there, whichever key that
// was and whatever the settings still name.
constexpr const char* kSecondKey = "kv-agents-page-second-key-9876543210";
// A default key made anew, never written into any file: what the settings
// name once the keys written are no longer.
constexpr const char* kUnwrittenKey = "kv-agents-page-never-written-5555";

struct RoadsTest;
struct Road {
  const char* name;
  // Codex is connected too, not Claude Code alone.
  bool codex;
  // The steps after the tools have been connected once.
  void (*steps)(RoadsTest&);
};
enum class Way { Disconnect, RestoreOriginal, UndoEverything };
struct RoadCase {
  Road road;
  Way way;
};
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.road.name << "/" << static_cast<int>(c.way); }

struct RoadsTest : KeysFixture {
  bool codex = true;
  std::vector<std::string> tools() const {
    return codex ? std::vector<std::string>{"codex", "claude"} : std::vector<std::string>{"claude"};
  }
  void connect_all() {
    for (const std::string& t : tools()) connect(t);
  }
  void disconnect_all() {
    for (const std::string& t : tools()) disconnect(t);
  }
  void switch_key() {
    ASSERT_TRUE(app->vault->set("cli-key", kSecondKey).ok());
    connect_all();
  }
  // The keys written are named by nothing any more, and the memory of this
  // run is gone.
  void forget_and_restart() {
    ASSERT_TRUE(app->vault->set("cli-key", kUnwrittenKey).ok());
    kovra_test::next_start(*app);
  }
  // Undo-everything checks the tools' states; a tool no longer connected is
  // not disconnected again.
  void disconnect_if_connected(const std::string& tool, const std::string& key) {
    if (app->settings.read()->agents.contains(key)) disconnect(tool);
  }
  std::vector<std::string> holding(const std::vector<fs::path>& folders) const {
    std::vector<std::string> out;
    for (const fs::path& d : folders) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string bytes = read_bytes(it->path());
        for (const char* key : {kovra_test::kCliKey, kSecondKey}) {
          if (bytes.find(key) != std::string::npos) out.push_back(it->path().string() + " holds " + key);
        }
      }
    }
    return out;
  }
};

const Road kRoads[] = {
    {"none", true, [](RoadsTest&) {}},
    {"disconnect", true, [](RoadsTest& t) { t.disconnect_all(); }},
    {"key_switch", true, [](RoadsTest& t) { t.switch_key(); }},
    {"line_switch", true, [](RoadsTest& t) { t.switch_line(); }},
    {"key_switch_restart", true,
     [](RoadsTest& t) {
       t.switch_key();
       t.forget_and_restart();
     }},
    {"disconnect_restart", true,
     [](RoadsTest& t) {
       t.disconnect_all();
       t.forget_and_restart();
     }},
    {"claude_key_switch_restart", false,
     [](RoadsTest& t) {
       t.switch_key();
       t.forget_and_restart();
     }},
    {"claude_disconnect_restart", false,
     [](RoadsTest& t) {
       t.disconnect_all();
       t.forget_and_restart();
     }},
    {"claude_lost_manifest", false,
     [](RoadsTest& t) {
       fs::remove(kovra_core::paths::manifest_path());
       kovra_test::next_start(*t.app);
       t.connect_all();
       t.forget_and_restart();
     }},
};

// Claude Code connected, then its record lost: undo-everything cannot tell
// the connection's values from the user's, so it leaves the file as it is,
// keeps the tool listed for its own way out (connecting once more, then
// disconnecting) and says so instead of calling everything done.
TEST_F(RoadsTest, ClaudeCodeWithoutItsRecordIsNamedAsNotRestored) {
  codex = false;
  const std::string mine = "{\n  \"theme\": \"dark\"\n}\n";
  write_bytes(claude_dir() / "settings.json", mine);
  connect_all();
  if (HasFatalFailure()) return;
  fs::remove(kovra_core::paths::manifest_path());
  kovra_test::next_start(*app);
  const std::string connected = read_bytes(claude_dir() / "settings.json");

  const Reply r = call("uninstall_revert");
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  const kovra_core::json::Json line("claude settings not restored: no record of the connection, its files left as they are");
  EXPECT_EQ(std::count(r.value.begin(), r.value.end(), line), 1) << r.to_wire();
  EXPECT_EQ(read_bytes(claude_dir() / "settings.json"), connected);
  EXPECT_TRUE(app->settings.read()->agents.contains("claude_code"));
}

std::vector<RoadCase> road_cases() {
  std::vector<RoadCase> out;
  for (const Road& r : kRoads) {
    for (Way w : {Way::Disconnect, Way::RestoreOriginal, Way::UndoEverything}) {
      if (w != Way::RestoreOriginal || r.codex) out.push_back({r, w});
    }
  }
  return out;
}

struct EveryRoad : RoadsTest, ::testing::WithParamInterface<RoadCase> {};

TEST_P(EveryRoad, NoFileKeepsAKeyTheApplicationWrote) {
  const RoadCase& c = GetParam();
  write_bytes(codex_dir() / "config.toml", "# mine\nmodel = \"o3\"\n");
  write_bytes(codex_dir() / "auth.json", std::string("{\n  \"OPENAI_API_KEY\": \"") + kOwnKey + "\"\n}\n");
  const std::string own_config = read_bytes(codex_dir() / "config.toml");
  const std::string own_auth = read_bytes(codex_dir() / "auth.json");
  write_bytes(claude_dir() / "settings.json", "{\n  \"theme\": \"dark\"\n}\n");
  codex = c.road.codex;
  connect_all();
  c.road.steps(*this);
  if (HasFatalFailure()) return;

  switch (c.way) {
    case Way::Disconnect: {
      disconnect_if_connected("codex", "codex");
      disconnect_if_connected("claude", "claude_code");
      EXPECT_EQ(holding({codex_dir(), claude_dir()}), std::vector<std::string>{});
      // The keys stay in the secure store, for the way back to find.
      const auto stored = vault_entries();
      EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [](const auto& e) {
        return e.second.find(kovra_test::kCliKey) != std::string::npos;
      }));
      break;
    }
    case Way::RestoreOriginal: {
      const Reply r = call("restore_agent_original", {{"agent", "codex"}});
      ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
      EXPECT_EQ(read_bytes(codex_dir() / "config.toml"), own_config);
      EXPECT_EQ(holding({codex_dir()}), std::vector<std::string>{});
      break;
    }
    case Way::UndoEverything: {
      const Reply r = call("uninstall_revert");
      ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
      for (const auto& line : r.value) {
        EXPECT_FALSE(line.get<std::string>().starts_with("kept copy still holds")) << line;
      }
      EXPECT_EQ(holding({codex_dir(), claude_dir(), dir_ / "data", dir_ / "home"}), std::vector<std::string>{});
      EXPECT_EQ(read_bytes(codex_dir() / "auth.json"), own_auth);
      break;
    }
  }
}

// Undo-everything cut short by a kill at each of its commit points, or by a
// disk that fills up at each of its writes, then the next start and the
// same undo once more: the second run still knows every key the first one
// had not yet taken out of the copies, and leaves none behind.
struct UndoCutShort : RoadsTest, ::testing::WithParamInterface<bool> {};

TEST_P(UndoCutShort, TheNextUndoLeavesNoKeyBehind) {
  const bool kill = GetParam();
  write_bytes(codex_dir() / "config.toml", "# mine\nmodel = \"o3\"\n");
  write_bytes(claude_dir() / "settings.json", "{\n  \"theme\": \"dark\"\n}\n");
  connect_all();
  switch_key();
  disconnect("claude");
  forget_and_restart();
  if (HasFatalFailure()) return;
  const auto records = kovra_test::ToolRecords::take({codex_dir(), claude_dir()}, {dir_ / "vault.json"});
  bool ran_through = false;
  int cut = 0;
  for (int at = 1; !ran_through && at < 200; ++at) {
    const std::string label = (kill ? "killed before commit point " : "disk full at write ") + std::to_string(at);
    records.put_back(*app);
    if (kill) {
      bool finished = false;
      const bool killed = kovra_test::run_until_commit(
          at, [&] { (void)kovra_desktop::agents::uninstall_revert(*app); }, &finished);
      ASSERT_TRUE(killed || finished) << label;
      ran_through = !killed;
    } else {
      kovra_test::FullFromWrite full(at, /*stays=*/true);
      Reply first;
      {
        kovra_core::atomic::ScopedFsOps in_force(full);
        first = call("uninstall_revert");
      }
      ran_through = full.seen() < at;
    }
    if (ran_through) break;
    ++cut;
    kovra_test::next_start(*app);
    const Reply again = call("uninstall_revert");
    ASSERT_EQ(again.kind, Reply::Kind::Ok) << label << ": " << again.to_wire();
    for (const auto& line : again.value) {
      EXPECT_FALSE(line.get<std::string>().starts_with("kept copy still holds")) << label << ": " << line;
    }
    EXPECT_EQ(holding({codex_dir(), claude_dir(), dir_ / "data", dir_ / "home"}), std::vector<std::string>{})
        << label;
  }
  EXPECT_TRUE(ran_through);
  EXPECT_GT(cut, 5);
}
INSTANTIATE_TEST_SUITE_P(KillOrFullDisk, UndoCutShort, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "kill" : "full_disk"); });

// A disconnect killed at each of its commit points, then the next start:
// where the settings no longer list the tool, its folder keeps no key (the
// cleaning of the copies is part of the disconnect's step, and the start-up
// takes a key out of the copies a disconnect of an older version cut short
// left); where they still do, the disconnect run again leaves none.
TEST_F(RoadsTest, ADisconnectCutShortLeavesNoKeyOnceTheToolIsNotListed) {
  codex = false;
  write_bytes(claude_dir() / "settings.json", "{\n  \"theme\": \"dark\"\n}\n");
  connect_all();
  switch_key();
  if (HasFatalFailure()) return;
  const auto records = kovra_test::ToolRecords::take({claude_dir()}, {dir_ / "vault.json"});
  bool ran_through = false;
  int forgotten = 0;
  for (int at = 1; !ran_through && at < 100; ++at) {
    const std::string label = "killed before commit point " + std::to_string(at);
    records.put_back(*app);
    bool finished = false;
    const bool killed = kovra_test::run_until_commit(
        at, [&] { (void)kovra_desktop::agents::disconnect_agent(*app, "claude", false); }, &finished);
    ASSERT_TRUE(killed || finished) << label;
    ran_through = !killed;
    kovra_test::next_start(*app);
    ASSERT_TRUE(kovra_desktop::RealAppState::create().ok()) << label;
    if (app->settings.read()->agents.contains("claude_code")) {
      disconnect("claude");
    } else {
      ++forgotten;
    }
    EXPECT_EQ(holding({claude_dir()}), std::vector<std::string>{}) << label;
  }
  EXPECT_TRUE(ran_through);
  // Forgotten only by the disconnect that ran through: no kill inside the
  // step leaves the tool forgotten with its copies not yet cleaned.
  EXPECT_EQ(forgotten, 1);
}

constexpr int kDamagedRecordCases = 10;

// One record damaged or lost while the tools are connected (the record of
// the keys written into files, one of its entries or the secure-store file
// that holds it, with a receipt or without), then a key switch and a way
// back: no key this application wrote is forgotten, so none is left in any
// copy. A store a start set aside as damaged goes with undo-everything, or,
// holding the only record of a client's original, stays and is named with
// that client as not restored.
struct DamagedRecord : RoadsTest, ::testing::WithParamInterface<std::tuple<int, Way>> {};

TEST_P(DamagedRecord, ForgetsNoKey) {
  namespace wk = kovra_app::written_keys;
  const fs::path store = dir_ / "vault.json";
  const auto set_entry = [](std::string text) {
    return [text](RoadsTest& t) { ASSERT_TRUE(t.app->vault->set(wk::kEntry, text).ok()); };
  };
  const auto edit_entry = [](std::function<std::string(std::string)> edit) {
    return [edit](RoadsTest& t) {
      const auto now = t.app->vault->get(wk::kEntry).value();
      ASSERT_TRUE(now);
      ASSERT_TRUE(t.app->vault->set(wk::kEntry, edit(std::string(now->view()))).ok());
    };
  };
  const auto edit_store = [store](std::function<std::string(std::string)> edit) {
    return [store, edit](RoadsTest&) { write_bytes(store, edit(read_bytes(store))); };
  };
  struct Case {
    const char* name;
    std::function<void(RoadsTest&)> damage;
    bool set_aside;  // the store file no longer reads: the next start sets it aside
    bool receipt;    // a client connected through its receipt as well
  };
  const Case cases[] = {
      {"entry: a byte changed", edit_entry([](std::string t) { t[t.find('[')] = '('; return t; }), false, false},
      {"entry: cut short", edit_entry([](std::string t) { return t.substr(0, t.size() / 2); }), false, false},
      {"entry: empty", set_entry(""), false, false},
      {"entry: not JSON", set_entry("not json"), false, false},
      {"entry: wrong type", set_entry(R"({"keys":"kv-not-a-list-000"})"), false, false},
      {"entry: removed", [](RoadsTest& t) { ASSERT_TRUE(t.app->vault->remove(wk::kEntry).ok()); }, false, false},
      {"store: a byte of the entry changed",
       edit_store([](std::string t) {
         const std::size_t at = t.find("\"keys-written-to-files\": \"");
         t[at + std::string("\"keys-written-to-files\": \"").size() + 4] = '*';
         return t;
       }),
       false, false},
      {"store: a byte changed", edit_store([](std::string t) { t[t.find(',')] = ';'; return t; }), true, false},
      {"store: cut short", edit_store([](std::string t) { return t.substr(0, t.size() * 2 / 3); }), true, false},
      {"store: a byte changed, with a receipt", edit_store([](std::string t) { t[t.find(',')] = ';'; return t; }),
       true, true},
  };
  static_assert(sizeof(cases) / sizeof(cases[0]) == kDamagedRecordCases);
  const auto& [index, way] = GetParam();
  const Case& c = cases[index];
  SCOPED_TRACE(c.name);
  write_bytes(codex_dir() / "config.toml", "# mine\nmodel = \"o3\"\n");
  write_bytes(claude_dir() / "settings.json", "{\n  \"theme\": \"dark\"\n}\n");
  const fs::path client_file = dir_ / "gemini" / "settings.json";
  if (c.receipt) {
    receipt("gemini", client_file, "{}\n", std::string("{\"apiKey\": \"") + kovra_test::kCliKey + "\"}\n");
  }
  codex = true;
  connect_all();
  if (HasFatalFailure()) return;
  c.damage(*this);
  if (HasFatalFailure()) return;
  // As the next start does.
  const auto aside = app->vault->set_aside_unreadable_file();
  ASSERT_TRUE(aside.ok());
  ASSERT_EQ(aside->has_value(), c.set_aside);
  switch_key();
  if (HasFatalFailure()) return;

  if (way == Way::Disconnect) {
    disconnect_all();
    EXPECT_EQ(holding({codex_dir(), claude_dir()}), std::vector<std::string>{});
    return;
  }
  const Reply r = call("uninstall_revert");
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  std::vector<std::string> lines;
  for (const auto& line : r.value) lines.push_back(line.get<std::string>());
  for (const std::string& line : lines) {
    EXPECT_FALSE(line.starts_with("kept copy still holds")) << line;
    EXPECT_FALSE(line.starts_with("record of the keys this application wrote is damaged")) << line;
  }
  EXPECT_EQ(holding({codex_dir(), claude_dir(), dir_ / "data", dir_ / "home"}), std::vector<std::string>{});
  if (!c.set_aside) return;
  const fs::path kept = **aside;
  const auto named = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  if (c.receipt) {
    // The client's original went with the store: it stays, named.
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(named("additional client gemini not restored: its record is in the damaged secure store kept at " +
                      kept.string()))
        << r.to_wire();
  } else {
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(named("damaged secure store set aside earlier removed: " + kept.string())) << r.to_wire();
  }
}

INSTANTIATE_TEST_SUITE_P(RecordsAndDamage, DamagedRecord,
                         ::testing::Combine(::testing::Range(0, kDamagedRecordCases),
                                            ::testing::Values(Way::Disconnect, Way::UndoEverything)),
                         [](const auto& info) {
                           return "case" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == Way::Disconnect ? "_disconnect" : "_undo_everything");
                         });

std::string road_case_name(const ::testing::TestParamInfo<RoadCase>& info) {
  static constexpr const char* kWays[] = {"disconnect", "restore_original", "undo_everything"};
  return std::string(info.param.road.name) + "_" + kWays[static_cast<int>(info.param.way)];
}
INSTANTIATE_TEST_SUITE_P(Roads, EveryRoad, ::testing::ValuesIn(road_cases()), road_case_name);

}  // namespace

namespace {

// A relay setup the user made by hand before the first connection (a table
// of theirs with a key of the account, another one or the very key this
// application then writes, or the relay's address only in their own words
// with the key in a variable of theirs) is the user's: after a later write
// and each way back, the files are as the user had them, and no copy is
// cleaned of their key.
struct HandMade {
  const char* name;
  bool same_key;
  bool own_words;
};
struct HandMadeCase {
  HandMade setup;
  Way way;
};
void PrintTo(const HandMadeCase& c, std::ostream* os) { *os << c.setup.name << "/" << static_cast<int>(c.way); }

struct HandMadeSetup : RoadsTest, ::testing::WithParamInterface<HandMadeCase> {};

TEST_P(HandMadeSetup, TheUsersRelaySetupComesBackAndKeepsItsKey) {
  const HandMadeCase& c = GetParam();
  const std::string url = main.base();
  const std::string key = c.setup.same_key ? kovra_test::kCliKey : "kv-the-users-own-relay-key-4242";
  const std::string own_codex =
      c.setup.own_words
          ? "# my relay is " + url + ", its key in MY_RELAY_KEY\nmodel = \"o3\"\n\n[shell_environment_policy]\nset = { MY_RELAY_KEY = \"" + key + "\" }\n"
          : "model = \"o3\"\nmodel_provider = \"kovrani\"\n\n[model_providers.kovrani]\nname = \"my relay\"\nbase_url = \"" + url +
                "\"\nwire_api = \"responses\"\nexperimental_bearer_token = \"" + key + "\"\n";
  const std::string own_claude =
      c.setup.own_words
          ? "{\n  \"note\": \"my relay is " + url + "\",\n  \"env\": {\n    \"MY_RELAY_KEY\": \"" + key + "\"\n  }\n}\n"
          : "{\n  \"theme\": \"dark\",\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"" + url + "\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"" + key +
                "\"\n  }\n}\n";
  const fs::path config = codex_dir() / "config.toml";
  const fs::path settings = claude_dir() / "settings.json";
  write_bytes(config, own_codex);
  write_bytes(settings, own_claude);
  connect_all();
  switch_line();
  if (HasFatalFailure()) return;

  switch (c.way) {
    case Way::Disconnect:
      disconnect_all();
      break;
    case Way::RestoreOriginal: {
      const Reply r = call("restore_agent_original", {{"agent", "codex"}});
      ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
      break;
    }
    case Way::UndoEverything: {
      const Reply r = call("uninstall_revert");
      ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
      for (const auto& line : r.value) {
        EXPECT_FALSE(line.get<std::string>().starts_with("kept copy")) << r.value.dump();
        EXPECT_FALSE(line.get<std::string>().starts_with("codex config/auth not restored")) << r.value.dump();
      }
      break;
    }
  }
  if (HasFatalFailure()) return;
  EXPECT_EQ(read_bytes(config), own_codex);
  EXPECT_EQ(read_bytes(kovra_core::backup::pinned_copy_path(config)), own_codex);
  if (c.way != Way::RestoreOriginal) {
    EXPECT_EQ(read_bytes(settings), own_claude);
    EXPECT_EQ(read_bytes(kovra_core::backup::pinned_copy_path(settings)), own_claude);
  }
  // The key this application wrote, where it is not the user's too, is in
  // no copy afterwards.
  if (!c.setup.same_key && c.way == Way::UndoEverything) {
    EXPECT_EQ(holding({codex_dir(), claude_dir(), dir_ / "data", dir_ / "home"}), std::vector<std::string>{});
  }
}

std::vector<HandMadeCase> hand_made_cases() {
  const HandMade setups[] = {
      {"another_key", false, false}, {"same_key", true, false}, {"own_words_same_key", true, true}};
  std::vector<HandMadeCase> out;
  for (const HandMade& s : setups) {
    for (Way w : {Way::Disconnect, Way::RestoreOriginal, Way::UndoEverything}) out.push_back({s, w});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Setups, HandMadeSetup, ::testing::ValuesIn(hand_made_cases()),
                         [](const auto& info) {
                           return std::string(info.param.setup.name) + "_" +
                                  std::to_string(static_cast<int>(info.param.way));
                         });

}  // namespace

namespace {

// A login of the user's after the connection (auth.json holding a key of
// theirs), then the same connect again: the disconnect leaves the login in
// auth.json.
TEST_F(RoadsTest, ALoginAfterTheConnectionOutlivesTheSameConnectAgain) {
  const fs::path auth = codex_dir() / "auth.json";
  for (const bool had_auth : {false, true}) {
    SCOPED_TRACE(had_auth ? "auth.json before" : "no auth.json before");
    if (had_auth) write_bytes(auth, std::string("{\n  \"OPENAI_API_KEY\": \"") + kOwnKey + "\"\n}\n");
    connect("codex");
    const std::string login = "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-logged-in-after-connecting-1\"\n}\n";
    write_bytes(auth, login);
    connect("codex");
    disconnect("codex");
    ASSERT_TRUE(fs::exists(auth));
    const PageJson now = PageJson::parse(read_bytes(auth));
    EXPECT_EQ(now.value("OPENAI_API_KEY", ""), "sk-logged-in-after-connecting-1") << now.dump();
  }
}

}  // namespace
