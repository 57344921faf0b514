// The real npm installing from a registry mirror on 127.0.0.1 served over
// TLS with a certificate of a test root, as a network that re-signs TLS
// does. The root is in a private copy of the system's bundle, named by
// SSL_CERT_FILE as OpenSSL reads it; the machine's trust store is not
// touched.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agents/installer/npm_install.h"
#include "agents/process.h"
#include "agents/installer/installer_support.h"
#include "core/encoding.h"
#include "core/net/http.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kovra_agents::install {
namespace {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_test::EnvGuard;
using kovra_test::TempDir;

constexpr const char* kMirrorCodexVersion = "0.999.0";

// An npm package tarball (gzip, entries under "package/").
std::string package_tgz(const std::vector<std::pair<std::string, std::string>>& files) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  std::string out(1u << 20, '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, ("package/" + name).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

std::string sha512_base64(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha512(), nullptr);
  return kovra_core::encoding::base64_encode(std::string(reinterpret_cast<char*>(md), n));
}

// The first program of that name the installer's own search finds.
std::optional<fs::path> program_on_path(const std::string& name) {
  const std::vector<fs::path> found = process::command_candidates({name});
  if (found.empty()) return std::nullopt;
  return found.front();
}

class NpmTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& node = node_;
    const auto& npm = npm_;
    ASSERT_TRUE(node && npm) << "node and npm are needed on PATH: run scripts/setup.sh";
    // Only node and npm on PATH: no other Codex can answer for the install.
    fs::create_directories(dir_ / "tools");
    fs::create_symlink(*node, dir_ / "tools" / "node");
    fs::create_symlink(*npm, dir_ / "tools" / "npm");

    const std::string tgz = package_tgz(
        {{"package.json", std::string(R"({"name":"@openai/codex","version":")") + kMirrorCodexVersion +
                              R"(","bin":{"codex":"bin/codex.js"}})"},
         {"bin/codex.js", std::string("#!/bin/sh\necho codex-cli ") + kMirrorCodexVersion + "\n"}});
    const std::string packument =
        std::string(R"({"name":"@openai/codex","dist-tags":{"latest":")") + kMirrorCodexVersion +
        R"("},"versions":{")" + kMirrorCodexVersion + R"(":{"name":"@openai/codex","version":")" + kMirrorCodexVersion +
        R"(","bin":{"codex":"bin/codex.js"},"dist":{"tarball":")" + mirror_.url("/codex.tgz") +
        R"(","integrity":"sha512-)" + sha512_base64(tgz) + R"("}}}})";
    for (const char* path : {"/@openai%2fcodex", "/@openai%2Fcodex", "/@openai/codex"}) {
      mirror_.on("GET", path, [packument](const kovra_test::HttpRequest&) {
        kovra_test::HttpReply reply;
        reply.headers = {{"Content-Type", "application/json"}};
        reply.body = packument;
        return reply;
      });
    }
    mirror_.on("GET", "/codex.tgz", [tgz](const kovra_test::HttpRequest&) {
      kovra_test::HttpReply reply;
      reply.headers = {{"Content-Type", "application/octet-stream"}};
      reply.body = tgz;
      return reply;
    });
    registry_.emplace("CODEX_SETUP_NPM_REGISTRY", base());
  }

  // The mirror's address, as the registry list holds it.
  std::string base() const {
    const std::string url = mirror_.url("/");
    return url.substr(0, url.size() - 1);
  }

  // A private bundle: the system's own roots, and `extra`.
  void bundle(const std::string& extra) {
    std::ifstream in(system_bundle_, std::ios::binary);
    std::ofstream out(dir_ / "ca-certificates.crt", std::ios::binary | std::ios::trunc);
    out << in.rdbuf() << "\n" << extra;
  }

  // Read before the guards below change PATH and SSL_CERT_FILE.
  const std::optional<fs::path> node_ = program_on_path("node");
  const std::optional<fs::path> npm_ = program_on_path("npm");
  const std::string system_bundle_ = kovra_core::http::system_ca_file();
  kovra_test::TestChain chain_ = kovra_test::make_test_chain();
  kovra_test::HttpServer mirror_{chain_.server};
  TempDir dir_;
  TempDir tmp_;
  EnvGuard tmpdir_{"TMPDIR", tmp_.path().string()};
  EnvGuard home_{"HOME", (dir_ / "home").string()};
  EnvGuard path_{"PATH", (dir_ / "tools").string()};
  EnvGuard cert_file_{"SSL_CERT_FILE", (dir_ / "ca-certificates.crt").string()};
  EnvGuard node_certs_{"NODE_EXTRA_CA_CERTS", std::nullopt};
  // The official registries that follow the mirror fail at once: through a
  // proxy that is not there, without retries.
  EnvGuard proxy_{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(kovra_test::closed_port())};
  EnvGuard proxy_lower_{"https_proxy", std::nullopt};
  EnvGuard no_proxy_{"NO_PROXY", "127.0.0.1"};
  EnvGuard no_proxy_lower_{"no_proxy", std::nullopt};
  EnvGuard retries_{"npm_config_fetch_retries", "0"};
  std::optional<EnvGuard> registry_;
  NpmInstallOptions options_{nullptr, std::chrono::seconds(120)};
};

TEST_F(NpmTrustTest, NpmTrustsARootTheSystemTrusts) {
  bundle(chain_.ca_pem);
  auto result = npm_install_codex_detailed(options_);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result->version, kMirrorCodexVersion);
  EXPECT_EQ(result->source, base());
  EXPECT_EQ(mirror_.count("/codex.tgz"), 1u);
}

// The same root unknown to the system: one short message, npm's log in the
// error's details.
TEST_F(NpmTrustTest, AnUntrustedCertificateHasItsOwnMessage) {
  bundle("");
  auto result = npm_install_codex_detailed(options_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), ErrorCode::DownloadFailed);
  EXPECT_EQ(result.error().message(), kNpmCertificateMessage);
  ASSERT_NE(result.error().param("reason"), nullptr);
  ASSERT_NE(result.error().param("log"), nullptr);
  const std::string reason = result.error().param("reason")->get<std::string>();
  const std::string log = result.error().param("log")->get<std::string>();
  EXPECT_TRUE(reason == "UNABLE_TO_GET_ISSUER_CERT_LOCALLY" || reason == "SELF_SIGNED_CERT_IN_CHAIN" ||
              reason == "UNABLE_TO_VERIFY_LEAF_SIGNATURE")
      << reason;
  EXPECT_EQ(log.rfind("Codex CLI npm install failed: " + base() + ": ", 0), 0u) << log;
  EXPECT_NE(log.find(reason), std::string::npos) << log;
  EXPECT_EQ(mirror_.count("/codex.tgz"), 0u);
}

// npm's output names the certificate error in several forms; another code
// that merely contains one is not it.
TEST(NpmCertificateFailure, FindsTheCodeNpmNames) {
  const struct {
    const char* output;
    std::optional<std::string> want;
  } cases[] = {
      {"npm error code SELF_SIGNED_CERT_IN_CHAIN\nnpm error errno SELF_SIGNED_CERT_IN_CHAIN",
       "SELF_SIGNED_CERT_IN_CHAIN"},
      {"npm ERR! code UNABLE_TO_GET_ISSUER_CERT_LOCALLY", "UNABLE_TO_GET_ISSUER_CERT_LOCALLY"},
      {"request failed, reason: certificate has expired (CERT_HAS_EXPIRED)", "CERT_HAS_EXPIRED"},
      {"npm error code ERR_TLS_CERT_ALTNAME_INVALID", "ERR_TLS_CERT_ALTNAME_INVALID"},
      {"npm error code E404\nnpm error 404 Not Found", std::nullopt},
      {"npm error code ECONNREFUSED", std::nullopt},
      {"npm error code XCERT_UNTRUSTED_Y", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(certificate_failure(c.output), c.want) << c.output;
}

}  // namespace
}  // namespace kovra_agents::install
