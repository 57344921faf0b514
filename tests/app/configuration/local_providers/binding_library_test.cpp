// The binding library on real files: switching Gemini CLI and OpenCode to
// saved providers, the status of a binding, the exact restore from the
// baseline, the size and link limits, a changed client path, and recovery of
// a switch that a crash interrupted.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/configuration/local_providers/binding_store.h"
#include "app/configuration/recovery.h"
#include "app/transactions/local_transaction.h"
#include "app/transactions/step_hook.h"
#include "support/commit_points.h"
#include "support/temp_dir.h"

namespace {

namespace clients = kovra_app::configuration::local_providers::clients;
namespace fs = std::filesystem;
using kovra_core::settings::LocalProvider;
using kovra_test::EnvGuard;
using kovra_test::read_file;
using Contents = std::vector<std::optional<std::string>>;

// Writes a file, making its folders first.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  kovra_test::write_file(p, bytes);
}

struct Fixture {
  kovra_test::TempDir dir;
  EnvGuard data{"KOVRA_DATA_DIR", (dir / "data").string()};
  EnvGuard gemini{"GEMINI_CLI_HOME", (dir / "home").string()};
  EnvGuard opencode{"OPENCODE_CONFIG", (dir / "oc" / "opencode.jsonc").string()};
  fs::path settings = dir / "home" / ".gemini" / "settings.json";
  fs::path env = dir / "home" / ".gemini" / ".env";
  fs::path oc = dir / "oc" / "opencode.jsonc";

  clients::Library library() {
    auto l = clients::Library::native();
    EXPECT_TRUE(l.ok());
    return *l;
  }
};

LocalProvider provider(std::string agent, std::string id, std::string model) {
  LocalProvider p;
  p.agent = std::move(agent);
  p.id = std::move(id);
  p.revision = "r1";
  p.name = "Relay " + p.id;
  p.base_url = "https://" + p.id + ".relay.test/v1";
  p.model = std::move(model);
  p.api_format = p.agent == "gemini" ? "gemini_native" : "openai_chat";
  return p;
}

std::optional<std::string> content(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  return read_file(p);
}

std::string message(const kovra_core::KovraError& e) { return e.message(); }

kovra_core::Result<kovra_app::configuration::local_providers::ProviderSwitchResult> apply(clients::Library& l, const LocalProvider& p,
                                                       const std::string& secret = "sk-key") {
  return l.apply(p, secret, *l.fingerprint(p.agent));
}

TEST(BindingLibrary, SwitchAThenBThenRestoreGivesBothClientsBackByteForByte) {
  Fixture f;
  write_file(f.settings, "{\n    \"ui\": {\"theme\": \"dark\"},\n    \"model\": {\"name\": \"mine\"}\n}\n");
  write_file(f.env, "# my env\r\nOTHER='1'\n\nGEMINI_MODEL=mine");
  write_file(f.oc, "// my tools\n{\n  \"theme\": \"x\", // keep\n  \"provider\": {\"other\": {\"npm\": \"y\"}}\n}\n");
  const Contents before = {content(f.settings), content(f.env), content(f.oc)};
  auto l = f.library();
  for (std::string client : {"gemini", "opencode"}) {
    SCOPED_TRACE(client);
    const std::string model = client == "gemini" ? "gemini-2.5-pro" : "gpt-9";
    LocalProvider a = provider(client, "a", model);
    LocalProvider b = provider(client, "b", model + "-mini");
    EXPECT_EQ(*l.status(a), "saved");
    auto first = apply(l, a);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_EQ(first->agent, client);
    EXPECT_EQ(first->name, "Relay a");
    EXPECT_EQ(*l.status(a), "active");
    EXPECT_TRUE(*l.uses("a"));
    const fs::path baseline = *l.baseline_path(first->backup_id);
    struct stat st {};
    ASSERT_EQ(::stat(baseline.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto second = apply(l, b, "sk-other");
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_EQ(second->backup_id, first->backup_id);
    EXPECT_EQ(*l.status(a), "saved");
    EXPECT_EQ(*l.status(b), "active");
    EXPECT_FALSE(*l.uses("a"));

    auto wrong = l.restore(a, *l.fingerprint(client));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(message(wrong.error()), "该服务商没有可恢复的客户端绑定。");
    auto back = l.restore(b, *l.fingerprint(client));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*l.status(b), "saved");
    // The copy that held the keys is gone with the binding.
    EXPECT_FALSE(fs::exists(baseline));
  }
  EXPECT_EQ((Contents{content(f.settings), content(f.env), content(f.oc)}), before);
  EXPECT_TRUE(l.load()->clients.empty());
}

TEST(BindingLibrary, WritesWhatTheClientsReadAndAFirstSwitchOfMissingFilesIsUndoneByRemoval) {
  Fixture f;
  auto l = f.library();
  const LocalProvider g = provider("gemini", "g", "gemini-2.5-pro");
  ASSERT_TRUE(apply(l, g).ok());
  EXPECT_EQ(read_file(f.env),
            "GEMINI_API_KEY='sk-key'\nGOOGLE_GEMINI_BASE_URL='https://g.relay.test/v1'\n"
            "GEMINI_MODEL='gemini-2.5-pro'\nGOOGLE_GENAI_USE_VERTEXAI='false'\n");
  const LocalProvider o = provider("opencode", "o", "gpt-9");
  ASSERT_TRUE(apply(l, o).ok());
  EXPECT_EQ(read_file(f.oc), R"({
  "provider": {
    "kovra_desktop": {
      "name": "Relay o",
      "npm": "@ai-sdk/openai-compatible",
      "options": {
        "baseURL": "https://o.relay.test/v1",
        "apiKey": "sk-key"
      },
      "models": {
        "gpt-9": {
          "name": "gpt-9"
        }
      }
    }
  },
  "model": "kovra_desktop/gpt-9"
})");
  auto store = l.load();
  ASSERT_TRUE(store.ok());
  const auto& binding = store->clients.at("gemini");
  const auto baseline = kovra_core::json::read_text<clients::Baseline>(
      read_file(*l.baseline_path(binding.baseline_id)));
  ASSERT_TRUE(baseline.ok());
  ASSERT_EQ(baseline->files.size(), 2u);
  EXPECT_FALSE(baseline->files[0].content.has_value());
  EXPECT_FALSE(baseline->files[1].content.has_value());
  EXPECT_EQ(baseline->files[1].label, clients::Library::label("gemini", 1, f.env));

  ASSERT_TRUE(l.restore(g, *l.fingerprint("gemini")).ok());
  ASSERT_TRUE(l.restore(o, *l.fingerprint("opencode")).ok());
  EXPECT_FALSE(fs::exists(f.settings));
  EXPECT_FALSE(fs::exists(f.env));
  EXPECT_FALSE(fs::exists(f.oc));
}

TEST(BindingLibrary, StatusFollowsEditsOfTheManagedFieldsOnly) {
  Fixture f;
  write_file(f.settings, R"({"security":{"auth":{"enforcedType":"gemini-api-key"}},"model":{"name":"old","x":1},"ui":1})");
  write_file(f.env, "# keep me\nA=1\n");
  auto l = f.library();
  LocalProvider p = provider("gemini", "p", "gemini-2.5-pro");
  ASSERT_TRUE(apply(l, p).ok());
  EXPECT_EQ(*l.status(p), "active");
  // An unrelated key and an unmanaged .env line: still active.
  std::string settings = read_file(f.settings);
  settings.replace(settings.find("\"ui\": 1"), 7, "\"ui\": 2");
  write_file(f.settings, settings);
  write_file(f.env, "# keep me\nA=2\n" + read_file(f.env).substr(std::string("# keep me\nA=1\n").size()));
  EXPECT_EQ(*l.status(p), "active");
  // The provider was edited after the switch.
  LocalProvider edited = p;
  edited.revision = "r2";
  EXPECT_EQ(*l.status(edited), "pending");
  // The restore keeps the user's edits and puts only the managed paths back:
  // "selectedType" was new and goes, "name" gets its old value in place.
  auto back = l.restore(p, *l.fingerprint("gemini"));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(read_file(f.settings),
            "{\n  \"security\": {\n    \"auth\": {\n      \"enforcedType\": \"gemini-api-key\"\n    }\n  },\n"
            "  \"model\": {\n    \"name\": \"old\",\n    \"x\": 1\n  },\n  \"ui\": 2\n}");
  EXPECT_EQ(read_file(f.env), "# keep me\nA=2\n");

  // The user picks another model in the tool: changed, and no restore.
  ASSERT_TRUE(apply(l, p).ok());
  settings = read_file(f.settings);
  settings.replace(settings.find("gemini-2.5-pro"), 14, "gemini-2.5-flash");
  write_file(f.settings, settings);
  EXPECT_EQ(*l.status(p), "changed");
  auto refused = l.restore(p, *l.fingerprint("gemini"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(message(refused.error()), "服务商连接字段已被外部修改，未覆盖。请检查客户端配置后再恢复。");
  EXPECT_EQ(read_file(f.settings), settings);
}

TEST(BindingLibrary, RestoreJsonPathTakesTheLastKeyIntoARemovedPlace) {
  using kovra_core::json::Json;
  struct Case {
    const char* target;
    const char* source;
    std::vector<std::string> keys;
    const char* expected;
  } cases[] = {
      {R"({"a":1,"model":{"name":"x","t":1},"z":2})", R"({})", {"model", "name"}, R"({"a":1,"model":{"t":1},"z":2})"},
      {R"({"a":1,"model":{"name":"x"},"z":2,"y":3})", R"({})", {"model", "name"}, R"({"a":1,"y":3,"z":2})"},
      {R"({"model":{"name":"x"}})", R"({"model":{"name":"o"}})", {"model", "name"}, R"({"model":{"name":"o"}})"},
      {R"({"a":1})", R"({"model":{"name":"o"}})", {"model", "name"}, R"({"a":1,"model":{"name":"o"}})"},
      {R"({"a":1})", R"({})", {"model", "name"}, R"({"a":1})"},
      {R"({"name":1,"b":2,"c":3})", R"({})", {"name"}, R"({"c":3,"b":2})"},
      {R"({"model":{"name":"x","k":1}})", R"({"model":"str"})", {"model", "name"}, R"({"model":{"k":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Json target = Json::parse(c.target);
    ASSERT_TRUE(clients::restore_json_path(target, Json::parse(c.source), c.keys).ok());
    EXPECT_EQ(target.dump(), c.expected);
  }
  Json scalar = Json::parse(R"({"model":"x"})");
  auto bad = clients::restore_json_path(scalar, Json::parse(R"({"model":{"name":"o"}})"), {"model", "name"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(message(bad.error()), "客户端管理字段的结构已变化。");
}

TEST(BindingLibrary, EnvRestoreKeepsUserLinesAndOpenCodeRestoreKeepsComments) {
  const std::vector<clients::Captured> base = {{"l0", std::nullopt}, {"l1", std::string("# c\n\nGEMINI_MODEL=m\nB=1")}};
  // Unmanaged lines unchanged: the baseline exactly.
  auto exact = clients::restore_contents(
      "gemini", {std::nullopt, std::string("# c\n\nGEMINI_API_KEY='k'\nB=1")}, base);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ((*exact)[1], "# c\n\nGEMINI_MODEL=m\nB=1");
  EXPECT_FALSE((*exact)[0].has_value());
  // Line ends the plan rewrote (CRLF, no final line feed) still give the
  // baseline exactly.
  const std::vector<clients::Captured> crlf = {{"l0", std::nullopt}, {"l1", std::string("A=1\r\nB=2")}};
  auto rewritten = clients::restore_contents("gemini", {std::nullopt, std::string("A=1\nB=2\nGEMINI_API_KEY='k'\n")}, crlf);
  ASSERT_TRUE(rewritten.ok());
  EXPECT_EQ((*rewritten)[1], "A=1\r\nB=2");
  // The user added a line: kept, then the baseline's managed lines.
  auto merged = clients::restore_contents(
      "gemini", {std::nullopt, std::string("# c\n\nB=1\nGEMINI_API_KEY='k'\nNEW=2")}, base);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ((*merged)[1], "# c\n\nB=1\nNEW=2\nGEMINI_MODEL=m\n");

  const std::vector<clients::Captured> oc = {{"l", std::string("{\"model\": \"x/y\"}")}};
  auto kept = clients::restore_contents(
      "opencode",
      {std::string("{\n  // pinned\n  \"theme\": 1,\n  \"model\": \"kovra_desktop/m\",\n  \"provider\": "
                   "{\"kovra_desktop\": {}}\n}")},
      oc);
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  // "provider" held only the entry: it goes too, the comment stays.
  EXPECT_EQ((*kept)[0], "{\n  // pinned\n  \"theme\": 1,\n  \"model\": \"x/y\"\n  \n}");
}

// OpenCode adds its "$schema" member when it runs: with nothing else of the
// user's changed since, the restore gives the file back as it was, or
// removes it when there was none; a "$schema" the user had, or other edits,
// keep the merge.
TEST(BindingLibrary, OpenCodeRestoreIgnoresTheSchemaLineOpenCodeAdds) {
  const std::string connected =
      "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"model\": \"kovra_desktop/m\",\n"
      "  \"provider\": {\"kovra_desktop\": {}}\n}";
  const std::string mine = "{\n  // mine\n  \"theme\": \"dark\"\n}\n";
  struct Case {
    const char* name;
    std::optional<std::string> base;
    std::string current;
    std::optional<std::string> restored;
  };
  const Case cases[] = {
      {"no file before", std::nullopt, connected, std::nullopt},
      {"the user's file before", mine,
       "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  // mine\n  \"theme\": \"dark\",\n"
       "  \"model\": \"kovra_desktop/m\",\n  \"provider\": {\"kovra_desktop\": {}}\n}\n",
       mine},
      {"another edit beside it", std::nullopt,
       "{\"$schema\": \"s\", \"theme\": 1, \"model\": \"kovra_desktop/m\", \"provider\": {\"kovra_desktop\": {}}}",
       std::string("{\"$schema\": \"s\", \"theme\": 1  }")},
  };
  for (const Case& c : cases) {
    auto out = clients::restore_contents("opencode", {c.current}, {{"l", c.base}});
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().to_string();
    EXPECT_EQ((*out)[0], c.restored) << c.name;
  }
}

TEST(BindingLibrary, ReadsAreLimitedToSixteenMebibytesAndNeverGoThroughLinks) {
  Fixture f;
  const std::uint64_t limit = clients::kStoreLimit;
  write_file(f.dir / "big", std::string(limit, 'a'));
  auto ok = clients::checked_limit(f.dir / "big", limit);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->size(), limit);
  write_file(f.dir / "big", std::string(limit + 1, 'a'));
  auto over = clients::checked_limit(f.dir / "big", limit);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(message(over.error()), "客户端配置必须是 16 MiB 以内的普通文件。");
  write_file(f.dir / "bad", "\xff");
  EXPECT_EQ(message(clients::checked_limit(f.dir / "bad", limit).error()), "客户端配置不是 UTF-8。");

  // The OpenCode file's folder is a link: every read stops.
  fs::create_directories(f.dir / "real");
  fs::create_symlink(f.dir / "real", f.dir / "oc");
  auto l = f.library();
  auto fp = l.fingerprint("opencode");
  ASSERT_FALSE(fp.ok());
  EXPECT_EQ(message(fp.error()), "客户端配置经过链接或非常规目录，已停止操作。");
  EXPECT_EQ(message(l.targets("kimi").error()), "不支持的本地客户端。");
  EXPECT_EQ(message(l.baseline_path("a_b").error()), "客户端原始备份编号无效。");
  EXPECT_EQ(message(l.baseline_path(std::string(101, 'a')).error()), "客户端原始备份编号无效。");
  EXPECT_TRUE(l.baseline_path(std::string(100, 'a')).ok());
}

TEST(BindingLibrary, AStaleFingerprintOrAMovedClientFolderIsRefused) {
  Fixture f;
  auto l = f.library();
  LocalProvider p = provider("gemini", "p", "gemini-2.5-pro");
  const std::string seen = *l.fingerprint("gemini");
  write_file(f.env, "A=1\n");
  auto stale = l.apply(p, "k", seen);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(message(stale.error()), "客户端配置已变化，请刷新后重新切换。");
  ASSERT_TRUE(apply(l, p).ok());

  EnvGuard moved{"GEMINI_CLI_HOME", (f.dir / "other").string()};
  auto elsewhere = f.library();
  EXPECT_EQ(*elsewhere.status(p), "changed");
  auto again = apply(elsewhere, p);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(message(again.error()), "客户端配置路径已变化，请先恢复原路径并解除旧绑定。");
}

// Runs a switch in a child process that ends at `step` of the transaction.
void crash_at(const std::string& step, const LocalProvider& p) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    kovra_app::step_hook::Scoped hook([&](std::string_view s) {
      if (s == step) ::_exit(0);
    });
    auto l = clients::Library::native();
    (void)l->apply(p, "sk-crash", *l->fingerprint(p.agent));
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

TEST(BindingLibrary, ASwitchInterruptedByACrashIsSettledAtTheNextLoad) {
  Fixture f;
  write_file(f.env, "A=1\n");
  const LocalProvider p = provider("gemini", "p", "gemini-2.5-pro");
  // Crashed after the first client file: rolled back at the next load.
  crash_at("client-written", p);
  const fs::path journal = kovra_app::local_transaction::journal_path(f.library().store_path());
  ASSERT_TRUE(fs::exists(journal));
  auto l = f.library();
  EXPECT_EQ(*l.status(p), "saved");
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(read_file(f.env), "A=1\n");
  EXPECT_FALSE(fs::exists(f.settings));
  // Crashed after the store: completed.
  crash_at("store-written", p);
  EXPECT_EQ(*f.library().status(p), "active");
  EXPECT_FALSE(fs::exists(journal));

  // A journal about files whose folder has moved since is not applied.
  ASSERT_TRUE(f.library().restore(p, *f.library().fingerprint("gemini")).ok());
  crash_at("client-written", p);
  EnvGuard moved{"GEMINI_CLI_HOME", (f.dir / "other").string()};
  auto after_move = f.library().load();
  ASSERT_FALSE(after_move.ok());
  EXPECT_EQ(message(after_move.error()), "客户端配置路径已变化，未应用旧恢复记录。请恢复原配置路径后重试。");
  EXPECT_TRUE(fs::exists(journal));
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Strips `key` from every object in the JSON file at `p`, as a file written
// before that key was kept.
void strip_key(const fs::path& p, const std::string& key) {
  auto doc = kovra_core::json::Json::parse(read_file(p));
  std::function<void(kovra_core::json::Json&)> walk = [&](kovra_core::json::Json& j) {
    if (j.is_object()) j.erase(key);
    if (!j.is_structured()) return;
    for (auto& child : j) walk(child);
  };
  walk(doc);
  kovra_test::write_file(p, doc.dump());
}

// The user's own permission bits come back with the user's content; while a
// file holds the key it is the owner's alone. A baseline from before the bits
// were kept restores the bytes, private.
TEST(BindingLibrary, RestoreGivesTheUserTheModeEachFileHad) {
  struct Case {
    std::string client;
    std::vector<std::pair<fs::path Fixture::*, unsigned>> files;
    bool old_baseline;
  };
  const Case cases[] = {
      {"opencode", {{&Fixture::oc, 0644}}, false},
      {"gemini", {{&Fixture::settings, 0644}, {&Fixture::env, 0640}}, false},
      {"opencode", {{&Fixture::oc, 0644}}, true},
      {"gemini", {{&Fixture::settings, 0644}, {&Fixture::env, 0640}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client + (c.old_baseline ? " old baseline" : ""));
    Fixture f;
    for (const auto& [member, mode] : c.files) {
      write_file(f.*member, c.client == "gemini" && member == &Fixture::env ? "A=1\n" : "{\"theme\": \"x\"}\n");
      ASSERT_EQ(::chmod((f.*member).c_str(), mode), 0);
    }
    const LocalProvider p = provider(c.client, "p", "m-1");
    auto l = f.library();
    auto applied = apply(l, p);
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    for (const auto& [member, mode] : c.files) EXPECT_EQ(mode_of(f.*member), 0600u) << f.*member;
    if (c.old_baseline) strip_key(*l.baseline_path(applied->backup_id), "mode");
    std::vector<std::string> held;
    for (const auto& [member, mode] : c.files) held.push_back(read_file(f.*member));

    auto back = l.restore(p, *l.fingerprint(c.client));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    for (const auto& [member, mode] : c.files) {
      EXPECT_EQ(read_file(f.*member),
                c.client == "gemini" && member == &Fixture::env ? "A=1\n" : "{\"theme\": \"x\"}\n");
      EXPECT_EQ(mode_of(f.*member), c.old_baseline ? 0600u : mode) << f.*member;
    }
  }
}

// A switch that a crash interrupted is rolled back at the next load with the
// bits the file had; a journal from before the bits were kept rolls back to
// a private file as it always did.
TEST(BindingLibrary, ARollbackByRecoveryGivesTheFileTheModeItHad) {
  for (const bool old_journal : {false, true}) {
    SCOPED_TRACE(old_journal ? "old journal" : "journal with modes");
    Fixture f;
    write_file(f.oc, "{\"theme\": \"x\"}\n");
    ASSERT_EQ(::chmod(f.oc.c_str(), 0644), 0);
    const LocalProvider p = provider("opencode", "p", "m-1");
    crash_at("client-written", p);
    EXPECT_EQ(mode_of(f.oc), 0600u);
    const fs::path journal = kovra_app::local_transaction::journal_path(f.library().store_path());
    ASSERT_TRUE(fs::exists(journal));
    if (old_journal) {
      strip_key(journal, "mode");
      strip_key(journal, "before_mode");
    }
    EXPECT_EQ(*f.library().status(p), "saved");
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(read_file(f.oc), "{\"theme\": \"x\"}\n");
    EXPECT_EQ(mode_of(f.oc), old_journal ? 0600u : 0644u);
  }
}

}  // namespace

namespace commit_walk {


constexpr const char* kKey = "sk-walk-secret-0123456789";

// A switch (or a restore) of each client killed at each of its commit points,
// then the next start on the files the crash left: the client's files are
// all as before or all as after, byte for byte and mode for mode, the
// binding's status says which, a bound client restores to the user's own
// files, and no leftover holds the key.
void walk(const std::vector<std::string>& client_names, bool restore) {
  struct Case {
    std::string client;
    bool restore;
  };
  std::vector<Case> cases;
  for (const auto& name : client_names) cases.push_back({name, restore});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client + (c.restore ? " restore" : " switch"));
    Fixture f;
    EnvGuard vault_file{"KOVRA_VAULT_FILE", (f.dir / "vault.json").string()};
    write_file(f.settings, "{\n  \"ui\": {\"theme\": \"dark\"}\n}\n");
    ASSERT_EQ(::chmod(f.settings.c_str(), 0644), 0);
    write_file(f.env, "# mine\nOTHER=1\n");
    ASSERT_EQ(::chmod(f.env.c_str(), 0640), 0);
    write_file(f.oc, "// my tools\n{\n  \"theme\": \"x\" // keep\n}\n");
    ASSERT_EQ(::chmod(f.oc.c_str(), 0644), 0);
    const std::vector<fs::path> own =
        c.client == "gemini" ? std::vector<fs::path>{f.settings, f.env} : std::vector<fs::path>{f.oc};
    const auto original = kovra_test::files_state(own);
    const LocalProvider p = provider(c.client, "p", "m-1");
    if (c.restore) {
      auto l = f.library();
      ASSERT_TRUE(apply(l, p, kKey).ok());
    }
    const auto change = [&] {
      auto l = clients::Library::native();
      if (!l.ok()) ::_exit(3);
      const bool done = c.restore ? l->restore(p, *l->fingerprint(c.client)).ok()
                                  : l->apply(p, kKey, *l->fingerprint(c.client)).ok();
      if (!done) ::_exit(3);
    };
    const fs::path pristine = fs::path(f.dir.path().string() + ".pristine");
    const auto reset = [&](const fs::path& from, const fs::path& to) {
      fs::remove_all(to);
      fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    };
    reset(f.dir.path(), pristine);
    const auto before = kovra_test::files_state(own);
    ASSERT_FALSE(kovra_test::run_until_commit(1 << 20, change));
    const auto after = kovra_test::files_state(own);
    ASSERT_NE(after, before);

    bool finished = false;
    int points = 0;
    for (int at = 1; !finished && at < 100; ++at) {
      SCOPED_TRACE(at);
      reset(pristine, f.dir.path());
      bool ok_exit = false;
      const bool crashed = kovra_test::run_until_commit(at, change, &ok_exit);
      ASSERT_TRUE(crashed || ok_exit) << "the change failed";
      finished = !crashed;
      if (crashed) ++points;

      // The next start.
      const auto vault = kovra_core::vault::Vault::open();
      ASSERT_TRUE(kovra_app::configuration::recover_tool_writes_at_start(vault).ok());
      auto l = f.library();
      ASSERT_TRUE(l.load().ok());
      const auto now = kovra_test::files_state(own);
      const std::string status = *l.status(p);
      const bool bound = status == "active";
      EXPECT_TRUE(now == before || now == after) << "neither before nor after";
      EXPECT_EQ(bound, now == (c.restore ? before : after)) << status;
      if (finished) EXPECT_EQ(now, after);
      // Besides a bound client's own files, its baseline and the library's
      // store, nothing holds the key.
      std::set<std::string> may;
      if (bound) {
        for (const auto& p : own) may.insert(p.string());
        may.insert(l.store_path().string());
        for (const auto& e : fs::recursive_directory_iterator(l.store_path().parent_path())) {
          may.insert(e.path().string());
        }
      }
      for (const std::string& holder : kovra_test::files_holding(f.dir.path(), kKey)) {
        EXPECT_TRUE(may.contains(holder)) << holder;
      }
      // The way back leads to the user's own files.
      if (bound) {
        auto back = l.restore(p, *l.fingerprint(c.client));
        ASSERT_TRUE(back.ok()) << back.error().to_string();
      }
      EXPECT_EQ(kovra_test::files_state(own), original);
      EXPECT_TRUE(kovra_test::files_holding(f.dir.path(), kKey).empty());
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(points, 1);
    fs::remove_all(pristine);
  }
}

TEST(BindingLibrary, ASwitchKilledAtAnyCommitPointIsWholeAtTheNextStart) {
  walk({"gemini", "opencode"}, /*restore=*/false);
}

TEST(BindingLibrary, ARestoreKilledAtAnyCommitPointIsWholeAtTheNextStart) {
  walk({"gemini", "opencode"}, /*restore=*/true);
}

}  // namespace commit_walk
