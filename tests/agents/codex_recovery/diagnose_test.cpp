/*
 * Runs diagnose against local TLS servers, directly and through a proxy, and checks the codes,
 * statuses and messages it reports. A test points the Codex configuration at a local port with
 * env.relay, names the test root in a CA variable where trust is wanted, and then calls diagnose.
 * A peer that completes the WebSocket upgrade yields "verified", while a server that answers with
 * plain HTTP 200 yields only "valid". A missing helper program fails a test instead of skipping
 * it.
 */
#include "agents/codex_recovery/diagnose.h"

#include <gtest/gtest.h>

#include <future>

#include "agents/codex_recovery/fixture.h"
#include "agents/codex_recovery/peers.h"
#include "agents/codex_recovery/pki.h"
#include "agents/codex_recovery/store_fixture.h"
#include "support/http_server.h"

namespace kovra_agents::codex_recovery {
namespace {

namespace fs = std::filesystem;
using kovra_test::RecoveryEnv;

// The host is an address, so a certificate has to list it as an IP entry among its alternative
// names to match.
std::string local(std::uint16_t port) {
  return "https://127.0.0.1:" + std::to_string(port) + "/v1";
}

class TlsDiagnoseTest : public ::testing::Test {
 protected:
  // Declared before identity, whose initialiser issues a certificate from it.
  kovra_test::pki::Authority root;
  kovra_test::pki::Identity identity = root.issue();
  RecoveryEnv env;

  // The root is made for the test, so servers are trusted only after this call. The variable is a
  // parameter because more than one can name the bundle.
  void trust_root_by(const char* variable) {
    kovra_test::write_file(env / "root.pem", root.cert_pem());
    env.set(variable, (env / "root.pem").string());
  }
};

TEST_F(TlsDiagnoseTest, WebSocketPeerIsVerified) {
  // Empty when the npm package is not installed, so it has to be checked before the port is used.
  std::optional<kovra_test::TlsServer> peer =
      kovra_test::start_ws_peer(env / "", identity, "upgrade");
  if (!peer) FAIL() << "npm ws is not installed (scripts/setup.sh)";
  env.relay(local(peer->port));
  trust_root_by("CODEX_CA_CERTIFICATE");
  const fs::path backup = kovra_test::write_backup(env.home(), "ca-1", "2026-01-02T00:00:00Z");
  auto view = diagnose(env.home());
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  EXPECT_EQ(view->provider_origin, "https://127.0.0.1:" + std::to_string(peer->port));
  EXPECT_EQ(view->code, "verified");
  EXPECT_EQ(view->tls_status, "valid");
  EXPECT_EQ(view->wss_status, "verified");
  EXPECT_EQ(view->message, "严格 TLS 与 WSS 握手通过；未发送内容，未验证旧聊天续聊。");
  EXPECT_EQ(view->tls_message, view->message);
  // The token is computed again from a new snapshot, so it matches only if the configuration and
  // CA are still as diagnose saw them.
  EXPECT_EQ(view->token, Snapshot::read(env.home()).value().token().value());
  // The view reports the resolved path, so the expected one is resolved too, in case the test
  // folder is reached through a link.
  EXPECT_EQ(view->ca_path, fs::canonical(env / "root.pem"));
  EXPECT_FALSE(view->repair_available);
  EXPECT_FALSE(view->restart_required);
  ASSERT_EQ(view->backups.size(), 1u);
  EXPECT_EQ(view->backups[0].id, "ca-1");
  EXPECT_EQ(view->backups[0].path, backup);
}

TEST_F(TlsDiagnoseTest, OpensslServerIsValidWithHttp200AndPrivateRootsNeedTheBundle) {
  const kovra_test::TlsServer server = kovra_test::start_s_server(env / "", identity);
  env.relay(local(server.port));
  // No CA variable has been set by the test yet. The chain fails, so the WebSocket step is not
  // attempted and its status stays "not_checked".
  auto untrusted = diagnose(env.home());
  ASSERT_TRUE(untrusted.ok()) << untrusted.error().to_string();
  EXPECT_EQ(untrusted->code, "unknown_issuer");
  EXPECT_EQ(untrusted->wss_status, "not_checked");
  EXPECT_EQ(untrusted->message, "证书链无法验证到可信根。");
  EXPECT_FALSE(untrusted->repair_available);
  EXPECT_FALSE(untrusted->ca_path);
  // Either variable has to be enough to make the private root trusted.
  for (const char* variable : {"CODEX_CA_CERTIFICATE", "SSL_CERT_FILE"}) {
    RecoveryEnv::Scope scope(env);
    trust_root_by(variable);
    auto view = diagnose(env.home());
    ASSERT_TRUE(view.ok()) << variable << ": " << view.error().to_string();
    EXPECT_EQ(view->code, "valid") << variable;
    EXPECT_EQ(view->tls_status, "valid") << variable;
    // TLS succeeded but the server answered 200 instead of upgrading, which is why the code stops
    // at "valid".
    EXPECT_EQ(view->wss_status, "http_200") << variable;
  }
}

TEST_F(TlsDiagnoseTest, ThroughTinyproxy) {
  std::optional<kovra_test::TlsServer> peer =
      kovra_test::start_ws_peer(env / "", identity, "upgrade");
  if (!peer) FAIL() << "npm ws is not installed (scripts/setup.sh)";
  std::optional<kovra_test::TlsServer> proxy = kovra_test::start_tinyproxy(env / "");
  if (!proxy) FAIL() << "tinyproxy is not installed (scripts/setup.sh)";
  env.relay(local(peer->port));
  trust_root_by("CODEX_CA_CERTIFICATE");
  // The proxy itself is spoken to over plain HTTP; the TLS session to the peer runs inside the
  // tunnel, so its certificate is still the one verified.
  env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy->port));
  auto view = diagnose(env.home());
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  EXPECT_EQ(view->code, "verified");
}

// Every certificate and connection outcome, straight to the server and
// through tinyproxy: the tunnel changes none of them.
TEST_F(TlsDiagnoseTest, OutcomesDirectAndThroughTinyproxy) {
  std::optional<kovra_test::TlsServer> proxy = kovra_test::start_tinyproxy(env / "");
  if (!proxy) FAIL() << "tinyproxy is not installed (scripts/setup.sh)";
  using Leaf = kovra_test::pki::LeafOptions;
  struct Case {
    const char* name;
    std::optional<Leaf> leaf;  // nullopt: nothing listens on the port
    bool trusted;              // the root is in CODEX_CA_CERTIFICATE
    bool resolver_fails;       // the resolver fails with a text that says "hostname"
    const char* code;
  } cases[] = {
      {"valid", Leaf{}, true, false, "valid"},
      {"private root", Leaf{}, false, false, "unknown_issuer"},
      {"expired", Leaf{"IP:127.0.0.1", -2 * 86400, -86400}, true, false, "expired"},
      {"not yet valid", Leaf{"IP:127.0.0.1", 86400, 2 * 86400}, true, false, "expired"},
      {"wrong SAN", Leaf{"DNS:other.test,IP:127.0.0.2", -3600, 86400}, true, false,
       "hostname_mismatch"},
      {"closed port", std::nullopt, true, false, "connection_failed"},
      {"resolver failure", Leaf{}, true, true, "connection_failed"},
  };
  // Two routes times seven cases make 14 runs. The proxy is started once, while each run with a
  // leaf starts its own server.
  for (const bool proxied : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (proxied ? " through tinyproxy" : " direct"));
      RecoveryEnv::Scope scope(env);
      // Declared inside the loop so that the server lives until the checks of its own run are
      // done.
      std::optional<kovra_test::TlsServer> server;
      if (c.leaf) server = kovra_test::start_s_server(env / "", root.issue(*c.leaf));
      env.relay(local(server ? server->port : kovra_test::closed_port()));
      if (c.trusted) trust_root_by("CODEX_CA_CERTIFICATE");
      if (proxied) env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy->port));
      CheckOptions options;
      if (c.resolver_fails) {
        options.resolve = [](const std::string& host, std::uint16_t) {
          // No addresses, and an error text containing "hostname". Sorting failures by searching
          // for that word would report hostname_mismatch, but the expected code is
          // connection_failed.
          return Resolution{{},
                            "could not resolve hostname " + host + ": Name or service not known"};
        };
      }
      auto view = diagnose(env.home(), options);
      ASSERT_TRUE(view.ok()) << view.error().to_string();
      EXPECT_EQ(view->code, c.code);
      EXPECT_EQ(view->tls_status, c.code);
      // The WebSocket status follows from the TLS result: only a valid chain gets as far as an
      // HTTP answer.
      EXPECT_EQ(view->wss_status, view->code == "valid" ? "http_200" : "not_checked");
      if (view->code != "valid") {
        EXPECT_EQ(view->message, tls_message(view->code));
      }
    }
  }
}

TEST_F(TlsDiagnoseTest, ConfigEditedDuringTheHandshakeIsRefused) {
  std::optional<kovra_test::TlsServer> peer = kovra_test::start_ws_peer(env / "", identity, "hold");
  if (!peer) FAIL() << "npm ws is not installed (scripts/setup.sh)";
  env.relay(local(peer->port));
  trust_root_by("CODEX_CA_CERTIFICATE");
  // diagnose blocks until the peer answers, so it runs on another thread while this one edits the
  // file.
  auto running = std::async(std::launch::async, [&] { return diagnose(env.home()); });
  // The peer has the request and holds its answer while the file changes.
  std::optional<std::string> request = peer->peer->read_line();
  ASSERT_TRUE(request && request->find("\"request\"") != std::string::npos);
  // Port and settings stay the same and only a comment is added, so a change of text alone is
  // enough for a refusal.
  env.relay(local(peer->port), "# edited while the check ran\n");
  peer->peer->write_line("go");
  auto view = running.get();
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().message(), "Codex 配置、凭据、目录或 CA 已变化，请重新检测。");
}

TEST_F(TlsDiagnoseTest, RefusalsComeBackUnchanged) {
  auto missing = diagnose(env.home());
  ASSERT_FALSE(missing.ok());
  // Checked first because the next line dereferences the pointer.
  ASSERT_NE(missing.error().param("reason"), nullptr);
  EXPECT_EQ(*missing.error().param("reason"), "official_endpoint_unavailable");

  env.relay("https://127.0.0.1:1");
  kovra_test::write_file(env / "bad.pem", "no certificate here");
  env.set("CODEX_CA_CERTIFICATE", (env / "bad.pem").string());
  // The bundle without a certificate is what gets reported, not a failed connection to the port.
  EXPECT_EQ(diagnose(env.home()).error().message(), "CA 包没有公共证书。");
  // Cleared so that the bad bundle cannot be the cause of the next refusal.
  env.set("CODEX_CA_CERTIFICATE", std::nullopt);

  // A home that CODEX_HOME no longer names.
  fs::create_directories(env / "other");
  // The call still passes the first home, so the argument and the variable now disagree.
  env.set("CODEX_HOME", (env / "other").string());
  EXPECT_EQ(diagnose(env.home()).error().message(),
            "CODEX_HOME 指向已改变，请重新检测；未覆盖另一目录的数据。");
}

// Path and query are dropped, the host becomes lower case, and an IPv6 address keeps its brackets.
// Port 443 is the https default and is left out, while 8443 and 9000 stay.
TEST(ProviderOriginTest, Table) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://relay.test:8443/v1/responses?k=v", "https://relay.test:8443"},
      {"https://relay.test:443/v1/responses", "https://relay.test"},
      {"https://RELAY.test/responses", "https://relay.test"},
      {"https://[::1]:9000/responses", "https://[::1]:9000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(provider_origin(kovra_core::url::Url::parse(c.url).value()), c.origin) << c.url;
  }
}

}  // namespace
}  // namespace kovra_agents::codex_recovery
