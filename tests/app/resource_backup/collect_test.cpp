/*
 * Checks what an export puts into a backup file and what makes it refuse. The fixture holds two
 * providers and a gateway that joins them; a test adds resources or spoils something, exports, and
 * compares the result or the exact message. The refusal tables come in two kinds, one varying the
 * target path and passphrase, the other the content of the installation. The remaining tests probe
 * the limits on skill folders and a data directory reached through a link.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/mcp/store.h"
#include "app/resource_backup/resource_backup.h"
#include "backup_fixture.h"

namespace kovra_test::backup {
namespace {

class Export : public ::testing::Test {
 protected:
  // The outside folder is made here because an export does not create a missing parent folder.
  // Nothing is saved to settings.json, as the export takes the settings as an argument.
  void SetUp() override {
    fs::create_directories(home.outside());
    home.add_provider(provider("p1"), "sk-one");
    home.add_provider(provider("p2", "claude"), "sk-two");
    // The gateway refers to providers by id, one per agent: codex to p1 and claude to p2, matching
    // the agents given above.
    home.settings.provider_gateways["g1"] = ProviderGateway{"g1", "r", "Both", {{"codex", "p1"}, {"claude", "p2"}}};
  }
  kovra_core::Result<rb::Exported> run(const fs::path& target, std::string_view pass = kPassphrase) {
    return rb::export_backup(home.data(), home.settings, home.vault(), target, pass);
  }
  // Gives "ok" on success, so one string comparison covers both outcomes.
  std::string refusal(const fs::path& target, std::string_view pass = kPassphrase) {
    auto r = run(target, pass);
    return r.ok() ? "ok" : r.error().message();
  }
  Install home;
};

TEST_F(Export, WritesAPrivateFileThatOpensToEveryResource) {
  home.add_prompt("hello", "Hello");
  home.add_mcp("fs");
  home.add_skill("demo");
  const fs::path target = home.outside() / "all.kovra-backup";
  // The target exists beforehand with looser permissions, so the checks below also prove that an
  // export replaces the old content and narrows 0644 to 0600.
  write_file(target, "old", 0644);
  auto exported = run(target);
  ASSERT_TRUE(exported.ok()) << exported.error().to_string();
  // Two providers, one gateway, one prompt, one MCP server and one skill make 6. A skill counts
  // once, however many files it has.
  EXPECT_EQ(exported->resources, 2u + 1u + 1u + 1u + 1u);
  // The folder part of the reported path has its links resolved, so the expected path must be made
  // canonical too, for instance where the temporary directory itself sits behind a link.
  EXPECT_EQ(exported->path, (fs::canonical(home.outside()) / "all.kovra-backup").string());
  EXPECT_EQ(exported->sha256, rb::digest(read_file(target)));
  EXPECT_EQ(mode_of(target), 0600u);
  auto archive = rb::open(read_file(target), kPassphrase);
  ASSERT_TRUE(archive.ok()) << archive.error().to_string();
  EXPECT_EQ(archive->providers.at("p2").key.view(), "sk-two");
  EXPECT_EQ(archive->gateways.at("g1").name, "Both");
  // Execute permission is kept as a set of paths that begin with the skill's name. SKILL.md was
  // written with 0600 and so is absent.
  EXPECT_EQ(archive->executable, std::set<std::string>{"demo/scripts/run.sh"});
  EXPECT_EQ(archive->skills.at("demo").size(), 2u);
  // The fixture turned the server on for codex and claude. The archive holds codex alone, and
  // turned off.
  EXPECT_EQ(archive->stores.at("mcp/servers.json")["servers"]["codex:fs"]["targets"],
            Json::object({{"codex", false}}));

  // A second export: another file, the same count.
  auto again = run(target);
  ASSERT_TRUE(again.ok());
  // The same content under the same passphrase seals to different bytes, so two backups cannot be
  // compared by their digest.
  EXPECT_NE(again->sha256, exported->sha256);
  EXPECT_EQ(again->resources, exported->resources);
}

TEST_F(Export, ChecksTheTargetBeforeReadingAnything) {
  fs::create_directories(home.outside() / "folder.kovra-backup");
  // A link outside that leads into the data directory: the target's folder has to be resolved
  // before it is compared, or the backup would land among the data.
  fs::create_directory_symlink(home.data(), home.outside() / "data-link");
  write_file(home.outside() / "real", "x");
  // The link leads to a regular file and is still refused, so the check looks at the link itself.
  fs::create_symlink(home.outside() / "real", home.outside() / "link.kovra-backup");
  struct Case {
    fs::path target;
    std::string pass;
    std::string message;
  } cases[] = {
      {home.outside() / "x.txt", "short", "备份口令应为 12 至 1024 字节。"},
      {home.outside() / "x.KOVRA-BACKUP", std::string(kPassphrase), "备份文件应使用 .kovra-backup 扩展名。"},
      {home.outside() / "backup", std::string(kPassphrase), "备份文件应使用 .kovra-backup 扩展名。"},
      {home.outside() / ".kovra-backup", std::string(kPassphrase), "备份文件应使用 .kovra-backup 扩展名。"},
      {"x.kovra-backup", std::string(kPassphrase), "请选择备份保存位置。"},
      {home.data() / "x.kovra-backup", std::string(kPassphrase), "请将备份保存到应用数据目录以外。"},
      {home.outside() / "data-link" / "x.kovra-backup", std::string(kPassphrase), "请将备份保存到应用数据目录以外。"},
      {home.outside() / "folder.kovra-backup", std::string(kPassphrase), "备份目标必须是普通文件。"},
      {home.outside() / "link.kovra-backup", std::string(kPassphrase), "备份目标必须是普通文件。"},
  };
  // The first case breaks two rules, a short passphrase and a wrong extension, and expects the
  // passphrase message, which fixes the order of those checks. The extension is matched by exact
  // case, and a name that is nothing but ".kovra-backup" has no extension.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.target, c.pass), c.message) << c.target;
  // A missing folder is reported as an input/output error; the code is compared and not the text.
  EXPECT_EQ(run(home.outside() / "missing" / "x.kovra-backup").error().code(), kovra_core::ErrorCode::Io);
}

// The refusal of a skill file whose name cannot be restored everywhere.
std::string unportable(const std::string& skill, const std::string& file) {
  return "技能 " + skill + " 的文件名 " + file +
         " 不能跨平台恢复（保留设备名、特殊字符、末尾的点或空格，或与其他文件仅大小写不同），未创建备份。";
}

TEST_F(Export, RefusesWhatCannotBeCollected) {
  const fs::path target = home.outside() / "x.kovra-backup";
  struct Case {
    std::string what;
    // Spoils an installation that so far holds one provider with its key. The first case changes
    // nothing and shows that this starting point can be exported.
    std::function<void(Install&)> change;
    std::string message;
  } cases[] = {
      {"only providers", [](Install&) {}, "ok"},
      {"key missing", [](Install& h) { (void)h.vault().remove("local-provider-key-p1"); },
       "有服务商密钥缺失，请补齐密钥后再备份。"},
      {"MCP journal", [](Install& h) { write_file(h.data() / "mcp" / "servers.transaction.json", "{}"); },
       "存在未完成的客户端配置事务，请先进入对应资源页恢复后再备份。"},
      {"restore journal", [](Install& h) { write_file(h.data() / "resource-restore.json", "{}"); },
       "有未完成的资源恢复，请重新启动应用处理恢复记录。"},
      {"store not JSON", [](Install& h) { write_file(h.data() / "prompt-library" / "prompts.json", "{"); },
       "本机资源库格式无效，请先修复。"},
      {"stray file", [](Install& h) { h.add_skill("demo"); write_file(h.skill("") / ".DS_Store", "x"); },
       "技能目录含不受支持的内容：.DS_Store。"},
      {"skill named con", [](Install& h) { h.add_skill("con"); }, "技能目录含不受支持的内容：con。"},
      {"symbolic link",
       [](Install& h) {
         h.add_skill("demo");
         // The link is relative to the scripts folder, where there is no SKILL.md, so it leads
         // nowhere. The refusal must come from the entry being a link, without following it.
         fs::create_symlink("SKILL.md", h.skill("demo") / "scripts" / "link");
       },
       "技能包含符号链接，未创建备份。"},
      {"socket",
       [](Install& h) {
         h.add_skill("demo");
         const std::string path = (h.skill("demo") / "sock").string();
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // sun_path holds only about a hundred bytes, so the temporary directory needs a short
         // path for the socket to land inside the skill.
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
         // Binding creates the entry in the file system, and it stays there after the descriptor
         // is closed, ready for the export to find.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       "技能包含非常规文件。"},
      // A backslash in a file name is refused, not turned into a folder.
      {"backslash", [](Install& h) { h.add_skill("demo"); write_file(h.skill("demo") / "a\\b.md", "x"); },
       unportable("demo", "a\\b.md")},
      {"con.txt", [](Install& h) { h.add_skill("demo"); write_file(h.skill("demo") / "con.txt", "x"); },
       unportable("demo", "con.txt")},
      // Skills placed in the library by hand with names Linux allows: the
      // message names the skill and the file.
      {"colon", [](Install& h) { h.add_skill("demo"); write_file(h.skill("demo") / "a:b.md", "x"); },
       unportable("demo", "a:b.md")},
      {"question mark",
       [](Install& h) { h.add_skill("demo"); write_file(h.skill("demo") / "docs" / "why?.md", "x"); },
       unportable("demo", "docs/why?.md")},
      {"aux.txt", [](Install& h) { h.add_skill("demo"); write_file(h.skill("demo") / "aux.txt", "x"); },
       unportable("demo", "aux.txt")},
      // Windows takes superscript digits for digits, and drops the spaces
      // before an extension.
      {"COM\u00b9.txt", [](Install& h) { h.add_skill("demo"); write_file(h.skill("demo") / "COM\u00b9.txt", "x"); },
       unportable("demo", "COM\u00b9.txt")},
      {"lpt\u00b3", [](Install& h) { h.add_skill("demo"); write_file(h.skill("demo") / "docs" / "lpt\u00b3", "x"); },
       unportable("demo", "docs/lpt\u00b3")},
      {"nul .txt", [](Install& h) { h.add_skill("demo"); write_file(h.skill("demo") / "nul .txt", "x"); },
       unportable("demo", "nul .txt")},
      // One file on macOS: the composed and the decomposed "é".
      {"composed and decomposed",
       [](Install& h) {
         h.add_skill("demo");
         // Needs a file system that keeps both spellings apart. In byte order the decomposed name
         // comes first (e is 0x65, the composed letter starts with 0xC3), and the message names
         // the later one.
         write_file(h.skill("demo") / "caf\u00e9.md", "x");
         write_file(h.skill("demo") / "cafe\u0301.md", "y");
       },
       unportable("demo", "caf\u00e9.md")},
      {"case twins",
       [](Install& h) {
         h.add_skill("demo");
         // Two files exist only on a case-sensitive file system. README sorts before readme, and
         // the later name is the one reported.
         write_file(h.skill("demo") / "README", "x");
         write_file(h.skill("demo") / "readme", "y");
       },
       unportable("demo", "readme")},
      {"file named like a folder",
       [](Install& h) {
         h.add_skill("demo");
         // The clash is between a file and a folder. The folder has no entry of its own in the
         // message; the file inside it is named instead.
         write_file(h.skill("demo") / "Scripts", "x");
       },
       unportable("demo", "scripts/run.sh")},
      {"file name not UTF-8",
       [](Install& h) { h.add_skill("demo"); write_file(h.skill("demo") / "caf\xe9.md", "x"); },
       "技能 demo 的文件名 caf\xef\xbf\xbd.md 不是 UTF-8 编码，未创建备份。"},
      {"skills named but for case", [](Install& h) { h.add_skill("demo"); h.add_skill("Demo"); },
       "技能 Demo 与 demo 的名称仅大小写不同，不能跨平台恢复，未创建备份。"},
      {"no SKILL.md", [](Install& h) { write_file(h.skill("demo") / "README.md", "x"); },
       "备份技能目录或说明无效。"},
      {"query in base URL",
       [](Install& h) { h.settings.local_providers["p1"].base_url = "https://relay.example.com/v1?x=1"; },
       "API 地址不能包含用户名、密码、查询参数或片段。"},
  };
  for (const Case& c : cases) {
    // A new installation per case keeps one change from leaking into the next. The target file is
    // shared, and later cases find the one that the first case wrote.
    Install fresh;
    fresh.add_provider(provider("p1"), "sk-one");
    c.change(fresh);
    auto r = rb::export_backup(fresh.data(), fresh.settings, fresh.vault(), target, kPassphrase);
    EXPECT_EQ(r.ok() ? "ok" : r.error().message(), c.message) << c.what;
    // The route that seals into memory must refuse with the same message as the route that writes
    // a file.
    auto sealed = rb::encrypted_bytes(fresh.data(), fresh.settings, fresh.vault(), kPassphrase);
    EXPECT_EQ(sealed.ok() ? "ok" : sealed.error().message(), c.message) << c.what;
  }
}

TEST_F(Export, SkillDepthAndCountLimits) {
  const fs::path target = home.outside() / "x.kovra-backup";
  home.add_skill("demo");
  fs::path deep = home.skill("demo");
  // Sixteen folders below the skill are the deepest allowed; a file in the seventeenth is refused.
  for (int i = 0; i < 16; ++i) deep /= "d";
  write_file(deep / "f", "x");
  EXPECT_EQ(refusal(target), "ok");
  write_file(deep / "d" / "f", "x");
  EXPECT_EQ(refusal(target), "技能目录超过 16 层。");
  // The deep folders must go first, or the depth refusal would hide the count limit.
  fs::remove_all(home.skill("demo") / "d");
  // The files are empty, so it is the number of entries that reaches the limit and not their size.
  for (int i = 0; i < 998; ++i) write_file(home.skill("demo") / "many" / std::to_string(i), "");
  EXPECT_EQ(refusal(target), "ok");  // 1000 files with SKILL.md and run.sh
  write_file(home.skill("demo") / "many" / "one-more", "");
  EXPECT_EQ(refusal(target), "技能备份超过容量或条目限制。");
}

TEST_F(Export, DataDirectoryBehindALinkIsRefused) {
  Install real;
  const fs::path link = home.outside() / "linked-data";
  // The directory behind the link is a valid installation, which leaves the link as the reason for
  // the refusal.
  fs::create_directory_symlink(real.data(), link);
  auto r = rb::export_backup(link, home.settings, home.vault(), home.outside() / "x.kovra-backup", kPassphrase);
  EXPECT_EQ(r.error().message(), "资源路径包含符号链接，已停止操作。");
  auto p = rb::preview(link, home.settings, home.outside() / "x.kovra-backup", kPassphrase);
  EXPECT_FALSE(p.ok());
}

}  // namespace
}  // namespace kovra_test::backup
