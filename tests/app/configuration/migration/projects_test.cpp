// The project configuration check on real folder trees: trusted projects
// and the folders conversations were held in, their parents' `.codex`
// folders, links on the way refused, the Codex home itself never taken for
// a project.
#include "app/configuration/migration/projects.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace projects = kovra_app::migration::projects;

// Writes a file, making its folders first.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  kovra_test::write_file(path, bytes);
}

// The start of the refusal for a project that sets the provider, model or login. The full message
// adds "：" and the path of the offending config.toml, so one check compares it whole and the
// others search for this text.
constexpr const char* kOverride = "项目配置覆盖了服务商、模型或登录设置，请先移除项目的接入覆盖，再迁移对话";

// Members initialise in declaration order, and each one needs the one before it: home is built
// from root, and root from dir. The root is made canonical because the check refuses links on the
// way, so a temporary folder reached through a link would be refused before the case under test.
struct Tree {
  kovra_test::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path home = root / "user" / ".codex";

  Tree() { fs::create_directories(home); }
  // Gives the user configuration as text for the second argument of check; nothing is written to
  // the home. The path goes between the quotes unescaped, so it must hold no quote or backslash.
  std::string trusted(const fs::path& p) const {
    return "[projects.\"" + p.string() + "\"]\ntrust_level = \"trusted\"\n";
  }
  // Makes the folder cwd known to the check through a conversation: the first line is a
  // session_meta record carrying cwd, the second an empty record. The day folder is fixed, so a
  // second call with the same name replaces the first file.
  void session_in(const fs::path& cwd, const std::string& name = "rollout-1.jsonl") const {
    write_file(home / "sessions/2025/03/01" / name,
               R"({"type":"session_meta","payload":{"id":"1","cwd":")" + cwd.string() + "\"}}\n{}\n");
  }
};

// Turns success into "<ok>", so one comparison covers both outcomes and a failing test prints the
// refusal itself.
std::string message_of(const kovra_core::Result<void>& r) { return r.ok() ? "<ok>" : r.error().message(); }

TEST(ProjectCheck, PassesWithoutConfigurationOrSessions) {
  Tree t;
  EXPECT_EQ(message_of(projects::check(t.home, std::nullopt)), "<ok>");
  // A trusted project that no longer exists is passed over.
  EXPECT_EQ(message_of(projects::check(t.home, t.trusted(t.root / "gone"))), "<ok>");
}

TEST(ProjectCheck, FindsOverridesInProjectsAndTheirParents) {
  Tree t;
  fs::create_directories(t.root / "work" / "app" / "src");
  write_file(t.root / "work" / ".codex" / "config.toml", "model = \"mine\"\n");
  // Reached through a conversation held in a sub-folder.
  t.session_in(t.root / "work" / "app" / "src");
  // The folder src leads up through app to work, whose .codex holds the override. No user
  // configuration is passed, so the conversation is the one thing that names the project. The
  // session file stays in place for the checks below, which rewrite just config.toml.
  EXPECT_EQ(message_of(projects::check(t.home, std::nullopt)),
            std::string(kOverride) + "：" + (t.root / "work" / ".codex" / "config.toml").string());
  // Harmless keys, inside profiles too, pass.
  write_file(t.root / "work" / ".codex" / "config.toml",
             "approval_policy = \"never\"\n[profiles.p]\nsandbox_mode = \"read-only\"\n");
  EXPECT_EQ(message_of(projects::check(t.home, std::nullopt)), "<ok>");
  // A provider set inside a profile counts as an override, just like a key at the top level.
  write_file(t.root / "work" / ".codex" / "config.toml", "[profiles.p]\nmodel_provider = \"x\"\n");
  EXPECT_NE(message_of(projects::check(t.home, std::nullopt)).find(kOverride), std::string::npos);
  // This is valid TOML with the wrong type for profiles, so it gets its own message, apart from
  // the syntax error in the next case.
  write_file(t.root / "work" / ".codex" / "config.toml", "profiles = 3\n");
  EXPECT_EQ(message_of(projects::check(t.home, std::nullopt)),
            "项目配置档格式无效，请修正后重试：" + (t.root / "work" / ".codex" / "config.toml").string());
  write_file(t.root / "work" / ".codex" / "config.toml", "a = \n");
  EXPECT_NE(message_of(projects::check(t.home, std::nullopt)).find("项目配置格式无效"), std::string::npos);
  // The byte 0xFF cannot occur in UTF-8, so the encoding is refused rather than the syntax.
  write_file(t.root / "work" / ".codex" / "config.toml", "\xFF");
  EXPECT_NE(message_of(projects::check(t.home, std::nullopt)).find("项目配置编码无效"), std::string::npos);
  // One byte over the limit: 1024 * 1024 + 1 = 1048577. The content is a single TOML comment, so
  // nothing but its size can be refused.
  write_file(t.root / "work" / ".codex" / "config.toml", std::string(1024 * 1024 + 1, '#'));
  EXPECT_NE(message_of(projects::check(t.home, std::nullopt)).find("项目配置超过 1 MB"), std::string::npos);
}

TEST(ProjectCheck, WhichProjectsAreExamined) {
  Tree t;
  fs::create_directories(t.root / "p");
  write_file(t.root / "p" / ".codex" / "config.toml", "model = \"mine\"\n");
  const std::string untrusted = "[projects.\"" + (t.root / "p").string() + "\"]\ntrust_level = \"untrusted\"\n";
  // The same folder with the same override passes as untrusted and is refused as trusted, so the
  // trust level alone decides here.
  EXPECT_EQ(message_of(projects::check(t.home, untrusted)), "<ok>");
  EXPECT_NE(message_of(projects::check(t.home, t.trusted(t.root / "p"))).find(kOverride), std::string::npos);
  // A session file of another extension is not read.
  t.session_in(t.root / "p", "rollout-1.jsonl.zst");
  EXPECT_EQ(message_of(projects::check(t.home, std::nullopt)), "<ok>");

  // Each pair is a user configuration and the exact refusal it must give. In the last one
  // operator/ keeps the ".." as written, so the check sees the jump although the path leads back
  // to an existing folder.
  const std::pair<std::string, std::string> refusals[] = {
      {"[projects.\"relative/dir\"]\ntrust_level = \"trusted\"\n",
       "项目路径不是本机绝对路径，无法检查项目配置：relative/dir"},
      {"projects = 3\n", "Codex projects 配置不是有效项目表。"},
      {"[projects]\nx = 1\n", "Codex 项目设置格式无效：x"},
      {"a = [\n", "Codex 用户配置格式无效，无法检查项目配置。"},
      {"\xFF", "Codex 用户配置编码无效，无法检查项目配置。"},
      {t.trusted(t.root / "p" / ".." / "p"),
       "项目路径包含上级目录跳转，无法检查项目配置：" + (t.root / "p" / ".." / "p").string()},
  };
  for (const auto& [config, want] : refusals) EXPECT_EQ(message_of(projects::check(t.home, config)), want);
}

TEST(ProjectCheck, LinksAreRefusedAndTheHomeIsNoProject) {
  Tree t;
  // The home's parent is a project: its .codex is the home itself.
  write_file(t.home / "config.toml", "model = \"o3\"\nmodel_provider = \"kovra\"\n");
  // The project user has the home as its .codex, with model and model_provider set. In any other
  // project these keys would be refused.
  EXPECT_EQ(message_of(projects::check(t.home, t.trusted(t.root / "user"))), "<ok>");

  fs::create_directories(t.root / "real");
  write_file(t.root / "real" / "config.toml", "");
  fs::create_directories(t.root / "linked");
  fs::create_directory_symlink(t.root / "real", t.root / "linked" / ".codex");
  // The linked config.toml is empty and would pass if read, so the refusal can come from the link
  // alone.
  EXPECT_EQ(message_of(projects::check(t.home, t.trusted(t.root / "linked"))),
            "项目路径包含目录链接，未读取链接目标，请检查项目配置位置：" + (t.root / "linked" / ".codex").string());

  fs::create_directories(t.root / "filelink" / ".codex");
  fs::create_symlink(t.root / "real" / "config.toml", t.root / "filelink" / ".codex" / "config.toml");
  // Here .codex is a real folder and the file inside it is the link, which gives a different
  // message from a linked folder.
  EXPECT_EQ(message_of(projects::check(t.home, t.trusted(t.root / "filelink"))),
            "项目配置不是普通文件，未读取链接目标：" + (t.root / "filelink" / ".codex" / "config.toml").string());

  fs::create_directories(t.home / "sessions");
  fs::create_symlink(t.root / "real", t.home / "sessions" / "moved");
  // Without a user configuration it is the scan of sessions that meets the link, and the message
  // names the link, not its target.
  EXPECT_EQ(message_of(projects::check(t.home, std::nullopt)),
            "会话目录包含链接，未读取链接目标，请检查数据位置：" + (t.home / "sessions" / "moved").string());
}

TEST(ProjectCheck, DirectoryExistsWalksWithoutLinks) {
  Tree t;
  write_file(t.root / "file", "");
  // The link points back at the root, so up/user would exist if links were followed. The last
  // check therefore tells a refusal from a plain lookup.
  fs::create_directory_symlink(t.root, t.root / "up");
  EXPECT_TRUE(*projects::directory_exists(t.root));
  // A missing parent means "does not exist" and is no error, while a parent that is a file, as
  // below, is one.
  EXPECT_FALSE(*projects::directory_exists(t.root / "missing" / "deeper"));
  EXPECT_TRUE(*projects::directory_exists(t.root / "." / "user"));
  EXPECT_EQ(projects::directory_exists(t.root / "file" / "x").error().message(),
            "项目配置的父路径不是目录：" + (t.root / "file").string());
  EXPECT_EQ(projects::directory_exists(t.root / "up" / "user").error().message(),
            "项目路径包含目录链接，未读取链接目标，请检查项目配置位置：" + (t.root / "up").string());
}

}  // namespace
