// The support report: its fixed shape, and a canary key planted in every
// input the report reads (settings, a provider and its stored key, a remote
// storage password, URLs with user info and queries, an error message, a
// Codex file seen through the agents view, a process list) that must not
// come out in any form, nor a key after a line feed, a tab or a colour
// code. And the export through the save dialog.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/configuration/diagnostics/support_report.h"
#include "app/configuration/diagnostics/diagnostics_fixture.h"
#include "core/encoding.h"
#include "core/net/url.h"
#include "core/paths.h"

namespace {

namespace dg = kovra_app::diagnostics;
namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::json::Json;
using kovra_test::diagnostics::AppFixture;
using kovra_test::diagnostics::Relay;

// No pattern of the redactor matches it: only knowing it removes it.
constexpr const char* kCanary = "canary7Q2mXw9Lp4Rt8Zv";
// Stored nowhere in the app, so the report learns of it through the extra secrets source alone.
constexpr const char* kDavPassword = "davpass-Xy81Kq0Ws";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the order in which the JSON object yields its keys, so a comparison also checks the order
// of the report's fields.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Plants the secrets first, then builds one report, searches its text for their plain, encoded and
// partial forms, and finally checks that the harmless parts around them survived.
TEST(SupportReport, HoldsNoCanaryInAnyForm) {
  Relay relay;
  AppFixture f;
  ASSERT_TRUE(f.start({{"main", "Main", relay.base()}}).ok());
  const std::string canary = kCanary;
  const std::string b64 = kovra_core::encoding::base64_encode(canary);
  // The "=" and "/" around the canary get escaped, so the canary sits inside a longer encoded
  // value and not on its own.
  const std::string pct = kovra_core::url::percent_encode("k=" + canary + "/", kovra_core::url::EncodeSet::Component);

  // The secure store: the command-line key and a provider's key.
  ASSERT_TRUE(f.app->store_cli_key(canary).ok());
  // The same handle is set on the provider below, which links the stored key to its settings
  // entry.
  ASSERT_TRUE(f.app->vault->set("local-provider-key-p1", canary).ok());
  ASSERT_TRUE(f.app->update_settings([&](kovra_core::settings::Settings& s) {
                    kovra_core::settings::LocalProvider p;
                    p.id = "p1";
                    p.agent = "codex";
                    p.name = "provider " + canary;
                    // Puts the secret in three places of one URL: the password, a plain query
                    // value and an encoded query value. The expected result further down drops the
                    // user info and keeps the query names.
                    p.base_url = "https://user:" + canary + "@relay.example/v1?key=" + canary + "&x=" + pct;
                    p.masked_key = canary;
                    p.vault_handle = "local-provider-key-p1";
                    p.model = "gpt-5";
                    s.local_providers["p1"] = p;
                    s.cli_key_masked = canary;
                    s.cli_key_subject = canary;
                    s.selection_model = "model-" + canary;
                  }).ok());
  // A Codex file holding the key, which an agents view might echo.
  fs::create_directories(kovra_core::paths::codex_home());
  // The temporary stream closes at the end of the statement, so the agents view below reads the
  // finished file.
  std::ofstream(kovra_core::paths::codex_config_path())
      << "[model_providers.k]\nexperimental_bearer_token = \"" << canary << "\"\n";
  // The last published-configuration error quotes it.
  f.app->desktop_config.lock()->error =
      kovra_core::KovraError(ErrorCode::ApiError, "refused key " + canary + " (" + b64 + ")");

  dg::SupportReportSources sources;
  // Returns text as an agents view might, with secrets under telling keys such as "password" and
  // also under neutral ones such as "output", where the value itself has to give them away.
  sources.agents_view = [&]() -> kovra_core::Result<Json> {
    return Json{{"codex", {{"config_text", read_file(kovra_core::paths::codex_config_path())},
                           {"webdav", "https://me:" + std::string(kDavPassword) + "@dav.example/k"},
                           {"password", "anything-at-all"},
                           {"header", "Basic " + b64},
                           {"url", "https://relay.example/x?token=" + pct},
                           // The JSON text writes these as "\n" and "\t".
                           {"output", "line one\nsk-Zq3xY7mN2pL9vB4c\tdone"},
                           // A tool's coloured output, its ESC written "\u001b" there.
                           {"coloured", "Your key: \x1b[1;32mfw_Wq7tYh2xMc9dLp\x1b[0m"}}}};
  };
  // The first entry holds the known canary; the second holds a key the app was never given, placed
  // right after a tab.
  sources.codex_processes = [&] {
    return std::vector<std::string>{"codex --api-key " + canary + " (PID 42)",
                                    "codex exec\thf_abcdefghijkl (PID 43)"};
  };
  // Supplies the password that the agents view embeds in its "webdav" URL.
  sources.extra_secrets = [] { return std::vector<std::string>{kDavPassword}; };

  auto report = dg::support_report(*f.app, sources);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // The shortened forms lack their leading characters, such as "Q2mXw9Lp4Rt8Zv" without "canary7",
  // so a redaction that removes just the start of a key is caught as well.
  for (const std::string& form : {canary, b64, kovra_core::encoding::base64url_encode(canary), pct,
                                  kovra_core::url::percent_encode(canary, kovra_core::url::EncodeSet::Component),
                                  std::string(kDavPassword), std::string("anything-at-all"),
                                  std::string("Q2mXw9Lp4Rt8Zv"), std::string("Zq3xY7mN2pL9vB4c"),
                                  std::string("hf_abcdefghijkl"), std::string("Wq7tYh2xMc9dLp")}) {
    EXPECT_EQ(report->find(form), std::string::npos) << form << "\n" << *report;
  }
  // What remains is still useful.
  const Json j = Json::parse(*report);
  EXPECT_EQ(j["settings"]["local_providers"]["p1"]["base_url"], "https://relay.example/v1?key=[REDACTED]&x=[REDACTED]");
  EXPECT_EQ(j["settings"]["local_providers"]["p1"]["model"], "gpt-5");
  // The masked key is dropped as a field and not merely blanked.
  EXPECT_FALSE(j["settings"].contains("cli_key_masked"));
  EXPECT_EQ(j["codex_processes"].size(), 2u);
  EXPECT_EQ(j["codex_processes"][1], "codex exec\t[REDACTED] (PID 43)");
  EXPECT_EQ(j["agents"]["codex"]["output"], "line one\n[REDACTED]\tdone");
  // The colour codes stay on both sides of the marker, so redaction takes the key without eating
  // the escape sequences around it.
  EXPECT_EQ(j["agents"]["codex"]["coloured"], "Your key: \x1b[1;32m[REDACTED]\x1b[0m");
  EXPECT_EQ(j["desktop_config"]["error"]["message"], "refused key [REDACTED] ([REDACTED])");
}

// Starts the app with nothing published and an agents view that fails, to show that the report
// keeps its full set of fields when its inputs are missing.
TEST(SupportReport, ShapeWithAFailingAgentsViewAndNoPublishedConfiguration) {
  Relay relay;
  AppFixture f;
  ASSERT_TRUE(f.start({{"main", "Main", relay.base()}}, std::chrono::seconds(30), false).ok());
  dg::SupportReportSources sources;
  sources.agents_view = []() -> kovra_core::Result<Json> {
    return kovra_core::KovraError(ErrorCode::Io, "probe failed");
  };
  // A fixed clock makes the timestamp testable: 1,700,000,000 seconds and 250 milliseconds after
  // the epoch is 2023-11-14T22:13:20.250 in UTC.
  sources.now = [] { return kovra_core::rfc3339::TimePoint(std::chrono::milliseconds(1'700'000'000'250)); };
  auto report = dg::support_report(*f.app, sources);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_FALSE(report->ends_with("\n"));
  EXPECT_NE(report->find("\n  \"app_version\""), std::string::npos);  // two-space indentation
  const Json j = Json::parse(*report);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"generated_at", "app_version", "os", "arch", "signed_in",
                                                  "vault_backend", "settings", "desktop_config", "agents",
                                                  "configuration_contents", "codex_processes"}));
  EXPECT_EQ(j["generated_at"], "2023-11-14T22:13:20.250+00:00");
  EXPECT_EQ(j["os"], "linux");
  // The error from the view becomes null and the report itself still succeeds.
  EXPECT_EQ(j["agents"], nullptr);
  // No process source was set, which gives an empty array and not null.
  EXPECT_EQ(j["codex_processes"], Json::array());
  EXPECT_EQ(j["configuration_contents"], dg::kConfigurationContentsNotice);
  EXPECT_EQ(keys_of(j["desktop_config"]), (std::vector<std::string>{"backend_url", "status", "fetched_version",
                                                                    "fetched_at", "checked_at", "error"}));
  EXPECT_EQ(j["desktop_config"]["fetched_version"], nullptr);
  EXPECT_EQ(j["settings"]["issuer"], f.platform.issuer());

  ASSERT_TRUE(f.app->refresh_desktop_config(false).ok());
  report = dg::support_report(*f.app, sources);
  // The refresh fetches the first published configuration, so the version goes from null to 1 in a
  // second report from the same sources.
  EXPECT_EQ(Json::parse(*report)["desktop_config"]["fetched_version"], 1);
}

// Replaces the dialog with prepared answers and follows each kind through the export: no file, an
// error, a refused location or a written report.
TEST(SupportReport, ExportThroughTheSaveDialog) {
  Relay relay;
  AppFixture f;
  ASSERT_TRUE(f.start({{"main", "Main", relay.base()}}).ok());
  const fs::path out = f.dir / "out";
  fs::create_directories(out);
  // Builds a dialog that checks the request it receives and then gives the chosen answer. Kind and
  // location are captured by value, because the returned function outlives this call's arguments.
  auto answering = [](dg::SaveDialogAnswer::Kind kind, std::string location) {
    return [kind, location](const dg::SaveDialogRequest& r) {
      EXPECT_EQ(r.title, "导出脱敏诊断报告");
      EXPECT_EQ(r.file_name, "Kovra-diagnostics.txt");
      EXPECT_EQ(r.filter_name, "文本报告");
      EXPECT_EQ(r.extensions, std::vector<std::string>{"txt"});
      return dg::SaveDialogAnswer{kind, location};
    };
  };
  using Kind = dg::SaveDialogAnswer::Kind;

  // Cancelling is a normal outcome, a success without a path, whereas a dialog that was closed is
  // reported as an error below.
  auto cancelled = dg::export_support_report(*f.app, answering(Kind::Cancelled, ""));
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->has_value());
  auto closed = dg::export_support_report(*f.app, answering(Kind::Closed, ""));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "保存对话框已关闭");
  // One bad location of each sort: a scheme other than file, a file URL on another host, and a
  // path that is not absolute.
  for (const char* bad : {"https://example.com/r.txt", "file://other-host/tmp/r.txt", "relative/r.txt"}) {
    auto r = dg::export_support_report(*f.app, answering(Kind::Chosen, bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code(), ErrorCode::Io);
    EXPECT_EQ(r.error().message(), "无法使用所选保存位置");
  }

  // A directory or a symbolic link is never replaced.
  fs::create_directories(out / "dir.txt");
  // Has contents of its own, so a write that followed the link would show.
  const fs::path target = out / "elsewhere.txt";
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, out / "link.txt");
  for (const char* name : {"dir.txt", "link.txt"}) {
    auto r = dg::export_support_report(*f.app, answering(Kind::Chosen, (out / name).string()));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
    EXPECT_EQ(r.error().message(), "保存目标不是普通文件");
  }
  // The refusal must leave both ends alone: the link is still a link and the file behind it keeps
  // its text.
  EXPECT_TRUE(fs::is_symlink(out / "link.txt"));
  EXPECT_EQ(read_file(target), "keep me");

  // A regular file is replaced, privately; a file URL names a path too.
  const fs::path existing = out / "Kovra diagnostics.txt";
  // Given the wider mode 0644 below, so the 0600 found at the end shows that the old file's
  // permissions were not kept.
  std::ofstream(existing) << "old";
  ::chmod(existing.c_str(), 0644);
  // The "%20" must be decoded to reach the file with a space in its name, and the host "localhost"
  // is accepted where "other-host" was not.
  auto saved = dg::export_support_report(
      *f.app, answering(Kind::Chosen, "file://localhost" + (out / "Kovra%20diagnostics.txt").string()));
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  ASSERT_TRUE(saved->has_value());
  // The first star opens the result and the second the optional path, which is the decoded one.
  EXPECT_EQ(**saved, existing.string());
  EXPECT_EQ(read_file(existing).front(), '{');
  struct stat st {};
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
