/*
 * Tests the strict TLS and WebSocket handshake check, from its separate rules up to whole
 * connections. The rule tests are tables over pure functions: the accept value, the upgrade reply,
 * the reply head, the naming of TLS errors and the choice of a proxy. The connection tests write a
 * config into a RecoveryEnv, read it back as a Snapshot and pass that to verify with an extra CA
 * bundle, against openssl, a Node WebSocket peer or a proxy on loopback. A connection that fails
 * is still a successful result with its own tls and wss values, while an unusable CA bundle is an
 * error. Environment variables are read by the check, so their setting has to come before the
 * verify call it is meant for.
 */
#include "agents/codex_recovery/handshake.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <nlohmann/json.hpp>

#include "agents/codex_recovery/fixture.h"
#include "agents/codex_recovery/guarded_files.h"
#include "agents/codex_recovery/peers.h"
#include "agents/codex_recovery/pki.h"
#include "agents/codex_recovery/public_roots.h"
#include "support/http_server.h"
#include "support/subprocess.h"

namespace kovra_agents::codex_recovery {
namespace {

namespace fs = std::filesystem;
using kovra_test::RecoveryEnv;
using nlohmann::json;

// The message for a connection that failed without a certificate verdict. It is also what
// tls_message gives for a code it does not know.
constexpr const char* kFailedMessage = "连接未通过，请检查网络、代理和站点状态。";

// Writes the relay config and reads it back. Each call replaces config.toml in `env`, so the file
// on disk matches the latest call, while a snapshot taken earlier can still be passed to verify.
// It throws rather than asserts because a fatal gtest assertion cannot be used in a function that
// returns a value.
Snapshot snapshot_for(const RecoveryEnv& env, const std::string& base_url,
                      const std::string& extra = {}) {
  env.relay(base_url, extra);
  auto s = Snapshot::read(env.home());
  if (!s.ok()) throw std::runtime_error(s.error().to_string());
  return std::move(s).value();
}

// The address is an IP literal, so the certificate must carry it as an IP entry; a DNS entry would
// not match.
std::string local(std::uint16_t port, const std::string& path = "/v1") {
  return "https://127.0.0.1:" + std::to_string(port) + path;
}

// The peer's next record of the given event.
json next_event(kovra_test::Peer& peer, const std::string& event) {
  // Records of other events are read and dropped, so a caller cannot come back for them later. A
  // null value means that the peer's output ended first; without a record this blocks in
  // read_line.
  for (;;) {
    std::optional<std::string> line = peer.read_line();
    if (!line) return json();
    json record = json::parse(*line);
    if (record["event"] == event) return record;
  }
}

// Header name (lower case) to its values, from Node's raw header list.
std::map<std::string, std::vector<std::string>> headers_of(const json& request) {
  // The raw list alternates names and values and keeps repeats: ["A", "1", "a", "2"] becomes a ->
  // {"1", "2"}. Keeping all values lets a test see a header that was sent twice. The bound `i + 1`
  // skips a name without a value.
  std::map<std::string, std::vector<std::string>> out;
  const json& raw = request["headers"];
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::string name = raw[i];
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    out[name].push_back(raw[i + 1]);
  }
  return out;
}

// The key and the accept value are the worked example of the RFC. Two draws of 16 random bytes are
// equal with a chance of 1 in 2^128, so a match means a constant source.
TEST(HandshakeRulesTest, AcceptValueOfRfc6455) {
  EXPECT_EQ(accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::optional<std::string> a = rand_bytes();
  const std::optional<std::string> b = rand_bytes();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
}

// Upgrade and Connection are compared without regard to letter case, Connection as a
// comma-separated list whose items may have blanks or tabs around them. The accept value is base64
// and so has to match exactly, and with two accept headers the first one decides.
TEST(HandshakeRulesTest, ValidUpgradeTable) {
  // The expected accept value is passed in, so the table does not depend on a key.
  const std::string ok = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  struct Case {
    const char* name;
    int status;
    ReplyHeaders headers;
    bool valid;
  } cases[] = {
      {"plain",
       101,
       {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-accept", ok}},
       true},
      {"items and letter case",
       101,
       {{"upgrade", "WebSocket"},
        {"connection", "keep-alive, Upgrade"},
        {"sec-websocket-accept", ok}},
       true},
      {"item with tabs",
       101,
       {{"upgrade", "websocket"}, {"connection", "a,\tupgrade\t"}, {"sec-websocket-accept", ok}},
       true},
      {"not 101",
       200,
       {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-accept", ok}},
       false},
      {"accept missing", 101, {{"upgrade", "websocket"}, {"connection", "Upgrade"}}, false},
      {"accept differs",
       101,
       {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-accept", "x"}},
       false},
      {"accept in another case",
       101,
       {{"upgrade", "websocket"},
        {"connection", "Upgrade"},
        {"sec-websocket-accept", "S3PPLMBITXAQ9KYGZZHZRBK+XOO="}},
       false},
      {"first accept counts",
       101,
       {{"upgrade", "websocket"},
        {"connection", "Upgrade"},
        {"sec-websocket-accept", "x"},
        {"sec-websocket-accept", ok}},
       false},
      {"upgrade websocket/13",
       101,
       {{"upgrade", "websocket/13"}, {"connection", "Upgrade"}, {"sec-websocket-accept", ok}},
       false},
      {"upgrade missing", 101, {{"connection", "Upgrade"}, {"sec-websocket-accept", ok}}, false},
      {"upgrade not visible ASCII",
       101,
       {{"upgrade", "websocke\xc3"}, {"connection", "Upgrade"}, {"sec-websocket-accept", ok}},
       false},
      {"connection without upgrade",
       101,
       {{"upgrade", "websocket"}, {"connection", "keep-alive"}, {"sec-websocket-accept", ok}},
       false},
      {"connection upgraded",
       101,
       {{"upgrade", "websocket"}, {"connection", "upgraded"}, {"sec-websocket-accept", ok}},
       false},
      {"connection missing", 101, {{"upgrade", "websocket"}, {"sec-websocket-accept", ok}}, false},
  };
  // The case name is printed on failure, since the values alone would not tell which row it was.
  for (const Case& c : cases) EXPECT_EQ(valid_upgrade(c.status, c.headers, ok), c.valid) << c.name;
}

// A parsed head gives lower-case names, values without surrounding blanks and repeated headers in
// their order. The input has to be exactly one complete head: a missing blank line and bytes after
// it are both refused. A status is three digits from 100 up, so "20" and "099" fail, and a
// continuation line is refused instead of being joined to the value before it.
TEST(HandshakeRulesTest, ReplyHeadTable) {
  struct Case {
    const char* name;
    std::string head;
    std::optional<ReplyHead> expected;
  } cases[] = {
      {"101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX-Two:  a b \t\r\n\r\n",
       ReplyHead{101, {{"upgrade", "websocket"}, {"x-two", "a b"}}}},
      {"HTTP/1.0 with LF only", "HTTP/1.0 200 ok\nContent-type: text/html\n\n",
       ReplyHead{200, {{"content-type", "text/html"}}}},
      {"no reason", "HTTP/1.1 404\r\n\r\n", ReplyHead{404, {}}},
      {"repeats kept", "HTTP/1.1 200 OK\r\nA: 1\r\na: 2\r\n\r\n",
       ReplyHead{200, {{"a", "1"}, {"a", "2"}}}},
      {"empty value", "HTTP/1.1 200 OK\r\nA:\r\n\r\n", ReplyHead{200, {{"a", ""}}}},
      {"not ended", "HTTP/1.1 200 OK\r\nA: 1\r\n", std::nullopt},
      {"bytes after the head", "HTTP/1.1 200 OK\r\n\r\nbody", std::nullopt},
      {"HTTP/2", "HTTP/2 200\r\n\r\n", std::nullopt},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", std::nullopt},
      {"status below 100", "HTTP/1.1 099 OK\r\n\r\n", std::nullopt},
      {"folded line", "HTTP/1.1 200 OK\r\nA: 1\r\n 2\r\n\r\n", std::nullopt},
      {"space in a name", "HTTP/1.1 200 OK\r\nA B: 1\r\n\r\n", std::nullopt},
      {"no colon", "HTTP/1.1 200 OK\r\nA\r\n\r\n", std::nullopt},
      {"control in a value", "HTTP/1.1 200 OK\r\nA: 1\x01\r\n\r\n", std::nullopt},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_reply_head(c.head), c.expected) << c.name;
}

// A failure holds the verify code, the client's own texts and texts from the system or resolver.
// The first two can name a certificate problem. The last must not: a resolver message may contain
// "hostname" and a system message "expired" without any certificate being involved. A verify code
// outside the known groups ends as connection_failed.
TEST(HandshakeRulesTest, TlsErrorTable) {
  struct Case {
    const char* name;
    RequestFailure failure;
    const char* code;
  } cases[] = {
      {"host name", {X509_V_ERR_HOSTNAME_MISMATCH, {}, {}}, "hostname_mismatch"},
      {"IP address", {X509_V_ERR_IP_ADDRESS_MISMATCH, {}, {}}, "hostname_mismatch"},
      {"expired", {X509_V_ERR_CERT_HAS_EXPIRED, {}, {}}, "expired"},
      {"not yet valid", {X509_V_ERR_CERT_NOT_YET_VALID, {}, {}}, "expired"},
      {"no local issuer", {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, {}, {}}, "unknown_issuer"},
      {"self-signed", {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, {}, {}}, "unknown_issuer"},
      {"root in the chain", {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, {}, {}}, "unknown_issuer"},
      {"other verify failure",
       {X509_V_ERR_INVALID_CA, {"the TLS handshake failed"}, {}},
       "connection_failed"},
      {"resolver text that says hostname",
       {std::nullopt,
        {"name resolution failed"},
        {"Temporary failure resolving hostname relay.test"}},
       "connection_failed"},
      {"system text that says expired",
       {std::nullopt, {"the connection could not be made"}, {"lease expired"}},
       "connection_failed"},
      {"own texts, in rule order",
       {std::nullopt, {"Not Valid For Name", "expired"}, {}},
       "hostname_mismatch"},
      {"own text, validity", {std::nullopt, {"cert notvalidyet"}, {}}, "expired"},
      {"own text, issuer", {std::nullopt, {"Unable to get local issuer"}, {}}, "unknown_issuer"},
      {"nothing", {}, "connection_failed"},
  };
  // With "Not Valid For Name" and "expired" together the host name rule is tried first and wins.
  // The texts match in any letter case.
  for (const Case& c : cases) EXPECT_EQ(tls_error(c.failure), c.code) << c.name;
  EXPECT_EQ(tls_message("unknown_issuer"), "证书链无法验证到可信根。");
  EXPECT_EQ(tls_message("hostname_mismatch"), "证书域名不匹配，需由站点修正证书。");
  EXPECT_EQ(tls_message("expired"), "证书已过期或尚未生效，不能通过追加 CA 修复。");
  EXPECT_EQ(tls_message("connection_failed"), kFailedMessage);
  EXPECT_EQ(tls_message("other"), kFailedMessage);
}

// An entry covers the host itself and the names below it, with or without a leading dot. The match
// has to start at a label, so relay.test covers api.relay.test but not notrelay.test. IPv6
// addresses compare equal with and without brackets, and empty entries match nothing.
TEST(HandshakeRulesTest, NoProxyTable) {
  struct Case {
    const char* list;
    const char* host;
    bool matches;
  } cases[] = {
      {"*", "relay.test", true},
      {"relay.test", "relay.test", true},
      {"RELAY.test", "relay.TEST", true},
      {"relay.test", "api.relay.test", true},
      {".relay.test", "api.relay.test", true},
      {".relay.test", "relay.test", true},
      {"relay.test", "notrelay.test", false},
      {"other.test, relay.test", "relay.test", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"::1", "[::1]", true},
      {"[::1]", "[::1]", true},
      {"", "relay.test", false},
      {" , ", "relay.test", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.matches) << c.list << " / " << c.host;
}

TEST(HandshakeRulesTest, ProxyFromTheEnvironment) {
  RecoveryEnv env;
  EXPECT_EQ(proxy_for("relay.test"), std::nullopt);
  env.set("ALL_PROXY", "127.0.0.1:3128");
  EXPECT_EQ(proxy_for("relay.test"), "http://127.0.0.1:3128");
  env.set("HTTPS_PROXY", "http://127.0.0.1:8080");
  EXPECT_EQ(proxy_for("relay.test"), "http://127.0.0.1:8080");
  env.set("NO_PROXY", ".relay.test");
  EXPECT_EQ(proxy_for("api.relay.test"), std::nullopt);
  EXPECT_EQ(proxy_for("other.test"), "http://127.0.0.1:8080");
}

// The client skips a built-in root it cannot read, so every generated entry
// must be one distinct, readable certificate.
TEST(StrictClientTest, BuiltInRootsAreDistinctCertificates) {
  // Every root is first read alone, so that a broken entry is printed with its text.
  std::string joined;
  for (std::string_view pem : public_roots()) {
    auto one = pem_parts(pem);
    ASSERT_TRUE(one.ok()) << one.error().to_string() << "\n" << pem;
    EXPECT_EQ(one->size(), 1u) << pem;
    joined += pem;
  }
  // pem_parts removes duplicates, so a root listed twice would make the joined count smaller than
  // the list. The lower bound catches a list that was generated nearly empty, which would pass the
  // comparison.
  auto all = pem_parts(joined);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(all->size(), public_roots().size());
  EXPECT_GT(all->size(), 100u);
}

// Three base64 characters without padding cannot be decoded, which is the refusal expected here.
TEST(StrictClientTest, BadCaBundleFailsBeforeAnyConnection) {
  auto r = client("-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "CA 包证书编码无效。");
  RecoveryEnv env;
  // Nothing listens on this port. If verify connected before it read the bundle, it would return a
  // connection_failed result and not this error.
  const Snapshot s = snapshot_for(env, local(kovra_test::closed_port()));
  EXPECT_EQ(verify(s, "no certificates").error().message(), "CA 包没有公共证书。");
}

// openssl s_server -www against certificates of every kind; `openssl verify`
// decides independently what the chain is worth.
TEST(StrictClientTest, CertificatesAgainstOpensslServer) {
  // The untrusted cases get the unrelated root as their bundle, so the bundle itself is valid and
  // the refusal comes from the chain.
  kovra_test::pki::Authority root;
  kovra_test::pki::Authority unrelated("unrelated root");
  using Leaf = kovra_test::pki::LeafOptions;
  // The times of a leaf are offsets in seconds: -2 * 86400 to -86400 is a certificate that ran out
  // a day ago. With -www the server answers a request with an HTTP 200 page, so a good certificate
  // gives http_200 and not a verified WebSocket. After a TLS failure no request is judged, hence
  // not_checked.
  struct Case {
    const char* name;
    Leaf leaf;
    bool trusted;     // the root is in the extra CA bundle
    bool serve_root;  // the server sends the root after its certificate
    const char* tls;
    const char* wss;
  } cases[] = {
      {"valid", Leaf{}, true, false, "valid", "http_200"},
      {"private root, not trusted", Leaf{}, false, false, "unknown_issuer", "not_checked"},
      {"root served in the chain, not trusted", Leaf{}, false, true, "unknown_issuer",
       "not_checked"},
      {"root served in the chain, trusted", Leaf{}, true, true, "valid", "http_200"},
      {"expired", Leaf{"IP:127.0.0.1", -2 * 86400, -86400}, true, false, "expired", "not_checked"},
      {"not yet valid", Leaf{"IP:127.0.0.1", 86400, 2 * 86400}, true, false, "expired",
       "not_checked"},
      {"wrong SAN", Leaf{"DNS:other.test,IP:127.0.0.2", -3600, 86400}, true, false,
       "hostname_mismatch", "not_checked"},
  };
  for (const Case& c : cases) {
    RecoveryEnv env;
    const kovra_test::pki::Identity id = root.issue(c.leaf);
    // The chain holds the root itself when serve_root is set. A root that the server sends must
    // not become trusted by that, which is why this is tried with and without the root in the
    // bundle.
    const kovra_test::TlsServer server =
        kovra_test::start_s_server(env / "", id, c.serve_root ? root.cert_pem() : std::string());
    const Snapshot s = snapshot_for(env, local(server.port));
    auto check = verify(s, c.trusted ? root.cert_pem() : unrelated.cert_pem());
    ASSERT_TRUE(check.ok()) << c.name << ": " << check.error().to_string();
    EXPECT_EQ(check->tls, c.tls) << c.name;
    EXPECT_EQ(check->wss, c.wss) << c.name;
    // A valid TLS result still has a failed upgrade to report, so the message names the HTTP
    // status; the other results use the message of their TLS code.
    if (check->tls == "valid") {
      EXPECT_EQ(check->message, "TLS 通过，WSS 握手未通过（HTTP 200）；未发送内容。") << c.name;
    } else {
      EXPECT_EQ(check->message, tls_message(check->tls)) << c.name;
    }
    // The oracle: openssl's own verdict, read through the same rule.
    const std::string verdict = kovra_test::pki::openssl_verify(
        env / "", c.trusted ? root.cert_pem() : unrelated.cert_pem(), id.cert_pem, "127.0.0.1",
        c.serve_root ? root.cert_pem() : std::string());
    // The verdict is "OK" or the number of an OpenSSL verify error. For the expired leaf that is
    // 10, which tls_error turns into "expired", the same value the check has to give.
    const std::string expected =
        verdict == "OK" ? "valid" : tls_error(RequestFailure{std::stol(verdict), {}, {}});
    EXPECT_EQ(check->tls, expected) << c.name << " (openssl verify: " << verdict << ")";
  }
}

// The certificate names relay.test while the resolver sends each name to loopback, so the name
// check is seen to use the name in the URL and not the address connected to.
TEST(StrictClientTest, HostNamesAreVerifiedThroughTheResolver) {
  kovra_test::pki::Authority root;
  RecoveryEnv env;
  const kovra_test::TlsServer server =
      kovra_test::start_s_server(env / "", root.issue({"DNS:relay.test", -3600, 86400}));
  CheckOptions options;
  std::vector<std::string> asked;
  // Records the names it is asked for. The list is compared after the first check, so it also
  // shows that one check resolves the name once.
  options.resolve = [&](const std::string& host, std::uint16_t) {
    asked.push_back(host);
    return Resolution{{"127.0.0.1"}, {}};
  };
  const Snapshot named = snapshot_for(env, "https://relay.test:" + std::to_string(server.port));
  EXPECT_EQ(verify(named, root.cert_pem(), options)->tls, "valid");
  EXPECT_EQ(asked, std::vector<std::string>{"relay.test"});
  // A DNS entry without a wildcard does not cover names below it, so the same server fails under
  // this name.
  const Snapshot other = snapshot_for(env, "https://api.relay.test:" + std::to_string(server.port));
  EXPECT_EQ(verify(other, root.cert_pem(), options)->tls, "hostname_mismatch");
  // A resolver failure that talks of a host name is still no certificate
  // problem.
  options.resolve = [](const std::string&, std::uint16_t) {
    return Resolution{{}, "could not resolve hostname relay.test: Name or service not known"};
  };
  // No address and an error text is how a resolver reports failure. The text contains "hostname"
  // on purpose, and the result must still be connection_failed.
  const HandshakeCheck failed = verify(named, root.cert_pem(), options).value();
  EXPECT_EQ(failed, (HandshakeCheck{"connection_failed", "not_checked", kFailedMessage}));
}

// The extra bundle is empty throughout, so the trust can come from the environment alone.
TEST(StrictClientTest, EnvironmentRootsReplaceTheSystemStore) {
  kovra_test::pki::Authority root;
  RecoveryEnv env;
  const kovra_test::TlsServer server = kovra_test::start_s_server(env / "", root.issue());
  const Snapshot s = snapshot_for(env, local(server.port));
  // The baseline: without the variables this private root is unknown. The later passes would prove
  // nothing if it were trusted already.
  EXPECT_EQ(verify(s, "")->tls, "unknown_issuer");
  // A hashed directory named by SSL_CERT_DIR.
  fs::create_directories(env / "certs");
  kovra_test::write_file(env / "certs" / "root.pem", root.cert_pem());
  // OpenSSL looks up a CA directory by file names made from the subject's hash. Without rehash
  // root.pem would lie there and not be found.
  ASSERT_EQ(
      kovra_test::run_process({"/usr/bin/openssl", "rehash", (env / "certs").string()}).exit_code,
      0);
  {
    // Ends before SSL_CERT_FILE is tried, so that the last check cannot pass through the
    // directory.
    RecoveryEnv::Scope scope(env);
    // The variable is a list separated by colons. The first entry does not exist and must not keep
    // the second from being used.
    env.set("SSL_CERT_DIR", "/nonexistent:" + (env / "certs").string());
    EXPECT_EQ(verify(s, "")->tls, "valid");
  }
  // A file named by SSL_CERT_FILE, with no extra bundle.
  kovra_test::write_file(env / "file.pem", root.cert_pem());
  env.set("SSL_CERT_FILE", (env / "file.pem").string());
  EXPECT_EQ(verify(s, "")->tls, "valid");
}

// A refused connection is a result with a value and not an error, so .value() can be called on it.
TEST(StrictClientTest, ClosedPortFailsToConnect) {
  RecoveryEnv env;
  const Snapshot s = snapshot_for(env, local(kovra_test::closed_port()));
  EXPECT_EQ(verify(s, "").value(),
            (HandshakeCheck{"connection_failed", "not_checked", kFailedMessage}));
}

// The identity is issued by the root during initialization, so `root` has to be declared before
// it.
class WebSocketPeerTest : public ::testing::Test {
 protected:
  kovra_test::pki::Authority root;
  kovra_test::pki::Identity identity = root.issue();
};

// Each mode is a way the peer answers the upgrade request. The TLS side is valid in all of them,
// so what differs is the WebSocket result.
TEST_F(WebSocketPeerTest, RepliesTable) {
  struct Case {
    const char* mode;
    const char* wss;
  } cases[] = {
      {"upgrade", "verified"}, {"404", "http_404"}, {"426", "http_426"},
      {"301", "http_301"},     {"200", "http_200"}, {"bad101", "http_101"},
  };
  // A new environment and peer for each mode, as the mode is fixed when the peer starts.
  for (const Case& c : cases) {
    RecoveryEnv env;
    std::optional<kovra_test::TlsServer> peer =
        kovra_test::start_ws_peer(env / "", identity, c.mode);
    if (!peer) FAIL() << "npm ws is not installed (scripts/setup.sh)";
    const Snapshot s = snapshot_for(env, local(peer->port));
    const HandshakeCheck check = verify(s, root.cert_pem()).value();
    EXPECT_EQ(check.tls, "valid") << c.mode;
    EXPECT_EQ(check.wss, c.wss) << c.mode;
    if (check.wss == "verified") {
      EXPECT_EQ(check.message, "严格 TLS 与 WSS 握手通过；未发送内容，未验证旧聊天续聊。");
    } else {
      // For the numeric modes the mode is the status. bad101 answers with status 101 but fails the
      // upgrade rules, so it is reported as http_101 and not as verified. The std::string is
      // needed for comparing text, since two const char* would compare as pointers.
      EXPECT_EQ(check.message, "TLS 通过，WSS 握手未通过（HTTP " +
                                   std::string(c.mode == std::string("bad101") ? "101" : c.mode) +
                                   "）；未发送内容。");
    }
  }
}

// The config uses each source of request data: a key from the environment, query parameters, fixed
// headers and headers taken from variables. The peer reports what arrived.
TEST_F(WebSocketPeerTest, RequestCarriesCodexInputsAndNothingAfterItsHead) {
  RecoveryEnv env;
  std::optional<kovra_test::TlsServer> peer =
      kovra_test::start_ws_peer(env / "", identity, "upgrade");
  if (!peer) FAIL() << "npm ws is not installed (scripts/setup.sh)";
  env.set("RELAY_KEY", "sk-relay");
  env.set("TEAM", "t-1");
  // The base URL already has a query. The path is extended before it and the configured parameters
  // follow it, with the space as '+': /v1?fixed=1 becomes /v1/responses?fixed=1&model=gpt+5.
  const Snapshot s =
      snapshot_for(env, local(peer->port, "/v1?fixed=1"),
                   "env_key='RELAY_KEY'\nquery_params={model='gpt 5'}\n"
                   "http_headers={X-Static='s'}\nenv_http_headers={X-Team='TEAM'}\n");
  // Collects the key of each round; a set of two at the end shows that the key is made anew for
  // every handshake.
  std::set<std::string> keys;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(verify(s, root.cert_pem())->wss, "verified");
    const json request = next_event(*peer->peer, "request");
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["url"], "/v1/responses?fixed=1&model=gpt+5");
    // The number of bytes that reached the peer together with the request head.
    EXPECT_EQ(request["head"], 0);
    auto headers = headers_of(request);
    EXPECT_EQ(headers["authorization"], std::vector<std::string>{"Bearer sk-relay"});
    EXPECT_EQ(headers["x-static"], std::vector<std::string>{"s"});
    EXPECT_EQ(headers["x-team"], std::vector<std::string>{"t-1"});
    EXPECT_EQ(headers["host"], std::vector<std::string>{"127.0.0.1:" + std::to_string(peer->port)});
    EXPECT_EQ(headers["connection"], std::vector<std::string>{"Upgrade"});
    EXPECT_EQ(headers["upgrade"], std::vector<std::string>{"websocket"});
    EXPECT_EQ(headers["sec-websocket-version"], std::vector<std::string>{"13"});
    EXPECT_EQ(headers["openai-beta"], std::vector<std::string>{"responses_websockets=2025-02-04"});
    EXPECT_EQ(headers["accept"], std::vector<std::string>{"*/*"});
    EXPECT_EQ(headers.count("user-agent"), 0u);
    ASSERT_EQ(headers["sec-websocket-key"].size(), 1u);
    // 16 bytes in base64 are 24 characters, with two '=' at the end.
    EXPECT_EQ(headers["sec-websocket-key"][0].size(), 24u);
    keys.insert(headers["sec-websocket-key"][0]);
    // The connection ends without a frame or any other byte: the peer's
    // next record is its end, not data.
    const std::optional<std::string> after = peer->peer->read_line();
    ASSERT_TRUE(after);
    EXPECT_EQ(json::parse(*after)["event"], "closed") << *after;
  }
  EXPECT_EQ(keys.size(), 2u);
}

// The peer gives no answer, so nothing but the time limit ends the check. The outcome is the same
// as for a closed port.
TEST_F(WebSocketPeerTest, SilentServerRunsIntoTheTimeLimit) {
  RecoveryEnv env;
  std::optional<kovra_test::TlsServer> peer =
      kovra_test::start_ws_peer(env / "", identity, "never");
  if (!peer) FAIL() << "npm ws is not installed (scripts/setup.sh)";
  const Snapshot s = snapshot_for(env, local(peer->port));
  CheckOptions options;
  // Short enough to keep the test quick; the wait is spent in full because no reply comes.
  options.total_timeout = std::chrono::milliseconds(500);
  EXPECT_EQ(verify(s, root.cert_pem(), options).value(),
            (HandshakeCheck{"connection_failed", "not_checked", kFailedMessage}));
}

// Uses a WebSocket peer and a plain HTTPS server with the same certificate, so that both a
// verified upgrade and an ordinary reply are seen through the tunnel.
TEST_F(WebSocketPeerTest, ThroughTinyproxyAndAroundIt) {
  RecoveryEnv env;
  std::optional<kovra_test::TlsServer> peer =
      kovra_test::start_ws_peer(env / "", identity, "upgrade");
  if (!peer) FAIL() << "npm ws is not installed (scripts/setup.sh)";
  std::optional<kovra_test::TlsServer> proxy = kovra_test::start_tinyproxy(env / "");
  if (!proxy) FAIL() << "tinyproxy is not installed (scripts/setup.sh)";
  const kovra_test::TlsServer s_server = kovra_test::start_s_server(env / "", identity);
  const Snapshot ws = snapshot_for(env, local(peer->port));

  // A proxy that is not there: the check goes through the proxy setting.
  env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(kovra_test::closed_port()));
  // The same peer is reachable directly, so this failure shows that the proxy setting was used and
  // that there is no fallback to a direct connection.
  EXPECT_EQ(verify(ws, root.cert_pem())->tls, "connection_failed");
  // Unless NO_PROXY names the server.
  env.set("NO_PROXY", "localhost,127.0.0.1");
  EXPECT_EQ(verify(ws, root.cert_pem())->wss, "verified");
  // Has to be unset again, or the checks below would go around the proxy and pass without it.
  env.set("NO_PROXY", std::nullopt);

  for (const char* variable : {"HTTPS_PROXY", "ALL_PROXY"}) {
    // Cleared in both rounds, because the dead proxy address set above would take precedence over
    // ALL_PROXY.
    env.set("HTTPS_PROXY", std::nullopt);
    env.set(variable, "http://127.0.0.1:" + std::to_string(proxy->port));
    EXPECT_EQ(verify(ws, root.cert_pem())->wss, "verified") << variable;
    EXPECT_FALSE(next_event(*peer->peer, "request").is_null());
    const Snapshot www = snapshot_for(env, local(s_server.port));
    const HandshakeCheck plain = verify(www, root.cert_pem()).value();
    EXPECT_EQ(plain.tls, "valid") << variable;
    EXPECT_EQ(plain.wss, "http_200") << variable;
    // The certificate is still checked end to end through the tunnel.
    EXPECT_EQ(verify(www, "")->tls, "unknown_issuer") << variable;
    // Unset at the end of the round so that the next variable is tested alone.
    env.set(variable, std::nullopt);
  }
}

}  // namespace
}  // namespace kovra_agents::codex_recovery
