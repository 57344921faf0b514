// The clients whose connection keeps a record of the user's original files
// in the secure store (Gemini CLI, the Claude desktop app, WorkBuddy,
// Antigravity), connected through the page's command over their real files
// on a relay served over HTTPS, then taken back by their own restore or by
// undo-everything after the user changed a file of theirs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/additional_clients/configure.h"
#include "app/additional_clients/page.h"
#include "app/configuration/app_engine.h"
#include "core/runtime/runtime.h"
#include "core/store/vault_file.h"
#include "desktop/tool_step_support.h"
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
  // Files under the homes that hold a key this application wrote.
  std::vector<std::string> holding_key() const {
    std::vector<std::string> out;
    for (const fs::path& d : {home(), dir_ / "config"}) {
      for (const char* key : {kovra_test::kCliKey, kSecondKey}) {
        for (const std::string& f : kovra_test::files_holding(d, key)) out.push_back(f);
      }
    }
    return out;
  }
  static constexpr const char* kSecondKey = "kv-receipt-clients-second-key-4711";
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

void PrintTo(const ChangeCase& c, std::ostream* os) {
  *os << c.client.id << "/" << static_cast<int>(c.change) << "/" << c.way;
}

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

// ---- A write cut short, then the next start and each way back --------------

enum class Op { Connect, KeySwitch, LineSwitch };
const char* op_name(Op op) {
  return op == Op::Connect ? "connect" : op == Op::KeySwitch ? "key switch" : "line switch";
}

// A forked child has none of the parent's threads, while the process-wide
// runtime's pools still count those they had: the connection's blocking
// work would wait for a thread that is not there. The pools' idle threads
// end by themselves; true once none is left.
bool runtime_without_threads() {
  auto& runtime = kovra_core::runtime::Runtime::global();
  for (int waited = 0; waited < 150; ++waited) {
    if (runtime.task_threads() == 0 && runtime.blocking_threads() == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

struct ReceiptCutShort : ::testing::Test, ReceiptClientsFixture {
  void SetUp() override { start_clients(); }
  void TearDown() override { stop_clients(); }

  // Everything a run leaves behind: the homes, the data folder, the secure
  // store.
  void save(const fs::path& to) const {
    fs::remove_all(to);
    fs::create_directories(to);
    for (const char* part : {"home", "config", "data"}) {
      if (fs::exists(dir_ / part)) {
        fs::copy(dir_ / part, to / part, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      }
    }
    if (fs::exists(dir_ / "vault.json")) fs::copy_file(dir_ / "vault.json", to / "vault.json");
  }
  void load(const fs::path& from) {
    for (const char* part : {"home", "config", "data"}) {
      fs::remove_all(dir_ / part);
      if (fs::exists(from / part)) {
        fs::copy(from / part, dir_ / part, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      }
    }
    fs::remove(dir_ / "vault.json");
    if (fs::exists(from / "vault.json")) fs::copy_file(from / "vault.json", dir_ / "vault.json");
    *app->settings.write() = kovra_core::settings::Settings::load().value();
    ac::cache().lock()->reset();
  }

  // The operation through the page's commands; for a line switch the
  // answer's target.
  Reply run(Op op, const Client& c) {
    if (op != Op::LineSwitch) return configure_client(c.id, c.model);
    const Reply p = call("preview_line_switch", {{"lineId", "backup"}});
    if (p.kind != Reply::Kind::Ok) return p;
    return call("switch_line", {{"lineId", "backup"}, {"expectedScope", p.value["scope_fingerprint"]}});
  }
  static bool succeeded(Op op, const Reply& r) {
    if (r.kind != Reply::Kind::Ok) return false;
    return op != Op::LineSwitch || r.value["targets"][0]["status"] == "success";
  }
  // `body` in a child that runs to its end; its exit code 0 when it went well.
  static bool in_child(const std::function<bool()>& body) {
    bool finished = false;
    const bool crashed = kovra_test::run_until_commit(1 << 20, [&] {
      ::alarm(120);
      ::_exit(body() ? 0 : 3);
    }, &finished);
    return !crashed && finished;
  }

  fs::path point_dir() const { return dir_.path().parent_path() / (dir_.path().filename().string() + "-points"); }

  // What a start finds after the cut: the files as before or as after, the
  // records agreeing with them, no key left where nothing names it; then
  // each way back, from that same state, leads to the user's own files.
  void check_after_start(const Client& c, const std::string& label,
                         const std::map<std::string, kovra_test::FileState>& original,
                         const std::map<std::string, kovra_test::FileState>& before,
                         const std::map<std::string, kovra_test::FileState>& after, bool fork_ways) {
    // The page's view, in a child where the parent must keep the runtime
    // without threads.
    const auto listed = [&] { return fork_ways ? in_child([&] { return configured(c); }) : configured(c); };
    const auto now = states(c);
    EXPECT_TRUE(now == before || now == after) << label << ": neither before nor after";
    const bool on = now != original;
    EXPECT_EQ(listed(), on) << label;
    const auto record = vault_entry("additional-original-" + std::string(c.id));
    EXPECT_EQ(record.has_value(), on) << label;
    if (on && record) {
      auto parsed = kovra_agents::additional_clients::ConfigUndo::from_json(*record);
      ASSERT_TRUE(parsed.ok()) << label;
      for (const auto& f : parsed->files) {
        EXPECT_EQ(f.original, original.at(f.path.string()).bytes) << label << " " << f.path;
        EXPECT_EQ(std::optional<std::string>(f.written), now.at(f.path.string()).bytes) << label << " " << f.path;
      }
    }
    const auto entries = kovra_core::vault::read_map(dir_ / "vault.json");
    ASSERT_TRUE(entries.ok()) << label;
    for (const auto& [name, value] : entries->entries) {
      EXPECT_FALSE(name.starts_with("additional-step-")) << label << " " << name;
    }
    std::vector<std::string> stray;
    for (const std::string& f : holding_key()) {
      if (!on || !original.contains(f)) stray.push_back(f);
    }
    EXPECT_EQ(stray, std::vector<std::string>{}) << label;

    save(point_dir() / "started");
    for (const char* way : {"own_restore", "undo_everything"}) {
      load(point_dir() / "started");
      bool ok = false;
      std::string answer;
      if (fork_ways) {
        ok = in_child([&] { return go_back(way, c).kind == Reply::Kind::Ok; });
      } else {
        const Reply r = go_back(way, c);
        ok = r.kind == Reply::Kind::Ok;
        answer = r.to_wire();
      }
      *app->settings.write() = kovra_core::settings::Settings::load().value();
      // With nothing connected the client's restore finds no record.
      if (on || std::string(way) == "undo_everything") EXPECT_TRUE(ok) << label << ", " << way << " " << answer;
      EXPECT_EQ(states(c), original) << label << ", " << way;
      EXPECT_EQ(holding_key(), std::vector<std::string>{}) << label << ", " << way;
      EXPECT_FALSE(listed()) << label << ", " << way;
    }
  }

  // The client connected (for a key switch or a line switch) over the
  // user's own files; the key switch's new key in place.
  void prepare(Op op, const Client& c, bool fork) {
    seed(c);
    if (op == Op::Connect) return;
    if (fork) {
      ASSERT_TRUE(in_child([&] { return configure_client(c.id, c.model).kind == Reply::Kind::Ok; }));
      *app->settings.write() = kovra_core::settings::Settings::load().value();
    } else {
      ASSERT_EQ(configure_client(c.id, c.model).kind, Reply::Kind::Ok);
    }
    if (op == Op::KeySwitch) ASSERT_TRUE(app->vault->set("cli-key", kSecondKey).ok());
  }
  // The user's files seeded and `op` prepared, both states saved under
  // point_dir(), then `op` run once whole: the files as the user had them,
  // as the write finds them and as it leaves them.
  struct Written {
    std::map<std::string, kovra_test::FileState> original, before, after;
  };
  void write_once(Op op, const Client& c, bool fork, Written& out) {
    save(point_dir() / "untouched");
    seed(c);
    out.original = states(c);
    prepare(op, c, fork);
    if (HasFatalFailure()) return;
    save(point_dir() / "before");
    out.before = states(c);
    if (fork) {
      ASSERT_TRUE(in_child([&] { return succeeded(op, run(op, c)); }));
    } else {
      ASSERT_TRUE(succeeded(op, run(op, c)));
    }
    out.after = states(c);
    ASSERT_NE(out.after, out.before);
  }
};

// Each client's connect, key switch and line switch killed before each of
// its commit points, then the next start.
TEST_F(ReceiptCutShort, AKilledWriteIsWholeAtTheNextStartAndEveryWayBackLeadsBack) {
  if (!runtime_without_threads()) GTEST_SKIP() << "the process-wide runtime keeps threads that a child would lack";
  for (const Client& c : kClients) {
    for (const Op op : {Op::Connect, Op::KeySwitch, Op::LineSwitch}) {
      SCOPED_TRACE(std::string(c.id) + " " + op_name(op));
      Written w;
      write_once(op, c, /*fork=*/true, w);
      if (HasFatalFailure()) return;
      const auto& original = w.original;
      const auto& before = w.before;
      const auto& after = w.after;

      bool finished = false;
      int points = 0;
      for (int at = 1; !finished && at < 200; ++at) {
        const std::string label = "killed before commit point " + std::to_string(at);
        load(point_dir() / "before");
        bool ran = false;
        const bool killed = kovra_test::run_until_commit(at, [&] {
          ::alarm(120);
          ::_exit(succeeded(op, run(op, c)) ? 0 : 3);
        }, &ran);
        ASSERT_TRUE(killed || ran) << label << ": the write failed";
        finished = !killed;
        if (killed) ++points;
        kovra_test::next_start(*app);
        if (finished) EXPECT_EQ(states(c), after) << label;
        check_after_start(c, label, original, before, after, /*fork_ways=*/true);
        if (HasFatalFailure()) return;
      }
      EXPECT_TRUE(finished);
      EXPECT_GT(points, 1);
      load(point_dir() / "untouched");
    }
  }
  fs::remove_all(point_dir());
}

// The same writes on a disk that fills up at each of their writes and stays
// full: the answer says what stayed written, and never blames another
// program; the next start puts the files back whole.
TEST_F(ReceiptCutShort, AWriteOnAFullDiskIsWholeAtTheNextStartAndEveryWayBackLeadsBack) {
  for (const Client& c : kClients) {
    for (const Op op : {Op::Connect, Op::KeySwitch, Op::LineSwitch}) {
      SCOPED_TRACE(std::string(c.id) + " " + op_name(op));
      Written w;
      write_once(op, c, /*fork=*/false, w);
      if (HasFatalFailure()) return;
      const auto& original = w.original;
      const auto& before = w.before;
      const auto& after = w.after;

      bool finished = false;
      int cut = 0;
      for (int at = 1; !finished && at < 200; ++at) {
        const std::string label = "disk full from write " + std::to_string(at);
        load(point_dir() / "before");
        kovra_test::FullFromWrite full(at, /*stays=*/true);
        Reply r;
        {
          kovra_core::atomic::ScopedFsOps scoped(full);
          r = run(op, c);
        }
        finished = full.seen() < at;
        if (finished) {
          EXPECT_TRUE(succeeded(op, r)) << label << ": " << r.to_wire();
        } else {
          ++cut;
          EXPECT_EQ(r.to_wire().find("其他程序"), std::string::npos) << label << ": " << r.to_wire();
          if (op == Op::LineSwitch && r.kind == Reply::Kind::Ok && states(c) != before) {
            EXPECT_EQ(r.value["targets"][0]["configuration_written"], true) << label << ": " << r.to_wire();
          }
        }
        kovra_test::next_start(*app);
        if (finished) EXPECT_EQ(states(c), after) << label;
        check_after_start(c, label, original, before, after, /*fork_ways=*/false);
        if (HasFatalFailure()) return;
      }
      EXPECT_TRUE(finished);
      EXPECT_GT(cut, 1);
      load(point_dir() / "untouched");
    }
  }
  fs::remove_all(point_dir());
}

}  // namespace

namespace {

// ---- A relay setup the user made by hand before the first connection --------

// What the user had in a client's files before this application first wrote
// them: the relay's address with a key of the account (another one, or the
// very key this application then writes), or the address only in their own
// words with the key in a member of theirs. It is the user's, whatever it
// says: after a connection, a later write (a line switch) and each way back,
// the files are as the user had them, byte for byte and with their bits, and
// no copy is cleaned of their key. Claude Code is connected beside it: after
// undo-everything the key this application wrote stands only where the user
// had it, in none of Claude Code's copies either, though the user's client
// file holds that very key.
struct OwnSetup {
  const char* name;
  bool same_key;
  bool own_words;
};
const OwnSetup kOwnSetups[] = {
    {"another_key", false, false}, {"same_key", true, false}, {"own_words", false, true},
    {"own_words_same_key", true, true}};

struct OwnSetupCase {
  Client client;
  OwnSetup setup;
  const char* way;  // "own_restore" or "undo_everything"
};
void PrintTo(const OwnSetupCase& c, std::ostream* os) { *os << c.client.id << "/" << c.setup.name << "/" << c.way; }

constexpr const char* kUsersRelayKey = "kv-the-users-own-relay-key-4242";

struct HandMadeReceiptSetup : ::testing::Test, ReceiptClientsFixture, ::testing::WithParamInterface<OwnSetupCase> {
  void SetUp() override { start_clients(); }
  void TearDown() override { stop_clients(); }

  // Writes the user's own setup into the client's files.
  void seed_own(const Client& c, const OwnSetup& s) const {
    const std::string url = main.base();
    const std::string key = s.same_key ? kovra_test::kCliKey : kUsersRelayKey;
    const std::string id(c.id);
    const std::vector<fs::path> f = files(c);
    const std::string note = "\"note\": \"my relay is " + url + "\"";
    if (id == "gemini") {
      write_bytes(f[0], "{\n  \"theme\": \"GitHub\",\n  \"security\": {\n    \"auth\": {\n      \"selectedType\": \"gemini-api-key\"\n    }\n  }\n}\n");
      write_bytes(f[1], s.own_words ? "# my relay is " + url + "\nMY_RELAY_KEY=" + key + "\n"
                                    : "# mine\nGOOGLE_GEMINI_BASE_URL=" + url + "\nGEMINI_API_KEY=" + key + "\n");
    } else if (id == "claude_desktop") {
      write_bytes(f[0], "{\n  \"deploymentMode\": \"3p\"\n}\n");
      write_bytes(f[1], s.own_words ? "{\n  " + note + ",\n  \"myRelayKey\": \"" + key + "\"\n}\n"
                                    : "{\n  \"deploymentMode\": \"3p\",\n  \"inferenceGatewayBaseUrl\": \"" + url +
                                          "\",\n  \"inferenceGatewayApiKey\": \"" + key + "\"\n}\n");
    } else if (id == "workbuddy") {
      write_bytes(f[0], s.own_words ? "[{\"id\":\"mine\",\"name\":\"my relay is " + url +
                                          "\",\"url\":\"https://mine.example/v1\",\"apiKey\":\"" + key + "\"}]"
                                    : "[{\"id\":\"my-relay\",\"name\":\"My relay\",\"url\":\"" + url +
                                          "/v1/chat/completions\",\"apiKey\":\"" + key + "\"}]");
    } else {
      write_bytes(f[0], s.own_words ? "{\n  " + note + ",\n  \"myRelayKey\": \"" + key + "\"\n}\n"
                                    : "{\n  \"gateway\": {\n    \"enabled\": true,\n    \"url\": \"" + url +
                                          "\",\n    \"apiKey\": \"" + key + "\"\n  }\n}\n");
    }
    fs::permissions(f[0], fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  // Every file under the homes and the data folder that holds `key`.
  std::set<std::string> holding(const std::string& key) const {
    std::set<std::string> out;
    for (const fs::path& d : {home(), dir_ / "config", dir_ / "data", claude_dir(), codex_dir()}) {
      for (const std::string& f : kovra_test::files_holding(d, key)) out.insert(f);
    }
    return out;
  }
};

TEST_P(HandMadeReceiptSetup, TheUsersRelaySetupComesBackAndKeepsItsKey) {
  const OwnSetupCase& c = GetParam();
  seed_own(c.client, c.setup);
  const auto original = states(c.client);
  const std::string users_key = c.setup.same_key ? kovra_test::kCliKey : kUsersRelayKey;
  write_bytes(claude_dir() / "settings.json", "{\n  \"theme\": \"dark\"\n}\n");
  const Reply preview = call("preview_agent_config", {{"req", request("claude")}});
  ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
  const Reply claude = call("apply_agent_config", {{"previewId", preview.value["preview_id"]}});
  ASSERT_EQ(claude.kind, Reply::Kind::Ok) << claude.to_wire();

  const Reply connected = configure_client(c.client.id, c.client.model);
  ASSERT_EQ(connected.kind, Reply::Kind::Ok) << connected.to_wire();
  ASSERT_NE(states(c.client), original);
  // A later write of this application over its own.
  const Reply p = call("preview_line_switch", {{"lineId", "backup"}});
  ASSERT_EQ(p.kind, Reply::Kind::Ok) << p.to_wire();
  const Reply switched = call("switch_line", {{"lineId", "backup"}, {"expectedScope", p.value["scope_fingerprint"]}});
  ASSERT_EQ(switched.kind, Reply::Kind::Ok) << switched.to_wire();
  // Where the user's key stands now, in the client's files or in a copy,
  // Claude Code's files and copies left out: there the key is this
  // application's.
  std::set<std::string> users_places = holding(users_key);
  std::erase_if(users_places, [&](const std::string& place) {
    return place.starts_with(claude_dir().string()) || place.find("/claude/") != std::string::npos;
  });

  const Reply back = go_back(c.way, c.client);
  ASSERT_EQ(back.kind, Reply::Kind::Ok) << back.to_wire();
  if (std::string(c.way) == "undo_everything") {
    for (const auto& line : back.value) {
      const std::string said = line.get<std::string>();
      EXPECT_FALSE(said.starts_with("kept copy")) << back.value.dump();
      EXPECT_EQ(said.find("not restored"), std::string::npos) << back.value.dump();
    }
    EXPECT_NE(std::find(back.value.begin(), back.value.end(),
                        PageJson("additional client restored " + std::string(c.client.id))),
              back.value.end())
        << back.value.dump();
  }
  EXPECT_EQ(states(c.client), original);
  EXPECT_FALSE(configured(c.client));
  // No place that held the user's key lost it, unless the place itself is
  // gone.
  for (const std::string& place : users_places) {
    if (fs::exists(place)) EXPECT_NE(read_bytes(place).find(users_key), std::string::npos) << place;
  }
  if (std::string(c.way) != "undo_everything") return;
  // The key this application wrote stands only where the user had it.
  std::set<std::string> theirs;
  for (const auto& [path, state] : original) {
    if (state.bytes && state.bytes->find(kovra_test::kCliKey) != std::string::npos) theirs.insert(path);
  }
  EXPECT_EQ(holding(kovra_test::kCliKey), theirs);
}

std::vector<OwnSetupCase> own_setup_cases() {
  std::vector<OwnSetupCase> out;
  for (const Client& c : kClients) {
    for (const OwnSetup& s : kOwnSetups) {
      for (const char* way : {"own_restore", "undo_everything"}) out.push_back({c, s, way});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(OwnSetups, HandMadeReceiptSetup, ::testing::ValuesIn(own_setup_cases()),
                         [](const auto& info) {
                           return std::string(info.param.client.id) + "_" + info.param.setup.name + "_" +
                                  info.param.way;
                         });

}  // namespace
