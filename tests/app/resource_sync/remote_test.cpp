/*
 * Tests how backups travel to and from a remote store, from building the address and signing the
 * request to upload, download and saving the file. The central flow is inspect, which yields a
 * Version, then upload or download, which take that Version and refuse if the remote has changed
 * since. Real peers (Apache for WebDAV, s3rver for S3) show that the protocol works from end to
 * end. The Stub and small HttpServer handlers supply answers that are hard to get from a real
 * server, such as a missing tag or a stalled body. Expected messages are compared literally.
 */
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "app/resource_backup/resource_backup.h"
#include "app/resource_sync/remote.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/text.h"
#include "core/formats/json.h"
#include "support/http_server.h"
#include "peers.h"
#include "support/temp_dir.h"

namespace kovra_test::sync {
namespace {

namespace rs = kovra_app::resource_sync;
namespace rb = kovra_app::resource_backup;
using kovra_core::SecretString;
using kovra_core::json::Json;

// Without a user name and password the remote counts as having no credentials, which decides
// whether plain HTTP to another host is allowed.
rs::Remote webdav(std::string endpoint, std::string key, std::string user = "", std::string password = "") {
  rs::Remote r;
  r.kind = "webdav";
  r.endpoint = std::move(endpoint);
  r.object_key = std::move(key);
  r.username = std::move(user);
  r.password = SecretString(std::move(password));
  return r;
}

// The defaults match the key pair and bucket of the S3rver peer, so a test can vary just the part
// it is about.
rs::Remote s3(std::string endpoint, std::string key, std::string secret = "S3RVER") {
  rs::Remote r;
  r.kind = "s3";
  r.endpoint = std::move(endpoint);
  r.object_key = std::move(key);
  r.access_key_id = "S3RVER";
  r.secret_access_key = SecretString(std::move(secret));
  r.region = "us-east-1";
  r.bucket = "backups";
  return r;
}

HttpReply reply(int status, std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  HttpReply r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Gives the address or the refusal as one string, so both kinds of case fit one table.
std::string address(const rs::Remote& r) {
  auto u = rs::url(r);
  return u.ok() ? u->href() : u.error().message();
}

// A real sealed backup, so that a download can be saved.
std::string sealed_backup(std::size_t padding = 0) {
  rb::Archive a;
  a.created_at = "2026-01-01T00:00:00+00:00";
  a.stores[std::string(rb::kMcpStore)] = Json::object({{"servers", Json::object()}});
  a.stores[std::string(rb::kPromptStore)] = Json::object({{"prompts", Json::object()}});
  a.stores[std::string(rb::kProjectStore)] = Json::object({{"projects", Json::object()}});
  // The padding changes the content and so the digest, which lets a test make versions that differ
  // from one another.
  a.skills["demo"]["SKILL.md"] = kovra_core::encoding::base64_encode("# demo\n" + std::string(padding, 'x'));
  // Dereferences the result directly, since sealing this fixed archive is expected to succeed.
  // SaveDownload tests use the same passphrase to open it.
  return *rb::seal(a, "sync passphrase");
}

// Kind and object path are judged first, then the form of the credentials, then the endpoint. For
// S3, an empty endpoint leads to bucket, "s3" and region in the host name; a loopback endpoint
// puts the bucket in the path instead, giving /backups/dir/...; and a host that already begins
// with the bucket does not get it twice.
TEST(RemoteAddress, RulesInOrder) {
  struct Case {
    // A function and not a value, so that a case can adjust a field after the helper has filled in
    // the rest.
    std::function<rs::Remote()> make;
    std::string expected;
  } cases[] = {
      {[] { return webdav("https://dav.example.com/root", "folder/file.kovra-backup"); },
       "https://dav.example.com/root/folder/file.kovra-backup"},
      {[] { return webdav("https://dav.example.com/root/", "folder/file.kovra-backup"); },
       "https://dav.example.com/root/folder/file.kovra-backup"},
      {[] { return webdav("  https://dav.example.com  ", "my file/备份"); },
       "https://dav.example.com/my%20file/%E5%A4%87%E4%BB%BD"},
      {[] { auto r = webdav("https://dav.example.com", "a"); r.kind = "WebDAV"; return r; },
       "请选择 WebDAV 或 S3，并填写普通的远端对象路径。"},
      {[] { return webdav("https://dav.example.com", "/a"); }, "请选择 WebDAV 或 S3，并填写普通的远端对象路径。"},
      {[] { return webdav("https://dav.example.com", "a//b"); }, "请选择 WebDAV 或 S3，并填写普通的远端对象路径。"},
      {[] { return webdav("https://dav.example.com", "a/../b"); }, "请选择 WebDAV 或 S3，并填写普通的远端对象路径。"},
      {[] { return webdav("https://dav.example.com", "a?b"); }, "请选择 WebDAV 或 S3，并填写普通的远端对象路径。"},
      {[] { return webdav("https://dav.example.com", std::string(1001, 'a')); },
       "请选择 WebDAV 或 S3，并填写普通的远端对象路径。"},
      {[] { return webdav("https://dav.example.com", "a", "u", std::string(8193, 'p')); }, "远端凭据格式无效。"},
      {[] { return webdav("https://dav.example.com", "a", "u", "p\tq"); }, "远端凭据格式无效。"},
      {[] { return webdav("ftp://dav.example.com", "a"); }, "远端地址应为不含凭据和查询参数的 HTTP(S) 地址。"},
      {[] { return webdav("https://u@dav.example.com", "a"); }, "远端地址应为不含凭据和查询参数的 HTTP(S) 地址。"},
      {[] { return webdav("https://dav.example.com/?q=1", "a"); }, "远端地址应为不含凭据和查询参数的 HTTP(S) 地址。"},
      {[] { return webdav("https://dav.example.com/#f", "a"); }, "远端地址应为不含凭据和查询参数的 HTTP(S) 地址。"},
      {[] { return webdav("not a url", "a"); }, "远端地址无效，请填写完整 HTTP(S) 地址。"},
      // Credentials only over TLS, or to this machine.
      {[] { return webdav("http://dav.example.com", "a", "alice", "pw"); },
       "带凭据的远端地址必须使用 HTTPS（本机回环地址除外）。"},
      {[] { return webdav("http://127.0.0.1:8080/dav", "a", "alice", "pw"); }, "http://127.0.0.1:8080/dav/a"},
      {[] { return webdav("http://dav.example.com", "a"); }, "http://dav.example.com/a"},
      {[] { return s3("http://s3.example.com", "a"); }, "带凭据的远端地址必须使用 HTTPS（本机回环地址除外）。"},
      {[] { return s3("http://127.0.0.1:4568", "dir/a (1)+=.kovra-backup"); },
       "http://127.0.0.1:4568/backups/dir/a%20%281%29%2B%3D.kovra-backup"},
      {[] { return s3("", "k"); }, "https://backups.s3.us-east-1.amazonaws.com/k"},
      {[] { return s3("https://oss-cn-hangzhou.aliyuncs.com", "k"); }, "https://backups.oss-cn-hangzhou.aliyuncs.com/k"},
      {[] { return s3("https://backups.cos.ap-beijing.myqcloud.com", "k"); }, "https://backups.cos.ap-beijing.myqcloud.com/k"},
      {[] { auto r = s3("", "k"); r.bucket = "Backups"; return r; }, "请填写有效的 S3 Bucket、Region 和访问凭据。"},
      {[] { auto r = s3("", "k"); r.bucket = std::string(64, 'b'); return r; }, "请填写有效的 S3 Bucket、Region 和访问凭据。"},
      {[] { auto r = s3("", "k"); r.region = "us_east"; return r; }, "请填写有效的 S3 Bucket、Region 和访问凭据。"},
      {[] { return s3("", "k", ""); }, "请填写有效的 S3 Bucket、Region 和访问凭据。"},
  };
  for (const Case& c : cases) EXPECT_EQ(address(c.make()), c.expected);
  // The other side of the 1001 case above: 1000 characters are accepted and reach the address
  // uncut, since plain letters need no escaping.
  EXPECT_EQ(address(webdav("https://dav.example.com", std::string(1000, 'a'))).size(),
            std::string("https://dav.example.com/").size() + 1000);
}

// The record is read strictly. Optional text that is absent becomes empty, but a missing
// object_key, an unknown key, a number in place of text and a repeated key each make the whole
// record fail.
TEST(RemoteRecord, ReadsExactlyTheTenTextKeys) {
  auto read = [](std::string_view text) {
    auto doc = kovra_core::json::parse(text);
    return rs::Remote::from_json(doc->root());
  };
  auto ok = read(R"({"kind":"webdav","endpoint":"","object_key":"a","password":"pw"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->password.view(), "pw");
  EXPECT_EQ(ok->username, "");
  EXPECT_FALSE(read(R"({"kind":"webdav","endpoint":""})").ok());
  EXPECT_FALSE(read(R"({"kind":"webdav","endpoint":"","object_key":"a","extra":""})").ok());
  EXPECT_FALSE(read(R"({"kind":"webdav","endpoint":"","object_key":"a","region":1})").ok());
  EXPECT_FALSE(read(R"({"kind":"webdav","kind":"s3","endpoint":"","object_key":"a"})").ok());
  // sha256 is left out here and etag is null; both read as no value. Writing the version back
  // spells out both as null, so the output has a fixed set of keys.
  auto v = kovra_core::json::parse(R"({"exists":true,"etag":null})");
  auto version = rs::Version::from_json(v->root());
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, (rs::Version{true, std::nullopt, std::nullopt}));
  EXPECT_EQ(version->to_json().dump(), R"({"exists":true,"etag":null,"sha256":null})");
}

// ---- signing ------------------------------------------------------------------------

std::string read_text(const fs::path& p) {
  // Binary mode keeps the bytes as they are, which matters because the text is hashed and signed.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replays published signing cases: each request file is taken apart, signed with the time and keys
// from its context file, and the Authorization value is compared with the expected one.
TEST(S3Signing, PublicSuiteCasesOfOurChoices) {
  const fs::path suite = fs::path(KOVRA_TESTDATA_DIR) / "aws-signing-test-suite" / "v4";
  if (!fs::exists(suite)) GTEST_SKIP() << "signing suite not present";
  // Path normalisation, repeated and multi-line headers and collapsed inner
  // spaces are choices this signer does not make.
  const char* cases[] = {"get-vanilla", "get-vanilla-query", "get-vanilla-empty-query-key",
                         "get-vanilla-query-order-key-case", "get-vanilla-query-unreserved",
                         "get-vanilla-utf8-query", "get-unreserved", "get-utf8",
                         "post-header-key-case", "post-header-key-sort", "post-header-value-case",
                         "post-vanilla", "post-vanilla-query", "post-vanilla-empty-query-value",
                         "post-x-www-form-urlencoded", "post-x-www-form-urlencoded-parameters",
                         "post-sts-header-before"};
  // Counts the cases that really ran, since missing folders are passed over below.
  int ran = 0;
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    const fs::path dir = suite / name;
    if (!fs::exists(dir / "request.txt")) continue;
    const Json context = Json::parse(read_text(dir / "context.json"));
    const std::string request = read_text(dir / "request.txt");
    // The first empty line separates the headers from the body. A request without one has no body,
    // and substr with npos then takes the whole text as the head.
    const std::size_t blank = request.find("\n\n");
    const std::string head = request.substr(0, blank);
    const std::string body = blank == std::string::npos ? "" : request.substr(blank + 2);
    std::istringstream lines(head);
    std::string first;
    std::getline(lines, first);
    const std::string method = first.substr(0, first.find(' '));
    // The target lies between the first and the last space, so a target that contains spaces
    // itself survives. For "GET / HTTP/1.1" the spaces are at 3 and 5, which gives one character
    // from position 4.
    const std::string target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    kovra_core::http::Headers headers;
    std::string host;
    for (std::string line; std::getline(lines, line);) {
      const std::string key = line.substr(0, line.find(':'));
      const std::string value = line.substr(line.find(':') + 1);
      // The host goes into the URL and the date is passed as a time, so neither is added here; the
      // other headers are handed over as they stand.
      if (kovra_core::text::ascii_lower(key) == "host") host = value;
      else if (kovra_core::text::ascii_lower(key) != "x-amz-date") headers.add(key, value);
    }
    // The session-token case whose token is signed as a header.
    if (context["credentials"].contains("token")) {
      headers.set("X-Amz-Security-Token", context["credentials"]["token"].get<std::string>());
    }
    auto u = kovra_core::url::Url::parse("https://" + host + target);
    ASSERT_TRUE(u.ok());
    std::tm tm{};
    strptime(context["timestamp"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // timegm reads the fields as UTC. mktime would apply the local time zone and shift the signed
    // time on machines set to another zone.
    const auto time = std::chrono::system_clock::from_time_t(timegm(&tm));
    ASSERT_TRUE(rs::s3_signing::sign_for(context["service"].get<std::string>(), method, *u, headers,
                                         kovra_core::digest::sha256_hex(body), context["region"].get<std::string>(),
                                         context["credentials"]["access_key_id"].get<std::string>(),
                                         context["credentials"]["secret_access_key"].get<std::string>(), time,
                                         context.value("sign_body", false))
                    .ok());
    const std::string expected = read_text(dir / "header-signed-request.txt");
    const std::size_t at = expected.find("Authorization:");
    ASSERT_NE(at, std::string::npos);
    // 14 is the length of "Authorization:". The value runs to the end of the line, or to the end
    // of the file if no newline follows.
    const std::string line = expected.substr(at + 14, expected.find('\n', at) - at - 14);
    EXPECT_EQ(std::string(*headers.get("authorization")), line);
    ++ran;
  }
  // Keeps the test from passing on a suite folder that exists but holds few or none of the cases.
  EXPECT_GE(ran, 10);
}

TEST(S3Signing, SignsEveryHeaderPresentInByteOrder) {
  rs::Remote r = s3("http://127.0.0.1:4568", "a b");
  const auto u = *rs::url(r);
  // Takes the headers by value because signing adds to them, so one call does not affect the next.
  // It returns the list between "SignedHeaders=" (14 characters) and the following comma.
  auto signed_list = [&](kovra_core::http::Headers h) {
    EXPECT_TRUE(rs::s3_signing::sign_request("PUT", u, h, rs::digest(""), r, std::chrono::system_clock::now()).ok());
    const std::string a(*h.get("authorization"));
    const std::size_t from = a.find("SignedHeaders=") + 14;
    // The port belongs in the signed host, as it is not the default one for the scheme.
    EXPECT_EQ(std::string(*h.get("host")), "127.0.0.1:4568");
    return a.substr(from, a.find(',', from) - from);
  };
  EXPECT_EQ(signed_list({}), "host;x-amz-content-sha256;x-amz-date");
  // if-match is given first but must be listed after content-type and host: the list is sorted,
  // not kept in insertion order. A header the caller adds is covered by the signature too.
  EXPECT_EQ(signed_list({{"if-match", "\"e\""}, {"content-type", "application/octet-stream"}}),
            "content-type;host;if-match;x-amz-content-sha256;x-amz-date");
  // The flag decides about the slash: encoded as %2F when true, kept as a separator when false.
  // The tilde stays as it is in both.
  EXPECT_EQ(rs::s3_signing::uri_encode("a b/~", true), "a%20b%2F~");
  EXPECT_EQ(rs::s3_signing::uri_encode("a b/~", false), "a%20b/~");
  // The well-known SHA-256 of empty input, which pins the digest as lower-case hex.
  EXPECT_EQ(rs::digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---- WebDAV on Apache ---------------------------------------------------------------

class WebDav : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing Apache fails the test instead of skipping it, so these checks cannot drop out
    // unnoticed.
    if (!apache_available()) FAIL() << "apache2 not installed";
    apache = std::make_unique<Apache>();
    // The server's own error log is printed when it did not start, as the constructor reports
    // nothing.
    ASSERT_TRUE(apache->ready()) << apache->log();
  }
  // A new fixture object is made for each test, so each one gets its own server and an empty
  // folder.
  std::unique_ptr<Apache> apache;
};

TEST_F(WebDav, UploadThenDownloadGivesTheSameBytes) {
  TempDir out;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    rs::SyncOptions options;
    // The server's certificate is issued by a test authority, so the client has to be given that
    // authority's file.
    if (tls) options.ca_file = apache->ca_file().string();
    // The two passes use different folders, so the second also begins with an object that does not
    // exist.
    const rs::Remote r = webdav(tls ? apache->tls_endpoint() : apache->endpoint(),
                                std::string(tls ? "tls" : "plain") + "/one/two.kovra-backup", "alice", "wonderland");
    auto before = rs::inspect(r, options);
    ASSERT_TRUE(before.ok()) << before.error().to_string();
    // A default Version stands for an absent object: exists is false, with neither tag nor digest.
    // Passing it to upload states that nothing is there to overwrite.
    EXPECT_EQ(*before, rs::Version{});
    const std::string bytes = sealed_backup();
    auto sent = rs::upload(r, *before, bytes, options);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    EXPECT_EQ(sent->sha256, rs::digest(bytes));
    EXPECT_EQ(sent->bytes, bytes.size());
    // The folders did not exist before, so the upload has to create both levels before it can
    // store the file.
    EXPECT_TRUE(fs::is_directory(apache->folder() / (tls ? "tls" : "plain") / "one"));
    auto seen = rs::inspect(r, options);
    ASSERT_TRUE(seen.ok());
    // inspect reports the digest of the stored content, which ties what was sent to what the
    // server now holds.
    EXPECT_EQ(seen->sha256, sent->sha256);
    auto got = rs::download(r, *seen, options);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, bytes);
    // The target lies beside the data folder and not inside it, and the passphrase has to be the
    // one the backup was sealed with.
    auto saved = rs::save_download(out / "data", out / (tls ? "b.kovra-backup" : "a.kovra-backup"), *got, "sync passphrase");
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    EXPECT_EQ(saved->sha256, seen->sha256);
  }
}

TEST_F(WebDav, OverwriteNeedsAStrongTagAndTheVersionSeen) {
  const rs::Remote r = webdav(apache->endpoint(), "dir/x.kovra-backup", "alice", "wonderland");
  // The first upload needs no tag, because it expects the object to be absent.
  ASSERT_TRUE(rs::upload(r, rs::Version{}, sealed_backup(1), {}).ok());
  // Within a second of a change Apache's tag is weak.
  auto fresh = rs::inspect(r);
  ASSERT_TRUE(fresh.ok());
  // Depends on timing, so the branch is entered only if the tag is still weak when it is looked
  // at.
  if (fresh->etag && fresh->etag->starts_with("W/")) {
    // On a slow machine the tag may turn strong before the upload asks: then
    // the version seen no longer matches, which refuses the overwrite too.
    auto refused = rs::upload(r, *fresh, sealed_backup(2), {});
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().message(),
                testing::AnyOf("远端未提供强 ETag，无法安全覆盖；请改用新对象路径。", "远端备份已变化，请重新检查并确认上传。"));
  }
  // Waits a little more than the one second after which the tag becomes strong.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto seen = rs::inspect(r);
  ASSERT_TRUE(seen.ok());
  // Without a strong tag the following steps would fail for another reason, so this is settled
  // first.
  ASSERT_TRUE(seen->etag && !seen->etag->starts_with("W/")) << seen->etag.value_or("none");
  // The folder exists now: MKCOL answers 405, PROPFIND confirms it.
  auto second = rs::upload(r, *seen, sealed_backup(3), {});
  // After this upload the tag and digest in seen are out of date; the checks below rely on that.
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  // Another writer in between: the version no longer matches.
  EXPECT_EQ(rs::upload(r, *seen, sealed_backup(4), {}).error().message(),
            "远端备份已变化，请重新检查并确认上传。");
  // A download is bound to the version seen as well, so a changed object is refused and not handed
  // over silently.
  EXPECT_EQ(rs::download(r, *seen).error().message(), "远端备份已变化，请重新检查。");
  EXPECT_EQ(rs::download(webdav(apache->endpoint(), "none.kovra-backup", "alice", "wonderland"), rs::Version{})
                .error()
                .message(),
            "远端备份不存在。");
  // The precondition itself: Apache answers 412 to a stale tag.
  auto client = rs::client();
  // Carries the outdated tag on purpose.
  kovra_core::http::Headers h{{"if-match", *seen->etag}};
  auto put = rs::request(*client, r, "PUT", *rs::url(r), "x", h);
  put->body = "x";
  // The request is sent directly, not through upload, whose own comparison would stop it earlier.
  // This shows that the server enforces if-match for a change that slips in after that comparison.
  EXPECT_EQ(client->http.send(*put)->status, 412);
}

TEST_F(WebDav, WrongPasswordIsAnHttpStatus) {
  const rs::Remote r = webdav(apache->endpoint(), "x.kovra-backup", "alice", "wrong");
  // A refused login is reported with its status and is not taken for a missing object, which would
  // invite an upload.
  EXPECT_EQ(rs::inspect(r).error().message(), "读取远端备份失败（HTTP 401）。");
}

// ---- S3 on s3rver --------------------------------------------------------------------

TEST(S3, UploadThenDownloadOnS3rver) {
  // Runs the same round trip as on Apache, against a server that checks signatures.
  S3rver server;
  if (!server.ready()) FAIL() << "s3rver not installed (tests/peers-s3)";
  // A wrong secret is refused: the server checks signatures.
  EXPECT_EQ(rs::inspect(s3(server.endpoint(), "a.kovra-backup", "not the secret")).error().message(),
            "读取远端备份失败（HTTP 403）。");
  // The second key has a space, parentheses and a plus sign. The path that is signed and the path
  // that is sent have to encode them alike, or the server answers with a signature error.
  for (const std::string key : {"dir/plain.kovra-backup", "dir/copy (1)+more.kovra-backup"}) {
    SCOPED_TRACE(key);
    const rs::Remote r = s3(server.endpoint(), key);
    auto before = rs::inspect(r);
    ASSERT_TRUE(before.ok()) << before.error().to_string();
    EXPECT_FALSE(before->exists);
    const std::string bytes = sealed_backup();
    // The version passed on says the object is absent, so this is a first upload and not an
    // overwrite.
    auto sent = rs::upload(r, *before, bytes, {});
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    auto seen = rs::inspect(r);
    ASSERT_TRUE(seen.ok());
    // Compares with a digest worked out locally, not with the one upload returned.
    EXPECT_EQ(seen->sha256, rs::digest(bytes));
    auto got = rs::download(r, *seen);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, bytes);
  }
}

// ---- answers only a stub gives ----------------------------------------------------------

struct Stub {
  // A tiny WebDAV store with one object. GET serves it with the tag and PUT replaces it, so an
  // upload can read back what it wrote; a test changes the fields to make one step go wrong.
  HttpServer server;
  std::string object = "stored bytes";
  // No value leaves the ETag header out of the answer altogether. The tag does not change after a
  // PUT.
  std::optional<std::string> etag = "\"v1\"";
  HttpReply put_reply = reply(201);
  // Makes the store keep other bytes than it received while still answering with success.
  bool change_on_put = false;

  // The handlers capture this, so the object has to stay where it was built for as long as the
  // server can be asked.
  Stub() {
    server.on("GET", "/dav/x.kovra-backup", [this](const HttpRequest&) {
      HttpReply r = reply(200, {}, object);
      if (etag) r.headers.push_back({"ETag", *etag});
      return r;
    });
    server.on("PUT", "/dav/x.kovra-backup", [this](const HttpRequest& req) {
      // Only a 2xx answer stores anything; after a 412 or 500 the old object is still served.
      if (put_reply.status / 100 == 2) object = change_on_put ? "something else" : req.body;
      return put_reply;
    });
  }
  rs::Remote remote() { return webdav(server.url("/dav/"), "x.kovra-backup"); }
  // Describes the object as it is now, so the upload finds the version unchanged and goes on to
  // the step the case is about.
  rs::Version version() { return rs::Version{true, etag, rs::digest(object)}; }
};

// The cases follow an overwrite through its stages: a usable tag, the answer to PUT, then reading
// back. 412 and 409 share a message, as both count as a concurrent change, while the read-back
// case shows that a 201 alone is not taken as proof.
TEST(UploadAnswers, EachEndsWithItsMessage) {
  struct Case {
    std::string what;
    std::function<void(Stub&)> setup;
    std::string message;
  } cases[] = {
      {"no tag", [](Stub& s) { s.etag.reset(); }, "远端未提供强 ETag，无法安全覆盖；请改用新对象路径。"},
      {"weak tag", [](Stub& s) { s.etag = "W/\"v1\""; }, "远端未提供强 ETag，无法安全覆盖；请改用新对象路径。"},
      {"412", [](Stub& s) { s.put_reply = reply(412); }, "远端发生并发修改，已停止覆盖，请重新检查。"},
      {"409", [](Stub& s) { s.put_reply = reply(409); }, "远端发生并发修改，已停止覆盖，请重新检查。"},
      {"500", [](Stub& s) { s.put_reply = reply(500); }, "上传失败（HTTP 500）。请检查远端后再操作。"},
      {"read-back differs", [](Stub& s) { s.change_on_put = true; },
       "上传后远端内容与本地哈希不一致，请保留现场并重新检查。"},
      {"accepted", [](Stub&) {}, "ok"},
  };
  for (const Case& c : cases) {
    // A new stub for each case, because the setup and the upload both alter it.
    Stub stub;
    c.setup(stub);
    auto r = rs::upload(stub.remote(), stub.version(), "new bytes", {});
    EXPECT_EQ(r.ok() ? "ok" : r.error().message(), c.message) << c.what;
  }
}

TEST(ReadAnswers, LimitsStallsAndRedirects) {
  HttpServer server;
  server.on("GET", "/big", [](const HttpRequest&) {
    HttpReply r = reply(200);
    // One byte above the limit is announced while the body stays empty, so the refusal has to come
    // from the announced length and not from counting received bytes.
    r.announced_length = rs::kMaxObjectBytes + 1;
    return r;
  });
  server.on("GET", "/moved", [](const HttpRequest&) { return reply(302, {{"Location", "/big"}}); });
  server.on("GET", "/stall", [](const HttpRequest&) {
    HttpReply r = reply(200);
    // The second part comes after 2000 ms, well past the 300 ms of silence allowed by the options
    // below.
    r.chunks = {{std::chrono::milliseconds(0), "part"}, {std::chrono::milliseconds(2000), "rest"}};
    return r;
  });
  server.on("GET", "/missing", [](const HttpRequest&) { return reply(404, {}, "no"); });
  rs::SyncOptions quick;
  // Shortens the stall limit so that the test need not wait for the default one.
  quick.stall = std::chrono::milliseconds(300);
  auto inspect = [&](std::string key) {
    auto v = rs::inspect(webdav(server.url("/"), key), quick);
    return v.ok() ? std::string(v->exists ? "exists" : "absent") : v.error().message();
  };
  EXPECT_EQ(inspect("big"), "远端备份超过 160 MiB。");
  EXPECT_EQ(inspect("moved"), "读取远端备份失败（HTTP 302）。");
  // Still one request, the one made by inspect("big"): the redirect to the same path was reported
  // and not followed.
  EXPECT_EQ(server.count("/big"), 1u);
  EXPECT_EQ(inspect("stall"), "远端备份传输停滞，未保存本地文件。");
  // 404 is the one error status here that means "absent", a normal result and not a failure.
  EXPECT_EQ(inspect("missing"), "absent");
  // Expects no listener on port 1 of this machine, so there is no HTTP status to report and the
  // general network message is used.
  EXPECT_EQ(rs::inspect(webdav("http://127.0.0.1:1/", "x")).error().message(),
            "读取远端备份失败，请检查网络与访问权限。");
}

TEST(Folders, MkcolThenPropfind) {
  HttpServer server;
  std::vector<std::string> seen;
  // Builds a handler that notes the request and answers with the given status. The status is
  // copied into the handler and seen is held by reference, so the list shows the order across
  // handlers.
  auto log = [&](int status) {
    return [&seen, status](const HttpRequest& r) {
      seen.push_back(r.method + " " + r.path + (r.header("depth") ? " depth=" + *r.header("depth") : ""));
      return reply(status);
    };
  };
  // 405 to MKCOL can mean that the folder is already there, so a PROPFIND has to confirm it; 207
  // does.
  server.on("MKCOL", "/a/", log(405));
  server.on("PROPFIND", "/a/", log(207));
  server.on("MKCOL", "/a/b/", log(201));
  auto client = rs::client();
  EXPECT_TRUE(rs::ensure_directories(*client, webdav(server.url("/"), "a/b/c.kovra-backup")).ok());
  // Parents come before children, and the last segment is the object itself, so no folder is made
  // for it. The 201 for /a/b/ needs no PROPFIND.
  EXPECT_EQ(seen, (std::vector<std::string>{"MKCOL /a/", "PROPFIND /a/ depth=0", "MKCOL /a/b/"}));
  // Here the check finds nothing, so creation has failed. The message carries the 409 from MKCOL,
  // not the 404 from the check.
  server.on("MKCOL", "/x/", log(409));
  server.on("PROPFIND", "/x/", log(404));
  EXPECT_EQ(rs::ensure_directories(*client, webdav(server.url("/"), "x/y")).error().message(),
            "WebDAV 目录创建失败（HTTP 409）。");
}

TEST(Requests, BasicCredentialsOnlyWithAUserName) {
  HttpServer server;
  std::optional<std::string> auth;
  // Answering 404 is enough, because inspect treats it as a valid "absent" and the test is about
  // the request header.
  server.on("GET", "/k", [&](const HttpRequest& r) {
    auth = r.header("authorization");
    return reply(404);
  });
  // An empty password still counts as credentials when there is a user name: "alice:" is sent with
  // nothing after the colon.
  ASSERT_TRUE(rs::inspect(webdav(server.url("/"), "k", "alice", "")).ok());
  EXPECT_EQ(auth, "Basic " + kovra_core::encoding::base64_encode("alice:"));
  ASSERT_TRUE(rs::inspect(webdav(server.url("/"), "k")).ok());
  // The handler overwrites auth on every request, so an empty value here shows that the second
  // request arrived without the header.
  EXPECT_EQ(auth, std::nullopt);
}

TEST(SaveDownload, ChecksTheTargetAndThePassphrase) {
  TempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "out" / "folder.kovra-backup");
  // A link outside the data folder that leads into it, for the check on the real location further
  // down.
  fs::create_directory_symlink(dir / "data", dir / "out" / "data-link");
  const std::string bytes = sealed_backup();
  // The data folder and the bytes stay fixed; the cases vary the target and the passphrase.
  auto save = [&](const fs::path& p, std::string_view pass = "sync passphrase") {
    auto r = rs::save_download(dir / "data", p, bytes, pass);
    return r.ok() ? "ok" : r.error().message();
  };
  EXPECT_EQ(save(dir / "out" / "x.kovra-backup", "wrong passphrase"), "口令不正确，或备份已损坏。");
  // The passphrase is tried before anything is left at the target, so a refused download leaves no
  // file behind.
  EXPECT_FALSE(fs::exists(dir / "out" / "x.kovra-backup"));
  // The extension is compared with its case, so the upper-case form is refused.
  EXPECT_EQ(save(dir / "out" / "x.KOVRA-BACKUP"), "下载文件应使用 .kovra-backup 扩展名。");
  EXPECT_EQ(save(dir / "out" / "folder.kovra-backup"), "下载目标必须为普通文件。");
  // The path looks as if it were outside the data folder, but the link is resolved before the
  // comparison.
  EXPECT_EQ(save(dir / "out" / "data-link" / "x.kovra-backup"), "请将备份下载至应用数据目录以外。");
  // The path refused first with the wrong passphrase now works, so the earlier failures left
  // nothing in the way.
  EXPECT_EQ(save(dir / "out" / "x.kovra-backup"), "ok");
}

}  // namespace
}  // namespace kovra_test::sync
