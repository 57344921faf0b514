// Gemini CLI: the plan of "settings.json" and ".env", the fingerprint, the
// guarded write with its receipt and rollback, and the installer's launcher,
// detection and Node.js check against scripted stand-ins of node and npm.
#include "agents/additional_clients/gemini.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "agents/additional_clients/client_files.h"
#include "core/digest.h"
#include "core/formats/json.h"
#include "support/temp_dir.h"

namespace kovra_agents::additional_clients {
namespace {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_test::EnvGuard;
using kovra_test::read_file;
using kovra_test::TempDir;

// Writes a file, making its folders first.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The qualified name is needed: a plain `write_file` here would pick this same function and
  // recurse without end.
  kovra_test::write_file(p, bytes);
}

// These lines carry the address, key and model that `plan` passes in, so a change to one must be
// made in the other. The tests append this text directly to the kept lines, so the order, the
// single quotes and the last newline all count.
constexpr const char* kManaged =
    "GEMINI_API_KEY='sk-1'\n"
    "GOOGLE_GEMINI_BASE_URL='https://relay.test/'\n"
    "GEMINI_MODEL='gemini-2.5-pro'\n"
    "GOOGLE_GENAI_USE_VERTEXAI='false'\n";

// Plans with fixed connection values, so a test varies just the two existing texts; `std::nullopt`
// stands for a file that does not exist. A refusal is recorded as a failure and yields empty
// files, which lets the caller's comparison run without reading a value that is not there.
GeminiFiles plan(const std::optional<std::string>& settings, const std::optional<std::string>& env) {
  auto r = gemini_plan(settings, env, "https://relay.test/", "sk-1", "gemini-2.5-pro");
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : GeminiFiles{};
}

// Assignments to the four managed names are dropped wherever they stand, also behind `export`,
// indented or with blanks around `=`. In the third row `# mine` and `OTHER=1` stay while the three
// other lines go. A last line without a newline gains one, since the first managed line would
// otherwise be glued to it.
TEST(GeminiPlan, EnvironmentKeepsOtherLinesAndEndsWithTheFourManagedLines) {
  struct Case {
    std::optional<std::string> env;
    // The text expected in front of `kManaged`, with CRLF already turned into LF; a blank line
    // between two kept lines survives.
    std::string kept;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"# mine\nOTHER=1\nGEMINI_API_KEY=old\nexport GEMINI_MODEL = 'x'\n  GOOGLE_GENAI_USE_VERTEXAI=true",
       "# mine\nOTHER=1\n"},
      {"OTHER=1", "OTHER=1\n"},
      {"A=1\r\n\r\nexport B=2\r\nGOOGLE_GEMINI_BASE_URL=x\r\n", "A=1\n\nexport B=2\n"},
      // Carriage returns left at a line's end would read back as line ends.
      {"A=1\r\r\nB=2\r", "A=1\nB=2\n"},
      {"\r\r", ""},
      // "export" without its space is part of the name: that line stays.
      {"exportGEMINI_API_KEY=1\n", "exportGEMINI_API_KEY=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<absent>"));
    const std::string planned = plan(std::nullopt, c.env).env;
    EXPECT_EQ(planned, c.kept + kManaged);
    // Planning on its own output must change nothing: the managed lines are taken out and appended
    // again, so repeated connects do not pile them up.
    EXPECT_EQ(plan(std::nullopt, planned).env, planned);
  }
}

// Missing objects are created, and existing members keep their places: in the second plan `name`
// is overwritten behind `temp`, while `selectedType` is new and so lands at the end of `auth`. The
// output is indented by two blanks and has no final newline.
TEST(GeminiPlan, SettingsSetTheSignInAndModelAndKeepEverythingElse) {
  EXPECT_EQ(plan(std::nullopt, std::nullopt).settings,
            "{\n  \"security\": {\n    \"auth\": {\n      \"selectedType\": \"gemini-api-key\"\n"
            "    }\n  },\n  \"model\": {\n    \"name\": \"gemini-2.5-pro\"\n  }\n}");
  // The enforced type here equals the one being set, which is allowed; the refusals below show
  // that a different string is not.
  const std::string mine =
      R"({"model":{"temp":1,"name":"old"},"ui":{"theme":"x"},"security":{"auth":{"enforcedType":"gemini-api-key","useExternal":true}}})";
  EXPECT_EQ(plan(mine, std::nullopt).settings,
            "{\n  \"model\": {\n    \"temp\": 1,\n    \"name\": \"gemini-2.5-pro\"\n  },\n"
            "  \"ui\": {\n    \"theme\": \"x\"\n  },\n  \"security\": {\n    \"auth\": {\n"
            "      \"enforcedType\": \"gemini-api-key\",\n      \"useExternal\": true,\n"
            "      \"selectedType\": \"gemini-api-key\"\n    }\n  }\n}");
  // An enforced type of another JSON kind is ignored.
  EXPECT_TRUE(gemini_plan(R"({"security":{"auth":{"enforcedType":3}}})", std::nullopt, "u", "k", "m").ok());
}

TEST(GeminiPlan, RefusalsWriteNothingAndNameTheProblem) {
  struct Case {
    // An empty initializer means the file is absent, which differs from an empty text: `""` as
    // settings is refused as unparsable, while an empty environment text is planned like a missing
    // one in the test above.
    std::optional<std::string> settings;
    std::optional<std::string> env;
    std::string key;
    // The address and key end up inside single quotes in the environment file. A quote, `$`,
    // backtick, backslash or line break in them is therefore refused rather than escaped, and so
    // is the control character U+0085, written here as the bytes C2 85.
    std::string url;
    std::string_view message;
  } cases[] = {
      {R"({"security":null})", {}, "k", "u", kGeminiTypeMessage},
      {R"({"model":"x"})", {}, "k", "u", kGeminiTypeMessage},
      {R"({"security":{"auth":[]}})", {}, "k", "u", kGeminiAuthTypeMessage},
      {R"({"security":{"auth":{"enforcedType":"oauth-personal"}}})", {}, "k", "u", kGeminiEnforcedMessage},
      {"[]", {}, "k", "u", kNotObjectMessage},
      {"", {}, "k", "u", kUnparsableMessage},
      {{}, std::string("A=\xff\n"), "k", "u", kGeminiEnvEncodingMessage},
      {{}, {}, "sk'1", "u", kGeminiValueMessage},
      {{}, {}, "sk$1", "u", kGeminiValueMessage},
      {{}, {}, "k", "https://r/`x`", kGeminiValueMessage},
      {{}, {}, "k", "https://r/\\", kGeminiValueMessage},
      {{}, {}, "k\n", "u", kGeminiValueMessage},
      {{}, {}, "k\xc2\x85", "u", kGeminiValueMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message));
    auto r = gemini_plan(c.settings, c.env, c.url, c.key, "m");
    // Has to be an ASSERT, because the next lines read the error, which exists on a refusal alone.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Points `GEMINI_CLI_HOME` at a fresh folder and leaves `.gemini` uncreated, so a test can start
// from nothing. `tmp` must stay the first member: the other two are initialized from it, and
// members are destroyed in reverse order.
struct Home {
  TempDir tmp;
  fs::path dir = tmp / ".gemini";
  EnvGuard home{"GEMINI_CLI_HOME", tmp.path().string()};
};

// The fingerprint is the SHA-256 of a compact JSON text holding the `auth` object and the relevant
// environment lines. Changing `X` or the model, in both files, leaves it alone; changing the key
// does not.
TEST(GeminiFingerprint, CoversSignInKeyAndBaseButNotTheModel) {
  Home h;
  // No folder at all: {"auth":null,"env":[]}.
  EXPECT_EQ(*gemini_fingerprint(), kovra_core::digest::sha256_hex(R"({"auth":null,"env":[]})"));
  write_file(h.dir / "settings.json", R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"model":{"name":"a"}})");
  write_file(h.dir / ".env", "X=1\nGEMINI_API_KEY='k'\nGEMINI_MODEL='a'\nGOOGLE_GEMINI_BASE_URL='u'\n");
  const std::string first = *gemini_fingerprint();
  // The hashed lines are taken as written, quotes included; `X=1` and the model line are missing
  // from the list.
  EXPECT_EQ(first, kovra_core::digest::sha256_hex(
                       R"({"auth":{"selectedType":"gemini-api-key"},"env":["GEMINI_API_KEY='k'","GOOGLE_GEMINI_BASE_URL='u'"]})"));
  write_file(h.dir / ".env", "X=2\nGEMINI_API_KEY='k'\nGEMINI_MODEL='b'\nGOOGLE_GEMINI_BASE_URL='u'\n");
  write_file(h.dir / "settings.json", R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"model":{"name":"b"}})");
  EXPECT_EQ(*gemini_fingerprint(), first);
  // The same two lines in the opposite order give another hash, because the list follows the order
  // in the file.
  write_file(h.dir / ".env", "GOOGLE_GEMINI_BASE_URL='u'\nGEMINI_API_KEY='k'\n");
  EXPECT_NE(*gemini_fingerprint(), first);
  write_file(h.dir / ".env", "GEMINI_API_KEY='k2'\nGOOGLE_GEMINI_BASE_URL='u'\n");
  EXPECT_NE(*gemini_fingerprint(), first);
}

TEST(GeminiApply, WritesPrivateFilesWithAReceiptThatRollsBack) {
  Home h;
  write_file(h.dir / ".env", "OTHER=1\n");
  // Must be read before the write: the apply compares it with the state on disk and refuses if
  // they differ.
  const std::string expected = *gemini_fingerprint();
  auto receipt = gemini_apply_with_receipt("https://relay.test/", "sk-1", "gemini-2.5-pro", expected);
  ASSERT_TRUE(receipt.ok()) << receipt.error().to_string();
  ASSERT_EQ(receipt->files.size(), 2u);
  EXPECT_EQ(receipt->files[0].path, h.dir / "settings.json");
  // No original means the file did not exist, so the rollback deletes it instead of writing an
  // empty one.
  EXPECT_FALSE(receipt->files[0].original.has_value());
  EXPECT_EQ(receipt->files[1].original, "OTHER=1\n");
  EXPECT_EQ(read_file(h.dir / ".env"), std::string("OTHER=1\n") + kManaged);
  struct stat st {};
  ASSERT_EQ(::stat((h.dir / ".env").c_str(), &st), 0);
  // The mask removes the file type bits from `st_mode`. The file holds the key, so group and
  // others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The earlier fingerprint is stale now: nothing is written.
  auto stale = gemini_apply_with_receipt("https://other.test", "sk-2", "m", expected);
  // `expected` described a file with `OTHER=1` alone. The first apply has since added the key and
  // address lines, so the same value no longer matches, and the managed text on disk must stay as
  // it was.
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), kGeminiChangedMessage);
  EXPECT_EQ(read_file(h.dir / ".env"), std::string("OTHER=1\n") + kManaged);
  ASSERT_TRUE(receipt->rollback().ok());
  EXPECT_FALSE(fs::exists(h.dir / "settings.json"));
  EXPECT_EQ(read_file(h.dir / ".env"), "OTHER=1\n");
}

TEST(GeminiApply, TheDesktopClientsDispatchReachesGeminisFiles) {
  Home h;
  write_file(h.dir / ".env", "OTHER=1\n");
  auto expected = fingerprint("gemini");
  ASSERT_TRUE(expected.ok()) << expected.error().to_string();
  // Both routes must read the same files; otherwise a fingerprint taken through one would be
  // refused as stale by the other.
  EXPECT_EQ(*expected, *gemini_fingerprint());
  auto receipt = apply_with_receipt("gemini", "https://relay.test/", "sk-1", "gemini-2.5-pro", {},
                                    *expected, std::nullopt);
  ASSERT_TRUE(receipt.ok()) << receipt.error().to_string();
  EXPECT_EQ(read_file(h.dir / ".env"), std::string("OTHER=1\n") + kManaged);
  EXPECT_NE(*fingerprint("gemini"), *expected);
  ASSERT_TRUE(receipt->rollback().ok());
  EXPECT_EQ(read_file(h.dir / ".env"), "OTHER=1\n");
}

TEST(GeminiApply, FailedSecondWriteRollsTheFirstBackAndLinkedFolderIsRefused) {
  Home h;
  write_file(h.dir / "settings.json", R"({"ui":{}})");
  // This overload takes the folder itself, so `GEMINI_CLI_HOME` plays no part, and a hook that can
  // make the write of a chosen file fail.
  auto failed = gemini_apply_with_receipt(
      h.dir, "u", "k", "m", std::nullopt, [](std::string_view file) -> kovra_core::Result<void> {
        // Failing at `env` and not earlier is the point: `settings.json` comes first, so there is
        // a change to undo when the error arrives.
        if (file == "env") return kovra_core::KovraError::make(ErrorCode::DiskFull, "full");
        return {};
      });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), ErrorCode::DiskFull);
  // The compact text proves the original bytes came back; the planned version would be indented
  // and hold the sign-in and model.
  EXPECT_EQ(read_file(h.dir / "settings.json"), R"({"ui":{}})");
  EXPECT_FALSE(fs::exists(h.dir / ".env"));

  fs::create_directories(h.tmp / "real");
  fs::create_symlink(h.tmp / "real", h.tmp / "linked");
  auto linked = gemini_apply_with_receipt(h.tmp / "linked", "u", "k", "m", std::nullopt);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(), kGeminiDirMessage);
  // The target of the link stays empty, so the refusal comes before anything is written through
  // it.
  EXPECT_TRUE(fs::is_empty(h.tmp / "real"));
}

TEST(GeminiLauncher, QuotesPathsSoTheScriptRunsTheRightFiles) {
  EXPECT_EQ(gemini_launcher_script("/opt/node/bin/node", "/p/index.js"),
            "#!/bin/sh\nexec '/opt/node/bin/node' '/p/index.js' \"$@\"\n");
  TempDir tmp;
  // The blank and the apostrophe are deliberate: inside single quotes a shell cannot escape an
  // apostrophe, so the launcher has to close the quotes, add it and open them again.
  const fs::path odd = tmp / "it's here";
  fs::create_directories(odd);
  // A stand-in "node" that prints its arguments.
  write_file(odd / "node", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  fs::permissions(odd / "node", fs::perms(0755));
  write_file(tmp / "launch", gemini_launcher_script(odd / "node", odd / "entry 'x'.js"));
  fs::permissions(tmp / "launch", fs::perms(0755));
  // `launch` and `out` lie outside `odd`, which keeps its apostrophe out of this command line.
  const std::string cmd = "'" + (tmp / "launch").string() + "' -p 'a b' > '" + (tmp / "out").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Three bracketed parts show that the entry path stayed whole and that `a b` arrived as one
  // argument through the quoted `"$@"`.
  EXPECT_EQ(read_file(tmp / "out"), "[" + (odd / "entry 'x'.js").string() + "][-p][a b]");
}

// A scripted stand-in: prints `version_line` for --version.
void fake_tool(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  // Without the execute bits the script could not be started by its name from `PATH`.
  fs::permissions(path, fs::perms(0755));
}

// Moves `HOME` into a temporary folder and puts its `bin` first on `PATH`, so a scripted tool
// there wins over an installed one. The system folders stay on the path because the scripts
// themselves need commands such as `mkdir`.
struct InstallHome {
  TempDir tmp;
  EnvGuard home{"HOME", tmp.path().string()};
  EnvGuard path{"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"};
  InstallHome() { fs::create_directories(tmp / "bin"); }
};

TEST(GeminiInstall, DetectionFindsAVersionInsideASentenceOnly) {
  InstallHome h;
  EXPECT_FALSE(detect_gemini().installed);
  fake_tool(h.tmp / "bin" / "gemini", "echo 'Gemini CLI version v0.9.1-rc.1 ready'\n");
  Detection d = detect_gemini();
  EXPECT_TRUE(d.installed);
  // The leading `v` is dropped and the pre-release part kept; the rest of the sentence is ignored.
  EXPECT_EQ(d.version, "0.9.1-rc.1");
  EXPECT_EQ(d.path, (h.tmp / "bin" / "gemini").string());
  // `1.2` has two numbers where a version needs three, so the program counts as not installed.
  fake_tool(h.tmp / "bin" / "gemini", "echo 'no version here 1.2'\n");
  EXPECT_FALSE(detect_gemini().installed);
  // The output is a proper version this time; the exit status 3 alone makes the detection fail.
  fake_tool(h.tmp / "bin" / "gemini", "echo 1.2.3; exit 3\n");
  EXPECT_FALSE(detect_gemini().installed);
}

TEST(GeminiInstall, OldNodeIsRefusedBeforeAnythingIsCreated) {
  InstallHome h;
  fake_tool(h.tmp / "bin" / "node", "echo v20.11.0\n");
  fake_tool(h.tmp / "bin" / "npm", "echo 10.2.0\n");
  auto r = install_gemini();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::NodeInstallRequired);
  EXPECT_EQ(r.error().message(), kGeminiNodeMessage);
  // The Node.js check has to come before the folders are made, so a refusal leaves no trace in the
  // home folder.
  EXPECT_FALSE(fs::exists(h.tmp / ".kovra"));
}

TEST(GeminiInstall, InstallsIntoThePrivatePrefixAndWritesAWorkingLauncher) {
  InstallHome h;
  // node answers --version itself, and runs the entry script by answering
  // with the package's version.
  fake_tool(h.tmp / "bin" / "node",
            "if [ \"$1\" = --version ]; then echo v22.3.0; else echo 0.20.0; fi\n");
  // npm records its arguments and lays the package out under --prefix.
  fake_tool(h.tmp / "bin" / "npm",
            "if [ \"$1\" = --version ]; then echo 10.8.1; exit 0; fi\n"
            "for a in \"$@\"; do case \"$a\" in --prefix=*) p=\"${a#--prefix=}\";; esac; done\n"
            "printf '%s\\n' \"$@\" > \"$p/npm-args\"\n"
            "d=\"$p/lib/node_modules/@google/gemini-cli\"\n"
            "mkdir -p \"$d/bundle\"\n"
            "echo '{\"bin\":{\"gemini\":\"bundle/gemini.js\"}}' > \"$d/package.json\"\n"
            "echo '// entry' > \"$d/bundle/gemini.js\"\n");
  // The scripted npm lays out a package whose `bin` names `bundle/gemini.js`. The launcher then
  // starts node with that path as its first argument, so node takes its `else` branch and prints
  // 0.20.0, the version expected below.
  auto r = install_gemini();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(r->installed);
  EXPECT_EQ(r->version, "0.20.0");
  const fs::path prefix = h.tmp / ".kovra" / "runtime" / "gemini";
  const fs::path launcher = h.tmp / ".kovra" / "bin" / "gemini";
  EXPECT_EQ(r->path, launcher.string());
  // Compares the whole argument list, one per line, so a changed, added or reordered option fails
  // here. Both npm configuration files are named inside the prefix, so the user's own are not the
  // ones read.
  EXPECT_EQ(read_file(prefix / "npm-args"),
            "install\n--global\n@google/gemini-cli@latest\n--prefix=" + prefix.string() +
                "\n--registry=https://registry.npmjs.org/\n--userconfig=" +
                (prefix / "kovra.npmrc").string() + "\n--globalconfig=" +
                (prefix / "kovra-global.npmrc").string() +
                "\n--strict-ssl=true\n--no-audit\n--no-fund\n--fetch-retries=1\n--fetch-timeout=45000\n");
  EXPECT_EQ(fs::status(launcher).permissions() & fs::perms::all, fs::perms(0755));
  // Already installed: nothing runs again.
  fs::remove(prefix / "npm-args");
  // The record was deleted just before, so its return would show that npm ran a second time.
  ASSERT_TRUE(install_gemini().ok());
  EXPECT_FALSE(fs::exists(prefix / "npm-args"));

  // A launcher that no longer answers stops a new installation at the launcher.
  fake_tool(h.tmp / "bin" / "node",
            "if [ \"$1\" = --version ]; then echo v22.3.0; else exit 1; fi\n");
  // Node still passes the version check here; the failing entry run makes the launcher look
  // uninstalled, and its existing file is then not overwritten.
  auto broken = install_gemini();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), kGeminiLauncherExistsMessage);
}

// Every file under `dir` with its bytes.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Folders are recorded too, so a new empty one also makes two snapshots differ.
    out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? read_file(e.path()) : "(folder)";
  }
  return out;
}

// The real Gemini CLI starts writing its project registry on every start
// and, answering "--version", ends before the write does, leaving temporary
// files in its folder; detecting it leaves the user's folder as it was, and
// the probe's own home goes with the probe.
TEST(GeminiInstall, DetectingTheRealCliLeavesTheUsersGeminiFolderAsItWas) {
  const fs::path package = fs::path(KOVRA_SOURCE_DIR) / "tests/peers-gemini/node_modules/@google/gemini-cli";
  ASSERT_TRUE(fs::exists(package / "bundle" / "gemini.js")) << "npm peer missing: run scripts/setup.sh";
  // Taken from the package itself, so updating the peer needs no change in this test.
  const std::string version =
      nlohmann::json::parse(read_file(package / "package.json")).at("version").get<std::string>();
  InstallHome h;
  TempDir scratch;
  // The probe's temporary home is created below this folder, so the last check can tell whether it
  // was removed.
  EnvGuard tmpdir{"TMPDIR", scratch.path().string()};
  fake_tool(h.tmp / "bin" / "gemini", "exec node '" + (package / "bundle" / "gemini.js").string() + "' \"$@\"\n");
  write_file(h.tmp / ".gemini" / "settings.json", "{\"model\": {\"name\": \"gemini-2.5-pro\"}}\n");
  const auto before = files_under(h.tmp / ".gemini");
  // The second run would also meet anything the first had left behind.
  for (int run = 0; run < 2; ++run) {
    Detection d = detect_gemini();
    ASSERT_TRUE(d.installed);
    EXPECT_EQ(d.version, version);
  }
  EXPECT_EQ(files_under(h.tmp / ".gemini"), before);
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(GeminiInstall, FailedNpmAndMissingEntryAreReported) {
  InstallHome h;
  fake_tool(h.tmp / "bin" / "node", "echo v24.0.0\n");
  // npm answers `--version`, so the failure comes from the installation itself and not from the
  // tool check.
  fake_tool(h.tmp / "bin" / "npm", "if [ \"$1\" = --version ]; then echo 11.0.0; exit 0; fi\nexit 1\n");
  auto failed = install_gemini();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), ErrorCode::DownloadFailed);
  // A package whose program would lie outside it counts as missing.
  fake_tool(h.tmp / "bin" / "npm",
            "if [ \"$1\" = --version ]; then echo 11.0.0; exit 0; fi\n"
            "for a in \"$@\"; do case \"$a\" in --prefix=*) p=\"${a#--prefix=}\";; esac; done\n"
            "d=\"$p/lib/node_modules/@google/gemini-cli\"\n"
            "mkdir -p \"$d\"; echo x > \"$p/../../../outside.js\"\n"
            "echo '{\"bin\":{\"gemini\":\"../../../../../../outside.js\"}}' > \"$d/package.json\"\n");
  auto missing = install_gemini();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), kGeminiEntryMissingMessage);
}

}  // namespace
}  // namespace kovra_agents::additional_clients
