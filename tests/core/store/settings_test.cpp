/*
 * Tests the whole settings document, first as JSON in memory and then as settings.json on disk.
 * doc() builds a minimal valid document and read_error() reduces a read to one string. The file
 * tests share a fixture that points KOVRA_DATA_DIR at a temporary directory, so Settings::load()
 * and save() work on file_ without being given a path. They follow one rule through its cases:
 * load() may fall back to defaults when there is no file, when it is blank, or when the damaged
 * text has first been copied aside, and otherwise it returns an error. Saved text is checked
 * against Python's json module.
 */
#include "core/store/settings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "core/atomic.h"
#include "core/paths.h"
#include "core/site/site.h"
#include "support/fs_faults.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace json = kovra_core::json;
namespace settings = kovra_core::settings;
using kovra_core::ErrorCode;
using kovra_core::site::SiteConfig;
using kovra_test::EnvGuard;
using kovra_test::read_file;
using kovra_test::TempDir;
using kovra_test::write_file;
using settings::Settings;

// These are members without the enclosing braces; doc() adds the braces and any further members.
const std::string kRequired =
    R"("schema_version":1,"language":"en","issuer":"https://issuer.example","client_id":"cid",)"
    R"("relay_base_url":"https://relay.example","quota_per_unit":500000)";

// A document with the six required keys and `extra` members after them.
std::string doc(const std::string& extra = "") {
  // The separating comma is added only with extra members, since a trailing comma would not be
  // valid JSON.
  return "{" + kRequired + (extra.empty() ? "" : "," + extra) + "}";
}

std::string read_error(const std::string& text) {
  auto r = json::read_text<Settings>(text);
  return r.ok() ? "ok" : r.error().message();
}

TEST(SettingsReadTest, OnlyRequiredKeys) {
  auto s = json::read_text<Settings>(doc());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->theme, "light");
  EXPECT_TRUE(s->agents.empty() && s->configuration_keys.empty() && s->local_providers.empty() &&
              s->connection_modes.empty() && s->provider_gateways.empty() &&
              s->pending_local_credential_cleanup.empty());
  // A missing `notify` gives the default record, although a present `notify` object must bring its
  // own threshold.
  EXPECT_EQ(s->notify, settings::NotifySettings{});
  EXPECT_EQ(s->notify.threshold_raw_units, 2500000);
  EXPECT_FALSE(s->selection_group || s->selection_model || s->pinned_line || s->cli_key_id ||
               s->cli_key_masked || s->cli_key_source || s->cli_key_issuer || s->cli_key_subject);
  // Absent keys that read differently from the default record.
  EXPECT_FALSE(s->close_to_tray);
  EXPECT_EQ(s->lines_mode, "");
  EXPECT_FALSE(s->autostart || s->telemetry_opted_in || s->disclosure_accepted);
  // A missing key does not take its value from defaults(): close_to_tray reads as false here but
  // is true for a new user, and lines_mode does not become "auto". Changing a value in defaults()
  // therefore leaves existing files alone.
  const Settings d = Settings::defaults();
  EXPECT_TRUE(d.close_to_tray);
  EXPECT_EQ(d.lines_mode, "auto");
}

TEST(SettingsReadTest, RequiredKeysTypesAndDuplicates) {
  // A provider entry that is complete apart from `id`, so an error inside a nested map must
  // surface and refuse the whole document.
  const std::string provider_without_id =
      R"("local_providers":{"p":{"revision":"r","agent":"a","name":"n","base_url":"b",)"
      R"("model":"m","masked_key":"","vault_handle":"v"}})";
  struct Case {
    std::string text;
    std::string expected;  // "ok" or the reader's message
  };
  // Absent and null are different things here: `agents` and `lines_mode` may be missing, but null
  // is a type error, while an optional such as selection_group takes null. A repeated member of
  // the record is refused, but a repeated key inside the agents map is accepted. Unknown members
  // are ignored.
  const Case cases[] = {
      {"{}", "missing field `schema_version`"},
      {R"({"schema_version":1,"issuer":"i","client_id":"c","relay_base_url":"r"})",
       "missing field `language`"},
      {R"({"language":"en","issuer":"i","client_id":"c","relay_base_url":"r",)"
       R"("quota_per_unit":1})",
       "missing field `schema_version`"},
      {doc(R"("selection_group":null)"), "ok"},
      {doc(R"("agents":null)"), "invalid type: null, expected a map"},
      {doc(R"("lines_mode":null)"), "invalid type: null, expected a string"},
      {doc(R"("notify":null)"), "invalid type: null, expected struct NotifySettings"},
      {doc(R"("notify":{"enabled":true})"), "missing field `threshold_raw_units`"},
      {doc(R"("close_to_tray":null)"), "invalid type: null, expected a boolean"},
      {doc(R"("theme":"dark","theme":"light")"), "duplicate field `theme`"},
      {doc(R"("agents":{"codex":{"connected":true},"codex":{"connected":false}})"), "ok"},
      {doc(R"("agents":{"codex":{}})"), "missing field `connected`"},
      {doc(provider_without_id), "missing field `id`"},
      {doc(R"("cli_key_id":"12")"), "invalid type: string \"12\", expected i64"},
      {doc(R"("unknown_member":{"x":[1,2]})"), "ok"},
      {"[1]", "invalid length 1, expected struct Settings with 27 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.text;

  // For a repeated map key the last entry wins: the second "codex" carries the model, and that is
  // what stays.
  auto dup = json::read_text<Settings>(
      doc(R"("agents":{"codex":{"connected":true},"codex":{"connected":false,"model":"m"}})"));
  EXPECT_EQ(dup->agents.at("codex").model, std::optional<std::string>("m"));
}

TEST(SettingsReadTest, IntegerRanges) {
  struct Case {
    const char* key;
    const char* value;
    const char* expected;
  };
  // schema_version is unsigned with 32 bits, and quota_per_unit is signed, so -3 is accepted.
  // Whole numbers written as floating point are refused rather than rounded.
  const Case cases[] = {
      {"schema_version", "7", "ok"},
      {"schema_version", "4294967295", "ok"},
      {"schema_version", "-1", "invalid value: integer `-1`, expected u32"},
      {"schema_version", "1.5", "invalid type: floating point `1.5`, expected u32"},
      {"schema_version", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"quota_per_unit", "-3", "ok"},
      {"quota_per_unit", "500000.0", "invalid type: floating point `500000.0`, expected i64"},
      {"quota_per_unit", "5e5", "invalid type: floating point `500000.0`, expected i64"},
  };
  for (const Case& c : cases) {
    json::Json v = json::parse(doc()).value().value();
    // The replacement goes through the JSON value and is dumped again before the reader sees it.
    // "5e5" thus arrives as 500000.0, which is why two cases expect the same message.
    v[c.key] = json::parse(c.value).value().value();
    const std::string text = v.dump();
    EXPECT_EQ(read_error(text), c.expected) << c.key << "=" << c.value;
    if (std::string(c.expected) == "ok") {
      // Written back unchanged.
      auto s = json::read_text<Settings>(text);
      EXPECT_EQ(json::write(*s).at(c.key).dump(), c.value);
    }
  }
}

TEST(SettingsWriteTest, DeclarationOrderAndNulls) {
  Settings s = Settings::defaults();
  // "codex" is added before "claude_code", so the order check below shows that the map is written
  // by key and not by insertion.
  s.agents["codex"].connected = true;
  s.agents["claude_code"].connected = true;
  const std::string compact = json::to_compact(json::write(s)).value();
  EXPECT_TRUE(compact.starts_with(R"({"schema_version":1,"language":"zh-CN","theme":"light",)"));
  EXPECT_TRUE(compact.ends_with(R"("cli_key_subject":null,"disclosure_accepted":false})"));
  EXPECT_NE(compact.find(R"("pinned_line":null,"cli_key_id":null,"cli_key_masked":null,)"),
            std::string::npos);
  EXPECT_LT(compact.find("\"claude_code\""), compact.find("\"codex\""));
  // All members are written, unset ones as null, and the count matches the 27 elements named in
  // the reader's array message.
  EXPECT_EQ(json::write(s).size(), 27u);
  // The pretty form keeps declaration order too.
  EXPECT_TRUE(json::to_pretty(json::write(s)).value().starts_with("{\n  \"schema_version\": 1,"));
}

TEST(SettingsWriteTest, DefaultsComeFromTheSite) {
  // The account addresses come from the built-in site, so a change there also changes the
  // defaults; the other values below are fixed.
  const SiteConfig site = SiteConfig::builtin();
  const Settings d = Settings::defaults();
  EXPECT_EQ(d.issuer, site.issuer);
  EXPECT_EQ(d.client_id, site.client_id);
  EXPECT_EQ(d.relay_base_url, site.relay_base_url);
  EXPECT_EQ(d.quota_per_unit, 500000);
  EXPECT_EQ(d.schema_version, 1u);
  EXPECT_EQ(d.language, "zh-CN");
  EXPECT_EQ(d.theme, settings::default_theme());
  EXPECT_EQ(settings::default_theme(), "light");
}

TEST(SortValueTest, SortsObjectsKeepsArrays) {
  // Keys are ordered by their bytes and not as numbers or words: "10" comes before "9", capitals
  // before small letters, and "é" last because its first UTF-8 byte is above ASCII. Arrays keep
  // their order, but objects inside them are sorted too.
  const json::Json in = json::Json::parse(
      R"({"b":[{"z":1,"a":2},{"9":0,"10":0}],"B":{"y":{"b":1,"a":2}},"a":"x","é":1,"Z":2})");
  EXPECT_EQ(settings::sort_value(in).dump(),
            R"({"B":{"y":{"a":2,"b":1}},"Z":2,"a":"x","b":[{"a":2,"z":1},{"10":0,"9":0}],"é":1})");
}

// ---- The file ---------------------------------------------------------------

class SettingsFileTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two below are initialised from it. Members are destroyed in
  // reverse order, so the environment guard ends while the directory object still exists.
  TempDir dir_;
  // load() and save() take no path; this variable is what keeps them away from the real settings
  // of whoever runs the tests.
  EnvGuard data_dir_{"KOVRA_DATA_DIR", dir_.path().string()};
  fs::path file_ = dir_ / "settings.json";

  // Looks in the directory anew at each call, so the result shows the state at that moment.
  // Directory order is unspecified, so an index is meaningful only when a single copy is expected.
  std::vector<fs::path> copies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with("settings.json.unreadable-")) {
        out.push_back(e.path());
      }
    }
    return out;
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, leaving a value that can be compared with 0600. If stat()
  // fails, the failure is recorded and the zeroed struct yields 0.
  return st.st_mode & 07777;
}

// Python's json module as an independent printer of the canonical form.
std::string python_canonical(const fs::path& file) {
  // Matches the save format point by point: two-space indent, sorted keys, non-ASCII text left as
  // it is, and no newline at the end. Python sorts by code point, which for UTF-8 gives the same
  // order as sorting by bytes.
  const std::string cmd =
      "python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin), indent=2, "
      "sort_keys=True, ensure_ascii=False), end=\"\")' < '" +
      file.string() + "'";
  // The pipe closes itself on return. If it could not be opened, the result stays empty and the
  // caller's comparison fails.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while (pipe && (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

// Every kind of member, nested maps with keys out of order, text that needs
// escaping and text that must not be escaped.
const std::string kRichDocument =
    read_file(std::string(KOVRA_FIXTURES_DIR) + "/settings/every_member.json");

TEST_F(SettingsFileTest, NoFileGivesDefaultsAndWritesNothing) {
  auto s = Settings::load();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, Settings::defaults());
  // Falling back to defaults must not create a file; that is left to save().
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(SettingsFileTest, SaveIsCanonicalAndStable) {
  write_file(file_, kRichDocument);
  auto first = Settings::load();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->save().ok());
  const std::string saved = read_file(file_);
  // Python reads the saved file and prints it again, so equality means that the order, indent and
  // escapes already were canonical.
  EXPECT_EQ(saved, python_canonical(file_));
  EXPECT_EQ(saved.back(), '}');
  // Neighbours in sorted order: "cli_key_id" and "cli_key_issuer" first differ at 'd' and 's'.
  EXPECT_NE(saved.find("\"cli_key_id\": 12,\n  \"cli_key_issuer\""), std::string::npos);

  auto second = Settings::load();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(json::write(*second), json::write(*first));
  EXPECT_EQ(*second, *first);
  ASSERT_TRUE(second->save().ok());
  // Saving a loaded file again must give the same bytes, or each start and save would change the
  // file without any change in settings.
  EXPECT_EQ(read_file(file_), saved);
  EXPECT_TRUE(copies().empty());
  // The stored key order of unknown members is gone, the known values stayed.
  EXPECT_EQ(second->schema_version, 7u);
  // Sorting stops at object keys: the models list keeps "b" before "a", since its order is data.
  EXPECT_EQ(second->local_providers.at("provider-2").platform->models,
            (std::vector<std::string>{"b", "a"}));
}

TEST_F(SettingsFileTest, DefaultRecordLayoutAndMode) {
  ASSERT_TRUE(Settings::defaults().save().ok());
  const std::string saved = read_file(file_);
  EXPECT_TRUE(saved.starts_with("{\n  \"agents\": {},\n  \"autostart\": false,\n"));
  EXPECT_TRUE(saved.ends_with("\n  \"theme\": \"light\"\n}"));
  // Byte order decides: after "cli" comes '_' (0x5F) in one key and 'e' (0x65) in the other.
  EXPECT_LT(saved.find("\"cli_key_id\""), saved.find("\"client_id\""));
  EXPECT_EQ(saved, python_canonical(file_));
  // The settings hold account state: private, whatever the file was before.
  EXPECT_EQ(mode_of(file_), 0600u);
  // Loosening the mode by hand shows that save() sets 0600 itself and does not take over the mode
  // of the file it replaces.
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  ASSERT_TRUE(Settings::defaults().save().ok());
  EXPECT_EQ(mode_of(file_), 0600u);
}

TEST_F(SettingsFileTest, UnknownMemberIsDroppedAtTheNextSave) {
  write_file(file_, doc(R"("future_member":{"keep":"me"})"));
  auto s = Settings::load();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->save().ok());
  EXPECT_EQ(read_file(file_).find("future_member"), std::string::npos);
}

TEST_F(SettingsFileTest, ClientIdRepair) {
  const SiteConfig site = SiteConfig::builtin();
  // The built-in client id is put in only when the issuer equals the built-in one exactly and the
  // stored id is blank or contains "REPLACE" in capitals. One extra slash on the issuer is enough
  // to prevent it. Blank includes Unicode space such as U+3000.
  struct Case {
    std::string issuer;
    std::string client_id;
    bool repaired;
  };
  const Case cases[] = {
      {site.issuer, "", true},
      {site.issuer, "   ", true},
      {site.issuer, "\u3000\t", true},
      {site.issuer, "<REPLACE_WITH_CLIENT_ID>", true},
      {site.issuer, "xREPLACEx", true},
      {site.issuer, "replace-me", false},
      {site.issuer, "another-client", false},
      {site.issuer + "/", "", false},
      {"https://other.example", "REPLACE", false},
  };
  for (const Case& c : cases) {
    json::Json v = json::parse(doc()).value().value();
    v["issuer"] = c.issuer;
    v["client_id"] = c.client_id;
    write_file(file_, v.dump());
    auto s = Settings::load();
    ASSERT_TRUE(s.ok());
    // The repaired id lives in memory until the next save().
    EXPECT_EQ(s->client_id, c.repaired ? site.client_id : c.client_id) << c.client_id;
    // Loading never writes the file.
    EXPECT_EQ(read_file(file_), v.dump());
  }
}

TEST_F(SettingsFileTest, UnreadableFileIsKeptAsideBeforeDefaults) {
  // A bad value in one provider record; the wrong-typed value looks like a key.
  json::Json v = json::parse(kRichDocument).value().value();
  v["local_providers"]["provider-1"].erase("id");
  // The text contains "secret", which the log check below searches for, so a warning that echoed
  // stored values would be noticed.
  v["cli_key_masked"] = "sk-live-secret-0123456789";
  const std::string damaged = v.dump(2);
  write_file(file_, damaged);

  ::testing::internal::CaptureStderr();
  // load() reports success here although the file was refused. The caller gets defaults, and the
  // warning on stderr is the trace of what happened, naming the reason and the path of the copy.
  auto s = Settings::load();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, Settings::defaults());
  ASSERT_EQ(copies().size(), 1u);
  const fs::path copy = copies()[0];
  EXPECT_EQ(read_file(copy), damaged);
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_NE(log.find("missing field `id`"), std::string::npos) << log;
  EXPECT_NE(log.find(copy.string()), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;

  // The same bytes are not copied again; a save then replaces the file only.
  ASSERT_TRUE(Settings::load().ok());
  // The file is still damaged and is loaded a second time. Without the check for equal bytes, each
  // start would leave another copy behind.
  EXPECT_EQ(copies().size(), 1u);
  // After this the damaged text exists in the copy alone, so a save must not touch it.
  ASSERT_TRUE(s->save().ok());
  EXPECT_EQ(read_file(copy), damaged);
  EXPECT_EQ(*Settings::load(), Settings::defaults());
}

TEST_F(SettingsFileTest, DamagedTextGivesDefaults) {
  struct Case {
    std::string bytes;
    bool kept;           // copied aside
    const char* logged;  // part of the warning
  };
  // White space alone holds nothing worth keeping and is not copied. Other damage is, even valid
  // JSON of the wrong shape such as 42. The cut-off text is 27 characters long, so the parser
  // stops at column 28, just past its end.
  const Case cases[] = {
      {"", false, ""},
      {" \n", false, ""},
      {"null", true, "expected struct Settings"},
      {"42", true, "expected struct Settings"},
      {"{\"schema_version\": 1, \"lang", true, "not valid JSON at line 1, column 28"},
      {doc() + "x", true, "not valid JSON at line 1"},
      {doc(R"("cli_key_id":"sk-abcdefghijklmnop")"), true, "invalid type, expected i64"},
      {"\xff\xfe{}", true, "not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The cases share one directory, so copies from the case before are removed; otherwise the
    // count below would add up.
    for (const auto& p : copies()) fs::remove(p);
    write_file(file_, c.bytes);
    ::testing::internal::CaptureStderr();
    auto s = Settings::load();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, Settings::defaults());
    EXPECT_EQ(copies().size(), c.kept ? 1u : 0u);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // The reader's own message quotes a wrong-typed string, as in `string "12"`. The logged form
    // must leave it out, because a key can end up in the wrong member.
    EXPECT_EQ(log.find("abcdefghijklmnop"), std::string::npos) << log;
    EXPECT_EQ(log.find("lang"), std::string::npos) << log;
  }
}

// The copy goes through the atomic write. When it cannot be made (a full
// disk), defaults would let the next save destroy the only copy: loading
// fails with the copy's error and the file stays.
TEST_F(SettingsFileTest, FailedCopyStopsLoadingAndKeepsTheFile) {
  write_file(file_, "{");
  // Stands in for the file operations until the end of the test, so creating the copy fails. It is
  // declared before the scope object that refers to it and so outlives it.
  kovra_test::FailCreate fs_ops;
  kovra_core::atomic::ScopedFsOps scoped(fs_ops);
  auto s = Settings::load();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), ErrorCode::DiskFull);
  EXPECT_NE(s.error().message().find(file_.string()), std::string::npos) << s.error().message();
  EXPECT_NE(s.error().message().find("could not be copied"), std::string::npos);
  EXPECT_EQ(s.error().params().at("path"), file_.string());
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(read_file(file_), "{");
}

TEST_F(SettingsFileTest, ReadFailureIsAnError) {
  // A directory at this path exists but cannot be read as a file. That must not be mistaken for a
  // missing file, which would give defaults.
  fs::create_directory(file_);
  auto s = Settings::load();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), ErrorCode::Io);
}

TEST_F(SettingsFileTest, TextThatIsNotUtf8CannotBeSaved) {
  Settings s = Settings::defaults();
  // 0xFF never occurs in UTF-8, so the record cannot be written as JSON. save() has to fail before
  // it creates anything at the target path.
  s.language = "\xff";
  auto r = s.save();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Internal);
  EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
