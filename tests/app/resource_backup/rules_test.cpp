/*
 * Checks the rules a backup archive has to meet before it is accepted: the path and name checks on
 * skills, the refusals of rb::validate with its size and count limits, and the rewriting that
 * rb::normalize does to a store. The archive tests start from base(), a minimal archive that
 * validates, change it in place and compare the text from refusal(). Expected texts are the exact
 * messages, so rewording one in the validator means changing it here too. Each test builds its own
 * data, so none depends on the order they run in.
 */
#include "app/resource_backup/resource_backup.h"
#include "backup_fixture.h"
#include "core/encoding.h"

namespace kovra_test::backup {
namespace {

namespace encoding = kovra_core::encoding;

// The three stores have to be there even when they hold nothing. The "valid" case below pins that
// this archive passes unchanged, so a refusal in another case comes from that case's change.
rb::Archive base() {
  rb::Archive a;
  a.created_at = "2026-01-02T03:04:05+00:00";
  a.stores[std::string(rb::kMcpStore)] = Json::object({{"servers", Json::object()}});
  a.stores[std::string(rb::kPromptStore)] = Json::object({{"prompts", Json::object()}});
  a.stores[std::string(rb::kProjectStore)] = Json::object({{"projects", Json::object()}});
  return a;
}

// Skill files are held as base64 text, so the content is encoded here. The operator[] calls create
// the skill on first use.
void add_skill(rb::Archive& a, const std::string& name) {
  a.skills[name]["SKILL.md"] = encoding::base64_encode("# " + name);
}

// Folds success and failure into one string, so a table can expect "ok" or a message in the same
// column.
std::string refusal(const rb::Archive& a) {
  auto r = rb::validate(a);
  return r.ok() ? "ok" : r.error().message();
}

TEST(SkillNames, PathsThatRestoreEverywhere) {
  // Reserved device names are refused in any folder, in either case and with an extension
  // (notes/con.txt, CON, lpt9.log), while com0 is not reserved. A segment may not end in a dot or
  // a space, and the bytes C2 85 are a control character in UTF-8, refused like the tab.
  struct Case {
    std::string_view path;
    bool ok;
  } cases[] = {
      {"SKILL.md", true},         {"docs/a.md", true},      {"文档/说明.md", true},
      {"notes/con.txt", false},   {"CON", false},           {"lpt9.log", false},
      {"com0", true},             {"a/b.", false},          {"a /b", false},
      {"x:y", false},             {"a\\b", false},          {"/a", false},
      {"a//b", false},            {"a/", false},            {"./a", false},
      {"a/../b", false},          {"tab\there", false},     {"c1\xC2\x85x", false},
      {"q?", false},              {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(rb::safe_skill_file(c.path), c.ok) << c.path;
  std::string deep;
  // Builds 17 segments, "d" and then sixteen times "/d". That is 33 characters, far below the
  // length limit tested next, so the refusal of an 18th segment is due to depth alone.
  for (int i = 0; i < 17; ++i) deep += (i ? "/d" : "d");
  EXPECT_TRUE(rb::safe_skill_file(deep));
  EXPECT_FALSE(rb::safe_skill_file(deep + "/d"));
  EXPECT_TRUE(rb::safe_skill_file(std::string(200, 'a')));
  EXPECT_FALSE(rb::safe_skill_file(std::string(201, 'a')));

  // Skill names are held to a narrower set than file paths: non-ASCII text passes as a path above
  // but not as a name, and a leading dot is refused.
  struct Name {
    std::string_view name;
    bool ok;
  } names[] = {{"demo", true},  {"my-skill_1.0", true}, {".hidden", false}, {"has space", false},
               {"con", false},  {"a.", false},          {"技能", false},     {"", false}};
  for (const Name& n : names) EXPECT_EQ(rb::skill_name(n.name), n.ok) << n.name;
  EXPECT_TRUE(rb::skill_name(std::string(100, 'a')));
  EXPECT_FALSE(rb::skill_name(std::string(101, 'a')));
}

TEST(ArchiveRules, RefusalsOfEachStep) {
  // The message shows which step refused, so a case must get past the earlier steps to prove its
  // own.
  struct Case {
    std::string what;
    std::function<void(rb::Archive&)> change;
    std::string message;
  } cases[] = {
      {"valid", [](rb::Archive&) {}, "ok"},
      {"version 2", [](rb::Archive& a) { a.version = 2; }, "备份版本或资源数量无效。"},
      {"fourth store", [](rb::Archive& a) { a.stores["x"] = Json::object(); }, "备份版本或资源数量无效。"},
      {"provider key mismatch",
       [](rb::Archive& a) { a.providers.emplace("p2", rb::Provider{provider("p1"), kovra_core::SecretString(std::string_view("k"))}); },
       "备份服务商或密钥格式无效。"},
      {"blank key",
       [](rb::Archive& a) { a.providers.emplace("p1", rb::Provider{provider("p1"), kovra_core::SecretString(std::string_view("   "))}); },
       "备份服务商或密钥格式无效。"},
      {"tab in key",
       [](rb::Archive& a) { a.providers.emplace("p1", rb::Provider{provider("p1"), kovra_core::SecretString(std::string_view("a\tb"))}); },
       "备份服务商或密钥格式无效。"},
      {"gateway to a provider of another client",
       [](rb::Archive& a) {
         // The provider exists, but it belongs to the client "claude" while the gateway lists it
         // under "codex". An existing id is therefore not enough; the client has to match as well.
         a.providers.emplace("p1", rb::Provider{provider("p1", "claude"), kovra_core::SecretString(std::string_view("k"))});
         a.gateways["g"] = ProviderGateway{"g", "r", "G", {{"codex", "p1"}}};
       },
       "备份统一网关引用无效。"},
      {"gateway with empty id",
       [](rb::Archive& a) {
         // An empty gateway id is accepted as long as the map key equals it and the provider
         // reference holds.
         a.providers.emplace("p1", rb::Provider{provider("p1"), kovra_core::SecretString(std::string_view("k"))});
         a.gateways[""] = ProviderGateway{"", "r", "G", {{"codex", "p1"}}};
       },
       "ok"},
      {"store missing",
       [](rb::Archive& a) {
         // One store is swapped for another to keep the count at three. Erasing alone would change
         // the count, which has a message of its own, as "fourth store" shows.
         a.stores.erase(std::string(rb::kMcpStore));
         a.stores["other"] = Json::object();
       },
       "备份缺少资源库。"},
      {"executable without slash", [](rb::Archive& a) { add_skill(a, "demo"); a.executable.insert("demo"); },
       "技能执行权限记录无效。"},
      {"executable of no file", [](rb::Archive& a) { add_skill(a, "demo"); a.executable.insert("demo/run.sh"); },
       "技能执行权限指向不存在的文件。"},
      {"Demo and demo", [](rb::Archive& a) { add_skill(a, "Demo"); add_skill(a, "demo"); },
       "备份技能目录或说明无效。"},
      {"no SKILL.md", [](rb::Archive& a) { a.skills["demo"]["skill.md"] = "QQ=="; }, "备份技能目录或说明无效。"},
      {"Readme and README",
       [](rb::Archive& a) {
         // These two names differ in case alone and would land on one file where the file system
         // ignores case.
         add_skill(a, "demo");
         a.skills["demo"]["Readme.md"] = "QQ==";
         a.skills["demo"]["README.md"] = "QQ==";
       },
       "备份技能路径无效或存在大小写冲突。"},
      {"con.txt", [](rb::Archive& a) { add_skill(a, "demo"); a.skills["demo"]["notes/con.txt"] = "QQ=="; },
       "备份技能路径无效或存在大小写冲突。"},
      {"composed and decomposed",
       [](rb::Archive& a) {
         // Both names display alike, one with a single accented letter and one with a plain letter
         // plus a combining accent. They count as the same path.
         add_skill(a, "demo");
         a.skills["demo"]["caf\u00e9.md"] = "QQ==";
         a.skills["demo"]["cafe\u0301.md"] = "QQ==";
       },
       "备份技能路径无效或存在大小写冲突。"},
      {"COM\u00b9.txt", [](rb::Archive& a) { add_skill(a, "demo"); a.skills["demo"]["COM\u00b9.txt"] = "QQ=="; },
       "备份技能路径无效或存在大小写冲突。"},
      {"content not base64", [](rb::Archive& a) { add_skill(a, "demo"); a.skills["demo"]["a"] = "QQ"; },
       "备份技能内容编码无效。"},
      {"SKILL.md not UTF-8", [](rb::Archive& a) { a.skills["demo"]["SKILL.md"] = encoding::base64_encode("\xff"); },
       "技能说明必须是 512 KiB 以内的 UTF-8 文本。"},
      {"file and folder",
       [](rb::Archive& a) {
         // "docs" would have to be a file and a folder at once. The folder is spelled "Docs" to
         // show that this comparison ignores case too.
         add_skill(a, "demo");
         a.skills["demo"]["docs"] = "QQ==";
         a.skills["demo"]["Docs/a.md"] = "QQ==";
       },
       "技能文件与目录发生冲突。"},
  };
  for (const Case& c : cases) {
    // A fresh archive for each case keeps one change from leaking into the next.
    rb::Archive a = base();
    c.change(a);
    EXPECT_EQ(refusal(a), c.message) << c.what;
  }
}

TEST(ArchiveRules, SkillSizeLimitsAreExact) {
  rb::Archive a = base();
  add_skill(a, "demo");
  // The limit counts decoded bytes, so the size of SKILL.md is taken after decoding: "# demo" is 6
  // bytes.
  const std::size_t skill_md = encoding::base64_decode(a.skills["demo"]["SKILL.md"])->size();
  // A limit of 64 KiB stands for the 32 MiB one the rules have unless told.
  EXPECT_EQ(rb::kMaxSkillFileBytes, 32u * 1024 * 1024);
  const std::size_t limit = 64u * 1024;
  const auto refusal_within = [&] {
    auto r = rb::validate(a, limit);
    return r.ok() ? std::string("ok") : r.error().message();
  };
  // 65536 - 6 = 65530 bytes bring the two files to exactly the limit, which passes. One byte more,
  // 65531, makes 65537 and is refused, so the sizes are added up across files.
  a.skills["demo"]["big"] = encoding::base64_encode(std::string(limit - skill_md, 'x'));
  EXPECT_EQ(refusal_within(), "ok");
  a.skills["demo"]["big"] = encoding::base64_encode(std::string(limit - skill_md + 1, 'x'));
  EXPECT_EQ(refusal_within(), "备份技能内容超出容量限制。");
  // The same archive passes without the second argument, so the refusal above came from the
  // lowered limit.
  EXPECT_EQ(refusal(a), "ok");
}

TEST(ArchiveRules, CountsOfProviders) {
  rb::Archive a = base();
  // 2001 providers, each valid and stored under its own id, so that the count is the one thing
  // wrong. Removing p0 leaves 2000, the highest number accepted.
  for (int i = 0; i < 2001; ++i) {
    const std::string id = "p" + std::to_string(i);
    a.providers.emplace(id, rb::Provider{provider(id), kovra_core::SecretString(std::string_view("k"))});
  }
  EXPECT_EQ(refusal(a), "备份版本或资源数量无效。");
  a.providers.erase("p0");
  EXPECT_EQ(refusal(a), "ok");
}

TEST(StoreNormalForm, McpServersArriveDisabledInTheirOwnClient) {
  const Json spec = Json::object({{"command", "node"}});
  // The key is the source and the id joined by a colon. The record arrives switched on for two
  // clients and with a stale revision, which normalize must not carry over.
  Json store = Json::object(
      {{"servers",
        Json::object({{"codex:fs", Json::object({{"id", "fs"},
                                                 {"source", "codex"},
                                                 {"spec", spec},
                                                 {"targets", Json::object({{"codex", true}, {"claude", true}})},
                                                 {"revision", "old"}})}})}});
  auto normal = rb::normalize(rb::kMcpStore, store);
  ASSERT_TRUE(normal.ok()) << normal.error().to_string();
  const Json& server = (*normal)["servers"]["codex:fs"];
  // The entry for the server's own source stays but is switched off, and the one for "claude" is
  // dropped.
  EXPECT_EQ(server["targets"], Json::object({{"codex", false}}));
  // The revision is computed again from the spec; the "old" in the input is ignored.
  EXPECT_EQ(server["revision"], kovra_app::mcp::revision(spec));

  // The same record under "claude:fs" contradicts its source "codex" and is refused, not repaired.
  Json moved = Json::object({{"servers", Json::object({{"claude:fs", store["servers"]["codex:fs"]}})}});
  EXPECT_EQ(rb::normalize(rb::kMcpStore, moved).error().message(), "备份中的 MCP 标识或配置无效。");
  EXPECT_EQ(rb::normalize(rb::kMcpStore, Json::array()).error().message(), "备份中的 MCP 库格式无效。");
  EXPECT_EQ(rb::normalize("other.json", store).error().message(), "未知资源库。");
}

}  // namespace
}  // namespace kovra_test::backup
