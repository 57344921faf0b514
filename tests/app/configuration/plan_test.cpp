// Planned file contents, the masked view of them, the safe reads, and the
// recovery points taken before a tool's files are written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/configuration/plan.h"
#include "app/configuration/recovery.h"
#include "core/paths.h"
#include "support/temp_dir.h"

namespace {

namespace cfg = kovra_app::configuration;
namespace fs = std::filesystem;
using kovra_core::ErrorCode;

// Creates the missing parent folders first, because an ofstream cannot, and replaces whatever the
// file held.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A missing file reads as an empty string, so checks for absence use fs::exists instead.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points the tool folders and the data folder into one temporary directory. Members are
// initialised in declaration order, so dir has to stay first: the three guards build their paths
// from it.
struct Homes {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard codex{"CODEX_HOME", (dir / "codex").string()};
  kovra_test::EnvGuard claude{"CLAUDE_CONFIG_DIR", (dir / "claude").string()};
  kovra_test::EnvGuard data{"KOVRA_DATA_DIR", (dir / "data").string()};
};

kovra_app::desktop_config::ResolvedDesktopConfig published() {
  kovra_app::desktop_config::ResolvedDesktopConfig c;
  c.backend_url = "https://platform.example";
  c.published.config.codex.provider_id = "kovra";
  c.published.config.codex.provider_name = "Kovra";
  c.published.config.codex.default_model = "gpt-5";
  return c;
}

cfg::ConfigRequest request(std::vector<std::string> tools) {
  cfg::ConfigRequest r;
  r.target_tools = std::move(tools);
  r.credential_ref.source = "user";
  r.model = "gpt-5";
  return r;
}

// Removal fills the gap with the last member instead of shifting the rest. With OPENAI_API_KEY at
// index 0, A at 1 and B at 2, B moves to index 0 and the output reads B, A. An absent file yields
// an empty object.
TEST(AuthPlan, RemovesAStringKeyAndMovesTheLastMemberIntoItsPlace) {
  EXPECT_EQ(cfg::auth_plan(std::nullopt).value(), "{}\n");
  EXPECT_EQ(cfg::auth_plan(R"({"OPENAI_API_KEY":"sk-x","A":1,"B":2})").value(),
            "{\n  \"B\": 2,\n  \"A\": 1\n}\n");
  // Only a string value is removed. A null under the same name stays, and the text is merely laid
  // out again.
  EXPECT_EQ(cfg::auth_plan(R"({"OPENAI_API_KEY":null})").value(),
            "{\n  \"OPENAI_API_KEY\": null\n}\n");
  EXPECT_EQ(cfg::auth_plan("[1]").error().message(), "auth.json 必须是 JSON 对象");
  // Empty text is a parse failure, unlike the absent file above, which counts as an empty start.
  EXPECT_EQ(cfg::auth_plan("").error().message(), "auth.json 无法解析，未修改原配置");
}

TEST(PlannedFiles, ClaudeConfigAndTheMaskedView) {
  Homes homes;
  const auto spec = cfg::make_spec(published(), request({"claude"}), "https://relay.example",
                                   "kv-real-secret-123456");
  auto plan = cfg::planned_files("claude", spec);
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  // The order matters below: index 0 is the file holding the env settings, index 1 the one holding
  // primaryApiKey.
  ASSERT_EQ(plan->size(), 2u);
  EXPECT_EQ((*plan)[1].content, "{\n  \"primaryApiKey\": \"any\"\n}\n");
  const std::string after = cfg::visible_plan((*plan)[0].path, (*plan)[0].content, spec);
  // Searches for the front part of the secret, so a view that shows a shortened key fails as well.
  EXPECT_EQ(after.find("kv-real-secret"), std::string::npos) << after;
  EXPECT_NE(after.find("ANTHROPIC_BASE_URL"), std::string::npos) << after;

  // A primaryApiKey that is already there is kept even when it is null, so "any" is filled in only
  // where the member is missing. The unrelated x survives too.
  write((*plan)[1].path, R"({"primaryApiKey":null,"x":1})");
  EXPECT_EQ(cfg::planned_files("claude", spec).value()[1].content,
            "{\n  \"primaryApiKey\": null,\n  \"x\": 1\n}\n");

  // A user's own key under any secret-sounding name never reaches the page.
  const std::string user = R"({"env":{"ANTHROPIC_API_KEY":"user-own-key","ANTHROPIC_AUTH_TOKEN":"t","OTHER":"o","ANTHROPIC_MODEL":"m"}})";
  // The view lifts chosen members out of env and drops the others, such as OTHER. Its order is its
  // own: the token comes before the key although the input has them the other way round. The model
  // name is no secret and stays readable.
  const std::string shown = cfg::visible_plan((*plan)[0].path, user, spec);
  EXPECT_EQ(shown,
            "{\n  \"ANTHROPIC_AUTH_TOKEN\": \"[已隐藏]\",\n  \"ANTHROPIC_API_KEY\": \"[已隐藏]\",\n"
            "  \"ANTHROPIC_MODEL\": \"m\"\n}");
  // JSON with none of the shown settings is replaced by a fixed sentence, so its content is not
  // displayed. No content at all gets a different sentence.
  EXPECT_EQ(cfg::visible_plan((*plan)[0].path, "{\"x\":1}", spec), "工具首次运行配置（其他内容已隐藏）");
  EXPECT_EQ(cfg::visible_plan((*plan)[0].path, std::nullopt, spec), "文件尚不存在");
}

TEST(PlannedFiles, CodexViewHidesTheCredentialFile) {
  Homes homes;
  const auto spec = cfg::make_spec(published(), request({"codex"}), "https://relay.example",
                                   cfg::kKeyPlaceholder);
  auto plan = cfg::planned_files("codex", spec);
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  // Index 1 is the credential file. It is hidden as a whole rather than member by member, even
  // though this spec carries only the placeholder key.
  EXPECT_EQ(cfg::visible_plan((*plan)[1].path, (*plan)[1].content, spec), "凭据文件（所有内容已隐藏）");
  const std::string shown = cfg::visible_plan((*plan)[0].path, (*plan)[0].content, spec);
  EXPECT_NE(shown.find("kovra"), std::string::npos) << shown;
}

TEST(CheckedRead, RefusesLinksAndFolders) {
  kovra_test::TempDir dir;
  write(dir / "real", "x");
  // The link leads to a regular file that could be read, so the refusal is caused by the link
  // itself and not by its target.
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_directories(dir / "folder");
  for (const char* name : {"link", "folder"}) {
    auto r = cfg::checked_read(dir / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message(), "配置目标不是普通文件，已停止以保护现有数据");
  }
  // Absence is a successful result without a value, which lets callers tell a new file from a
  // refused one. An existing file's fingerprint has 64 characters.
  EXPECT_FALSE(cfg::checked_read(dir / "absent").value().has_value());
  EXPECT_FALSE(cfg::fingerprint(dir / "absent").value().has_value());
  EXPECT_EQ(cfg::fingerprint(dir / "real").value()->size(), 64u);
}

TEST(OperationId, UniqueWithinTheProcess) {
  std::set<std::string> ids;
  // The set drops duplicates, so a single repeated id would leave fewer than 100 entries.
  for (int i = 0; i < 100; ++i) ids.insert(cfg::operation_id());
  EXPECT_EQ(ids.size(), 100u);
}

TEST(Recovery, OnDiskCaptureRestoresByteForByteAndRemovesCreatedFiles) {
  Homes homes;
  const auto paths = cfg::target_paths("codex");
  // Only the first target exists at capture time. The second is left out on purpose, so the ledger
  // must record that it was absent.
  write(paths[0], "model = \"a\"\n");
  write(kovra_core::paths::settings_path(), "{\"a\": 1}\n");
  // The last argument chooses the form: false keeps copies and a ledger on disk, true holds
  // everything in memory.
  auto point = cfg::ConfigurationRecovery::capture("op-1", "codex", false);
  ASSERT_TRUE(point.ok()) << point.error().to_string();
  EXPECT_EQ(point->backup_id(), "op-1/codex");
  const fs::path folder = kovra_core::paths::backups_dir() / "configuration" / "op-1" / "codex";
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. What remains must grant access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string ledger = read(folder / "ledger.json");
  EXPECT_NE(ledger.find("\"original_exists\": false"), std::string::npos);
  EXPECT_TRUE(fs::exists(folder / "1.backup"));
  EXPECT_NE(ledger.find("+00:00"), std::string::npos);

  // Sets up three changes to undo: an edited target, a target created after the capture, and the
  // application's settings file, which the capture covers although the test never passes it.
  write(paths[0], "model = \"b\"\n");
  write(paths[1], "{}");
  write(kovra_core::paths::settings_path(), "{\"a\": 2}\n");
  ASSERT_TRUE(point->restore().ok());
  EXPECT_EQ(read(paths[0]), "model = \"a\"\n");
  EXPECT_FALSE(fs::exists(paths[1]));
  EXPECT_EQ(read(kovra_core::paths::settings_path()), "{\"a\": 1}\n");
  EXPECT_TRUE(point->restore().ok());  // again, with nothing to remove

  // An edited copy is reported, the other files still come back.
  write(folder / "0.backup", "tampered");
  // The settings are changed again so that their return proves the restore went on after the
  // failed copy. The error names the target path, not the path of the damaged copy.
  write(kovra_core::paths::settings_path(), "{\"a\": 3}\n");
  auto partial = point->restore();
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().code(), ErrorCode::ConfigRestoreFailed);
  EXPECT_EQ(partial.error().message(), paths[0].string() + ": backup hash mismatch");
  EXPECT_EQ(read(kovra_core::paths::settings_path()), "{\"a\": 1}\n");
}

TEST(Recovery, InMemoryFormKeepsNothingOnDiskAndLinksStopTheCapture) {
  Homes homes;
  const auto paths = cfg::target_paths("claude");
  write(paths[0], "{}");
  auto point = cfg::ConfigurationRecovery::capture("op-2", "claude", true);
  ASSERT_TRUE(point.ok());
  // Without a folder on disk there is no backup id to hand out.
  EXPECT_FALSE(point->backup_id().has_value());
  EXPECT_FALSE(fs::exists(kovra_core::paths::backups_dir()));
  write(paths[0], "{\"changed\":1}");
  // This file did not exist at capture time, so the in-memory form has to remember absence as well
  // and delete it on restore.
  write(paths[1], "{}");
  ASSERT_TRUE(point->restore().ok());
  EXPECT_EQ(read(paths[0]), "{}");
  EXPECT_FALSE(fs::exists(paths[1]));

  write(homes.dir / "elsewhere", "{}");
  fs::remove(paths[0]);
  fs::create_symlink(homes.dir / "elsewhere", paths[0]);
  EXPECT_FALSE(cfg::ConfigurationRecovery::capture("op-3", "claude", false).ok());
  // The refused capture must not leave a ledger that a later load could take for a complete one.
  EXPECT_FALSE(fs::exists(kovra_core::paths::backups_dir() / "configuration" / "op-3" / "claude" / "ledger.json"));

  // Both the operation id and the tool name become folder names, so each is tried with the bad
  // value while the other is valid.
  for (const char* bad : {"../x", "a/b", ".."}) {
    EXPECT_FALSE(cfg::ConfigurationRecovery::capture(bad, "claude", false).ok()) << bad;
    EXPECT_FALSE(cfg::ConfigurationRecovery::capture("op", bad, false).ok()) << bad;
  }
}

TEST(Recovery, LedgerIsReadBackOnlyForItsOwnTargetsAndCopies) {
  Homes homes;
  const fs::path folder = homes.dir / "modes" / "op";
  write(homes.dir / "a", "A");
  // "a" exists and "b" does not. Copy names follow the position in the target list, so the missing
  // file still takes number 1.
  auto backup = cfg::OperationBackup::capture_at(folder, "op", {homes.dir / "a", homes.dir / "b"});
  ASSERT_TRUE(backup.ok());
  EXPECT_EQ(backup->files[0].backup, folder / "0.backup");
  EXPECT_EQ(backup->files[1].backup, folder / "1.backup");

  auto loaded = cfg::OperationBackup::load_ledger(folder, {homes.dir / "a", homes.dir / "b"});
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->files, backup->files);
  // A ledger naming a file outside the operation's targets is refused whole.
  EXPECT_FALSE(cfg::OperationBackup::load_ledger(folder, {homes.dir / "a"}).ok());
  // A copy outside the ledger's folder is refused.
  std::string text = read(folder / "ledger.json");
  // The replacement path is itself a permitted target, so the refusal below comes from where the
  // copy lies and not from an unknown target. If the text did not contain the old path, replace
  // would throw instead of passing quietly.
  const std::string copy = (folder / "1.backup").string();
  text.replace(text.find(copy), copy.size(), (homes.dir / "a").string());
  write(folder / "ledger.json", text);
  EXPECT_FALSE(cfg::OperationBackup::load_ledger(folder, {homes.dir / "a", homes.dir / "b"}).ok());
}

}  // namespace
