// Local providers of the three desktop apps (WorkBuddy, Antigravity, the
// Claude desktop app) through the page's commands over the signed-in
// application: saved against a relay line with a personal key, listed with
// the app's own fingerprint, switched through the apps' configuration (which
// checks the line for real) and given back by the app's restore, its files
// then as they were byte for byte.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/additional_clients/configure.h"
#include "app/additional_clients/page.h"
#include "app/configuration/app_engine.h"
#include "app/local_proxy/config.h"
#include "core/paths.h"
#include "desktop/additional_client_commands.h"
#include "desktop/agent_support.h"
#include "desktop/mode_commands.h"
#include "desktop/provider_commands.h"
#include "platform/app_locations.h"
#include "support/commit_points.h"

namespace {

namespace fs = std::filesystem;
namespace ac = kovra_app::additional_clients;
using kovra_desktop::commands::Reply;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::PageJson;

constexpr const char* kSecret = "sk-desktop-personal-0123456789";

HttpReply stream(std::string body) {
  HttpReply r;
  r.headers = {{"content-type", "text/event-stream"}};
  r.body = std::move(body);
  return r;
}

struct DesktopProviders : ::testing::Test, kovra_test::AgentsFixture {
  void SetUp() override {
    // Personal key 7 of the signed-in account, and its secret.
    const std::string key = PageJson{{"id", 7},           {"name", "mine"},    {"group", "default"},
                                     {"status", 1},       {"unlimited_quota", true},
                                     {"remain_quota", 0}, {"expired_time", -1}, {"used_quota", 0}}
                                .dump();
    server.on("GET", "/api/app-account/keys/7", [key](const HttpRequest&) {
      return kovra_test::json_reply(R"({"success":true,"message":"","data":)" + key + "}");
    });
    server.on("POST", "/api/app-account/keys/7/key", [](const HttpRequest&) {
      return kovra_test::json_reply(std::string(R"({"success":true,"message":"","data":{"key":")") +
                                    kSecret + "\"}}");
    });
    // The line: its models and each app's check in its own protocol.
    main.server().on("GET", "/v1/models", [](const HttpRequest&) {
      return kovra_test::json_reply(
          R"({"object":"list","data":[{"id":"gpt-6-astra"},{"id":"gemini-2.5-pro"},{"id":"claude-sonnet-4-5"}]})");
    });
    main.server().on("POST", "/v1/chat/completions", [](const HttpRequest&) {
      return stream("data: {\"choices\":[{\"delta\":{\"content\":\"OK\"},\"finish_reason\":\"stop\"}]}\n\n"
                    "data: [DONE]\n\n");
    });
    main.server().on("POST", "/v1beta/models/gemini-2.5-pro:streamGenerateContent", [](const HttpRequest&) {
      return stream("data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"OK\"}]},"
                    "\"finishReason\":\"STOP\"}]}\n\n");
    });
    start_agents();
    // The Claude desktop app's default model comes from it.
    ASSERT_TRUE(app->refresh_desktop_config(false).ok());
    {
      auto site = app->site.write();
      site->issuer = issuer;
      site->relay_base_url = main.base();
      site->lines = {{"main", "main", main.base(), 1, std::nullopt}};
    }

    kovra_platform::app_locations::Locations l;
    l.claude_support = dir_ / "home" / ".config";
    l.antigravity_policy = dir_ / "policy.json";
    kovra_platform::app_locations::set_override(l);
    ac::Services services = kovra_app::configuration::additional_client_services();
    services.files = ac::desktop_client_files();
    services.probe_client.use_system_proxy = false;
    services.probe_client.ca_file = (dir_ / "ca.pem").string();
    ac::install_services(std::move(services));
    ac::install_page_services(kovra_app::configuration::additional_client_page_services());

    kovra_app::local_proxy::Config c;
    c.port = kovra_test::closed_port();
    fs::create_directories(kovra_app::local_proxy::directory());
    kovra_test::write_bytes(kovra_app::local_proxy::path(), kovra_app::local_proxy::pretty(c));
    host_ = std::make_shared<kovra_desktop::ProxyCommandsHost>();
    kovra_app::local_proxy::Manager::Options options;
    options.http.use_system_proxy = false;
    host_->manager = std::make_shared<kovra_app::local_proxy::Manager>(options);
    kovra_desktop::register_provider_commands(table, state, nullptr);
    kovra_desktop::register_mode_commands(table, state, host_, nullptr);
    kovra_desktop::register_additional_client_commands(table, state);
  }
  void TearDown() override {
    host_->manager->stop();
    ac::install_services({});
    ac::install_page_services({});
    ac::cache().lock()->reset();
    kovra_platform::app_locations::set_override(std::nullopt);
  }

  // Every file the three apps may own, with its bytes (nullopt: absent).
  std::map<std::string, std::optional<std::string>> files() {
    std::map<std::string, std::optional<std::string>> out;
    for (const char* rel : {".gemini/config/config.json", ".workbuddy/models.json",
                            ".config/Claude/claude_desktop_config.json",
                            ".config/Claude-3p/claude_desktop_config.json",
                            ".config/Claude-3p/configLibrary/00000000-0000-4000-8000-000000157211.json",
                            ".config/Claude-3p/configLibrary/_meta.json"}) {
      const fs::path p = dir_ / "home" / rel;
      out[rel] = fs::exists(p) ? std::optional<std::string>(kovra_test::read_bytes(p)) : std::nullopt;
    }
    return out;
  }

  PageJson view_of(const std::string& id) {
    const Reply listed = call("list_local_providers");
    EXPECT_EQ(listed.kind, Reply::Kind::Ok) << listed.to_wire();
    for (const auto& v : listed.value) {
      if (v["profile"]["id"] == id) return v;
    }
    ADD_FAILURE() << id << " " << listed.to_wire();
    return PageJson::object();
  }

  PageJson switch_req(const PageJson& v) {
    return {{"req",
             {{"id", v["profile"]["id"]},
              {"expected_revision", v["profile"]["revision"]},
              {"expected_config", v["config_fingerprint"]}}}};
  }

  // A platform provider of OpenCode named `name` on the line "main" with
  // key 7, saved; its id.
  std::string save_opencode_relay(const std::string& name) {
    const PageJson edit = {{"agent", "opencode"},
                           {"name", name},
                           {"credential", {{"source", "user"}, {"issuer", issuer}, {"subject", "u-1"}, {"id", 7}}},
                           {"line_id", "main"},
                           {"models", {"gpt-6-astra"}},
                           {"default_model", "gpt-6-astra"}};
    const Reply saved = call("save_platform_provider", {{"req", edit}});
    EXPECT_EQ(saved.kind, Reply::Kind::Ok) << saved.to_wire();
    return saved.kind == Reply::Kind::Ok ? saved.value["profile"]["id"].get<std::string>() : std::string();
  }

  std::shared_ptr<kovra_desktop::ProxyCommandsHost> host_;
};

TEST_F(DesktopProviders, SavedSwitchedAndGivenBackForEachDesktopApp) {
  kovra_test::write_bytes(dir_ / "home/.gemini/config/config.json", "{\n  \"theme\": \"dark\"\n}");
  kovra_test::write_bytes(dir_ / "home/.workbuddy/models.json", "[{\"id\":\"mine\"}]");
  kovra_test::write_bytes(dir_ / "home/.config/Claude/claude_desktop_config.json",
                          "{\n  \"mcpServers\": {}\n}\n");
  struct Case {
    const char* client;
    const char* model;
    const char* restore;
    const char* file;  // the app's main file, below the home folder
  } cases[] = {
      {"workbuddy", "gpt-6-astra", "restore_workbuddy", ".workbuddy/models.json"},
      {"antigravity", "gemini-2.5-pro", "restore_antigravity", ".gemini/config/config.json"},
      {"claude_desktop", "claude-sonnet-4-5", "restore_claude_desktop", ".config/Claude-3p/claude_desktop_config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    const auto untouched = files();
    // The page's request; `edit` names the provider and its revision.
    const auto save = [&](PageJson edit) {
      edit["agent"] = c.client;
      edit["name"] = std::string("Desk ") + c.client;
      edit["credential"] = {{"source", "user"}, {"issuer", issuer}, {"subject", "u-1"}, {"id", 7}};
      edit["line_id"] = "main";
      edit["models"] = {c.model};
      edit["default_model"] = c.model;
      return call("save_platform_provider", {{"req", edit}});
    };
    const Reply saved = save(PageJson::object());
    ASSERT_EQ(saved.kind, Reply::Kind::Ok) << saved.to_wire();
    EXPECT_EQ(saved.value["status"], "saved");
    EXPECT_TRUE(saved.value["key_present"].get<bool>());
    EXPECT_FALSE(saved.value["config_paths"].empty()) << saved.to_wire();
    const std::string id = saved.value["profile"]["id"];
    EXPECT_EQ(files(), untouched) << "a save writes no client file";

    // A fingerprint of other files is refused before anything is written.
    PageJson stale = switch_req(view_of(id));
    stale["req"]["expected_config"] = "0";
    const Reply refused = call("switch_local_provider", stale);
    ASSERT_EQ(refused.kind, Reply::Kind::Failed) << refused.to_wire();
    EXPECT_EQ(refused.value["message"], "服务商或客户端配置已变化，请刷新后重新切换。");
    EXPECT_EQ(files(), untouched);

    const Reply switched = call("switch_local_provider", switch_req(view_of(id)));
    ASSERT_EQ(switched.kind, Reply::Kind::Ok) << switched.to_wire();
    EXPECT_EQ(switched.value["agent"], c.client);
    EXPECT_EQ(switched.value["backup_id"], c.client);
    ASSERT_EQ(switched.value["warnings"].size(), 1u);
    EXPECT_NE(files(), untouched);
    EXPECT_EQ(switched.value.dump().find(kSecret), std::string::npos);
    const PageJson active = view_of(id);
    EXPECT_EQ(active["status"], "active") << active.dump();
    const auto binding = *app->settings.read()->agents.at(c.client).applied_binding;
    EXPECT_EQ(binding.credential_ref.source, "local_provider");
    EXPECT_EQ(binding.credential_ref.local_handle, id);
    EXPECT_EQ(binding.configuration_fingerprint, active["config_fingerprint"]);

    // Saved again, the app still holds the older values; edited by hand, its
    // files no longer match.
    const Reply again = save({{"id", id}, {"expected_revision", active["profile"]["revision"]}});
    ASSERT_EQ(again.kind, Reply::Kind::Ok) << again.to_wire();
    EXPECT_EQ(again.value["status"], "pending");
    const fs::path edited = dir_ / "home" / c.file;
    const std::string written = kovra_test::read_bytes(edited);
    kovra_test::write_bytes(edited, "{}");
    EXPECT_EQ(view_of(id)["status"], "changed");
    kovra_test::write_bytes(edited, written);
    EXPECT_EQ(view_of(id)["status"], "pending");

    ASSERT_EQ(call(c.restore).kind, Reply::Kind::Ok);
    EXPECT_EQ(files(), untouched) << "the app's files as they were, byte for byte";
    EXPECT_EQ(view_of(id)["status"], "saved");
  }
}

// The user's own files, mode 0644, through a first provider, a switch to a
// second one and the app's restore: the switch leaves nothing of the first
// behind, the restore gives back each file's bytes and mode, and no key of
// the system stays in them.
TEST_F(DesktopProviders, ASwitchReplacesTheFirstProviderAndTheRestoreGivesBackBytesAndModes) {
  const std::map<std::string, std::string> seeded = {
      {".workbuddy/models.json", "[\n  {\"id\": \"mine\", \"apiKey\": \"user-own\"}\n]\n"},
      {".gemini/config/config.json", "{\n  \"theme\": \"dark\",\n  \"user\": {\"keep\": true}\n}\n"},
      {".config/Claude/claude_desktop_config.json", "{\n  \"mcpServers\": {\"mine\": {\"command\": \"x\"}}\n}\n"},
      {".config/Claude-3p/claude_desktop_config.json", "{\n  \"theme\": \"light\"\n}\n"},
  };
  for (const auto& [rel, text] : seeded) {
    const fs::path p = dir_ / "home" / rel;
    kovra_test::write_bytes(p, text);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  }
  const auto modes = [&] {
    std::map<std::string, unsigned> out;
    for (const auto& [rel, bytes] : files()) {
      struct stat st {};
      if (bytes && ::stat((dir_ / "home" / rel).c_str(), &st) == 0) out[rel] = st.st_mode & 07777;
    }
    return out;
  };
  struct Case {
    const char* client;
    const char* first;
    const char* second;
    const char* restore;
    const char* file;
  } cases[] = {
      {"workbuddy", "gpt-6-astra", "claude-sonnet-4-5", "restore_workbuddy", ".workbuddy/models.json"},
      {"antigravity", "gemini-2.5-pro", "gemini-2.5-pro", "restore_antigravity", ".gemini/config/config.json"},
      {"claude_desktop", "claude-sonnet-4-5", "claude-sonnet-4-5", "restore_claude_desktop",
       ".config/Claude-3p/claude_desktop_config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    const auto untouched = files();
    const auto untouched_modes = modes();
    const auto save = [&](const std::string& name, const char* model) {
      PageJson edit = {{"agent", c.client}, {"name", name}, {"line_id", "main"},
                       {"models", {model}}, {"default_model", model}};
      edit["credential"] = {{"source", "user"}, {"issuer", issuer}, {"subject", "u-1"}, {"id", 7}};
      const Reply saved = call("save_platform_provider", {{"req", edit}});
      EXPECT_EQ(saved.kind, Reply::Kind::Ok) << saved.to_wire();
      return saved.value["profile"]["id"].get<std::string>();
    };
    const std::string first = save(std::string("first ") + c.client, c.first);
    const std::string second = save(std::string("second ") + c.client, c.second);
    ASSERT_EQ(call("switch_local_provider", switch_req(view_of(first))).kind, Reply::Kind::Ok);
    const std::string one = kovra_test::read_bytes(dir_ / "home" / c.file);
    const Reply switched = call("switch_local_provider", switch_req(view_of(second)));
    ASSERT_EQ(switched.kind, Reply::Kind::Ok) << switched.to_wire();
    EXPECT_EQ(view_of(second)["status"], "active");
    EXPECT_EQ(view_of(first)["status"], "saved");
    const std::string two = kovra_test::read_bytes(dir_ / "home" / c.file);
    if (std::string_view(c.first) != c.second) {
      EXPECT_NE(one.find(c.first), std::string::npos) << one;
      EXPECT_EQ(two.find(c.first), std::string::npos) << "the first provider's row stays: " << two;
    }
    for (const auto& [rel, mode] : modes()) {
      const bool changed = files()[rel] != untouched.at(rel);
      if (changed) EXPECT_EQ(mode, 0600u) << rel << " holds a key and is private";
    }

    ASSERT_EQ(call(c.restore).kind, Reply::Kind::Ok);
    EXPECT_EQ(files(), untouched) << "the app's files as they were, byte for byte";
    EXPECT_EQ(modes(), untouched_modes) << "and mode for mode";
    for (const auto& [rel, bytes] : files()) {
      if (bytes) EXPECT_EQ(bytes->find(kSecret), std::string::npos) << rel;
    }
  }
}

TEST_F(DesktopProviders, AProviderOfTheUsersOwnIsNotWrittenIntoADesktopApp) {
  kovra_test::write_bytes(dir_ / "home/.workbuddy/models.json", "[{\"id\":\"mine\"}]");
  kovra_core::settings::LocalProvider own;
  own.id = "own";
  own.revision = "r1";
  own.agent = "workbuddy";
  own.name = "Own";
  own.base_url = main.base() + "/v1";
  own.model = "gpt-6-astra";
  own.vault_handle = "local-provider-key-own";
  ASSERT_TRUE(app->update_settings([&](kovra_core::settings::Settings& s) { s.local_providers["own"] = own; }).ok());
  ASSERT_TRUE(app->vault->set(own.vault_handle, kSecret).ok());
  const auto untouched = files();
  const Reply user = call("switch_local_provider", switch_req(view_of("own")));
  ASSERT_EQ(user.kind, Reply::Kind::Failed) << user.to_wire();
  EXPECT_EQ(user.value["message"], "请选择平台个人密钥。");
  EXPECT_EQ(files(), untouched);
}

// A relay setup the user made by hand in OpenCode's file before this
// application first wrote it (a provider of theirs with the relay's address
// and a key of the account, another one or the very key the saved provider
// then writes, or the address only in their own words with the key in a
// member of theirs) is the user's: after the switch, the same switch again
// and each way back (the client's restore; then undo-everything), the file is
// as the user had it, byte for byte and with its bits, and the key this
// application wrote, where it is not the user's too, is in no file.
struct OpenCodeSetup {
  const char* name;
  bool same_key;
  bool own_words;
};
struct OpenCodeSetupCase {
  OpenCodeSetup setup;
  bool undo_everything;
};
void PrintTo(const OpenCodeSetupCase& c, std::ostream* os) { *os << c.setup.name << "/" << c.undo_everything; }

struct HandMadeOpenCodeSetup : DesktopProviders, ::testing::WithParamInterface<OpenCodeSetupCase> {};

TEST_P(HandMadeOpenCodeSetup, TheUsersRelaySetupComesBackAndKeepsItsKey) {
  const OpenCodeSetupCase& c = GetParam();
  const std::string url = main.base();
  const std::string key = c.setup.same_key ? kSecret : "sk-the-users-own-relay-key-4242";
  const std::string mine =
      c.setup.own_words
          ? "{\n  // my relay is " + url + "\n  \"myRelayKey\": \"" + key + "\",\n  \"theme\": \"dark\"\n}\n"
          : "{\n  // set up by hand\n  \"model\": \"myrelay/gpt-6-astra\",\n  \"provider\": {\n    \"myrelay\": {\n"
            "      \"npm\": \"@ai-sdk/openai-compatible\",\n      \"options\": {\n        \"baseURL\": \"" + url +
                "\",\n        \"apiKey\": \"" + key + "\"\n      },\n      \"models\": { \"gpt-6-astra\": {} }\n    }\n  }\n}\n";
  const auto path = kovra_core::paths::opencode_config_path();
  ASSERT_TRUE(path.ok());
  const fs::path file = *path;
  kovra_test::write_bytes(file, mine);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto state = [&] { return kovra_test::files_state({file}); };
  const auto original = state();

  const std::string id = save_opencode_relay("Relay");
  ASSERT_FALSE(id.empty());
  for (int round = 0; round < 2; ++round) {
    const Reply switched = call("switch_local_provider", switch_req(view_of(id)));
    ASSERT_EQ(switched.kind, Reply::Kind::Ok) << switched.to_wire();
  }
  ASSERT_NE(state(), original);
  ASSERT_NE(kovra_test::read_bytes(file).find(kSecret), std::string::npos);

  const PageJson v = view_of(id);
  const Reply restored = call("restore_local_client", switch_req(v));
  ASSERT_EQ(restored.kind, Reply::Kind::Ok) << restored.to_wire();
  if (c.undo_everything) {
    const Reply r = call("uninstall_revert");
    ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
    for (const auto& line : r.value) {
      EXPECT_FALSE(line.get<std::string>().starts_with("kept copy")) << r.value.dump();
      EXPECT_EQ(line.get<std::string>().find("not restored"), std::string::npos) << r.value.dump();
    }
  }
  EXPECT_EQ(state(), original);
  std::vector<std::string> holding;
  for (const fs::path& d : {dir_ / "home", dir_ / "config", dir_ / "data"}) {
    for (const std::string& f : kovra_test::files_holding(d, kSecret)) {
      if (!(c.setup.same_key && f == file.string())) holding.push_back(f);
    }
  }
  if (c.undo_everything) EXPECT_EQ(holding, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    OwnSetups, HandMadeOpenCodeSetup,
    ::testing::ValuesIn([] {
      const OpenCodeSetup setups[] = {{"another_key", false, false},
                                      {"same_key", true, false},
                                      {"own_words", false, true},
                                      {"own_words_same_key", true, true}};
      std::vector<OpenCodeSetupCase> out;
      for (const OpenCodeSetup& s : setups) {
        for (bool undo : {false, true}) out.push_back({s, undo});
      }
      return out;
    }()),
    [](const auto& info) {
      return std::string(info.param.setup.name) + (info.param.undo_everything ? "_undo_everything" : "_own_restore");
    });

// OpenCode switched to a saved provider, then the library's record of its
// binding lost: undo-everything cannot tell what in the file is this
// application's, so it leaves the file as it is, keeps the copy of the file
// as it was before, names both and does not call the recovery done. A copy
// left behind by a restore that gave the file back is no such trace.
struct LostBindingRecord : DesktopProviders, ::testing::WithParamInterface<bool> {};

TEST_P(LostBindingRecord, OpenCodeWithoutItsBindingRecordIsNamedAsNotRestored) {
  struct Case {
    const char* name;
    bool restored_first;  // the client's restore ran, its copy left behind
  };
  const Case cases[] = {{"record lost", false}, {"copy left after the restore", true}};
  const Case& c = cases[GetParam() ? 1 : 0];
  const fs::path file = *kovra_core::paths::opencode_config_path();
  const fs::path bindings = dir_ / "data" / "local-client-bindings";
  const std::string mine = "{\n  \"theme\": \"dark\"\n}\n";
  {
    SCOPED_TRACE(c.name);
    kovra_test::write_bytes(file, mine);
    const std::string id = save_opencode_relay(std::string("Relay ") + c.name);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(call("switch_local_provider", switch_req(view_of(id))).kind, Reply::Kind::Ok);
    std::vector<fs::path> originals;
    for (const auto& e : fs::directory_iterator(bindings / "originals")) originals.push_back(e.path());
    ASSERT_EQ(originals.size(), 1u);
    const std::string kept = kovra_test::read_bytes(originals[0]);
    if (c.restored_first) {
      ASSERT_EQ(call("restore_local_client", switch_req(view_of(id))).kind, Reply::Kind::Ok);
      kovra_test::write_bytes(originals[0], kept);
    } else {
      fs::remove(bindings / "bindings.json");
    }
    const std::string before = kovra_test::read_bytes(file);

    const Reply r = call("uninstall_revert");
    ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
    const PageJson named("provider binding opencode not restored: no record of its binding, its files left as they are, "
                         "their original kept at " + originals[0].string());
    EXPECT_EQ(std::count(r.value.begin(), r.value.end(), named), c.restored_first ? 0 : 1) << r.to_wire();
    EXPECT_EQ(kovra_test::read_bytes(file), before);
    EXPECT_EQ(kovra_test::read_bytes(originals[0]), kept);
  }
}

INSTANTIATE_TEST_SUITE_P(OwnSetups, LostBindingRecord, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "copy_left_after_restore" : "record_lost"; });

}  // namespace
