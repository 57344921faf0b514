// The clients whose connection keeps a record of the user's original files
// in the secure store (Gemini CLI, the Claude desktop app, WorkBuddy,
// Antigravity), connected through the page's command over their real files
// on a relay served over HTTPS, then taken back by their own restore or by
// undo-everything after the user changed a file of theirs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/additional_clients/configure.h"
#include "app/additional_clients/page.h"
#include "app/configuration/app_engine.h"
#include "desktop/additional_client_commands.h"
#include "desktop/agent_support.h"
#include "support/commit_points.h"

namespace {

namespace fs = std::filesystem;
namespace ac = kovra_app::additional_clients;
using kovra_desktop::commands::Reply;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::PageJson;
using kovra_test::read_bytes;
using kovra_test::write_bytes;
using namespace std::chrono_literals;

constexpr const char* kUsersValue = "the-users-own-value";

// Every protocol the four clients check a line with, on one relay line.
void serve_clients(kovra_test::RelayLine& line) {
  line.answer_gemini();
  line.server().on("POST", "/v1/chat/completions", [](const HttpRequest&) {
    HttpReply r;
    r.headers = {{"content-type", "text/event-stream"}};
    r.body = "data: {\"choices\":[{\"delta\":{\"content\":\"OK\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
    return r;
  });
}

struct Client {
  const char* id;
  const char* label;
  const char* model;
};
const Client kClients[] = {
    {"gemini", "Gemini CLI", "gemini-2.5-pro"},
    {"claude_desktop", "Claude Desktop", "claude-sonnet-4-5"},
    {"workbuddy", "WorkBuddy", "gpt-5"},
    {"antigravity", "Antigravity", "gemini-2.5-pro"},
};

struct ReceiptClientsFixture : kovra_test::AgentsFixture {
  void start_clients() {
    start_agents();
    serve_clients(main);
    serve_clients(backup);
    install_additional_clients();
    ac::PageServices page;
    page.detect_codex_cli = page.detect_gemini = page.detect_antigravity = page.detect_workbuddy =
        page.detect_claude_desktop = [] {
          kovra_agents::Detection d;
          d.installed = true;
          return d;
        };
    ac::install_page_services(page);
    ac::cache().lock()->reset();
    // The lines the platform publishes, as a start of the page reads them.
    auto held = app->config_lock.lock();
    ASSERT_TRUE(app->refresh_desktop_config_locked(false).ok());
  }
  void stop_clients() {
    ac::install_services({});
    ac::install_page_services({});
    ac::cache().lock()->reset();
  }

  fs::path home() const { return dir_ / "home"; }
  // The client's files, the user's own one first.
  std::vector<fs::path> files(const Client& c) const {
    const fs::path claude = dir_ / "config";  // XDG_CONFIG_HOME
    const fs::path library = claude / "Claude-3p" / "configLibrary";
    const std::string id(c.id);
    if (id == "gemini") return {home() / ".gemini" / "settings.json", home() / ".gemini" / ".env"};
    if (id == "claude_desktop") {
      return {claude / "Claude" / "claude_desktop_config.json", claude / "Claude-3p" / "claude_desktop_config.json",
              library / (std::string(kovra_agents::additional_clients::kLibraryEntryId) + ".json"),
              library / "_meta.json"};
    }
    if (id == "workbuddy") return {home() / ".workbuddy" / "models.json"};
    return {home() / ".gemini" / "config" / "config.json"};
  }
  // The user's own files before any connection.
  void seed(const Client& c) const {
    const std::string id(c.id);
    const std::vector<fs::path> f = files(c);
    if (id == "gemini") {
      write_bytes(f[0], "{\n  \"theme\": \"GitHub\"\n}\n");
      write_bytes(f[1], "# mine\nEDITOR=vi\n");
    } else if (id == "claude_desktop") {
      write_bytes(f[0], "{\n  \"mcpServers\": {\n    \"files\": {\n      \"command\": \"files-server\"\n    }\n  }\n}\n");
    } else if (id == "workbuddy") {
      write_bytes(f[0], R"([{"id":"mine","name":"Mine","url":"https://mine.example/v1","apiKey":"users-own"}])");
    } else {
      write_bytes(f[0], "{\n  \"ui\": {\n    \"theme\": \"dark\"\n  }\n}\n");
    }
  }
  std::map<std::string, kovra_test::FileState> states(const Client& c) const {
    return kovra_test::files_state(files(c));
  }
  // Files under the homes that hold the key this application wrote.
  std::vector<std::string> holding_key() const {
    std::vector<std::string> out;
    for (const fs::path& d : {home(), dir_ / "config"}) {
      for (const std::string& f : kovra_test::files_holding(d, kovra_test::kCliKey)) out.push_back(f);
    }
    return out;
  }
  bool configured(const Client& c) {
    ac::cache().lock()->reset();
    const Reply rows = call("additional_clients_view", {{"force", true}});
    EXPECT_EQ(rows.kind, Reply::Kind::Ok) << rows.to_wire();
    for (const auto& row : rows.value) {
      if (row.at("tool") == c.id) return row.at("configured").get<bool>();
    }
    ADD_FAILURE() << "no row for " << c.id;
    return false;
  }
  Reply go_back(const std::string& way, const Client& c) {
    return way == "undo_everything" ? call("uninstall_revert") : call("restore_" + std::string(c.id));
  }
};

// ---- A change of the user's, then a way back -------------------------------

enum class Change { MemberAdded, LineAdded, WrittenMemberChanged };

struct ChangeCase {
  Client client;
  Change change;
  const char* way;  // "own_restore" or "undo_everything"
};

std::string case_name(const ::testing::TestParamInfo<ChangeCase>& info) {
  static constexpr const char* kChanges[] = {"member_added", "line_added", "written_member_changed"};
  return std::string(info.param.client.id) + "_" + kChanges[static_cast<int>(info.param.change)] + "_" +
         info.param.way;
}

std::vector<ChangeCase> change_cases() {
  std::vector<ChangeCase> out;
  for (const Client& c : kClients) {
    for (Change change : {Change::MemberAdded, Change::LineAdded, Change::WrittenMemberChanged}) {
      // Only Gemini CLI keeps a file of lines.
      if (change == Change::LineAdded && std::string(c.id) != "gemini") continue;
      for (const char* way : {"own_restore", "undo_everything"}) out.push_back({c, change, way});
    }
  }
  return out;
}

// The first value the connection wrote where the original held another, or
// nothing: its place in `written`.
std::optional<PageJson::json_pointer> written_value(const PageJson& original, const PageJson& written,
                                                    const PageJson::json_pointer& at) {
  if (written.is_object()) {
    for (auto it = written.begin(); it != written.end(); ++it) {
      const PageJson none;
      const PageJson& before = original.is_object() && original.contains(it.key()) ? original[it.key()] : none;
      if (auto found = written_value(before, it.value(), at / it.key())) return found;
    }
    return std::nullopt;
  }
  if (written.is_array()) {
    for (std::size_t k = 0; k < written.size(); ++k) {
      const bool kept = original.is_array() && std::find(original.begin(), original.end(), written[k]) != original.end();
      if (kept) continue;
      if (auto found = written_value(PageJson(), written[k], at / std::to_string(k))) return found;
    }
    return std::nullopt;
  }
  if (written.is_string() && written != original) return at;
  return std::nullopt;
}

struct ReceiptUserChange : ::testing::Test, ReceiptClientsFixture, ::testing::WithParamInterface<ChangeCase> {
  void SetUp() override { start_clients(); }
  void TearDown() override { stop_clients(); }
};

// The way back takes out what this application wrote and keeps the user's
// change; where the change is to what this application wrote, it refuses,
// naming the client, the file and the way out, and touches nothing, and the
// way out (connecting the client again) then leads back.
TEST_P(ReceiptUserChange, TheWayBackKeepsTheUsersChangeOrNamesTheWayOut) {
  const ChangeCase& c = GetParam();
  const Client& client = c.client;
  seed(client);
  const auto original = states(client);
  const std::vector<fs::path> paths = files(client);
  const fs::path own = c.change == Change::LineAdded ? paths[1] : paths[0];
  const std::optional<std::string> own_before = original.at(own.string()).bytes;
  const Reply connected = configure_client(client.id, client.model);
  ASSERT_EQ(connected.kind, Reply::Kind::Ok) << connected.to_wire();
  ASSERT_FALSE(holding_key().empty());
  ASSERT_TRUE(configured(client));
  const std::string written = read_bytes(own);

  // The user's change, with no later write of this application.
  std::string edited;
  PageJson expected;  // the user's file afterwards, for a JSON file
  if (c.change == Change::LineAdded) {
    edited = written + "MY_OWN_SETTING=1\n";
  } else {
    PageJson doc = PageJson::parse(written);
    PageJson before = own_before ? PageJson::parse(*own_before) : PageJson::object();
    if (c.change == Change::MemberAdded) {
      const PageJson mine = {{"id", "added-by-user"}, {"name", "Mine too"}};
      if (doc.is_array()) {
        doc.push_back(mine);
        before.push_back(mine);
      } else {
        doc["addedByUser"] = mine;
        before["addedByUser"] = mine;
      }
      expected = before;
    } else {
      const auto at = written_value(before, doc, PageJson::json_pointer());
      ASSERT_TRUE(at.has_value()) << written;
      doc[*at] = kUsersValue;
    }
    edited = doc.dump(2);
  }
  write_bytes(own, edited);
  auto edited_states = states(client);

  const Reply back = go_back(c.way, client);
  if (c.change != Change::WrittenMemberChanged) {
    ASSERT_EQ(back.kind, Reply::Kind::Ok) << back.to_wire();
    auto now = states(client);
    if (c.change == Change::LineAdded) {
      EXPECT_EQ(now.at(own.string()).bytes, *own_before + "MY_OWN_SETTING=1\n");
    } else {
      ASSERT_TRUE(now.at(own.string()).bytes.has_value());
      EXPECT_EQ(PageJson::parse(*now.at(own.string()).bytes), expected);
    }
    // Every other file is back byte for byte, with its bits.
    for (const auto& [path, state] : original) {
      if (path != own.string()) EXPECT_EQ(now.at(path), state) << path;
    }
    EXPECT_EQ(holding_key(), std::vector<std::string>{});
    EXPECT_FALSE(vault_entry("additional-original-" + std::string(client.id)).has_value());
    EXPECT_FALSE(configured(client));
    return;
  }

  ASSERT_EQ(back.kind, Reply::Kind::Failed) << back.to_wire();
  const std::string message = back.value.at("message").get<std::string>();
  EXPECT_NE(message.find(client.label), std::string::npos) << message;
  EXPECT_NE(message.find(own.string()), std::string::npos) << message;
  EXPECT_EQ(message.find("其他程序"), std::string::npos) << message;
  const PageJson& params = back.value.at("params");
  EXPECT_EQ(params.at("path"), own.string());
  const std::string way_out = params.at("way_out").get<std::string>();
  EXPECT_EQ(states(client), edited_states);
  EXPECT_TRUE(configured(client));

  // The way out: WorkBuddy's row taken out by hand, the others connected
  // again; then the same way back.
  if (std::string(client.id) == "workbuddy") {
    EXPECT_NE(way_out.find("删去本应用写入的模型条目"), std::string::npos) << way_out;
    PageJson doc = PageJson::parse(edited);
    doc.erase(doc.end() - 1);
    write_bytes(own, doc.dump(2));
  } else {
    EXPECT_NE(way_out.find("重新连接 " + std::string(client.label)), std::string::npos) << way_out;
    const Reply again = configure_client(client.id, client.model);
    ASSERT_EQ(again.kind, Reply::Kind::Ok) << again.to_wire();
  }
  const Reply out = go_back(c.way, client);
  ASSERT_EQ(out.kind, Reply::Kind::Ok) << out.to_wire();
  EXPECT_EQ(holding_key(), std::vector<std::string>{});
  EXPECT_FALSE(configured(client));
  for (const auto& [path, state] : original) {
    if (path != own.string()) EXPECT_EQ(states(client).at(path), state) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiptUserChange, ::testing::ValuesIn(change_cases()), case_name);

}  // namespace
