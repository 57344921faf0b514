/*
 * Pins down how a Snapshot is read from a Codex home's config, its auth.json, the CA file and the
 * environment, and when it counts as changed. The Snapshot tests put files and variables into a
 * RecoveryEnv, call Snapshot::read, and compare the URL, headers, token or refusal. In the
 * Snapshot tables every row starts from a new or reset environment, so no row depends on what an
 * earlier one left behind. Refusal messages are compared word for word, so rewording one in the
 * product means changing it here too.
 */
#include "agents/codex_recovery/snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "agents/codex_recovery/fixture.h"
#include "agents/codex_recovery/pki.h"
#include "agents/codex_recovery/records.h"

namespace kovra_agents::codex_recovery {
namespace {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_test::RecoveryEnv;
using kovra_test::write_file;

// Only a label for the failure output; the size under test comes from kConfigLimit.
constexpr const char* kMib4 = "4 MiB";

// Copies the headers out in their stored order, so comparing the result with a list checks the
// order as well as the contents.
std::vector<std::pair<std::string, std::string>> header_list(const Snapshot& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Header& h : s.headers) out.emplace_back(h.name, std::string(h.value.view()));
  return out;
}

// A blank CODEX_HOME behaves like an unset one and falls back to .codex under HOME. A value that
// is set but unusable (a bare relative name, a missing path, a regular file) is refused and does
// not fall back.
TEST(DiscoverHomeTest, ResolvesTheCodexHome) {
  RecoveryEnv env;
  kovra_test::TempDir user;
  fs::create_directories(user / ".codex");
  // The link and the trailing slash below must both resolve to the plain home path, so that
  // different spellings of one directory compare equal.
  fs::create_directory_symlink(env.home(), env / "linked");
  write_file(env / "plain-file", "x");
  kovra_test::EnvGuard home_var("HOME", user.path().string());
  struct Case {
    std::optional<std::string> codex_home;
    std::optional<fs::path> expected;  // nullopt: refused
  } cases[] = {
      {env.home().string(), env.home()},
      {(env / "linked").string(), env.home()},
      {env.home().string() + "/", env.home()},
      {"   ", fs::canonical(user / ".codex")},
      {std::nullopt, fs::canonical(user / ".codex")},
      {"codex", std::nullopt},
      {(env / "missing").string(), std::nullopt},
      {(env / "plain-file").string(), std::nullopt},
  };
  for (const Case& c : cases) {
    kovra_test::EnvGuard guard("CODEX_HOME", c.codex_home);
    auto r = discover_home();
    if (c.expected) {
      // The streamed text is evaluated only when the assertion fails, so r.error() is not called
      // on a successful result.
      ASSERT_TRUE(r.ok()) << c.codex_home.value_or("(unset)") << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.ok()) << c.codex_home.value_or("(unset)");
      EXPECT_EQ(r.error().message(), "无法定位有效的 CODEX_HOME 目录，请检查当前用户环境配置。");
    }
  }
}

// The old home still exists when the second call is made; the refusal comes purely from CODEX_HOME
// now naming another directory.
TEST(DiscoverHomeTest, RequireCurrentHomeNoticesAMove) {
  RecoveryEnv env;
  ASSERT_TRUE(require_current_home(env.home()).ok());
  fs::create_directories(env / "other");
  env.set("CODEX_HOME", (env / "other").string());
  auto r = require_current_home(env.home());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
  EXPECT_EQ(r.error().message(), "CODEX_HOME 指向已改变，请重新检测；未覆盖另一目录的数据。");
}

// The limit is inclusive: 1000 bytes pass a limit of 1000 and 1001 do not. A directory is refused
// with the same message as an oversized file, while a missing file is an Io error, so callers can
// tell absence from refusal.
TEST(ReadBoundedTest, LimitsHoldToTheByte) {
  kovra_test::TempDir dir;
  write_file(dir / "exact", std::string(1000, 'a'));
  write_file(dir / "over", std::string(1001, 'a'));
  EXPECT_EQ(read_bounded(dir / "exact", 1000).value(), std::string(1000, 'a'));
  EXPECT_EQ(read_bounded(dir / "over", 1000).error().message(),
            "配置或 CA 文件不符合读取限制，未修改。");
  EXPECT_EQ(read_bounded(dir.path(), 1000).error().message(),
            "配置或 CA 文件不符合读取限制，未修改。");
  auto missing = read_bounded(dir / "missing", 1000);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::Io);
  // A file that grows while it is read: every read finds more bytes.
  auto growing = read_bounded(dir / "exact", 1000, [](int, void* buf, std::size_t n) -> ssize_t {
    std::memset(buf, 'b', n);
    return static_cast<ssize_t>(n);
  });
  ASSERT_FALSE(growing.ok());
  EXPECT_EQ(growing.error().message(), "配置或 CA 文件超过读取限制。");
}

TEST(CodexSnapshotTest, ConfigAndCaFileLimitsHoldToTheByte) {
  RecoveryEnv env;
  // The head ends in "#", so the padding that follows is a TOML comment: the file grows to the
  // wanted size while its meaning stays the same.
  const std::string head =
      "model_provider = \"relay\"\n[model_providers.relay]\nbase_url = \"https://relay.test\"\n#";
  // Head, padding and the final line feed add up to exactly kConfigLimit: the 1 taken off the
  // padding is the line feed. The second config leaves it in and is one byte over.
  env.config(head + std::string(kConfigLimit - head.size() - 1, 'x') + "\n");
  ASSERT_TRUE(Snapshot::read(env.home()).ok()) << kMib4;
  env.config(head + std::string(kConfigLimit - head.size(), 'x') + "\n");
  EXPECT_EQ(Snapshot::read(env.home()).error().message(), "配置或 CA 文件不符合读取限制，未修改。");

  env.config(head + "\n");
  kovra_test::pki::Authority ca;
  // The "#" and the padding come after the certificate's END line, outside any PEM block, so the
  // file still holds one readable certificate.
  const std::string pem = ca.cert_pem() + "#";
  write_file(env / "ca.pem", pem + std::string(kCaLimit - pem.size() - 1, 'x') + "\n");
  env.set("CODEX_CA_CERTIFICATE", (env / "ca.pem").string());
  auto exact = Snapshot::read(env.home());
  ASSERT_TRUE(exact.ok()) << exact.error().to_string();
  // The snapshot keeps the whole file, padding included, and not just the certificate in it.
  EXPECT_EQ(exact->ca.size(), kCaLimit);
  write_file(env / "ca.pem", pem + std::string(kCaLimit - pem.size(), 'x') + "\n");
  EXPECT_EQ(Snapshot::read(env.home()).error().message(), "配置或 CA 文件不符合读取限制，未修改。");
}

// Trailing slashes are dropped before /responses is added, and an address already ending in it
// gets no second one: "/api/responses//" becomes "/api/responses". Query parameters follow the
// existing query in byte order of their keys, capitals first: b='2 3', B='&' and a='1' after
// "?x=1" give "?x=1&B=%26&a=1&b=2+3". Even an empty fragment, a bare "#", is refused.
TEST(CodexSnapshotTest, ProviderAddressTable) {
  struct Case {
    const char* name;
    std::string config;
    std::string expected;   // the URL, or the refusal's message
    bool official = false;  // the refusal carries reason = official_endpoint_unavailable
  } cases[] = {
      {"path gains /responses",
       "model_provider='r'\n[model_providers.r]\nbase_url='https://relay.test/api/'",
       "https://relay.test/api/responses"},
      {"no path", "model_provider='r'\n[model_providers.r]\nbase_url='https://relay.test'",
       "https://relay.test/responses"},
      {"path already ends in /responses",
       "model_provider='r'\n[model_providers.r]\nbase_url='https://relay.test:8443/api/responses//"
       "'",
       "https://relay.test:8443/api/responses"},
      {"query kept, parameters appended in key order",
       "model_provider='r'\n[model_providers.r]\nbase_url='https://relay.test/v1?x=1'\n"
       "[model_providers.r.query_params]\nb='2 3'\nB='&'\na='1'",
       "https://relay.test/v1/responses?x=1&B=%26&a=1&b=2+3"},
      {"openai with its own address", "[model_providers.openai]\nbase_url='https://relay.test/v1'",
       "https://relay.test/v1/responses"},
      {"profile without a provider falls back to the root",
       "profile='p'\nmodel_provider='r'\n[profiles.p]\nmodel='m'\n[model_providers.r]\nbase_url='"
       "https://root.test'",
       "https://root.test/responses"},
      {"profile's provider decides",
       "profile='p'\nmodel_provider='r'\n[profiles.p]\nmodel_provider='q'\n"
       "[model_providers.r]\nbase_url='https://root.test'\n[model_providers.q]\nbase_url='https://"
       "profile.test'",
       "https://profile.test/responses"},
      {"missing profile",
       "profile='gone'\nmodel_provider='r'\n[model_providers.r]\nbase_url='https://root.test'",
       "当前 Codex profile 不存在。"},
      {"profile not a string", "profile=1\n[profiles.1]\n", "当前 Codex profile 不存在。"},
      {"official without address", "model = 'o3'\n",
       "当前官方配置没有显式 API 地址，网络检查跳过。", true},
      {"custom without address", "model_provider='r'\n[model_providers.r]\nname='R'",
       "当前自定义服务商未配置有效 API 地址，请检查配置。"},
      {"address not a URL",
       "model_provider='r'\n[model_providers.r]\nbase_url='https://exa mple.test'",
       "当前服务商地址无效。"},
      {"http", "model_provider='r'\n[model_providers.r]\nbase_url='http://relay.test'",
       "诊断仅支持无内嵌凭据的 HTTPS 服务商地址。"},
      {"user name", "model_provider='r'\n[model_providers.r]\nbase_url='https://u@relay.test'",
       "诊断仅支持无内嵌凭据的 HTTPS 服务商地址。"},
      {"password", "model_provider='r'\n[model_providers.r]\nbase_url='https://:p@relay.test'",
       "诊断仅支持无内嵌凭据的 HTTPS 服务商地址。"},
      {"fragment", "model_provider='r'\n[model_providers.r]\nbase_url='https://relay.test/#'",
       "诊断仅支持无内嵌凭据的 HTTPS 服务商地址。"},
      {"not TOML", "model_provider = ", "Codex 配置无法解析，未修改。"},
      {"not UTF-8", "model = \"\xff\"\n", "Codex 配置不是有效 UTF-8。"},
      {"header not a string",
       "model_provider='r'\n[model_providers.r]\nbase_url='https://r.test'\nhttp_headers={a=1}",
       "服务商请求头格式无效。"},
      {"header variable not a string",
       "model_provider='r'\n[model_providers.r]\nbase_url='https://r.test'\nenv_http_headers={a=1}",
       "服务商环境请求头格式无效。"},
      {"query not a string",
       "model_provider='r'\n[model_providers.r]\nbase_url='https://r.test'\nquery_params={a=1}",
       "服务商查询参数无效。"},
      {"header sets Host",
       "model_provider='r'\n[model_providers.r]\nbase_url='https://"
       "r.test'\nhttp_headers={HOST='x'}",
       "服务商自定义请求头覆盖了握手字段，无法安全检测。"},
      {"header sets Upgrade",
       "model_provider='r'\n[model_providers.r]\nbase_url='https://"
       "r.test'\nhttp_headers={Upgrade='x'}",
       "服务商自定义请求头覆盖了握手字段，无法安全检测。"},
      {"header name with a space",
       "model_provider='r'\n[model_providers.r]\nbase_url='https://r.test'\nhttp_headers={'a "
       "b'='x'}",
       "服务商请求头名称无效。"},
      {"header value with a line feed",
       "model_provider='r'\n[model_providers.r]\nbase_url='https://"
       "r.test'\nhttp_headers={a=\"secret\\nx\"}",
       "服务商请求头内容无效。"},
      {"non-table header members are ignored",
       "model_provider='r'\n[model_providers.r]\nbase_url='https://"
       "r.test'\nhttp_headers='x'\nquery_params=1",
       "https://r.test/responses"},
  };
  for (const Case& c : cases) {
    RecoveryEnv env;
    env.config(c.config);
    auto r = Snapshot::read(env.home());
    // The prefix decides how a row is read: with it, expected is a URL and the read must succeed;
    // without it, expected is the message of a refusal.
    if (c.expected.starts_with("https://")) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->url.href(), c.expected) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    // The refusals in this table share one code, so the message is what tells them apart.
    EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous) << c.name;
    EXPECT_EQ(r.error().message(), c.expected) << c.name;
    // Compares both ways: the official row must carry a reason, and a reason on any other refusal
    // fails the test too.
    EXPECT_EQ(r.error().param("reason") != nullptr, c.official) << c.name;
    // A refused header value is never repeated.
    EXPECT_EQ(r.error().to_json_text().find("secret"), std::string::npos) << c.name;
  }
}

// Carries the same reason as the official row of the table above, but its message begins
// differently, so a home with no config can be told from a config that names no address.
TEST(CodexSnapshotTest, MissingConfigIsTheOfficialEndpoint) {
  RecoveryEnv env;
  auto r = Snapshot::read(env.home());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "默认官方配置没有显式 API 地址，网络检查跳过。");
  ASSERT_NE(r.error().param("reason"), nullptr);
  EXPECT_EQ(*r.error().param("reason"), "official_endpoint_unavailable");
}

TEST(CodexSnapshotTest, HeadersAndCredentialTable) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string provider;  // lines of [model_providers.r]
    // With nullopt no auth.json is written. "{broken" works as a tripwire: a row that succeeds
    // with it shows that the contents were never parsed, since parsing them is a refusal.
    std::optional<std::string> auth_json;
    // Names are expected in lower case, but the order is that of the keys as configured:
    // Authorization, X-B, x-a, because capitals sort before small letters. The credential replaces
    // the static authorization value and the header stays first.
    Headers expected;
    std::string refusal = {};
  } cases[] = {
      {"static headers in key order, authorization replaced by the credential",
       "http_headers={x-a='a', Authorization='static', X-B='b'}\nenv_key='RELAY_KEY'",
       std::nullopt,
       {{"authorization", "Bearer  k-env "}, {"x-b", "b"}, {"x-a", "a"}}},
      {"static authorization kept without a credential",
       "http_headers={Authorization='static'}",
       std::nullopt,
       {{"authorization", "static"}}},
      {"environment header set, one unset",
       "env_http_headers={X-Set='HDR_SET', X-Unset='HDR_UNSET'}",
       std::nullopt,
       {{"x-set", "from env"}}},
      {"bearer token",
       "experimental_bearer_token='k-token'",
       std::string("{broken"),
       {{"authorization", "Bearer k-token"}}},
      {"blank bearer token: none, and auth.json is not read",
       "experimental_bearer_token='  '\n"
       "requires_openai_auth=true",
       std::string("{broken"),
       {}},
      {"env_key unset",
       "env_key='NOT_SET_ANYWHERE'\nexperimental_bearer_token='k-token'",
       std::string(R"({"OPENAI_API_KEY":"k-auth"})"),
       {},
       "当前服务商指定的密钥环境变量未设置；未改用其他账户凭据。"},
      {"auth.json when the provider asks for it",
       "requires_openai_auth=true",
       std::string(R"({"OPENAI_API_KEY":"k-auth","tokens":null})"),
       {{"authorization", "Bearer k-auth"}}},
      {"auth.json never sent to a provider that does not ask for it",
       "",
       std::string(R"({"OPENAI_API_KEY":"k-auth"})"),
       {}},
      {"malformed auth.json when consulted",
       "requires_openai_auth=true",
       std::string("{broken"),
       {},
       "Codex 凭据文件无法解析。"},
      {"malformed auth.json ignored when env_key supplies the key",
       "env_key='RELAY_KEY'",
       std::string("{broken"),
       {{"authorization", "Bearer  k-env "}}},
      {"auth.json without a string key",
       "requires_openai_auth=true",
       std::string(R"({"OPENAI_API_KEY":7})"),
       {}},
  };
  for (const Case& c : cases) {
    RecoveryEnv env;
    // The spaces reach the header untrimmed: "Bearer " followed by " k-env " gives the two spaces
    // in the expected "Bearer  k-env ".
    env.set("RELAY_KEY", " k-env ");
    env.set("HDR_SET", "from env");
    env.set("HDR_UNSET", std::nullopt);
    env.relay("https://relay.test", c.provider + "\n");
    if (c.auth_json) write_file(env.home() / "auth.json", *c.auth_json);
    auto r = Snapshot::read(env.home());
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.refusal) << c.name;
      // The keys in this table all begin with "k-", so one search covers whichever of them a
      // refusal might repeat.
      EXPECT_EQ(r.error().to_json_text().find("k-"), std::string::npos) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(header_list(*r), c.expected) << c.name;
    // auth_path reports that the file exists, not that it was used: it is set even in the rows
    // where auth.json is broken and ignored.
    EXPECT_EQ(r->auth_path.has_value(), c.auth_json.has_value()) << c.name;
  }
}

// Reads a home with all three files present and a mix of set and unset variables, then checks the
// recorded lists element by element, order included.
TEST(CodexSnapshotTest, EnvironmentAndIdentitiesInOrder) {
  RecoveryEnv env;
  env.set("RELAY_KEY", "k");
  env.set("HTTPS_PROXY", "http://127.0.0.1:1");
  env.relay("https://relay.test", "env_key='RELAY_KEY'\nenv_http_headers={A='HDR_UNSET'}\n");
  write_file(env.home() / "auth.json", "{}");
  kovra_test::pki::Authority ca;
  write_file(env / "ca.pem", ca.cert_pem());
  env.set("SSL_CERT_FILE", (env / "ca.pem").string());
  auto r = Snapshot::read(env.home());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  for (const EnvironmentEntry& e : r->environment) {
    seen.emplace_back(
        e.name, e.value ? std::optional<std::string>(std::string(e.value->view())) : std::nullopt);
  }
  using V = std::optional<std::string>;
  // Variables the config names come first, then the fixed ones. Unset variables are listed too,
  // with no value, so that setting one later shows up as a difference.
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, V>>{{"HDR_UNSET", V()},
                                                    {"RELAY_KEY", V("k")},
                                                    {"CODEX_HOME", V(env.home().string())},
                                                    {"CODEX_CA_CERTIFICATE", V()},
                                                    {"SSL_CERT_FILE", V((env / "ca.pem").string())},
                                                    {"HTTPS_PROXY", V("http://127.0.0.1:1")},
                                                    {"HTTP_PROXY", V()},
                                                    {"ALL_PROXY", V()},
                                                    {"NO_PROXY", V()},
                                                    {"SSL_CERT_DIR", V()},
                                                    {"https_proxy", V()},
                                                    {"all_proxy", V()},
                                                    {"no_proxy", V()}}));
  // The order is config, auth.json, CA file.
  EXPECT_EQ(r->identities,
            (std::vector<std::string>{file_identity(env.home() / "config.toml").value(),
                                      file_identity(env.home() / "auth.json").value(),
                                      file_identity(env / "ca.pem").value()}));
  // CODEX_CA_CERTIFICATE is unset here, so the CA file comes from SSL_CERT_FILE; the path is
  // recorded in canonical form.
  EXPECT_EQ(r->ca_path, fs::canonical(env / "ca.pem"));
  EXPECT_TRUE(r->current_home);
  EXPECT_FALSE(r->user_ca);
}

TEST(CodexSnapshotTest, CaFileNamedByTheEnvironment) {
  RecoveryEnv env;
  env.relay("https://relay.test");
  kovra_test::pki::Authority ca;
  fs::create_directories(env / "data" / "codex-recovery" / "k" / "ca-1");
  // current_ca() passes over a CODEX_CA_CERTIFICATE that points at a bundle in this place under
  // codex-recovery. The first check therefore finds nothing, and the second finds the file named
  // by SSL_CERT_FILE.
  const fs::path ours = env / "data" / "codex-recovery" / "k" / "ca-1" / "codex-ca-bundle.pem";
  write_file(ours, ca.cert_pem());
  write_file(env / "system.pem", ca.cert_pem());

  env.set("CODEX_CA_CERTIFICATE", ours.string());
  EXPECT_EQ(current_ca(), std::nullopt);
  env.set("SSL_CERT_FILE", (env / "system.pem").string());
  EXPECT_EQ(current_ca(), env / "system.pem");
  // Any other path wins over SSL_CERT_FILE even if nothing is there: the missing file is returned
  // as the choice, and reading the snapshot then fails with Io instead of quietly using the other
  // certificate file.
  env.set("CODEX_CA_CERTIFICATE", (env / "missing.pem").string());
  EXPECT_EQ(current_ca(), env / "missing.pem");
  auto missing = Snapshot::read(env.home());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::Io);

  // The file starts with a valid certificate and the private key only follows it, so the whole
  // bundle has to be searched, not just its first block.
  write_file(env / "key.pem", ca.cert_pem() + ca.issue().key_pem);
  env.set("CODEX_CA_CERTIFICATE", (env / "key.pem").string());
  EXPECT_EQ(Snapshot::read(env.home()).error().message(),
            "CA 包包含私钥，已停止；只接受公共证书。");
}

// Applies one change at a time to an otherwise identical state; each must give a different token
// and make unchanged() refuse. An input added to the snapshot needs a row here, and a line in
// reset if it can be altered.
TEST(CodexSnapshotTest, TokenChangesWithEveryInput) {
  RecoveryEnv env;
  kovra_test::pki::Authority ca;
  kovra_test::pki::Authority other;
  const std::string config =
      "model_provider='r'\n[model_providers.r]\nbase_url='https://"
      "relay.test'\nenv_key='RELAY_KEY'\n"
      "env_http_headers={X-H='HDR'}\n";
  // All rows share one RecoveryEnv, so this has to undo whatever any of them did, including the
  // removal of auth.json and the proxy variables set by a single row.
  auto reset = [&] {
    env.config(config);
    write_file(env.home() / "auth.json", "{}");
    write_file(env / "ca.pem", ca.cert_pem());
    env.set("RELAY_KEY", "k1");
    env.set("HDR", "h1");
    env.set("CODEX_CA_CERTIFICATE", (env / "ca.pem").string());
    for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY",
                          "NO_PROXY", "https_proxy", "all_proxy", "no_proxy"})
      env.set(v, std::nullopt);
    env.set("CODEX_HOME", env.home().string());
  };
  // Writes the same bytes to a second file and renames it over the first. Name and contents are
  // then as before, and only the identity of the file on disk differs.
  auto replace_same_content = [](const fs::path& p) {
    const std::string bytes = kovra_test::read_file(p);
    const fs::path next = p.string() + ".new";
    write_file(next, bytes);
    fs::rename(next, p);
  };
  // Every change must leave the snapshot readable, since the loop asserts that the second read
  // succeeds. SSL_CERT_FILE can name a file that does not exist because CODEX_CA_CERTIFICATE is
  // set and takes precedence. The slash added to CODEX_HOME still leads to the same directory, so
  // there only the spelling differs.
  struct Change {
    const char* name;
    std::function<void()> apply;
  } changes[] = {
      {"CODEX_HOME spelled differently", [&] { env.set("CODEX_HOME", env.home().string() + "/"); }},
      {"CODEX_CA_CERTIFICATE",
       [&] {
         // The second file holds the same certificate, so the path is what changes and not the
         // CA's contents.
         write_file(env / "ca2.pem", ca.cert_pem());
         env.set("CODEX_CA_CERTIFICATE", (env / "ca2.pem").string());
       }},
      {"SSL_CERT_FILE", [&] { env.set("SSL_CERT_FILE", "/nonexistent.pem"); }},
      {"HTTPS_PROXY", [&] { env.set("HTTPS_PROXY", "http://127.0.0.1:3128"); }},
      {"HTTP_PROXY", [&] { env.set("HTTP_PROXY", "http://127.0.0.1:3128"); }},
      {"ALL_PROXY", [&] { env.set("ALL_PROXY", "http://127.0.0.1:3128"); }},
      {"NO_PROXY", [&] { env.set("NO_PROXY", "relay.test"); }},
      // The connection check reads these too.
      {"SSL_CERT_DIR", [&] { env.set("SSL_CERT_DIR", (env / "certs").string()); }},
      {"https_proxy", [&] { env.set("https_proxy", "http://127.0.0.1:3128"); }},
      {"all_proxy", [&] { env.set("all_proxy", "http://127.0.0.1:3128"); }},
      {"no_proxy", [&] { env.set("no_proxy", "relay.test"); }},
      {"credential", [&] { env.set("RELAY_KEY", "k2"); }},
      {"header variable", [&] { env.set("HDR", "h2"); }},
      {"config", [&] { env.config(config + "# edited\n"); }},
      {"auth file", [&] { write_file(env.home() / "auth.json", "{} "); }},
      {"CA file", [&] { write_file(env / "ca.pem", ca.cert_pem() + other.cert_pem()); }},
      {"config replaced by an equal file",
       [&] { replace_same_content(env.home() / "config.toml"); }},
      {"auth replaced by an equal file", [&] { replace_same_content(env.home() / "auth.json"); }},
      {"CA replaced by an equal file", [&] { replace_same_content(env / "ca.pem"); }},
      {"auth file removed", [&] { fs::remove(env.home() / "auth.json"); }},
  };
  reset();
  const std::string base = Snapshot::read(env.home()).value().token().value();
  ASSERT_EQ(base.size(), 64u);
  // Two reads of an untouched state must agree; if tokens varied by themselves, the inequalities
  // in the loop would prove nothing.
  EXPECT_EQ(Snapshot::read(env.home()).value().token().value(), base);
  for (const Change& c : changes) {
    reset();
    const Snapshot before = Snapshot::read(env.home()).value();
    // Passing here first ties the refusal further down to the change made in between.
    ASSERT_TRUE(before.unchanged(env.home()).ok()) << c.name;
    c.apply();
    // The new read must succeed: a change is detected by comparing tokens, not by the files
    // becoming unreadable.
    auto after = Snapshot::read(env.home());
    ASSERT_TRUE(after.ok()) << c.name << ": " << after.error().to_string();
    EXPECT_NE(after->token().value(), before.token().value()) << c.name;
    auto unchanged = before.unchanged(env.home());
    ASSERT_FALSE(unchanged.ok()) << c.name;
    EXPECT_EQ(unchanged.error().message(), kChangedMessage) << c.name;
  }
  // The last row removed auth.json, so the state is rebuilt before checking that a snapshot of it
  // is accepted again.
  reset();
  EXPECT_TRUE(Snapshot::read(env.home()).value().unchanged(env.home()).ok());
}

TEST(CodexSnapshotTest, TokenRevealsNoSecret) {
  RecoveryEnv env;
  env.set("RELAY_KEY", "sk-very-secret");
  env.relay("https://relay.test", "env_key='RELAY_KEY'\n");
  const Snapshot s = Snapshot::read(env.home()).value();
  // The token is a hash; its input names the variable but only a hash of
  // the files, so a secret in the config never appears in it either.
  EXPECT_EQ(s.token().value().find("secret"), std::string::npos);
  // Shows that the key really reached the snapshot, so the search above does not pass merely
  // because the variable was ignored.
  EXPECT_EQ(header_list(s), (std::vector<std::pair<std::string, std::string>>{
                                {"authorization", "Bearer sk-very-secret"}}));
}

// unchanged() is given the old home, whose files are untouched, and answers with the message for a
// moved home rather than kChangedMessage. The more specific cause has to be checked before the
// tokens are compared.
TEST(CodexSnapshotTest, MovedHomeIsRefusedByUnchanged) {
  RecoveryEnv env;
  env.relay("https://relay.test");
  const Snapshot s = Snapshot::read(env.home()).value();
  fs::create_directories(env / "other");
  env.set("CODEX_HOME", (env / "other").string());
  EXPECT_EQ(s.unchanged(env.home()).error().message(),
            "CODEX_HOME 指向已改变，请重新检测；未覆盖另一目录的数据。");
}

// Names are matched without regard to case, so "SEC-WEBSOCKET-KEY" is caught as a handshake field,
// while Sec-WebSocket-Accept is let through. In values a tab and bytes from 0x80 up are accepted;
// carriage return, DEL and NUL are refused.
TEST(InsertHeaderTest, Table) {
  struct Case {
    std::string name;
    // A std::string keeps its length, so the row built from "a\0b" with length 3 really carries
    // the NUL; a plain C string would end after "a".
    std::string value;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"X-Custom", "v", nullptr},
      {"authorization", "", nullptr},
      {"OpenAI-Beta", "x", nullptr},
      {"Sec-WebSocket-Accept", "x", nullptr},
      {"x", "tab\tand \x80\xff high bytes", nullptr},
      {"", "v", "服务商请求头名称无效。"},
      {"bad:name", "v", "服务商请求头名称无效。"},
      {"名字", "v", "服务商请求头名称无效。"},
      {"Connection", "v", "服务商自定义请求头覆盖了握手字段，无法安全检测。"},
      {"SEC-WEBSOCKET-KEY", "v", "服务商自定义请求头覆盖了握手字段，无法安全检测。"},
      {"sec-websocket-version", "v", "服务商自定义请求头覆盖了握手字段，无法安全检测。"},
      {"x", "a\rb", "服务商请求头内容无效。"},
      {"x", "a\x7f", "服务商请求头内容无效。"},
      {"x", std::string("a\0b", 3), "服务商请求头内容无效。"},
  };
  for (const Case& c : cases) {
    HeaderMap map;
    auto r = insert_header(map, c.name, c.value);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.refusal) << c.name;
      // A refused header must leave nothing behind, neither the name nor a partial entry.
      EXPECT_TRUE(map.empty());
    }
  }
  // Inserting a name again replaces its value in place: X-A=1, x-b=2, x-a=3 leaves two entries,
  // with x-a still first and now "3". Names are stored in lower case, which is what makes the two
  // spellings meet.
  HeaderMap map;
  ASSERT_TRUE(insert_header(map, "X-A", "1").ok());
  ASSERT_TRUE(insert_header(map, "x-b", "2").ok());
  ASSERT_TRUE(insert_header(map, "x-a", "3").ok());
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].name, "x-a");
  EXPECT_EQ(map[0].value.view(), "3");
}

}  // namespace
}  // namespace kovra_agents::codex_recovery
