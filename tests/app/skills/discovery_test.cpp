#include "app/skills/discovery.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/mcp_support.h"
#include "core/digest.h"
#include "core/net/url.h"
#include "support/http_server.h"

namespace {

namespace dc = kovra_app::skills::discovery;
namespace rm = kovra_app::skills::remote;
using kovra_core::Result;
using kovra_core::json::Json;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;
using kovra_test::refused_with;

HttpReply json_reply(std::string body, int status = 200) {
  HttpReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

Json entry(std::string skill_id, std::string name, std::string source, Json installs = 7) {
  return Json{{"skillId", std::move(skill_id)}, {"name", std::move(name)}, {"installs", installs},
              {"source", std::move(source)}, {"extra", true}};
}

std::string reply_of(const std::vector<Json>& entries, std::uint64_t count) {
  Json body = {{"skills", Json::array()}, {"count", count}};
  for (const Json& e : entries) body["skills"].push_back(e);
  return body.dump();
}

// A loopback directory that records the queries it was asked.
struct FakeDirectory {
  FakeDirectory() {
    server.on("GET", "/api/search", [this](const HttpRequest& r) {
      std::lock_guard lock(m);
      queries.push_back(r.query);
      agents.push_back(r.header("User-Agent").value_or(""));
      return json_reply(body, status);
    });
  }
  dc::Directory directory() const { return {server.url("/api/search"), "技能目录", ""}; }
  std::vector<std::string> asked() {
    std::lock_guard lock(m);
    return queries;
  }
  HttpServer server;
  std::mutex m;
  std::vector<std::string> queries;
  std::vector<std::string> agents;
  std::string body = reply_of({entry("pdf", "PDF", "o/r")}, 1);
  int status = 200;
};

TEST(SkillDirectory, QueryAndOffsetBounds) {
  FakeDirectory dir;
  std::string cjk66;
  for (int i = 0; i < 66; ++i) cjk66 += "技";
  struct Case {
    std::string query;
    std::uint64_t offset;
    std::string sent;  // empty: refused before anything is sent
  };
  const Case cases[] = {
      {" ab ", 0, "q=ab&limit=20&offset=0"},
      {"\u3000ab\u3000", 0, "q=ab&limit=20&offset=0"},
      {"two words", 40, "q=two+words&limit=20&offset=40"},
      {"a&b=c", 0, "q=a%26b%3Dc&limit=20&offset=0"},
      {"ab", 10000, "q=ab&limit=20&offset=10000"},
      {cjk66, 0, "q=" + std::string(kovra_core::url::form_urlencode(cjk66)) + "&limit=20&offset=0"},
      {std::string(200, 'a'), 0, "q=" + std::string(200, 'a') + "&limit=20&offset=0"},
      {"a", 0, ""},
      {"  a  ", 0, ""},
      {cjk66 + "技", 0, ""},
      {std::string(201, 'a'), 0, ""},
      {"a\tb", 0, ""},
      {"a\nb", 0, ""},
      {"a\u0085b", 0, ""},
      {"ab", 10001, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " @" + std::to_string(c.offset));
    const std::size_t before = dir.asked().size();
    Result<dc::SearchResult> r = dc::search(c.query, c.offset, dir.directory());
    if (c.sent.empty()) {
      EXPECT_TRUE(refused_with(r, dc::kQueryMessage));
      EXPECT_EQ(dir.asked().size(), before);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->offset, c.offset);
      ASSERT_EQ(dir.asked().size(), before + 1);
      EXPECT_EQ(dir.asked().back(), c.sent);
    }
  }
  EXPECT_EQ(dir.agents.front(), "Kovra-Desktop");
}

TEST(SkillDirectory, RowsOfAReply) {
  std::vector<Json> entries = {
      entry("pdf", "PDF\nreader\u0085", "o/r"),
      entry(".hidden", "x", "o/r"),
      entry("", "x", "o/r"),
      entry(std::string(101, 'a'), "x", "o/r"),
      entry(std::string(100, 'a'), std::string(200, 'n'), "o/r"),
      entry("a/b", "x", "o/r"),
      entry("a b", "x", "o/r"),
      entry("x.y-z_1", "dots", "https://github.com/o/r.git"),
      entry("pdf", "x", "o.x/r"),
      entry("pdf", "x", "o/r/tree/main"),
      entry("pdf", "x", "http://github.com/o/r"),
  };
  while (entries.size() < 60) entries.push_back(entry("s" + std::to_string(entries.size()), "n", "o/r"));
  FakeDirectory dir;
  dir.body = reply_of(entries, 12345);
  Result<dc::SearchResult> r = dc::search("pdf", 20, dir.directory());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->total, 12345u);
  EXPECT_EQ(r->offset, 20u);
  // 50 entries are looked at; 8 of them are dropped.
  ASSERT_EQ(r->skills.size(), 42u);
  EXPECT_EQ(r->skills[0].name, "PDFreader");
  EXPECT_EQ(r->skills[0].id, kovra_core::digest::sha256_hex("o/r:pdf"));
  EXPECT_EQ(r->skills[1].name, std::string(160, 'n'));
  EXPECT_EQ(r->skills[2].skill_id, "x.y-z_1");
  EXPECT_EQ(r->skills[2].source, (rm::RemoteSource{"https://github.com/o/r.git", "", ""}));
  EXPECT_EQ(r->skills[2].id, kovra_core::digest::sha256_hex("https://github.com/o/r.git:x.y-z_1"));
  EXPECT_EQ(r->skills.back().skill_id, "s49");
  const std::string written = kovra_core::json::write(*r).dump();
  EXPECT_EQ(written.rfind(R"({"skills":[{"id":")" + r->skills[0].id + R"(","name":"PDFreader")", 0), 0u);
  EXPECT_EQ(written.substr(written.size() - 30), R"(}}],"total":12345,"offset":20})");
  EXPECT_EQ(kovra_core::json::write(r->skills[0]).dump(),
            R"({"id":")" + r->skills[0].id +
                R"(","name":"PDFreader","skill_id":"pdf","installs":7,"source":{"repository":"o/r","reference":"","path":""}})");
}

TEST(SkillDirectory, RefusedReplies) {
  FakeDirectory dir;
  const std::string formats[] = {
      R"({"skills":[]})",
      R"({"skills":[],"count":-1})",
      R"({"skills":[{"skillId":"a","name":"a","installs":"7","source":"o/r"}],"count":1})",
      R"({"skills":[{"skillId":"a","name":"a","source":"o/r"}],"count":1})",
      R"({"skills":[],"count":1,"count":2})",
      R"({"skills":[],"count":1} x)",
      "[]",
      "not json",
  };
  for (const std::string& body : formats) {
    SCOPED_TRACE(body);
    dir.body = body;
    EXPECT_TRUE(refused_with(dc::search("pdf", 0, dir.directory()), dc::kFormatMessage));
  }
  dir.body = "  " + reply_of({}, 0) + "\n";
  EXPECT_TRUE(dc::search("pdf", 0, dir.directory()).ok());

  dir.status = 404;
  EXPECT_TRUE(refused_with(dc::search("pdf", 0, dir.directory()), "GitHub 下载失败（HTTP 404）。"));
  dir.status = 302;
  EXPECT_TRUE(refused_with(dc::search("pdf", 0, dir.directory()), "GitHub 下载失败（HTTP 302）。"));
  dir.status = 200;
  // A reply of exactly 2 MiB is read; one byte more is refused.
  const std::string head = reply_of({}, 0);
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    dir.body = head + std::string(dc::kMaxReplyBytes - head.size() + extra, ' ');
    Result<dc::SearchResult> r = dc::search("pdf", 0, dir.directory());
    if (extra == 0) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      EXPECT_TRUE(refused_with(r, rm::kTooLargeMessage));
    }
  }

  const std::string closed = "http://127.0.0.1:" + std::to_string(kovra_test::closed_port()) + "/api/search";
  EXPECT_TRUE(refused_with(dc::search("pdf", 0, {closed, "技能目录", ""}),
                           "无法连接 技能目录，请稍后重试或使用 GitHub 安装入口。"));
  EXPECT_TRUE(refused_with(dc::search("pdf", 0, {"not a url", "x", ""}), dc::kAddressMessage));
  // The display name is the host unless a build names it.
  EXPECT_EQ(dc::Directory::standard().search_url, "https://" + dc::Directory::standard().display_name + "/api/search");
}

}  // namespace
