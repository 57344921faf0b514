/*
 * Checks the skill library on real files: first its pieces, namely tree hashing, front matter
 * parsing, the document cap and checked copying, then the library as a whole. Much turns on one
 * value, the revision that sk::tree computes from a folder's file names and contents. Import
 * returns it, toggle and uninstall want it back before they act, and the receipt of an enabled
 * copy stores it. The flow tests are chains in which later steps need the disk state left by
 * earlier ones, so their order matters. The last test breaks the process's lock and so runs in a
 * child.
 */
#include "app/skills/library.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/mcp/mcp_support.h"

namespace {

namespace fs = std::filesystem;
using kovra_app::skills::Catalog;
using kovra_app::skills::Skill;
using kovra_app::skills::SkillLibrary;
using kovra_core::Result;
using kovra_test::McpHome;
using kovra_test::put_file;
using kovra_test::refused_with;
namespace sk = kovra_app::skills;

// library() passes no path, so the library finds its folders by itself; the paths below spell out
// where the tests expect them.
struct SkillHome : McpHome {
  fs::path lib_root() const { return root() / "data" / "skill-library"; }
  fs::path codex_skills() const { return home() / ".codex" / "skills"; }
  fs::path claude_skills() const { return home() / ".claude" / "skills"; }
  fs::path source(std::string name) const { return root() / "src" / name; }
  SkillLibrary library() const { return SkillLibrary::standard(); }
  fs::path make_skill(const std::string& name, const std::string& body = "Body\n") const {
    const fs::path dir = source(name);
    put_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: about " + name + "\n---\n" + body);
    put_file(dir / "lib" / "helper.py", "print(1)\n");
    return dir;
  }
};

// The revision is part of stored receipts: its framing must never change.
// Computed independently (u64 LE lengths, component-wise order: "a/b"
// before "a-c" although '-' < '/').
TEST(SkillTree, GoldenRevision) {
  SkillHome home;
  const fs::path dir = home.source("demo");
  put_file(dir / "SKILL.md", "---\nname: demo\n---\nBody\n");
  put_file(dir / "a" / "b", "hi\n");
  put_file(dir / "a-c", "");
  Result<sk::Tree> t = sk::tree(dir);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->revision, "9b0e4e8a84b59cc5ee3ca2f33e5277ff908ee4961f7b331c84ba40811a4b01cd");
  ASSERT_EQ(t->files.size(), 3u);
  // Sorted order is SKILL.md, a/b, a-c: 'S' comes before 'a', and the component "a" is compared
  // with "a-c" before the slash matters.
  EXPECT_EQ(t->files[1], "a/b");

  // Times, permissions and empty folders do not count; names do.
  fs::create_directories(dir / "empty" / "deeper");
  fs::permissions(dir / "a-c", fs::perms::owner_all);
  EXPECT_EQ(sk::tree(dir)->revision, t->revision);
  fs::rename(dir / "a-c", dir / "a-d");
  EXPECT_NE(sk::tree(dir)->revision, t->revision);
}

TEST(SkillTree, LimitsAndRefusals) {
  SkillHome home;
  {
    const fs::path dir = home.source("many");
    put_file(dir / "SKILL.md", "x");
    // 999 files plus SKILL.md make exactly 1000, the most that is accepted; one-more is the
    // 1001st.
    for (int i = 1; i < 1000; ++i) put_file(dir / ("f" + std::to_string(i)), "");
    EXPECT_TRUE(sk::tree(dir).ok());
    put_file(dir / "one-more", "");
    EXPECT_TRUE(refused_with(sk::tree(dir), sk::kTooLargeMessage));
  }
  {
    const fs::path dir = home.source("big");
    put_file(dir / "SKILL.md", "");
    // The cap is on the sum of all files: the blob alone is exactly 32 MiB, so the single byte
    // then written to SKILL.md tips the total over.
    put_file(dir / "blob", std::string(32 * 1024 * 1024, 'b'));
    EXPECT_TRUE(sk::tree(dir).ok());
    put_file(dir / "SKILL.md", "x");
    EXPECT_TRUE(refused_with(sk::tree(dir), sk::kTooLargeMessage));
  }
  {
    const fs::path dir = home.source("deep");
    put_file(dir / "SKILL.md", "x");
    fs::path sub = dir;
    // Sixteen nested folders pass and the seventeenth is refused. None of them holds a file, so
    // depth is counted even where the revision sees nothing.
    for (int i = 0; i < 16; ++i) sub /= "d";
    fs::create_directories(sub);
    EXPECT_TRUE(sk::tree(dir).ok());
    fs::create_directories(sub / "d");
    EXPECT_TRUE(refused_with(sk::tree(dir), sk::kTooDeepMessage));
  }
  {
    const fs::path dir = home.source("nodoc");
    put_file(dir / "skill.md", "x");
    put_file(dir / "sub" / "SKILL.md", "x");
    EXPECT_TRUE(refused_with(sk::tree(dir), sk::kNoSkillMdMessage));
    fs::create_directories(home.source("empty"));
    EXPECT_TRUE(refused_with(sk::tree(home.source("empty")), sk::kNoSkillMdMessage));
  }
  {
    const fs::path dir = home.make_skill("linked");
    fs::create_symlink("/etc/hostname", dir / "lib" / "link");
    EXPECT_TRUE(refused_with(sk::tree(dir), sk::kLinkInsideMessage));
    // Each offender is removed before the next is added, so that a refusal has a single possible
    // cause.
    fs::remove(dir / "lib" / "link");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_TRUE(refused_with(sk::tree(dir), sk::kSpecialFileMessage));
    fs::remove(dir / "pipe");
    fs::create_directory_symlink(dir, home.source("alias"));
    EXPECT_TRUE(refused_with(sk::tree(home.source("alias")), sk::kNotDirectoryMessage));
    EXPECT_TRUE(refused_with(sk::safe_ancestors(home.source("alias") / "SKILL.md"),
                             sk::kLinkedAncestorMessage));
  }
}

TEST(SkillMetadata, FrontMatterBlocks) {
  struct Case {
    std::string text;
    std::string name;
    std::string description;
  };
  const std::string two = "---\nname: \"My Skill\"\ndescription: >\n  first\n  second\nother: x\n---\n";
  std::string pipe = two;
  // The text has a single '>', so the replacement changes just the block style: folding joins the
  // lines with a space, the literal form keeps the line break.
  pipe.replace(pipe.find(">"), 1, "|");
  // The name falls back to the folder name when the front matter is missing or gives no usable
  // one. Keys must start the line, match in case and touch their colon, so Name, "name :" and an
  // indented name are all passed over. A repeated key takes its last value, even an empty one, and
  // lines after the closing fence don't count.
  const Case cases[] = {
      {two, "My Skill", "first second"},
      {pipe, "My Skill", "first\nsecond"},
      {"--- \r\nname: n\r\n---\r\n", "n", ""},
      {"# Title\nname: n\n", "folder", ""},
      {"", "folder", ""},
      {"---\nName: x\nname : y\n  name: z\ndescription: d\n---\n", "folder", "d"},
      {"---\nname:\ndescription: d\ndescription:\n---\n", "folder", ""},
      {"---\nname: ''\n---\n", "folder", ""},
      {"---\nname: a\n---\nname: b\n", "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [name, description] = sk::parse_metadata(c.text, "folder");
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(description, c.description);
  }
  std::string long_name;
  // Each round adds one three-byte character. The cut is at 160 characters, or 480 bytes; a cut at
  // 160 bytes would split the 54th character, since 53 * 3 = 159.
  for (int i = 0; i < 200; ++i) long_name += "\xe5\xad\x97";
  EXPECT_EQ(sk::parse_metadata("---\nname: " + long_name + "\n---\n", "f").first,
            long_name.substr(0, 160 * 3));
}

TEST(SkillMetadata, DocumentCap) {
  SkillHome home;
  const fs::path dir = home.source("doc");
  put_file(dir / "SKILL.md", std::string(512 * 1024, 'a'));
  EXPECT_TRUE(sk::doc(dir).ok());
  put_file(dir / "SKILL.md", std::string(512 * 1024 + 1, 'a'));
  EXPECT_TRUE(refused_with(sk::doc(dir), sk::kDocMessage));
  fs::remove(dir / "SKILL.md");
  put_file(dir / "real.md", "x");
  fs::create_symlink(dir / "real.md", dir / "SKILL.md");
  EXPECT_TRUE(refused_with(sk::doc(dir), sk::kDocMessage));
}

TEST(SkillCopy, RefusesExistingTargetAndLeavesNothingOnChange) {
  SkillHome home;
  const fs::path src = home.make_skill("copy");
  const std::string rev = sk::tree(src)->revision;
  // Added after rev was taken: an empty folder doesn't change the revision, so the copy is still
  // accepted, yet the folder isn't carried over.
  fs::create_directories(src / "only-empty");
  const fs::path dst = home.root() / "out" / "copy";
  ASSERT_TRUE(sk::copy_new(src, dst, rev).ok());
  EXPECT_EQ(sk::tree(dst)->revision, rev);
  EXPECT_FALSE(fs::exists(dst / "only-empty"));
  EXPECT_TRUE(refused_with(sk::copy_new(src, dst, rev), sk::kTargetExistsMessage));
  EXPECT_EQ(sk::tree(dst)->revision, rev);
  EXPECT_TRUE(refused_with(sk::copy_new(src, home.root() / "out" / "other", std::string(64, '0')),
                           sk::kCopyChangedMessage));
  EXPECT_FALSE(fs::exists(home.root() / "out" / "other"));
}

// Returns a pointer into the catalog passed in, valid only while that catalog lives, or null when
// no managed skill has that directory. The tests dereference it at once, so ask for a directory
// known to be managed.
const Skill* managed(const Catalog& c, std::string_view dir) {
  for (const Skill& s : c.managed) {
    if (s.directory == dir) return &s;
  }
  return nullptr;
}

// Import, enable in two tools, disable, uninstall into a backup, restore.
TEST(SkillLibraryFlow, ImportEnableDisableUninstallRestore) {
  SkillHome home;
  const SkillLibrary lib = home.library();
  Result<Skill> imported = lib.import(home.make_skill("demo"));
  ASSERT_TRUE(imported.ok()) << imported.error().to_string();
  EXPECT_EQ(imported->name, "demo");
  EXPECT_EQ(imported->description, "about demo");
  EXPECT_EQ(imported->id, sk::token("demo"));
  EXPECT_EQ(imported->targets.at("codex"), "disabled");
  EXPECT_TRUE(refused_with(lib.import(home.source("demo")), sk::kTargetExistsMessage));

  const std::string rev = imported->revision;
  ASSERT_TRUE(lib.toggle(imported->id, rev, "codex", true).ok());
  ASSERT_TRUE(lib.toggle(imported->id, rev, "claude", true).ok());
  EXPECT_EQ(sk::tree(home.codex_skills() / "demo")->revision, rev);
  EXPECT_EQ(kovra_test::read_file(home.lib_root() / "receipts" / (imported->id + "-codex.json")),
            "{\"revision\":\"" + rev + "\"}");
  EXPECT_TRUE(refused_with(lib.toggle(imported->id, rev, "codex", true), sk::kClientHasSkillMessage));
  EXPECT_TRUE(refused_with(lib.toggle(imported->id, "stale", "codex", false), sk::kRevisionChangedMessage));
  EXPECT_TRUE(refused_with(lib.toggle(imported->id, rev, "cursor", true), sk::kUnsupportedClientMessage));
  Catalog c = *lib.list();
  EXPECT_EQ(managed(c, "demo")->targets.at("codex"), "enabled");
  EXPECT_TRUE(c.unmanaged.empty());

  // An edit in the tool's copy: "changed", and disabling refuses it.
  put_file(home.claude_skills() / "demo" / "notes.txt", "mine");
  EXPECT_EQ(managed(*lib.list(), "demo")->targets.at("claude"), "changed");
  EXPECT_TRUE(refused_with(lib.toggle(imported->id, rev, "claude", false), sk::kClientEditedMessage));
  EXPECT_TRUE(fs::exists(home.claude_skills() / "demo" / "notes.txt"));
  // Taking the extra file away brings the copy's revision back to rev.
  fs::remove(home.claude_skills() / "demo" / "notes.txt");

  ASSERT_TRUE(lib.toggle(imported->id, rev, "codex", false).ok());
  EXPECT_FALSE(fs::exists(home.codex_skills() / "demo"));
  EXPECT_FALSE(fs::exists(home.lib_root() / "receipts" / (imported->id + "-codex.json")));
  // is_empty throws for a missing path, so this folder must still exist but hold nothing: the
  // disabled copy ends up in the library's disabled-copies.
  EXPECT_TRUE(fs::is_empty(home.home() / ".codex" / ".kovra-disabled-skills"));
  EXPECT_FALSE(fs::is_empty(home.lib_root() / "disabled-copies"));
  EXPECT_TRUE(refused_with(lib.toggle(imported->id, rev, "codex", false), sk::kNotManagedMessage));

  // Claude still holds its copy; after the user deletes it by hand the
  // receipt is stale and uninstall goes ahead.
  EXPECT_TRUE(refused_with(lib.uninstall(imported->id, rev), sk::kDisableFirstMessage));
  fs::remove_all(home.claude_skills() / "demo");
  Result<sk::Backup> backup = lib.uninstall(imported->id, rev);
  ASSERT_TRUE(backup.ok()) << backup.error().to_string();
  EXPECT_EQ(backup->directory, "demo");
  // The id is 23 digits, a dash and the folder name: 23 + 1 + 4 for "demo". Finding the first
  // non-digit at index 23 proves the digit part.
  ASSERT_EQ(backup->id.size(), 23u + 1 + 4);
  EXPECT_EQ(backup->id.find_first_not_of("0123456789"), 23u);
  EXPECT_FALSE(fs::exists(home.lib_root() / "receipts" / (imported->id + "-claude.json")));
  EXPECT_TRUE(refused_with(lib.read(imported->id), sk::kRemovedMessage));
  c = *lib.list();
  EXPECT_TRUE(c.managed.empty());
  ASSERT_EQ(c.backups.size(), 1u);

  Result<Skill> restored = lib.restore(backup->id);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(restored->revision, rev);
  // Restoring keeps the backup, so a second restore gets as far as the target check and is refused
  // because the folder is there again.
  EXPECT_EQ(lib.list()->backups.size(), 1u);
  EXPECT_TRUE(refused_with(lib.restore(backup->id), sk::kTargetExistsMessage));
  // These ids are refused by their form: a separator, a leading dot, 201 characters or nothing at
  // all. The well-formed one that follows gets a different message, since nothing is stored under
  // it.
  for (const std::string& bad : {std::string("a/b"), std::string(".."), std::string(201, 'a'), std::string(".x"), std::string()}) {
    EXPECT_TRUE(refused_with(lib.restore(bad), sk::kBadBackupIdMessage)) << bad;
  }
  EXPECT_TRUE(refused_with(lib.restore("20990101000000000000000-missing"), sk::kBackupIncompleteMessage));
}

TEST(SkillLibraryFlow, NamesIdsAndFoundSkills) {
  SkillHome home;
  const SkillLibrary lib = home.library();
  for (const std::string& bad : {std::string(".hidden"), std::string("with space"), std::string(101, 'n')}) {
    put_file(home.source(bad) / "SKILL.md", "x");
    EXPECT_TRUE(refused_with(lib.import(home.source(bad)), sk::kFolderNameRuleMessage)) << bad;
  }
  put_file(home.source(std::string(100, 'n')) / "SKILL.md", "x");
  EXPECT_TRUE(lib.import(home.source(std::string(100, 'n'))).ok());

  // Upper case passes the check of the id's form but names no skill, so the lookup is
  // case-sensitive.
  std::string upper = sk::token(std::string(100, 'n'));
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(refused_with(lib.resolve(upper), sk::kRemovedMessage));
  EXPECT_TRUE(refused_with(lib.resolve(std::string(63, 'a')), sk::kBadIdMessage));
  EXPECT_TRUE(refused_with(lib.resolve(std::string(65, 'a')), sk::kBadIdMessage));

  // A tool's own folder of the same name: unmanaged in the row, and found.
  const Skill demo = *lib.import(home.make_skill("demo"));
  ASSERT_TRUE(lib.toggle(demo.id, demo.revision, "codex", true).ok());
  put_file(home.claude_skills() / "demo" / "SKILL.md", "---\nname: theirs\n---\n");
  put_file(home.claude_skills() / "nodoc" / "x.txt", "x");
  fs::create_directories(home.claude_skills() / ".git");
  Catalog c = *lib.list();
  EXPECT_EQ(managed(c, "demo")->targets.at("claude"), "unmanaged");
  ASSERT_EQ(c.unmanaged.size(), 1u);
  EXPECT_EQ(c.unmanaged[0].agent, "claude");
  EXPECT_EQ(c.unmanaged[0].name, "theirs");
  // The tool's name goes into the id, so equal folder names in two tools, or in the library, get
  // different ids.
  EXPECT_EQ(c.unmanaged[0].id, sk::token("claude:demo"));
  ASSERT_EQ(c.warnings.size(), 1u);
  EXPECT_EQ(c.warnings[0].rfind("claude/nodoc：", 0), 0u);

  // A damaged backup is a warning naming its full path; a skills path that
  // is a file fails the call.
  fs::create_directories(home.lib_root() / "backups" / "empty");
  c = *lib.list();
  EXPECT_EQ(c.warnings.back(), "备份 " + (home.lib_root() / "backups" / "empty").string() + "：" +
                                   std::string(sk::kBackupIncompleteMessage));
  fs::remove_all(home.home() / ".gemini");
  put_file(home.home() / ".gemini" / "skills", "file");
  EXPECT_TRUE(refused_with(lib.list(), sk::kNotDirectoryMessage));
}

TEST(SkillLibraryLock, BrokenLockRefuses) {
  SkillHome home;
  const pid_t pid = ::fork();
  // The lock belongs to the process, so a forked child takes the damage and the other tests keep a
  // working one. The child leaves through _exit, which runs no destructors and so spares the home
  // folder the parent still uses, and reports its verdict as exit code 0 or 1.
  if (pid == 0) {
    try {
      auto guard = sk::LOCK.acquire();
      // The guard is destroyed while the exception unwinds, and that is what marks the lock as
      // broken; a guard released in the ordinary way leaves it usable.
      throw 1;
    } catch (int) {
    }
    ::_exit(refused_with(home.library().list(), sk::kLockUnavailableMessage) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
