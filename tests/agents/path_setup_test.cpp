/*
 * Checks ensure_on_path and remove_from_path in a throwaway home folder: the codex link in
 * ~/.local/bin and the marked PATH block in a shell profile. The fixture sets HOME,
 * KOVRA_DATA_DIR, PATH and SHELL before each test body, and these steer which profile is picked
 * and where the manifest is kept. A Manifest carries what set-up recorded over to removal, as the
 * same object or as one loaded back from disk. File texts are compared whole, because the user's
 * own bytes around the block must survive both steps. The last test runs real login shells to try
 * the block as shell code.
 */
#include "agents/path_setup.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agents/process.h"
#include "support/temp_dir.h"

namespace kovra_agents::path_setup {
namespace {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_test::EnvGuard;
using kovra_test::file_text;
using kovra_test::TempDir;

// Replaces an existing file's text, so a caller that wants to append passes the old text plus the
// new. The unnamed stream closes at the end of its statement, so the bytes are written before the
// code under test reads them.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const std::string kBlock =
    "# >>> kovrani desktop\nexport PATH=\"$HOME/.local/bin:$HOME/.kovra/bin:$PATH\"\n"
    "# <<< kovrani desktop\n";

// Members are built in the order they are declared: dir_ has to come first because home_ and the
// guards take their paths from it. home_ is just a path here; a test that needs the folder creates
// it.
class PathSetupTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path home_ = dir_ / "home";
  EnvGuard home_env_{"HOME", home_.string()};
  EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  EnvGuard path_{"PATH", "/usr/bin:/bin"};
  EnvGuard shell_{"SHELL", "/usr/bin/zsh"};

  fs::path tool_bin() const { return home_ / ".kovra" / "bin"; }
  fs::path local_bin() const { return home_ / ".local" / "bin"; }

  // A codex and a claude in the tool bin folder that print their names.
  void install_tools() {
    fs::create_directories(tool_bin());
    for (const char* name : {"codex", "claude"}) {
      std::ofstream(tool_bin() / name) << "#!/bin/sh\necho i-am-" << name << "\n";
      fs::permissions(tool_bin() / name, fs::perms::owner_all);
    }
  }

  // What a login shell of `shell` prints for `script`, in the test's home,
  // starting from a bare PATH.
  std::string login_shell(const std::string& shell, const std::string& script) {
    // The given environment replaces the test's own, so a tool folder on PATH has to come from a
    // profile that -l makes the shell read.
    process::Command command{shell, {"-l", "-c", script}, process::Environment{
                                                              {"HOME", home_.string()},
                                                              {"PATH", "/usr/bin:/bin"},
                                                          }};
    auto run = process::run_command_timeout(command, std::chrono::seconds(30));
    if (!run.ok()) return "run failed: " + run.error().message();
    return run->out;
  }
};

TEST_F(PathSetupTest, LinksCodexAddsTheBlockOnceAndRemovesOnlyItsOwn) {
  install_tools();
  // Without a newline at the end, a block appended as it is would join its first marker to the
  // user's comment; set-up has to insert one.
  const std::string user = "export EDITOR=vi\n# my line without newline";
  put(home_ / ".bash_profile", user);
  manifest::Manifest m;
  auto notes = ensure_on_path(m);
  ASSERT_TRUE(notes.ok()) << notes.error().message();
  // claude gets no link and no note: the PATH line reaches it through ~/.kovra/bin.
  EXPECT_EQ(*notes, (std::vector<std::string>{
                        "linked " + (local_bin() / "codex").string() + " → " +
                            (tool_bin() / "codex").string(),
                        "added PATH line to " + (home_ / ".bash_profile").string()}));
  EXPECT_EQ(file_text(home_ / ".bash_profile"), user + "\n" + kBlock);
  EXPECT_FALSE(fs::exists(home_ / ".zprofile"));
  EXPECT_EQ(m.symlinks, std::vector<std::string>{(local_bin() / "codex").string()});

  // Repeating changes nothing.
  auto again = ensure_on_path(m);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(m.shell_profile_lines.size(), 1u);

  // The user adds lines after the block; removal keeps them byte for byte.
  put(home_ / ".bash_profile", file_text(home_ / ".bash_profile") + "alias k=kubectl\n");
  // Loading from disk shows that ensure_on_path saved the manifest, and removal works from that
  // copy.
  manifest::Manifest loaded = *manifest::Manifest::load();
  EXPECT_EQ(loaded.symlinks, m.symlinks);
  ASSERT_TRUE(remove_from_path(loaded).ok());
  // The newline that set-up inserted after the user's last line stays, so the alias still starts
  // on a line of its own.
  EXPECT_EQ(file_text(home_ / ".bash_profile"), user + "\nalias k=kubectl\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(local_bin() / "codex")));
  EXPECT_TRUE(manifest::Manifest::load()->symlinks.empty());
  EXPECT_TRUE(fs::exists(tool_bin() / "codex"));
}

TEST_F(PathSetupTest, ProfileChoiceAndPathRules) {
  struct Case {
    std::vector<const char*> existing;
    std::string path;  // PATH of the process
    std::optional<const char*> edited;
    std::optional<std::string> shell = "/usr/bin/zsh";  // the user's login shell
  };
  const std::string both = "/usr/bin:" + (home_ / ".local/bin").string() + ":" +
                           (home_ / ".kovra/bin").string();
  const Case cases[] = {
      {{}, "/usr/bin", ".zprofile"},
      // Without any profile, a bash (or unknown) shell user gets ~/.profile.
      {{}, "/usr/bin", ".profile", "/bin/bash"},
      {{}, "/usr/bin", ".profile", std::nullopt},
      {{".zshrc", ".profile"}, "/usr/bin", ".zshrc"},
      {{".profile"}, "/usr/bin", ".profile"},
      // Only ~/.local/bin on PATH: claude would still be missing.
      {{".profile"}, "/usr/bin:" + (home_ / ".local/bin").string(), ".profile"},
      {{".profile"}, both, std::nullopt},
  };
  for (const Case& c : cases) {
    // A profile left by the previous case would sway the choice. Where existing is empty the home
    // folder itself is then missing, and set-up still has to create the profile.
    fs::remove_all(home_);
    for (const char* name : c.existing) put(home_ / name, "# user\n");
    EnvGuard path("PATH", c.path);
    EnvGuard shell("SHELL", c.shell);
    manifest::Manifest m;
    ASSERT_TRUE(ensure_on_path(m).ok());
    for (const char* name : {".zprofile", ".zshrc", ".bash_profile", ".profile"}) {
      const bool has_block = file_text(home_ / name).find(kBlock) != std::string::npos;
      // With edited empty the right side is false for each name, so the case with both folders on
      // PATH demands that none of these profiles has the block.
      EXPECT_EQ(has_block, c.edited && std::string(*c.edited) == name) << name << " " << c.path;
    }
  }
}

TEST_F(PathSetupTest, LinkedProfileIsEditedAtItsTargetWithItsMode) {
  put(dir_ / "dotfiles" / "profile", "# dotfiles\n");
  ::chmod((dir_ / "dotfiles" / "profile").c_str(), 0640);
  fs::create_directories(home_);
  fs::create_symlink(dir_ / "dotfiles" / "profile", home_ / ".profile");
  manifest::Manifest m;
  ASSERT_TRUE(ensure_on_path(m).ok());
  // Renaming a new file over ~/.profile would turn the link into a plain file and cut it off from
  // dotfiles.
  EXPECT_TRUE(fs::is_symlink(home_ / ".profile"));
  EXPECT_EQ(file_text(dir_ / "dotfiles" / "profile"), "# dotfiles\n" + kBlock);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "dotfiles" / "profile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_TRUE(remove_from_path(m).ok());
  EXPECT_TRUE(fs::is_symlink(home_ / ".profile"));
  EXPECT_EQ(file_text(dir_ / "dotfiles" / "profile"), "# dotfiles\n");
  ASSERT_EQ(::stat((dir_ / "dotfiles" / "profile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(PathSetupTest, ForeignCodexAndReplacedLinksAreLeftAlone) {
  install_tools();
  // A dangling link at ~/.local/bin/codex is someone else's.
  fs::create_directories(local_bin());
  fs::create_symlink(dir_ / "elsewhere", local_bin() / "codex");
  manifest::Manifest m;
  auto notes = ensure_on_path(m);
  ASSERT_TRUE(notes.ok());
  EXPECT_EQ(notes->front(), "preserved existing Codex at " + (local_bin() / "codex").string());
  EXPECT_TRUE(m.symlinks.empty());

  // At removal: a recorded link that is now a file, and one that points
  // elsewhere, both stay; the entries are dropped and the manifest saved.
  fs::remove(local_bin() / "codex");
  put(local_bin() / "codex", "user's own");
  fs::create_symlink(dir_ / "other", local_bin() / "codex2");
  m.symlinks = {(local_bin() / "codex").string(), (local_bin() / "codex2").string()};
  ASSERT_TRUE(remove_from_path(m).ok());
  EXPECT_EQ(file_text(local_bin() / "codex"), "user's own");
  EXPECT_TRUE(fs::is_symlink(local_bin() / "codex2"));
  EXPECT_TRUE(manifest::Manifest::load()->symlinks.empty());
}

TEST_F(PathSetupTest, IncompleteOrForeignBlocks) {
  // A block already present (written by hand) is neither changed nor recorded.
  put(home_ / ".zprofile", "# >>> kovrani desktop\nmine\n");
  manifest::Manifest m;
  ASSERT_TRUE(ensure_on_path(m).ok());
  EXPECT_EQ(file_text(home_ / ".zprofile"), "# >>> kovrani desktop\nmine\n");
  EXPECT_TRUE(m.shell_profile_lines.empty());

  // A recorded profile whose closing marker the user deleted: refused,
  // nothing saved, the lists kept for a later attempt.
  m.shell_profile_lines = {(home_ / ".zprofile").string()};
  m.symlinks = {(local_bin() / "codex").string()};
  auto removed = remove_from_path(m);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().code(), ErrorCode::ConfigAmbiguous);
  EXPECT_EQ(removed.error().message(),
            "managed PATH block in " + (home_ / ".zprofile").string() + " is incomplete");
  EXPECT_EQ(m.shell_profile_lines.size(), 1u);
  EXPECT_EQ(file_text(home_ / ".zprofile"), "# >>> kovrani desktop\nmine\n");

  // Not UTF-8: left unchanged, the read error comes back.
  put(home_ / ".zprofile", std::string("bad \xff bytes\n"));
  manifest::Manifest fresh;
  auto bad = ensure_on_path(fresh);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), ErrorCode::Io);
  EXPECT_EQ(file_text(home_ / ".zprofile"), std::string("bad \xff bytes\n"));
}

TEST_F(PathSetupTest, RealLoginShellsFindTheToolsAfterSetUpAndNotAfterRemoval) {
  install_tools();
  const std::string probe = "codex; claude";
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh"}) {
    if (!fs::exists(shell)) {
      ADD_FAILURE() << shell << " is missing (scripts/setup.sh installs it)";
      continue;
    }
    // Either file left by the previous shell could be picked for the next one, and zsh would not
    // read a block put into .bash_profile.
    fs::remove(home_ / ".zprofile");
    fs::remove(home_ / ".bash_profile");
    // bash --login reads ~/.bash_profile, zsh -l reads ~/.zprofile.
    if (std::string(shell) == "/bin/bash") put(home_ / ".bash_profile", "# bash\n");
    EnvGuard login("SHELL", shell);
    manifest::Manifest m;
    ASSERT_TRUE(ensure_on_path(m).ok());
    EXPECT_EQ(login_shell(shell, probe), "i-am-codex\ni-am-claude\n") << shell;
    ASSERT_TRUE(remove_from_path(m).ok());
    // command -v prints nothing for a missing name, so end alone means that both are gone, and it
    // shows that the shell ran the script.
    EXPECT_EQ(login_shell(shell, "command -v codex claude; echo end"), "end\n") << shell;
  }
}

}  // namespace
}  // namespace kovra_agents::path_setup
