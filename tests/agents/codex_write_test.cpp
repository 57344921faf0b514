/*
 * Runs the Codex adapter against real files in a temporary home and checks connecting, switching
 * keys, disconnecting and restoring the original for config.toml and auth.json. A connect changes
 * a file and records it in a manifest entry; a disconnect works back from the recorded prior
 * values and keeps the user's later edits, while a restore puts back the pinned copy byte for
 * byte. Between steps the tests mostly reload the manifest from disk, so they see what was saved
 * and not what an object in memory still holds. Results are read back from the files, either as
 * exact text or parsed, depending on whether layout has to survive.
 */
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agents/codex.h"
#include "agents/codex_connection.h"
#include "agents/manifest.h"
#include "codex_support.h"
#include "core/atomic.h"
#include "core/backup.h"
#include "support/fs_faults.h"

namespace {

namespace fs = std::filesystem;
namespace codex = kovra_agents::codex;
namespace codex_connection = kovra_agents::codex_connection;
using kovra_agents::manifest::Manifest;
using kovra_agents_test::spec;
using kovra_agents_test::tomllib;
using kovra_core::ErrorCode;
using kovra_core::json::Json;
using kovra_core::settings::CodexMultiAgent;
using kovra_test::read_file;
using kovra_test::write_file;

// Adds two views of the state on disk to the temporary home: the number of ordinary backups beside
// a file, and the manifest as saved. The base class points CODEX_HOME and KOVRA_DATA_DIR into the
// temporary folder, so a test must not replace those variables before it calls the adapter.
class CodexWrite : public kovra_agents_test::CodexHome {
 protected:
  // Counts neighbours whose names start with the file's own name plus ".kovra-backup-". The pinned
  // copy ends in ".kovra-original" and is therefore not counted. The parent folder must exist,
  // because directory_iterator throws on a missing one.
  int backups_of(const fs::path& p) const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(p.parent_path())) {
      if (e.path().filename().string().starts_with(p.filename().string() + ".kovra-backup-")) ++n;
    }
    return n;
  }
  // Loads from disk on each call, so a change made to a Manifest object in a test is invisible
  // here until it has been saved. In a fresh data folder the result has no entries.
  Manifest stored() const { return Manifest::load().value(); }
};

// Holds the kinds of content a connection has to treat differently: model, model_provider and
// service_tier, which are recorded as prior values, and a comment, a provider table and a [tui]
// table of the user's own, which must survive.
constexpr const char* kUserConfig =
    "# my settings\n"
    "model = \"gpt-5\"\n"
    "model_provider = \"azure\"\n"
    "service_tier = \"flex\"\n"
    "\n"
    "[model_providers.azure]\n"
    "name = \"Azure\"\n"
    "base_url = \"https://example.azure.com/openai\"\n"
    "env_key = \"AZURE_KEY\"\n"
    "\n"
    "[tui]\n"
    "notifications = true\n";

// With no file beforehand, the entry still has a pinned original, but one that records absence:
// original_exists is false and no backup is made. The disconnect then deletes the file the
// connection created and drops its entry.
TEST_F(CodexWrite, FirstConnectWithoutFileAndDisconnectRemovesIt) {
  Manifest m = stored();
  auto p = codex::apply(spec(), m);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(*read(config()), p->after);
  struct stat st{};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  // The file holds the relay key, so its owner alone may read or write it. The mask strips the
  // file type bits: a regular file with st_mode 0100600 gives 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Manifest saved = stored();
  const auto& entry = saved.files.at("codex_config");
  ASSERT_TRUE(entry.pinned_original);
  EXPECT_FALSE(entry.pinned_original->original_exists);
  EXPECT_FALSE(entry.last_backup);
  EXPECT_EQ(backups_of(config()), 0);
  // The entry keeps two hashes of the same written text, one from sha256_hex and one from
  // config_hash, so both have to be renewed whenever the file is written.
  EXPECT_EQ(entry.written_sha256, kovra_core::backup::sha256_hex(p->after));
  EXPECT_EQ(entry.connection_sha256, codex_connection::config_hash(p->after));
  EXPECT_EQ(entry.strategy, std::string(codex::kConfigStrategy));

  ASSERT_TRUE(codex::disconnect("kovra", saved, false).ok());
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_EQ(stored().files.count("codex_config"), 0u);
}

// A second identical connect finds the file already as it wants it. It must not add a backup, yet
// it must still bring the saved entry up to date.
TEST_F(CodexWrite, ApplyingTwiceWritesNothingNewAndRefreshesHashes) {
  write_file(config(), kUserConfig);
  Manifest m = stored();
  auto first = codex::apply(spec(), m);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(backups_of(config()), 1);
  // The wrong hashes make the refresh visible. Without them the hashes from the first connect
  // would already be right, and a second connect that never touched the manifest would pass as
  // well.
  Manifest tampered = stored();
  tampered.files.at("codex_config").written_sha256 = "stale";
  tampered.files.at("codex_config").connection_sha256 = "stale";
  ASSERT_TRUE(tampered.save().ok());

  Manifest again = stored();
  auto second = codex::apply(spec(), again);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->after, first->after);
  EXPECT_EQ(backups_of(config()), 1);
  const Manifest saved_entry = stored();
  const auto& entry = saved_entry.files.at("codex_config");
  EXPECT_EQ(entry.written_sha256, kovra_core::backup::sha256_hex(first->after));
  EXPECT_EQ(entry.connection_sha256, codex_connection::config_hash(first->after));
}

// Two connects with different settings are followed by one disconnect, which has to undo both. The
// second connect starts from a file that already carries the first one's values and must not
// record those as the user's.
TEST_F(CodexWrite, ConnectReconnectDisconnectRestoresTheValuesFromBeforeTheFirstConnect) {
  write_file(config(), kUserConfig);
  Manifest m = stored();
  kovra_agents::ConnectSpec first = spec();
  first.full_access = true;
  ASSERT_TRUE(codex::apply(first, m).ok());

  // The second connect asks for a reasoning effort and multi-agent settings that the first did
  // not, so values to give back are needed for settings first touched at different times.
  kovra_agents::ConnectSpec second = spec("sk-other-key-987654", "o4-mini");
  second.relay_base_url = "https://line-two.example.com";
  second.model_reasoning_effort = "low";
  second.codex_multi_agent = CodexMultiAgent{true, 5};
  m = stored();
  ASSERT_TRUE(codex::apply(second, m).ok());
  // The user adds something of their own while connected.
  write_file(config(), read_file(config()) + "\n[history]\npersistence = \"none\"\n");

  m = stored();
  // The model goes from gpt-5 to gpt-5-codex to o4-mini, but the recorded prior value stays gpt-5.
  // If the second connect overwrote it, the disconnect would give back gpt-5-codex.
  const Json prior = m.files.at("codex_config").prior_values;
  EXPECT_EQ(prior["model"], "gpt-5");
  EXPECT_EQ(prior["model_provider"], "azure");
  EXPECT_EQ(prior["service_tier"], "flex");
  EXPECT_TRUE(prior.contains("codex_multi_agent_v1"));
  ASSERT_TRUE(codex::disconnect("kovra", m, false).ok());

  // Both texts go through tomllib, and the keys are sorted before comparing, so layout and table
  // order do not count. Dereferencing the result relies on the written file being TOML that
  // tomllib accepts.
  Json after = *tomllib(read_file(config()));
  Json before = *tomllib(kUserConfig);
  // The section added while connected belongs to the user, so it is part of the expected result
  // although the original file did not have it.
  before["history"] = Json::object({{"persistence", "none"}});
  before["features"] = Json::object();  // sections made by the multi-agent step stay
  before["agents"] = Json::object();
  EXPECT_EQ(kovra_core::json::sort_keys(after), kovra_core::json::sort_keys(before));
  // A TOML parser drops comments, so the surviving comment has to be looked for in the raw text.
  EXPECT_NE(read_file(config()).find("# my settings\n"), std::string::npos);
  EXPECT_EQ(stored().files.count("codex_config"), 0u);
  // Another disconnect has nothing left to undo.
  m = stored();
  // The comparison is on the raw text, so even a rewrite with the same meaning but another layout
  // would fail.
  const std::string now = read_file(config());
  ASSERT_TRUE(codex::disconnect("kovra", m, false).ok());
  EXPECT_EQ(read_file(config()), now);
}

// With true as the last argument the provider stays selected and its table keeps the address, but
// the key is taken out. The model still returns to the user's gpt-5, so keeping the provider does
// not keep the other connected settings.
TEST_F(CodexWrite, DisconnectKeepingTheProvider) {
  write_file(config(), "model = \"gpt-5\"\n");
  Manifest m = stored();
  ASSERT_TRUE(codex::apply(spec(), m).ok());
  ASSERT_TRUE(codex::disconnect("kovra", m, true).ok());
  Json after = *tomllib(read_file(config()));
  EXPECT_EQ(after["model"], "gpt-5");
  EXPECT_EQ(after["model_provider"], "kovra");
  EXPECT_TRUE(after["model_providers"]["kovra"].contains("base_url"));
  EXPECT_FALSE(after["model_providers"]["kovra"].contains("experimental_bearer_token"));
  EXPECT_FALSE(after.contains("preferred_auth_method"));
}

// Having nothing to undo counts as success, both with an empty manifest and with an entry whose
// file has disappeared. In neither case may the disconnect create a config.toml.
TEST_F(CodexWrite, DisconnectWithNothingToUndo) {
  Manifest m;
  ASSERT_TRUE(codex::disconnect("kovra", m, false).ok());
  EXPECT_FALSE(fs::exists(config()));
  // The file was deleted after connecting: nothing changes, the entry stays.
  ASSERT_TRUE(codex::apply(spec(), m).ok());
  fs::remove(config());
  m = stored();
  ASSERT_TRUE(codex::disconnect("kovra", m, false).ok());
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_EQ(stored().files.count("codex_config"), 1u);
}

// Skipping the copies must not skip the bookkeeping: the prior values are what a later disconnect
// needs. The missing copy is checked both in the entry and on disk.
TEST_F(CodexWrite, WithoutBackupsNothingIsCopiedButEverythingIsRecorded) {
  write_file(config(), kUserConfig);
  Manifest m = stored();
  ASSERT_TRUE(codex::apply_without_backup(spec(), m).ok());
  const Manifest saved_entry = stored();
  const auto& entry = saved_entry.files.at("codex_config");
  EXPECT_FALSE(entry.pinned_original);
  EXPECT_FALSE(entry.last_backup);
  EXPECT_TRUE(entry.written_sha256);
  EXPECT_EQ(entry.prior_values["model"], "gpt-5");
  EXPECT_FALSE(fs::exists(config().string() + ".kovra-original"));
}

// Directories stand where the two files belong. Both writers must report that as an error that
// names the file concerned.
TEST_F(CodexWrite, NonRegularPathsAreRefused) {
  fs::create_directories(config());
  fs::create_directories(auth());
  Manifest m;
  auto p = codex::apply(spec(), m);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().code(), ErrorCode::ConfigAmbiguous);
  EXPECT_EQ(p.error().message(), "config.toml path exists but is not a regular file");
  auto a = codex::apply_auth("sk-x", m);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "auth.json path exists but is not a regular file");
  // A blank key is refused before the file is looked at.
  auto blank = codex::apply_auth("  ", m);
  ASSERT_FALSE(blank.ok());
  // auth.json is still a directory at this point. If the path were checked before the key, the
  // error would be the one about a non-regular file.
  EXPECT_EQ(blank.error().code(), ErrorCode::ApiKeyInvalid);
}

// Connecting takes the user's OPENAI_API_KEY out of auth.json and does not put the relay key in.
// An entry is recorded just when the file is rewritten; otherwise both the file's bytes and the
// manifest stay as they were.
TEST_F(CodexWrite, AuthJsonCases) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;  // nullopt: not rewritten
    // The text expected between the brackets of the entry's strategy, as in "json OPENAI_API_KEY
    // merge (missing_written)". It is empty where no entry is made, and then it is not looked at.
    const char* label;
  };
  // Removing a member puts the last one in its place: OPENAI_API_KEY, auth_mode, tokens becomes
  // tokens, auth_mode. A rewritten file gets two-space indentation and a final newline. The "no
  // key" input has uneven spacing on purpose, so that an unneeded rewrite would show, and a null
  // key counts as no key.
  const Case cases[] = {
      {"missing", std::nullopt, std::string("{}\n"), "missing_written"},
      {"invalid", std::string("{oops"), std::string("{}\n"), "invalid_replaced"},
      {"key only", std::string(R"({"OPENAI_API_KEY":"sk-user"})"), std::string("{}\n"),
       "global_api_key_removed"},
      {"last member moves up",
       std::string(R"({"OPENAI_API_KEY":"sk-user","auth_mode":"apikey","tokens":{"a":1}})"),
       std::string("{\n  \"tokens\": {\n    \"a\": 1\n  },\n  \"auth_mode\": \"apikey\"\n}\n"),
       "global_api_key_removed"},
      {"no key", std::string("{ \"auth_mode\" : \"chatgpt\",\"tokens\":null }"), std::nullopt, ""},
      {"null key", std::string(R"({"OPENAI_API_KEY":null})"), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(auth());
    if (c.before) write_file(auth(), *c.before);
    Manifest m;
    // Saving an empty manifest wipes the entry left by the previous case; otherwise the count of
    // codex_auth entries below would include it.
    ASSERT_TRUE(m.save().ok());
    ASSERT_TRUE(codex::apply_auth_without_backup("sk-relay", m).ok());
    // Where no rewrite is expected, the file must equal its earlier text exactly, spacing
    // included.
    EXPECT_EQ(read(auth()), c.after ? c.after : c.before);
    Manifest saved = stored();
    EXPECT_EQ(saved.files.count("codex_auth"), c.after ? 1u : 0u);
    if (c.after) {
      const auto& e = saved.files.at("codex_auth");
      EXPECT_EQ(e.strategy, "json OPENAI_API_KEY merge (" + std::string(c.label) + ")");
      EXPECT_EQ(e.connection_sha256, codex_connection::auth_hash(*c.after));
    }
  }
  // Text that does not parse is replaced, as the "invalid" case shows, but valid JSON of another
  // type is refused.
  write_file(auth(), "[1]");
  Manifest m;
  auto r = codex::apply_auth("sk-relay", m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "auth.json is not a JSON object");
}

// Without backups the user's own key, or a file the user may still want to
// repair, would otherwise be gone for good.
TEST_F(CodexWrite, ReplacingTheUsersAuthJsonAlwaysPinsACopy) {
  // The first text is valid JSON with a key; the second breaks off in the middle of the key, so it
  // cannot be parsed and takes the path that replaces the file. Both must be pinned although the
  // call asks for no backup.
  for (const std::string& original :
       {std::string(R"({"OPENAI_API_KEY":"sk-user-own","auth_mode":"apikey"})"), std::string("{\"OPENAI_API_KEY\": \"sk-")}) {
    SCOPED_TRACE(original);
    write_file(auth(), original);
    Manifest m;
    ASSERT_TRUE(m.save().ok());
    ASSERT_TRUE(codex::apply_auth_without_backup("sk-relay", m).ok());
    // The search is for the shared prefix, so it catches the user's key as well as "sk-relay",
    // which must not end up in auth.json either.
    EXPECT_EQ(read_file(auth()).find("sk-"), std::string::npos);
    const Manifest saved_entry = stored();
    const auto& entry = saved_entry.files.at("codex_auth");
    ASSERT_TRUE(entry.pinned_original);
    EXPECT_TRUE(entry.pinned_original->original_exists);
    // The pinned copy is the one exception to writing without backups; the ordinary backup is
    // still skipped.
    EXPECT_FALSE(entry.last_backup);
    m = stored();
    ASSERT_TRUE(codex::restore_original(m).ok());
    EXPECT_EQ(read_file(auth()), original);
    EXPECT_EQ(stored().files.count("codex_auth"), 0u);
  }
}

// The second connect writes over an already connected config.toml. The pinned copy must still be
// the one from before the first connect, or the restore would bring back a file with a relay key
// in it.
TEST_F(CodexWrite, RestoreOriginalBringsBothFilesBackByteForByte) {
  const std::string auth_before = "{\"OPENAI_API_KEY\": \"sk-user\", \"x\": 1}";
  write_file(config(), kUserConfig);
  write_file(auth(), auth_before);
  Manifest m;
  ASSERT_TRUE(codex::apply(spec(), m).ok());
  ASSERT_TRUE(codex::apply_auth("sk-relay", m).ok());
  m = stored();
  ASSERT_TRUE(codex::apply(spec("sk-second-key-1234"), m).ok());
  // A restore, unlike a disconnect, gives up what was added while connected: this table is gone
  // afterwards, because the whole file is replaced by the pinned copy.
  write_file(config(), read_file(config()) + "[extra]\na = 1\n");
  m = stored();
  ASSERT_TRUE(codex::restore_original(m).ok());
  EXPECT_EQ(read_file(config()), kUserConfig);
  EXPECT_EQ(read_file(auth()), auth_before);
  EXPECT_TRUE(stored().files.empty());
}

// A pinned copy that is gone, or no longer what was copied, puts nothing
// back; the answer says so in the user's words and names the way out.
TEST_F(CodexWrite, TamperedPinnedCopyChangesNothing) {
  write_file(config(), kUserConfig);
  write_file(auth(), R"({"OPENAI_API_KEY":"sk-user"})");
  Manifest m;
  ASSERT_TRUE(codex::apply(spec(), m).ok());
  ASSERT_TRUE(codex::apply_auth("sk-relay", m).ok());
  // These three snapshots are compared after each refused restore, so a restore that changed one
  // file before noticing the bad copy of the other would be caught.
  const std::string manifest_before = read_file(dir.path() / "data" / "manifest.json");
  const std::string config_now = read_file(config());
  const std::string auth_now = read_file(auth());

  // The last field is the part of the user's message that differs: the first text says the copy
  // has been changed, the second that it is lost.
  const struct {
    const char* name;
    bool lost;
    const char* said;
  } cases[] = {{"one byte changed", false, "已被改动"}, {"lost", true, "已丢失"}};
  for (const auto& c : cases) {
    // Damaging one copy at a time leaves the other intact. The restore must then leave both files
    // alone, so the copies have to be checked before anything is written.
    for (const fs::path& target : {config(), auth()}) {
      SCOPED_TRACE(std::string(c.name) + " " + target.filename().string());
      const fs::path pinned = target.string() + ".kovra-original";
      const std::string good = read_file(pinned);
      if (c.lost) {
        fs::remove(pinned);
      } else {
        // A single added space leaves the copy readable and almost the same, so the refusal has to
        // come from comparing its content and not from a missing or unparsable file.
        write_file(pinned, good + " ");
      }
      m = stored();
      auto r = codex::restore_original(m);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), ErrorCode::ConfigRestoreFailed);
      // The message names the file and its copy, says that the original cannot be restored and
      // that no file was modified, and suggests disconnecting instead, which returns the changed
      // settings to their earlier values. The wording is compared in full, so a change to it must
      // be made here too.
      EXPECT_EQ(r.error().message(),
                target.string() + " 首次接入前的副本 " + pinned.string() + " " + c.said +
                    "，无法恢复原始配置；文件未做任何修改。可改用“断开接入”把接入时修改的配置项恢复为接入前的值。");
      EXPECT_EQ(r.error().params().at("path"), target.string());
      EXPECT_EQ(read_file(config()), config_now);
      EXPECT_EQ(read_file(auth()), auth_now);
      EXPECT_EQ(read_file(dir.path() / "data" / "manifest.json"), manifest_before);
      // Puts the intact copy back, so that the next round meets exactly one bad copy.
      write_file(pinned, good);
    }
  }
}

// A relay table the user made by hand under the provider name this system
// uses, with a key of the account (another one, or the very key this system
// then writes), is the user's: the disconnect and the restore of the
// original give it back.
TEST_F(CodexWrite, ARelayTableTheUserMadeByHandComesBack) {
  // The second key equals the default of spec(). The user's table then already holds the key the
  // connection writes, so a matching key cannot be taken as proof that the connection made the
  // table.
  const struct {
    const char* name;
    std::string key;
  } setups[] = {{"another key", "sk-users-own-relay-key-42"}, {"the same key", "sk-relay-0123456789"}};
  for (const auto& setup : setups) {
    for (const bool restore : {false, true}) {
      SCOPED_TRACE(std::string(setup.name) + (restore ? " restore" : " disconnect"));
      // Both folders are emptied for each of the four rounds, since a pinned copy or a manifest
      // left from the round before would decide what comes back.
      for (const char* sub : {"codex", "data"}) {
        fs::remove_all(dir.path() / sub);
        fs::create_directories(dir.path() / sub);
      }
      const std::string own =
          "# set up by hand\n"
          "model = \"gpt-5\"\n"
          "model_provider = \"kovra\"\n"
          "\n"
          "[model_providers.kovra]\n"
          "name = \"my relay\"\n"
          "base_url = \"https://relay.example.com/v1\"\n"
          "wire_api = \"responses\"\n"
          "experimental_bearer_token = \"" + setup.key + "\"\n";
      write_file(config(), own);
      Manifest m = stored();
      ASSERT_TRUE(codex::apply(spec(), m).ok());
      // After this switch the file holds a key the user never wrote. The values and the copy
      // recorded by the first connect have to outlast it.
      ASSERT_TRUE(codex::apply(spec("sk-switched-key-77777777"), m).ok());
      m = stored();
      if (restore) {
        ASSERT_TRUE(codex::restore_original(m).ok());
        EXPECT_EQ(read_file(config()), own);
      } else {
        ASSERT_TRUE(codex::disconnect("kovra", m, false).ok());
        const std::string after = read_file(config());
        // Looks for the switched key and not the first one, because in the "same key" setup the
        // first key is the user's own and must be back in the file.
        EXPECT_EQ(after.find("sk-switched-key-77777777"), std::string::npos) << after;
        const Json doc = *tomllib(after);
        EXPECT_EQ(doc.value("model_provider", Json()), "kovra") << after;
        ASSERT_TRUE(doc.contains("model_providers") && doc["model_providers"].contains("kovra")) << after;
        EXPECT_EQ(doc["model_providers"]["kovra"]["experimental_bearer_token"], setup.key) << after;
        EXPECT_EQ(doc["model_providers"]["kovra"]["name"], "my relay") << after;
      }
      // The pinned copy still lies beside the file and is unchanged after either way of undoing
      // the connection.
      EXPECT_EQ(read_file(config().string() + ".kovra-original"), own);
    }
  }
}

// A login of the user's after the connection (auth.json with a key again)
// outlives any number of later writes, which take the key out of the file
// again: the disconnect gives that key back, not the one from before the
// first connection, on a manifest with or without the mark of the change.
TEST_F(CodexWrite, ALoginAfterTheConnectionOutlivesLaterWrites) {
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. A failed ASSERT
    // inside one returns from that lambda alone, which is why the caller asks HasFatalFailure
    // afterwards.
    void (*write)(Manifest&);
  } later_writes[] = {
      {"the same connect again", [](Manifest& m) { ASSERT_TRUE(codex::apply_auth("sk-relay-0123456789", m).ok()); }},
      {"a key switch",
       [](Manifest& m) {
         ASSERT_TRUE(codex::apply(spec("sk-switched-key-77777777"), m).ok());
         ASSERT_TRUE(codex::apply_auth("sk-switched-key-77777777", m).ok());
       }},
      {"a write without copies", [](Manifest& m) { ASSERT_TRUE(codex::apply_auth_without_backup("sk-relay-0123456789", m).ok()); }},
  };
  for (const auto& later : later_writes) {
    // Each later write runs twice, once with the mark user_changed_since left as saved and once
    // with it cleared, and the disconnect must find the same key both times.
    for (const bool marked : {true, false}) {
      SCOPED_TRACE(std::string(later.name) + (marked ? "" : ", an old manifest without the mark"));
      for (const char* sub : {"codex", "data"}) {
        fs::remove_all(dir.path() / sub);
        fs::create_directories(dir.path() / sub);
      }
      write_file(config(), kUserConfig);
      write_file(auth(), "{\n  \"OPENAI_API_KEY\": \"sk-before-the-connection\"\n}\n");
      Manifest m = stored();
      ASSERT_TRUE(codex::apply(spec(), m).ok());
      ASSERT_TRUE(codex::apply_auth("sk-relay-0123456789", m).ok());
      // The user logs in with a key of theirs.
      write_file(auth(), "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-logged-in-later\"\n}\n");
      m = stored();
      later.write(m);
      if (HasFatalFailure()) return;
      m = stored();
      if (!marked) {
        // Clears the mark in every entry, config.toml's included. The disconnect then has to
        // recognise the later login without it; falling back to the first recorded key would
        // return sk-before-the-connection.
        for (auto& [id, entry] : m.files) entry.user_changed_since.reset();
        ASSERT_TRUE(m.save().ok());
      }
      ASSERT_TRUE(codex::disconnect("kovra", m, false).ok());
      const Json now = Json::parse(read_file(auth()));
      EXPECT_EQ(now.value("OPENAI_API_KEY", ""), "sk-logged-in-later") << now.dump();
      EXPECT_EQ(now.value("auth_mode", ""), "apikey") << now.dump();
    }
  }
}

// A missing config.toml is a valid state and not an error: the result equals a default
// ConfigState.
TEST_F(CodexWrite, InspectAfterConnecting) {
  auto none = codex::inspect_config("kovra", "https://relay.example.com");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), codex::ConfigState{});
  Manifest m;
  ASSERT_TRUE(codex::apply(spec(), m).ok());
  auto st = codex::inspect_config("kovra", "https://relay.example.com/");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->installer_provisioned);
  EXPECT_FALSE(st->credential_missing);
  EXPECT_EQ(st->provider_base_url, "https://relay.example.com/v1");
  // Fixes the names and order of the JSON members and the presence of parse_error as null. The key
  // is reported as a yes or no in provider_has_bearer, so its text does not appear in the output.
  EXPECT_EQ(kovra_core::json::write(st.value()).dump(),
            R"({"exists":true,"model_provider":"kovra","model":"gpt-5-codex",)"
            R"("provider_base_url":"https://relay.example.com/v1","provider_has_bearer":true,)"
            R"("provider_requires_openai_auth":false,"installer_provisioned":true,)"
            R"("chatgpt_leak_risk":false,"credential_missing":false,"parse_error":null})");
}

}  // namespace

namespace {

// A provider the user wrote between braces comes back with its settings.
TEST_F(CodexWrite, InlineProviderEntryComesBackOnDisconnect) {
  // The entry is an inline table, and a second provider follows in a table of its own. The connect
  // has to change the first without making the document invalid or losing the second.
  const std::string before =
      "model_provider = \"kovra\"\n[model_providers]\n"
      "kovra = { name = \"Mine\", base_url = \"https://mine.example.com/v1\", env_key = \"MINE\" }\n"
      "[model_providers.other]\nname = \"Other\"\n";
  write_file(config(), before);
  Manifest m;
  ASSERT_TRUE(codex::apply(spec(), m).ok());
  Json connected = *tomllib(read_file(config()));
  EXPECT_EQ(connected["model_providers"]["kovra"]["experimental_bearer_token"], "sk-relay-0123456789");
  m = stored();
  ASSERT_TRUE(codex::disconnect("kovra", m, false).ok());
  // The parsed values are compared, not the text, so the entry may come back in another layout as
  // long as it means the same.
  EXPECT_EQ(kovra_core::json::sort_keys(*tomllib(read_file(config()))),
            kovra_core::json::sort_keys(*tomllib(before)));
}

}  // namespace

namespace {

// The recorded original is the absence of a file, so restoring it means deleting config.toml. The
// entry goes too, which leaves a second restore with nothing to do.
TEST_F(CodexWrite, RestoreOriginalDeletesAFileThatDidNotExist) {
  Manifest m;
  ASSERT_TRUE(codex::apply(spec(), m).ok());
  ASSERT_TRUE(fs::exists(config()));
  m = stored();
  ASSERT_TRUE(codex::restore_original(m).ok());
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_TRUE(stored().files.empty());
  // Nothing pinned: nothing to do.
  m = stored();
  EXPECT_TRUE(codex::restore_original(m).ok());
}

}  // namespace

namespace {

// A connection made after an earlier one was undone (or after a failed
// attempt) copies the file as it is now: restoring the original never gives
// back an older file, nor an empty one in place of the user's.
TEST_F(CodexWrite, EveryNewEntryPinsTheFileAsItIsNow) {
  struct Case {
    const char* name;
    std::optional<std::string> first;  // the file before the first attempt
    bool first_fails;                  // the first attempt fails while writing
  };
  // The cases cover the ways an earlier attempt can leave something behind: a record of no file, a
  // copy of an older file, and whatever a connect had prepared before its write failed.
  const Case cases[] = {
      {"no file, connect, disconnect", std::nullopt, false},
      {"user file, connect, disconnect", std::string(kUserConfig), false},
      {"user file, failed connect", std::string(kUserConfig), true},
  };
  const std::string edited = "model = \"o3\"\n# written later by the user\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Backups and pinned copies lie beside config.toml, so the whole folder is emptied; removing
    // config.toml alone would let one case's copies reach the next.
    for (const auto& e : fs::directory_iterator(config().parent_path())) fs::remove_all(e.path());
    fs::remove(dir.path() / "data" / "manifest.json");
    if (c.first) write_file(config(), *c.first);

    Manifest m = stored();
    if (c.first_fails) {
      // The failure is aimed at the rename onto config.toml. ops is declared before scoped and so
      // outlives it, and both end with this block, which lets the connect further down write
      // normally.
      kovra_test::FailRenameTo ops("/config.toml");
      kovra_core::atomic::ScopedFsOps scoped(ops);
      ASSERT_FALSE(codex::apply(spec(), m).ok());
    } else {
      ASSERT_TRUE(codex::apply(spec(), m).ok());
      m = stored();
      ASSERT_TRUE(codex::disconnect("kovra", m, false).ok());
    }
    EXPECT_EQ(read(config()), c.first);

    write_file(config(), edited);
    m = stored();
    ASSERT_TRUE(codex::apply(spec(), m).ok());
    const auto pinned = stored().files.at("codex_config").pinned_original;
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(pinned->original_exists);
    m = stored();
    ASSERT_TRUE(codex::restore_original(m).ok());
    // If the copy from the first attempt were reused, the user file cases would give back
    // kUserConfig here, and the case without a file would end with none.
    EXPECT_EQ(read(config()), edited);
  }
}

// The other way round: a file the user deleted after an earlier connection
// is deleted again, not brought back from the earlier copy.
TEST_F(CodexWrite, ANewEntryOverAMissingFileRestoresToNoFile) {
  write_file(config(), kUserConfig);
  Manifest m = stored();
  ASSERT_TRUE(codex::apply(spec(), m).ok());
  m = stored();
  ASSERT_TRUE(codex::disconnect("kovra", m, false).ok());
  fs::remove(config());
  m = stored();
  ASSERT_TRUE(codex::apply(spec(), m).ok());
  // The first connection's copy of kUserConfig can still lie beside the missing file. The new
  // entry must record the absence and not adopt that copy.
  EXPECT_FALSE(stored().files.at("codex_config").pinned_original->original_exists);
  m = stored();
  ASSERT_TRUE(codex::restore_original(m).ok());
  EXPECT_FALSE(fs::exists(config()));
}

}  // namespace

namespace {

// The record of a connection was lost (the manifest did not read and was
// replaced). Disconnecting must not report success with the relay key still
// in config.toml; connecting again records the connection, after which a
// disconnection takes it out.
TEST_F(CodexWrite, ALostRecordIsMadeAgainAndDisconnectRefusesWithoutOne) {
  const fs::path manifest_file = dir.path() / "data" / "manifest.json";
  for (const std::string& again_key : {std::string("sk-relay-0123456789"), std::string("sk-new-key-555666777")}) {
    SCOPED_TRACE(again_key);
    // Emptying the data folder removes the manifest set aside in the round before, so the count
    // further down can be exactly one in both rounds. The Codex folder keeps its pinned copy.
    for (const auto& e : fs::directory_iterator(dir.path() / "data")) fs::remove_all(e.path());
    write_file(config(), kUserConfig);
    Manifest m = stored();
    ASSERT_TRUE(codex::apply(spec(), m).ok());
    write_file(manifest_file, "{ damaged");

    m = stored();
    // A damaged manifest loads without an error but with no entries, so an empty manifest alone
    // does not prove that nothing is connected.
    EXPECT_TRUE(m.files.empty());
    const std::string connected = read_file(config());
    // The disconnect has no record to work from, yet config.toml is still connected. It must
    // refuse and leave the file as it is, naming its path both in the message and in the
    // parameters.
    auto refused = codex::disconnect("kovra", m, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::ConfigAmbiguous);
    EXPECT_NE(refused.error().message().find(config().string()), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(refused.error().params().at("path"), config().string());
    EXPECT_EQ(read_file(config()), connected);

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(codex::apply(spec(again_key), m).ok());
    ::testing::internal::GetCapturedStderr();
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir.path() / "data")) {
      if (e.path().filename().string().starts_with("manifest.json.unreadable-")) ++aside;
    }
    // The damaged manifest is kept under a new name and not overwritten, and that happens once for
    // the connect.
    EXPECT_EQ(aside, 1);
    const auto recorded = stored().files.at("codex_config");
    // The values to give back are those of the copy from before the first
    // connection, not the connected file's.
    EXPECT_TRUE(recorded.prior_values.at("model_providers.kovra").is_null());
    // Read from the connected file, this value would be "kovra", and a disconnect would leave the
    // relay selected. The null for model_providers.kovra records that the user had no such table,
    // so the disconnect removes it.
    EXPECT_EQ(recorded.prior_values.at("model_provider"), "azure");
    // A connected file is no original: the copy from before the first
    // connection stays as it was, and the new record names it as the way
    // back to the original.
    ASSERT_TRUE(recorded.pinned_original);
    EXPECT_EQ(recorded.pinned_original->backup, fs::path(config().string() + ".kovra-original"));
    EXPECT_EQ(read_file(config().string() + ".kovra-original"), kUserConfig);

    m = stored();
    ASSERT_TRUE(codex::disconnect("kovra", m, false).ok());
    const std::string after = read_file(config());
    // Both keys are looked for, since in the second round the first connect's key and the newer
    // one differ and either could have been left behind.
    EXPECT_EQ(after.find("sk-relay-0123456789"), std::string::npos) << after;
    EXPECT_EQ(after.find(again_key), std::string::npos) << after;
    const Json doc = *tomllib(after);
    EXPECT_EQ(doc.value("model_provider", Json()), "azure");
    EXPECT_EQ(doc.value("service_tier", Json()), "flex");
    EXPECT_FALSE(doc["model_providers"].contains("kovra"));
    EXPECT_EQ(doc["tui"]["notifications"], true);
    // Nothing recorded and nothing connected: nothing to refuse.
    m = stored();
    EXPECT_TRUE(codex::disconnect("kovra", m, false).ok());
  }
}

// Disconnecting puts back what the connection took, the user's own key in
// auth.json included, and a restore afterwards still finds the originals of
// both files (after a new connection in between: config.toml as it was then).
TEST_F(CodexWrite, DisconnectGivesTheUsersKeyBackAndRestoreStillFindsBothOriginals) {
  // The four-space indentation differs from the two spaces the adapter writes, so getting these
  // exact bytes back shows that the file was not merely rebuilt from its values.
  const std::string auth_before = "{\n    \"auth_mode\": \"apikey\",\n    \"OPENAI_API_KEY\": \"sk-users-own\"\n}\n";
  struct Case {
    const char* name;
    bool edit_auth;        // the user changes auth.json while connected
    bool reconnect_first;  // a new connection after the disconnect
  };
  for (const Case& c : {Case{"untouched", false, false}, Case{"auth edited", true, false},
                        Case{"connected again", false, true}}) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(config().parent_path(), ec);
    fs::remove_all(dir.path() / "data", ec);
    fs::create_directories(config().parent_path());
    write_file(config(), kUserConfig);
    write_file(auth(), auth_before);
    Manifest m;
    ASSERT_TRUE(codex::apply(spec(), m).ok());
    ASSERT_TRUE(codex::apply_auth("sk-relay", m).ok());
    // The edited file has no key but a new member. The disconnect must add the user's key and keep
    // tokens, so it cannot simply put the old file back.
    if (c.edit_auth) write_file(auth(), "{\"auth_mode\": \"apikey\", \"tokens\": 1}");
    m = stored();
    ASSERT_TRUE(codex::disconnect("kovra", m, false).ok());
    const Json auth_now = Json::parse(read_file(auth()));
    EXPECT_EQ(auth_now.value("OPENAI_API_KEY", ""), "sk-users-own");
    if (c.edit_auth) {
      EXPECT_EQ(auth_now.value("tokens", 0), 1);
    } else {
      EXPECT_EQ(read_file(auth()), auth_before);
    }
    EXPECT_EQ(read_file(config()).find("sk-relay"), std::string::npos);
    EXPECT_FALSE(stored().files.contains("codex_config"));
    // The entry for config.toml is gone after the disconnect, but the manifest must still lead to
    // a pinned original, which the restore below depends on.
    EXPECT_TRUE(codex::has_pinned_original(stored()));
    // A new connection pins config.toml as the disconnect left it.
    const std::string disconnected = read_file(config());
    if (c.reconnect_first) {
      m = stored();
      ASSERT_TRUE(codex::apply(spec("sk-relay-second-0123"), m).ok());
      ASSERT_TRUE(codex::apply_auth("sk-relay", m).ok());
    }
    m = stored();
    ASSERT_TRUE(codex::restore_original(m).ok());
    // After a new connection the original of config.toml is the file the disconnect left, not the
    // very first one. auth.json goes back to its first text in all three cases, even where the
    // user edited it.
    EXPECT_EQ(read_file(config()), c.reconnect_first ? disconnected : std::string(kUserConfig));
    EXPECT_EQ(read_file(auth()), auth_before);
    EXPECT_TRUE(stored().files.empty());
  }
}

// A file the connection changed without a copy from before (the desktop app
// writes config.toml without backups) makes the restore refuse, naming it,
// rather than put back auth.json alone.
TEST_F(CodexWrite, RestoreRefusesNamingAFileWithoutACopyInsteadOfRestoringHalf) {
  // The two calls without backup leave different records: config.toml gets no copy, while
  // auth.json is pinned because the user's key is taken out of it. A restore that handled the
  // files one by one could put back auth.json and then fail.
  write_file(config(), kUserConfig);
  write_file(auth(), R"({"OPENAI_API_KEY":"sk-user"})");
  Manifest m;
  ASSERT_TRUE(codex::apply_without_backup(spec(), m).ok());
  ASSERT_TRUE(codex::apply_auth_without_backup("sk-relay", m).ok());
  const std::string config_now = read_file(config());
  const std::string auth_now = read_file(auth());
  m = stored();
  auto r = codex::restore_original(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::ConfigRestoreFailed);
  EXPECT_NE(r.error().message().find(config().string()), std::string::npos) << r.error().message();
  EXPECT_EQ(read_file(config()), config_now);
  EXPECT_EQ(read_file(auth()), auth_now);
  EXPECT_EQ(stored(), m);
}

// A tool file turned into a symbolic link after connecting: undoing through
// it would replace the link and leave the key in the file it points to, so
// disconnect and restore refuse before writing, naming the link.
TEST_F(CodexWrite, DisconnectAndRestoreRefuseALinkedFile) {
  // Covers each file as the linked one under both ways of undoing, with all three folders rebuilt
  // for each round.
  for (const bool link_auth : {false, true}) {
    for (const bool restore : {false, true}) {
      SCOPED_TRACE(std::string(link_auth ? "auth.json" : "config.toml") + (restore ? " restore" : " disconnect"));
      std::error_code ec;
      fs::remove_all(config().parent_path(), ec);
      fs::remove_all(dir.path() / "data", ec);
      fs::remove_all(dir.path() / "dotfiles", ec);
      fs::create_directories(config().parent_path());
      write_file(config(), kUserConfig);
      write_file(auth(), R"({"OPENAI_API_KEY":"sk-user"})");
      Manifest m;
      ASSERT_TRUE(codex::apply(spec(), m).ok());
      ASSERT_TRUE(codex::apply_auth("sk-relay", m).ok());
      const fs::path linked = link_auth ? auth() : config();
      const fs::path target = dir.path() / "dotfiles" / linked.filename();
      fs::create_directories(target.parent_path());
      // The connected file itself moves to the other folder and a link takes its place, so its
      // content, relay settings included, is still reached through the old path.
      fs::rename(linked, target);
      fs::create_symlink(target, linked);
      const std::string target_before = read_file(target);
      const std::string manifest_before = read_file(dir.path() / "data" / "manifest.json");
      m = stored();
      auto r = restore ? codex::restore_original(m) : codex::disconnect("kovra", m, false);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
      EXPECT_NE(r.error().message().find(linked.string()), std::string::npos) << r.error().message();
      // Replacing the file by a rename would turn the link into a regular file and leave the
      // target as it was, so the link, the target and the manifest are each checked.
      EXPECT_TRUE(fs::is_symlink(linked));
      EXPECT_EQ(read_file(target), target_before);
      EXPECT_EQ(read_file(dir.path() / "data" / "manifest.json"), manifest_before);
    }
  }
}

}  // namespace
