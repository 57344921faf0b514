#include "agents/installer/node_download.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agents/installer/installer_support.h"
#include "core/encoding.h"
#include "support/temp_dir.h"

namespace kovra_agents::install {
namespace {

namespace fs = std::filesystem;
using kovra_installer_test::Mirror;
using kovra_test::EnvGuard;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::TempDir;
using kovra_core::Result;

std::string sha256_integrity(const std::string& bytes) {
  return "sha256hex-" + kovra_core::digest::sha256_hex(bytes);
}

TEST(NodeMirrors, UserEntriesFirstTrimmedAndOnceThenTheBuiltIns) {
  const std::vector<std::string> built_in = [] {
    EnvGuard none("CODEX_SETUP_NODE_MIRROR", std::nullopt);
    return node_mirrors();
  }();
  ASSERT_EQ(built_in.size(), 4u);
  EnvGuard env("CODEX_SETUP_NODE_MIRROR",
               "  https://Mirror.example/node/ ,http://plain.example/node,"
               "https://user@cred.example/node,https://Mirror.example/node," + built_in[2] + "/");
  std::vector<std::string> expected{"https://Mirror.example/node", built_in[2], built_in[0],
                                    built_in[1], built_in[3]};
  EXPECT_EQ(node_mirrors(), expected);
}

TEST(NodeMirrors, ValidHttpsUrlTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" HTTPS://h.example/a// ", "HTTPS://h.example/a"},
      {"https://h.example", "https://h.example"},
      {"https://h.example:8443/x", "https://h.example:8443/x"},
      {"http://h.example", std::nullopt},
      {"https://h.example/?", std::nullopt},
      {"https://h.example/?a=1", std::nullopt},
      {"https://h.example/#", std::nullopt},
      {"https://u:p@h.example", std::nullopt},
      {"https://:p@h.example", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(valid_https_url(in), out) << in;
}

TEST(NodeIndex, FirstUsableLtsEntryInIndexOrder) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"([{"version":"v23.0.0","lts":false},{"version":"v22.11.0","lts":"Jod"}])", "22.11.0"},
      {R"([{"version":"v24.0.0","lts":" "},{"version":"v23.0.0","lts":"false"},
          {"version":"vv20.1.0","lts":"False"}])", "20.1.0"},
      {R"([{"version":"v22","lts":true},{"version":"v20.18.0","lts":true}])", "20.18.0"},
      {R"([{"version":"v22.0.0","lts":1},{"version":"v21.0.0","lts":[]},{"version":"v1.0.0"}])",
       std::nullopt},
      {R"([{"version":"v22.0.0","lts":true},{"lts":true}])", std::nullopt},
      {R"([{"version":"v22.0.0","lts":true,"lts":false}])", std::nullopt},
      {R"([{"version":22,"lts":true}])", std::nullopt},
      {R"({"version":"v22.0.0","lts":true})", std::nullopt},
      {R"([{"version":"v22.0.0","lts":true}] x)", std::nullopt},
      {R"(  [{"version":"v18.20.4","lts":"Hydrogen","files":["a"]}]  )", "18.20.4"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(select_lts_version(in), out) << in;
}

TEST(NodeIndex, ShasumsLineForThePackage) {
  const std::string hash(64, 'a');
  const std::string upper(64, 'F');
  const std::string text = std::string(63, 'b') + "  node.tar.xz\n" + hash +
                           "  node.tar.xz.sig\n" + "zz" + std::string(62, 'c') +
                           "  node.tar.xz\r\n" + upper + "  node.tar.xz extra\r\n" + hash +
                           "  node.tar.xz\n";
  EXPECT_EQ(sha256_from_shasums(text, "node.tar.xz"), "sha256hex-" + upper);
  EXPECT_EQ(sha256_from_shasums(text, "node.tar"), std::nullopt);
  EXPECT_EQ(sha256_from_shasums("", "node.tar.xz"), std::nullopt);
}

TEST(NodeIndex, FileIntegrityForms) {
  TempDir dir;
  const std::string bytes = "node archive bytes";
  kovra_test::write_file(dir / "f", bytes);
  std::string upper = kovra_core::digest::sha256_hex(bytes);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  unsigned char sha512[64];
  EVP_Digest(bytes.data(), bytes.size(), sha512, nullptr, EVP_sha512(), nullptr);
  const std::string b64 =
      kovra_core::encoding::base64_encode(std::string(reinterpret_cast<char*>(sha512), 64));
  EXPECT_TRUE(verify_file_integrity(dir / "f", sha256_integrity(bytes)));
  EXPECT_TRUE(verify_file_integrity(dir / "f", "sha256hex-" + upper));
  EXPECT_TRUE(verify_file_integrity(dir / "f", "sha512-" + b64));
  EXPECT_FALSE(verify_file_integrity(dir / "f", sha256_integrity("other")));
  EXPECT_FALSE(verify_file_integrity(dir / "f", "sha256hex-" + upper.substr(1)));
  EXPECT_FALSE(verify_file_integrity(dir / "f", "md5-abc"));
  EXPECT_FALSE(verify_file_integrity(dir / "missing", sha256_integrity(bytes)));
}

class DownloadTest : public ::testing::Test {
 protected:
  Mirror mirror_;
  TempDir dir_;
  fs::path dest_ = dir_ / "cache" / "node-v22.11.0.tar.xz";
  fs::path partial_ = dir_ / "cache" / "node-v22.11.0.tar.part";  // extension replaced
  std::vector<Progress> reports_;
  DownloadLimits limits_;

  Result<void> fetch(const std::string& path, const std::string& integrity,
                     const kovra_core::runtime::CancelToken* cancel = nullptr) {
    return download(mirror_.client(), mirror_.base(path), dest_, integrity,
                    [this](const Progress& p) { reports_.push_back(p); }, limits_, cancel);
  }
  void expect_failure(const Result<void>& r, const std::string& message,
                      kovra_core::ErrorCode code = kovra_core::ErrorCode::DownloadFailed) {
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error().code(), code);
    EXPECT_EQ(r.error().message(), message);
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial_))) << message;
  }
};

TEST_F(DownloadTest, VerifiedBytesLandPrivatelyWithProgress) {
  const std::string body(300000, 'n');
  std::vector<HttpReply::Chunk> chunks;
  for (int i = 0; i < 3; ++i) chunks.push_back({std::chrono::milliseconds(0), body.substr(i * 100000, 100000)});
  mirror_.server().on("GET", "/pkg", [chunks](const HttpRequest&) {
    HttpReply r;
    r.chunks = chunks;
    return r;
  });
  limits_.progress_interval = std::chrono::milliseconds(0);
  std::optional<unsigned> partial_mode;
  Result<void> r = download(
      mirror_.client(), mirror_.base("/pkg"), dest_, sha256_integrity(body),
      [&](const Progress& p) {
        reports_.push_back(p);
        struct stat st {};
        if (!partial_mode && ::lstat(partial_.c_str(), &st) == 0) partial_mode = st.st_mode & 07777;
      },
      limits_);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(kovra_test::read_file(dest_), body);
  EXPECT_EQ(partial_mode, 0600u);
  EXPECT_FALSE(fs::exists(partial_));
  ASSERT_GE(reports_.size(), 2u);
  EXPECT_EQ(reports_.back(), (Progress{"verified", body.size(), std::nullopt}));
  EXPECT_EQ(reports_.front().stage, "download");
}

TEST_F(DownloadTest, WrongDigestOrLengthKeepsTheOldFileAndNoPartial) {
  fs::create_directories(dest_.parent_path());
  kovra_test::write_file(dest_, "previous package");
  mirror_.serve("/pkg", "tampered bytes");
  expect_failure(fetch("/pkg", sha256_integrity("genuine bytes")), "sha256 integrity mismatch",
                 kovra_core::ErrorCode::ChecksumMismatch);
  expect_failure(fetch("/pkg", "sha512-AAAA"), "sha512 integrity mismatch",
                 kovra_core::ErrorCode::ChecksumMismatch);

  mirror_.server().on("GET", "/short", [](const HttpRequest&) {
    HttpReply r;
    r.body = std::string(99, 'x');
    r.announced_length = 100;
    return r;
  });
  expect_failure(fetch("/short", sha256_integrity(std::string(100, 'x'))),
                 "download size mismatch: expected 100 bytes, got 99");
  mirror_.serve("/missing", "gone", 404);
  expect_failure(fetch("/missing", sha256_integrity("gone")), "status 404 Not Found");
  EXPECT_EQ(kovra_test::read_file(dest_), "previous package");
}

TEST_F(DownloadTest, SizeCapAnnouncedOrReceived) {
  limits_.artifact_bytes = 100;
  mirror_.serve("/exact", std::string(100, 'x'));
  EXPECT_TRUE(fetch("/exact", sha256_integrity(std::string(100, 'x'))).ok());
  mirror_.serve("/over", std::string(101, 'x'));
  expect_failure(fetch("/over", sha256_integrity(std::string(101, 'x'))),
                 "download exceeds the maximum supported artifact size");
  mirror_.server().on("GET", "/chunked", [](const HttpRequest&) {
    HttpReply r;
    r.chunks = {{std::chrono::milliseconds(0), std::string(60, 'x')},
                {std::chrono::milliseconds(0), std::string(41, 'x')}};
    return r;
  });
  expect_failure(fetch("/chunked", sha256_integrity(std::string(101, 'x'))),
                 "download exceeds the maximum supported artifact size");
}

TEST_F(DownloadTest, PartialPathIsNeverWrittenThroughALink) {
  const std::string body = "package";
  mirror_.serve("/pkg", body);
  fs::create_directories(dest_.parent_path());
  // A leftover regular partial file from a crash is replaced.
  kovra_test::write_file(partial_, "leftover");
  ASSERT_TRUE(fetch("/pkg", sha256_integrity(body)).ok());
  EXPECT_EQ(kovra_test::read_file(dest_), body);

  kovra_test::write_file(dir_ / "victim", "mine");
  fs::create_symlink(dir_ / "victim", partial_);
  Result<void> r = fetch("/pkg", sha256_integrity(body));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "refusing to write through a symlinked partial download");
  EXPECT_TRUE(fs::is_symlink(partial_));
  EXPECT_EQ(kovra_test::read_file(dir_ / "victim"), "mine");
  fs::remove(partial_);

  fs::create_directories(partial_);
  r = fetch("/pkg", sha256_integrity(body));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "refusing to write through a non-regular partial download");
  EXPECT_TRUE(fs::is_directory(partial_));
}

TEST_F(DownloadTest, RefusedAddressesAndRedirects) {
  Mirror other;
  other.serve("/pkg", "elsewhere");
  mirror_.serve("/pkg", "package");
  const std::string port = std::to_string(mirror_.server().port());
  auto redirect = [this](const std::string& path, std::string location) {
    mirror_.server().on("GET", path, [location](const HttpRequest&) {
      HttpReply r;
      r.status = 302;
      r.headers = {{"Location", location}};
      return r;
    });
  };
  redirect("/other-port", other.base("/pkg"));
  redirect("/other-host", "https://localhost:" + port + "/pkg");
  redirect("/plain", "http://127.0.0.1:" + port + "/pkg");
  redirect("/query", "/pkg?x=1");
  redirect("/same", "/pkg");

  const std::string sum = sha256_integrity("package");
  const std::pair<std::string, std::string> refused[] = {
      {"::not a url", "download URL is malformed"},
      {"http://127.0.0.1:" + port + "/pkg", "downloads require an HTTPS URL without credentials"},
      {"https://u:p@127.0.0.1:" + port + "/pkg",
       "downloads require an HTTPS URL without credentials"},
      {mirror_.base("/pkg?x"), "requests require HTTPS without credentials, query or fragment"},
      {mirror_.base("/pkg#f"), "requests require HTTPS without credentials, query or fragment"},
      {mirror_.base("/other-port"), "request redirect resolved to an unsafe URL"},
      {mirror_.base("/other-host"), "request redirect resolved to an unsafe URL"},
      {mirror_.base("/plain"), "request redirect resolved to an unsafe URL"},
      {mirror_.base("/query"), "request redirect resolved to an unsafe URL"},
  };
  for (const auto& [url, message] : refused) {
    Result<void> r = download(mirror_.client(), url, dest_, sum, nullptr, limits_);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::DownloadFailed) << url;
    EXPECT_EQ(r.error().message(), message) << url;
    EXPECT_FALSE(fs::exists(dest_)) << url;
  }
  EXPECT_EQ(other.server().count("/pkg"), 0u);
  ASSERT_TRUE(fetch("/same", sum).ok());
  EXPECT_EQ(kovra_test::read_file(dest_), "package");
}

TEST_F(DownloadTest, StallCancellationAndHeadLimitLeaveNoPartial) {
  mirror_.server().on("GET", "/stall", [](const HttpRequest&) {
    HttpReply r;
    r.chunks = {{std::chrono::milliseconds(0), "first piece"},
                {std::chrono::milliseconds(5000), "too late"}};
    return r;
  });
  limits_.stall = std::chrono::milliseconds(300);
  expect_failure(fetch("/stall", sha256_integrity("first piecetoo late")),
                 "download stalled for 0.3 s");

  limits_ = {};
  limits_.download_total = std::chrono::milliseconds(300);
  expect_failure(fetch("/stall", sha256_integrity("first piecetoo late")),
                 "download exceeded the total time limit");

  limits_ = {};
  limits_.download_head = std::chrono::milliseconds(300);
  mirror_.server().on("GET", "/slow-head", [](const HttpRequest&) {
    HttpReply r;
    r.delay = std::chrono::milliseconds(5000);
    return r;
  });
  expect_failure(fetch("/slow-head", sha256_integrity("")), "HTTP request timed out");

  // The caller gives up midway.
  limits_ = {};
  limits_.progress_interval = std::chrono::milliseconds(0);
  kovra_core::runtime::CancelToken cancel;
  Result<void> r = download(
      mirror_.client(), mirror_.base("/stall"), dest_, sha256_integrity("x"),
      [&](const Progress&) {
        EXPECT_TRUE(fs::exists(partial_));
        cancel.cancel();
      },
      limits_, &cancel);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(DownloadTest, LatestLtsFromTheFirstMirrorThatHasOne) {
  mirror_.serve("/broken/index.json", "oops", 500);
  mirror_.serve("/empty/index.json", R"([{"version":"v23.0.0","lts":false}])");
  mirror_.serve("/good/index.json", R"([{"version":"v22.11.0","lts":"Jod"}])");
  const auto client = mirror_.client();
  Result<std::string> v = latest_node_lts(
      client, {mirror_.base("/broken"), mirror_.base("/empty"), mirror_.base("/good")});
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(*v, "22.11.0");

  v = latest_node_lts(client, {mirror_.base("/broken"), mirror_.base("/empty")});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "unable to resolve Node.js LTS: " + mirror_.base("/broken") +
                                     ": HTTP 500 Internal Server Error; " +
                                     mirror_.base("/empty") + ": no LTS release");
  v = latest_node_lts(client, {});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "unable to resolve Node.js LTS: ");

  DownloadLimits small;
  small.text_bytes = 10;
  mirror_.serve("/big/index.json", std::string(11, ' '));
  Result<std::string> text = fetch_text(client, mirror_.base("/big/index.json"), small);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "HTTP response is too large");
  mirror_.serve("/v1/SHASUMS256.txt", std::string(64, 'a') + "  pkg.tar.xz\n");
  EXPECT_EQ(node_sha256(client, mirror_.base(""), "1", "pkg.tar.xz"),
            "sha256hex-" + std::string(64, 'a'));
  EXPECT_EQ(node_sha256(client, mirror_.base(""), "2", "pkg.tar.xz"), std::nullopt);
}

}  // namespace
}  // namespace kovra_agents::install
