/*
 * Loads, changes and saves the manifest in a temporary data folder, and checks when a managed file
 * counts as drifted from what was recorded. The environment variable for the data folder leads
 * load and save to the same manifest.json, so a test can write that file by hand, load it, save it
 * and compare the bytes. Content that cannot be understood loads as an empty manifest, while a
 * failure to read is an error. The drift tests record hashes in entries and then compare them with
 * files that are present, changed, replaced by a link or missing.
 */
#include "agents/manifest.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/codex_connection.h"
#include "core/backup.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace manifest = kovra_agents::manifest;
namespace codex_connection = kovra_agents::codex_connection;
using kovra_core::ErrorCode;
using kovra_test::EnvGuard;
using kovra_test::read_file;
using kovra_test::TempDir;
using kovra_test::write_file;
using manifest::ManagedFile;
using manifest::Manifest;
using kovra_core::Result;
using kovra_core::json::Json;

// The folder is declared before the guard, which reads its path when it is built. SetUp then
// creates the data folder, so tests can write the manifest directly, but leaves the manifest
// itself absent.
class ManifestTest : public ::testing::Test {
 protected:
  TempDir dir;
  EnvGuard data{"KOVRA_DATA_DIR", (dir.path() / "data").string()};
  void SetUp() override { fs::create_directories(dir.path() / "data"); }
  fs::path manifest_path() const { return dir.path() / "data" / "manifest.json"; }
  fs::path file(const std::string& name) const { return dir.path() / name; }

  // Matches on the prefix alone, because the rest of the name is chosen during the save. The order
  // of the result is not fixed, so callers rely on the count or on a single entry.
  std::vector<fs::path> unreadable_copies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path() / "data")) {
      if (e.path().filename().string().starts_with("manifest.json.unreadable-")) {
        out.push_back(e.path());
      }
    }
    return out;
  }
};

// A first run has no manifest: that is a normal start, and a tool without entries cannot have
// drifted.
TEST_F(ManifestTest, MissingFileLoadsEmptyAndHasNoDrift) {
  Manifest m = Manifest::load().value();
  EXPECT_EQ(m, Manifest{});
  EXPECT_FALSE(m.connection_drift("codex").value());
}

TEST_F(ManifestTest, UnreadableDocumentsLoadEmpty) {
  // One fault per row: a wrong top-level type, broken syntax, an entry without a path, an
  // incomplete backup record, keys given twice at three depths, text after the document, and
  // values of the wrong type. One bad part discards the whole document; nothing is loaded in part.
  const char* const cases[] = {
      "[]",
      "{not json",
      R"({"files":{"codex_config":{"strategy":"x"}}})",
      (R"({"files":{"codex_config":{"path":"/p","pinned_original":{"original":"/p",)"
       R"("backup":"/b","created_at":"t","pinned":true}}}})"),
      R"({"binaries":[],"binaries":[]})",
      R"({"files":{"a":{"path":"/a"},"a":{"path":"/b"}}})",
      R"({"files":{"a":{"path":"/a","prior_values":{"k":1,"k":2}}}})",
      R"({"files":{}} trailing)",
      R"({"binaries":"not a list"})",
      R"({"files":{"a":{"path":"/a","written_sha256":5}}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    write_file(manifest_path(), text);
    Result<Manifest> m = Manifest::load();
    // Load still succeeds here, so the caller cannot tell this case from a missing file by the
    // result alone.
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value(), Manifest{});
  }
}

TEST_F(ManifestTest, ReadFailureIsAnError) {
  fs::remove(manifest_path());
  // A folder in the file's place cannot be read by any user, while permission bits would not stop
  // root. Had this loaded as empty, a passing fault could look like a manifest with no records.
  fs::create_directories(manifest_path());
  Result<Manifest> m = Manifest::load();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().code(), ErrorCode::Io);
}

TEST_F(ManifestTest, SaveWritesEveryFieldInOrderAndDropsUnknownKeys) {
  // The keys "extra" and "other" are not known. They must neither make the document unreadable nor
  // come back in the saved text.
  write_file(manifest_path(),
             R"({"files":{"codex_config":{"path":"/x/config.toml","extra":1}},"other":true})");
  Manifest m = Manifest::load().value();
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files["codex_config"].path, "/x/config.toml");
  ASSERT_TRUE(m.save().ok());
  // The exact text fixes the order of the keys, the indent of two spaces and the missing newline
  // at the end. Values that are not set are written as null, and empty lists and maps are written
  // too.
  EXPECT_EQ(read_file(manifest_path()),
            "{\n"
            "  \"files\": {\n"
            "    \"codex_config\": {\n"
            "      \"path\": \"/x/config.toml\",\n"
            "      \"pinned_original\": null,\n"
            "      \"last_backup\": null,\n"
            "      \"prior_values\": null,\n"
            "      \"written_sha256\": null,\n"
            "      \"connection_sha256\": null,\n"
            "      \"strategy\": \"\"\n"
            "    }\n"
            "  },\n"
            "  \"binaries\": [],\n"
            "  \"binary_sha256\": {},\n"
            "  \"path_entries\": [],\n"
            "  \"shell_profile_lines\": [],\n"
            "  \"symlinks\": []\n"
            "}");
  struct stat st{};
  ASSERT_EQ(::stat(manifest_path().c_str(), &st), 0);
  // The mask leaves the permission bits: the owner may read and write, nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Unknown keys alone do not cause the old file to be set aside.
  EXPECT_TRUE(unreadable_copies().empty());
}

TEST_F(ManifestTest, RoundTripKeepsRecordsAndPriorValueOrder) {
  Manifest m;
  ManagedFile& f = m.file_mut("codex_config", "/c/config.toml");
  kovra_core::backup::BackupRecord rec{"/c/config.toml", "/c/config.toml.kovra-original",
                                       std::string(64, 'a'), "2024-01-02T03:04:05+00:00", true,
                                       false, std::nullopt};
  f.pinned_original = rec;
  f.prior_values = Json::object();
  // "zeta" goes in before "alpha" so that a container that sorts its keys would swap them. The
  // null is a value of its own and must survive the trip as well.
  f.prior_values["zeta"] = nullptr;
  f.prior_values["alpha"] = Json::object({{"__toml_item", " 3"}});
  f.written_sha256 = std::string(64, 'b');
  f.strategy = "s";
  // Out of alphabetical order on purpose, so a sort during save or load would make the comparison
  // fail.
  m.binaries = {"/b/2", "/b/1"};
  m.binary_sha256 = {{"/b/2", "x"}};
  m.symlinks = {"/l"};
  ASSERT_TRUE(m.save().ok());
  Manifest back = Manifest::load().value();
  EXPECT_EQ(back, m);
  // Names the order directly: the first key has to be the one inserted first.
  EXPECT_EQ(back.files["codex_config"].prior_values.begin().key(), "zeta");
}

// The path counts only when the entry is created. A later call with the same id returns the
// existing entry with its other fields, so "/second" is ignored.
TEST_F(ManifestTest, FileMutKeepsTheFirstPath) {
  Manifest m;
  m.file_mut("codex_config", "/first").strategy = "kept";
  ManagedFile& again = m.file_mut("codex_config", "/second");
  EXPECT_EQ(again.path, "/first");
  EXPECT_EQ(again.strategy, "kept");
  EXPECT_EQ(m.files.size(), 1u);
}

// The only record of pinned originals must not vanish under the next save.
TEST_F(ManifestTest, UnreadableManifestIsMovedAsideBeforeTheFirstSave) {
  // Valid JSON with a number where a backup record belongs, so it is the content and not the
  // syntax that makes it unreadable.
  const std::string broken = R"({"files":{"codex_config":{"path":"/p","pinned_original":7}}})";
  write_file(manifest_path(), broken);
  Manifest m = Manifest::load().value();
  EXPECT_EQ(m, Manifest{});
  EXPECT_EQ(read_file(manifest_path()), broken);  // loading changes nothing
  m.file_mut("codex_auth", "/a");
  ASSERT_TRUE(m.save().ok());
  std::vector<fs::path> copies = unreadable_copies();
  ASSERT_EQ(copies.size(), 1u);
  // The copy holds the same bytes as before, so the records in it can still be recovered by hand.
  EXPECT_EQ(read_file(copies[0]), broken);
  EXPECT_EQ(Manifest::load().value().files.count("codex_auth"), 1u);
  // A readable manifest is simply replaced.
  ASSERT_TRUE(m.save().ok());
  // Still the one copy from the first save: the file now on disk can be read, so nothing is set
  // aside again.
  EXPECT_EQ(unreadable_copies().size(), 1u);
}

TEST_F(ManifestTest, FileDrifted) {
  const std::string config =
      "model = \"a\"\nmodel_provider = \"r\"\n[model_providers.r]\nbase_url = \"https://x/v1\"\n";
  // Differs from the config above in a comment, the model and the provider's name, but keeps the
  // provider and its address.
  const std::string same_connection =
      "# note\nmodel = \"b\"\nmodel_provider = \"r\"\n[model_providers.r]\n"
      "base_url = \"https://x/v1\"\nname = \"n\"\n";
  const std::string other_route =
      "model_provider = \"r\"\n[model_providers.r]\nbase_url = \"https://y/v1\"\n";
  // Three ways to record the same config: a hash of all its bytes, the current connection hash and
  // the older one. The auth hash after them is of the older kind.
  const std::string sha = kovra_core::backup::sha256_hex(config);
  const std::string v2 = *codex_connection::config_hash(config);
  const std::string legacy = *codex_connection::legacy_config_hash(config);
  const std::string auth_legacy = *codex_connection::legacy_auth_hash("{}");

  struct Case {
    const char* name;
    const char* id;
    std::optional<std::string> written;
    std::optional<std::string> connection;
    std::optional<std::string> content;  // nullopt: file deleted
    bool symlink;
    bool drifted;
  };
  // A connection hash outranks the hash of the bytes: with both recorded, a changed model is no
  // drift, but a changed address is. With the byte hash alone, any change counts, and so does a
  // link to identical bytes. The current auth hash can record that no file existed, so a missing
  // file then matches, while the older hash of "{}" does not. An id without a known connection
  // format counts as drifted when such a hash is recorded.
  const Case cases[] = {
      {"no hashes, file gone", "codex_config", {}, {}, {}, false, false},
      {"written only, same bytes", "codex_config", sha, {}, config, false, false},
      {"written only, file gone", "codex_config", sha, {}, {}, false, true},
      {"written only, changed", "codex_config", sha, {}, same_connection, false, true},
      {"written only, link to same bytes", "codex_config", sha, {}, config, true, true},
      {"v2, ignored parts changed", "codex_config", sha, v2, same_connection, false, false},
      {"v2, route changed", "codex_config", sha, v2, other_route, false, true},
      {"v2, file gone", "codex_config", {}, v2, {}, false, true},
      {"legacy config, same", "codex_config", {}, legacy, config, false, false},
      {"legacy config, file gone", "codex_config", {}, legacy, {}, false, true},
      {"legacy auth, file gone", "codex_auth", {}, auth_legacy, {}, false, true},
      {"legacy auth, same", "codex_auth", {}, auth_legacy, std::string("{}"), false, false},
      {"v2 auth, file gone", "codex_auth", {}, codex_connection::auth_hash_optional(std::nullopt),
       {}, false, false},
      {"unknown id", "gemini_settings", {}, std::string("x"), config, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is part of the file name, so no case sees the file of another. A name with a
    // slash would point into a folder that does not exist.
    const fs::path p = file(std::string("f-") + c.name);
    // Without content nothing is written, and the path stays missing for the "file gone" cases.
    if (c.content) {
      if (c.symlink) {
        write_file(file("target"), *c.content);
        fs::create_symlink(file("target"), p);
      } else {
        write_file(p, *c.content);
      }
    }
    ManagedFile e;
    e.path = p.string();
    e.written_sha256 = c.written;
    e.connection_sha256 = c.connection;
    Result<bool> r = manifest::file_drifted(c.id, e);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r.value(), c.drifted);
  }
}

TEST_F(ManifestTest, ConnectionDriftByTool) {
  Manifest m;
  // A folder where the settings file should be: drifted without reading on.
  fs::create_directories(file("settings.json"));
  ManagedFile& s = m.file_mut("claude_settings", file("settings.json").string());
  s.written_sha256 = std::string(64, '0');
  // Reading this one would fail: a drifted first file must stop the test.
  ManagedFile& c = m.file_mut("claude_config", (file("unreadable") / "config.json").string());
  c.written_sha256 = std::string(64, '0');
  fs::create_directories(file("unreadable") / "config.json" / "x");
  // Both names reach the same Claude entries. Gemini and Codex have none at this point, so they
  // report no drift whatever state the Claude files are in.
  EXPECT_TRUE(m.connection_drift("claude").value());
  EXPECT_TRUE(m.connection_drift("claude_code").value());
  EXPECT_FALSE(m.connection_drift("gemini").value());
  EXPECT_FALSE(m.connection_drift("codex").value());

  // The second codex file drifted; the first did not.
  write_file(file("config.toml"), "a = 1\n");
  ManagedFile& cfg = m.file_mut("codex_config", file("config.toml").string());
  cfg.written_sha256 = kovra_core::backup::sha256_hex("a = 1\n");
  ManagedFile& auth = m.file_mut("codex_auth", file("auth.json").string());
  // The file does not exist yet, so the recorded hash cannot match and this entry alone makes the
  // tool drift.
  auth.written_sha256 = kovra_core::backup::sha256_hex("{}\n");
  EXPECT_TRUE(m.connection_drift("codex").value());
  // Writing exactly the recorded bytes clears the drift. The manifest is not changed in between,
  // so the files are read again on each call.
  write_file(file("auth.json"), "{}\n");
  EXPECT_FALSE(m.connection_drift("codex").value());
}

}  // namespace
