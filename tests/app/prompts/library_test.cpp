/*
 * Checks the prompt library, which keeps prompts in its own store and, when one is enabled, writes
 * it over the instruction file of a tool such as Codex or Claude Code. Enabling must remember the
 * earlier file so that disabling can return it, and much of the suite guards that promise against
 * outside edits, prompt switches and sudden process death. Store and tool file change together
 * under a journal, which the next operation settles. Crash and broken-lock cases run in forked
 * children, so that the damage stays out of the test process. The portable tests check backup text
 * on its own, without a home.
 */
#include "app/prompts/library.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/mcp/mcp_support.h"
#include "app/tool_roots.h"
#include "app/transactions/step_hook.h"

namespace {

namespace fs = std::filesystem;
using kovra_app::prompts::Catalog;
using kovra_app::prompts::Json;
using kovra_app::prompts::Prompt;
using kovra_app::prompts::PromptLibrary;
using kovra_app::prompts::SavePrompt;
using kovra_core::Result;
using kovra_test::file_or_none;
using kovra_test::McpHome;
using kovra_test::put_file;
using kovra_test::refused_with;

// Spells the paths out instead of asking the library for them, so a change in where it reads or
// writes makes the tests fail.
struct PromptHome : McpHome {
  fs::path agents() const { return home() / ".codex" / "AGENTS.md"; }
  fs::path claude_md() const { return home() / ".claude" / "CLAUDE.md"; }
  fs::path store() const { return root() / "data" / "prompt-library" / "prompts.json"; }
  fs::path journal() const { return root() / "data" / "prompt-library" / "prompts.transaction.json"; }
  PromptLibrary library() const { return PromptLibrary::standard(); }
};

// The first field, the revision the caller last saw, is left unset. That suits a new prompt; over
// an existing record the save is refused as changed.
SavePrompt prompt(std::string client, std::string name, std::string content,
                  std::optional<std::string> id = std::nullopt) {
  return SavePrompt{std::nullopt, std::move(id), std::move(client), std::move(name), "", std::move(content)};
}

// The pointer leads into the given catalog and must not outlive it. With a temporary such as
// *lib.list(), use it within the same expression. Null means no such row.
const Prompt* row(const Catalog& c, std::string_view client, std::string_view id) {
  for (const Prompt& p : c.prompts) {
    if (p.client == client && p.id == id) return &p;
  }
  return nullptr;
}

// Enabling writes the prompt into the tool's file; disabling gives back what
// was there before, byte for byte, or no file at all. A prompt holds no key:
// the user's file keeps its mode throughout, a file made here is private.
TEST(PromptLibraryEnable, DisableGivesTheEarlierFileBackExactly) {
  // Mode 0644, chosen to differ from the 0600 expected of a file the library creates, so the two
  // cases cannot be confused.
  const auto user_bits = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read;
  // The user text mixes CRLF, LF, blank lines and a multi-byte character, so any newline
  // conversion or trimming on the way back would show.
  for (const std::optional<std::string>& before :
       {std::optional<std::string>{}, std::optional<std::string>{"# mine\r\n\n  keep \xe4\xbd\xa0\n"}}) {
    SCOPED_TRACE(before ? "user file" : "no file");
    PromptHome home;
    if (before) {
      put_file(home.agents(), *before);
      // Set explicitly, because the mode a new file gets depends on the process umask.
      fs::permissions(home.agents(), user_bits);
    }
    const PromptLibrary lib = home.library();
    // The name is trimmed but the content is not: its leading and trailing blank lines must reach
    // the tool's file unchanged.
    Result<Prompt> saved = lib.save_prompt(prompt("codex", " Zeta ", "\n\nBe terse.\n\n"));
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    EXPECT_EQ(saved->name, "Zeta");
    EXPECT_EQ(saved->state, "disabled");

    ASSERT_TRUE(lib.set_enabled("codex", saved->id, true).ok());
    EXPECT_EQ(file_or_none(home.agents()), "\n\nBe terse.\n\n");
    EXPECT_EQ(fs::status(home.agents()).permissions() & fs::perms::all,
              before ? user_bits : fs::perms::owner_read | fs::perms::owner_write);
    Result<Catalog> on = lib.list();
    ASSERT_TRUE(on.ok()) << on.error().to_string();
    EXPECT_EQ(row(*on, "codex", saved->id)->state, "enabled");
    // Enabling again with the file intact writes nothing and succeeds.
    ASSERT_TRUE(lib.set_enabled("codex", saved->id, true).ok());

    // After this the file must equal its earlier state. In the "no file" round that state is
    // nullopt, so an empty file left behind would fail the comparison.
    ASSERT_TRUE(lib.set_enabled("codex", saved->id, false).ok());
    EXPECT_EQ(file_or_none(home.agents()), before);
    if (before) EXPECT_EQ(fs::status(home.agents()).permissions() & fs::perms::all, user_bits);
    // A finished change leaves no journal; one left here would be taken up again by the next
    // operation.
    EXPECT_FALSE(fs::exists(home.journal()));
    EXPECT_EQ(row(*lib.list(), "codex", saved->id)->state, "disabled");
  }
}

TEST(PromptLibraryEnable, RefusesASecondPromptAndAFileEditedOutside) {
  PromptHome home;
  const PromptLibrary lib = home.library();
  const Prompt a = *lib.save_prompt(prompt("codex", "a", "A"));
  const Prompt b = *lib.save_prompt(prompt("codex", "b", "B"));
  const Prompt c = *lib.save_prompt(prompt("claude", "c", "C"));
  ASSERT_TRUE(lib.set_enabled("codex", a.id, true).ok());
  EXPECT_TRUE(refused_with(lib.set_enabled("codex", b.id, true),
                           kovra_app::prompts::kOtherEnabledMessage));
  ASSERT_TRUE(lib.set_enabled("claude", c.id, true).ok());  // another client is free
  // The revision passed is the current one, so the refusal is due to the prompt being enabled and
  // not to a stale edit.
  EXPECT_TRUE(refused_with(lib.save_prompt(SavePrompt{a.revision, a.id, "codex", "a", "", "A2"}),
                           kovra_app::prompts::kDisableBeforeEditMessage));
  EXPECT_TRUE(refused_with(lib.remove("codex", a.id), kovra_app::prompts::kDisableBeforeDeleteMessage));

  // Once the file no longer holds what was applied, disabling would overwrite the user's edit with
  // the older text. The library reports "changed" and refuses, leaving the edit in place.
  put_file(home.agents(), "user edit");
  EXPECT_EQ(row(*lib.list(), "codex", a.id)->state, "changed");
  EXPECT_TRUE(refused_with(lib.set_enabled("codex", a.id, false),
                           kovra_app::prompts::kFileChangedMessage));
  EXPECT_EQ(file_or_none(home.agents()), "user edit");
  // A deleted file counts as changed as well. Enabling again succeeds only while the file is
  // intact; it does not quietly write the prompt back.
  fs::remove(home.agents());
  EXPECT_TRUE(refused_with(lib.set_enabled("codex", a.id, true),
                           kovra_app::prompts::kFileChangedMessage));
}

// A snapshot switching a tool from one prompt to another disables first.
TEST(PromptLibraryEnable, SwitchingPromptsKeepsTheOriginalFile) {
  PromptHome home;
  put_file(home.claude_md(), "original");
  const PromptLibrary lib = home.library();
  const Prompt zeta = *lib.save_prompt(prompt("claude", "zeta", "Z"));
  const Prompt beta = *lib.save_prompt(prompt("claude", "beta", "B"));
  ASSERT_TRUE(lib.set_enabled("claude", zeta.id, true).ok());
  // This returns "original" to the file before beta is enabled, so "original" is what beta
  // remembers. Were "Z" still there, disabling beta would bring back the text of another prompt.
  ASSERT_TRUE(lib.set_enabled("claude", zeta.id, false).ok());
  ASSERT_TRUE(lib.set_enabled("claude", beta.id, true).ok());
  EXPECT_EQ(file_or_none(home.claude_md()), "B");
  ASSERT_TRUE(lib.set_enabled("claude", beta.id, false).ok());
  EXPECT_EQ(file_or_none(home.claude_md()), "original");
}

TEST(PromptLibrarySave, RevisionsAndKeys) {
  PromptHome home;
  const PromptLibrary lib = home.library();
  const Prompt first = *lib.save_prompt(prompt("codex", "n", "same"));
  EXPECT_EQ(first.id.rfind("prompt-", 0), 0u);
  // 7 characters of "prompt-" and 12 more.
  EXPECT_EQ(first.id.size(), 19u);
  // Identical input leads to the same id, so this hits the existing record, and without a revision
  // the caller has not shown that it knows that record.
  EXPECT_TRUE(refused_with(lib.save_prompt(prompt("codex", "n", "same")),
                           kovra_app::prompts::kChangedMessage));
  // Same content, other client: same id under another key.
  EXPECT_EQ(lib.save_prompt(prompt("gemini", "n", "same"))->id, first.id);

  // The save carries the revision it was based on and gets a new one back. The old revision is
  // then stale, so the next save that uses it is refused and cannot overwrite this edit.
  Result<Prompt> edited = lib.save_prompt(SavePrompt{first.revision, first.id, "codex", "n2", " d ", "x"});
  ASSERT_TRUE(edited.ok()) << edited.error().to_string();
  EXPECT_NE(edited->revision, first.revision);
  EXPECT_EQ(edited->description, "d");
  EXPECT_TRUE(refused_with(lib.save_prompt(SavePrompt{first.revision, first.id, "codex", "n3", "", "y"}),
                           kovra_app::prompts::kChangedMessage));
  ASSERT_TRUE(lib.remove("codex", first.id).ok());
  // Even the latest revision does not bring a removed prompt back: a save that names a revision
  // expects the record to exist.
  EXPECT_TRUE(refused_with(lib.save_prompt(SavePrompt{edited->revision, first.id, "codex", "n", "", "y"}),
                           kovra_app::prompts::kDeletedMessage));
  EXPECT_TRUE(refused_with(lib.remove("codex", first.id), kovra_app::prompts::kNotFoundMessage));

  // Sorted by client, then name; claude before codex.
  ASSERT_TRUE(lib.save_prompt(prompt("codex", "b", "1")).ok());
  ASSERT_TRUE(lib.save_prompt(prompt("codex", "a", "2")).ok());
  ASSERT_TRUE(lib.save_prompt(prompt("claude", "z", "3")).ok());
  const Catalog c = *lib.list();
  // Four, because the gemini prompt saved further up is still there. The order is claude z, codex
  // a, codex b, gemini n.
  ASSERT_EQ(c.prompts.size(), 4u);
  EXPECT_EQ(c.prompts[0].client, "claude");
  EXPECT_EQ(c.prompts[1].name, "a");
  EXPECT_EQ(c.prompts[2].name, "b");
  // The file list does not depend on which prompts exist: opencode has an entry without having a
  // prompt. It also keeps its own order, codex first, unlike the prompts.
  ASSERT_EQ(c.files.size(), 4u);
  EXPECT_EQ(c.files[0].client, "codex");
  EXPECT_EQ(c.files[3].client, "opencode");
}

TEST(PromptLibrarySave, ValidationLimits) {
  std::string cjk160;
  // 160 characters but 480 bytes. This name passes and one character more is refused, so the name
  // limit counts characters, not bytes.
  for (int i = 0; i < 160; ++i) cjk160 += "\xe5\xad\x97";
  struct Case {
    SavePrompt input;
    std::string_view refusal;  // empty: passes
  };
  // Each limit is tried at its last accepted value and one past it: 120 and 121 for the id, 600
  // and 601 for the description, 1048576 and 1048577 for the content. U+3000 is the ideographic
  // space, which trimming removes too, leaving that name empty.
  const Case cases[] = {
      {prompt("cursor", "n", "c"), kovra_app::prompts::kUnsupportedClientMessage},
      {prompt("codex", "n", "c", std::string(120, 'a')), ""},
      {prompt("codex", "n", "c", std::string(121, 'a')), kovra_app::prompts::kBadIdMessage},
      {prompt("codex", "n", "c", "a b"), kovra_app::prompts::kBadIdMessage},
      {prompt("codex", "n", "c", "a/b"), kovra_app::prompts::kBadIdMessage},
      {prompt("codex", "n", "c", "\xc3\xa9"), kovra_app::prompts::kBadIdMessage},
      {prompt("codex", "n", "c", "A.z_9-x"), ""},
      {prompt("codex", cjk160, "c"), ""},
      {prompt("codex", cjk160 + "\xe5\xad\x97", "c"), kovra_app::prompts::kBadNameMessage},
      {prompt("codex", " \u3000 ", "c"), kovra_app::prompts::kBadNameMessage},
      {SavePrompt{std::nullopt, std::nullopt, "codex", "n", std::string(600, 'd'), "c"}, ""},
      {SavePrompt{std::nullopt, std::nullopt, "codex", "n", std::string(601, 'd'), "c"},
       kovra_app::prompts::kBadDescriptionMessage},
      {prompt("codex", "n", " \n\t"), kovra_app::prompts::kEmptyContentMessage},
      {prompt("codex", "n", std::string(1024 * 1024, 'c')), ""},
      {prompt("codex", "n", std::string(1024 * 1024 + 1, 'c')), kovra_app::prompts::kContentTooLargeMessage},
  };
  for (const Case& c : cases) {
    // The check takes only the input, so no home or store is needed here.
    Result<void> r = kovra_app::prompts::validate_input(c.input);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      EXPECT_TRUE(refused_with(r, c.refusal));
    }
  }
}

TEST(PromptLibraryImport, CountsUpAndRefusesBlankFiles) {
  PromptHome home;
  const PromptLibrary lib = home.library();
  // Compared with literal text because the message contains the client's display name.
  EXPECT_TRUE(refused_with(lib.import_current("claude"), "Claude Code 的提示词文件不存在。"));
  put_file(home.claude_md(), " \n");
  EXPECT_TRUE(refused_with(lib.import_current("claude"), kovra_app::prompts::kEmptyFileMessage));
  put_file(home.claude_md(), "Use tabs.\n");
  const Prompt one = *lib.import_current("claude");
  // Importing the same text again does not reuse the record; the id gains a counter, "-2" for the
  // second.
  const Prompt two = *lib.import_current("claude");
  // The id takes the first 12 characters of the content's revision, so the same text leads to the
  // same base id.
  EXPECT_EQ(one.id, "imported-" + kovra_app::prompts::revision("Use tabs.\n").substr(0, 12));
  EXPECT_EQ(two.id, one.id + "-2");
  EXPECT_EQ(one.name, "当前 Claude Code 提示词");
  // An imported prompt's revision is taken from the content alone. A record normalised for backup
  // uses name, description and content joined by colons instead.
  EXPECT_EQ(one.revision, kovra_app::prompts::revision("Use tabs.\n"));
}

TEST(PromptLibraryFiles, RefusesLinksOversizeAndBadText) {
  PromptHome home;
  const PromptLibrary lib = home.library();
  put_file(home.agents(), std::string(1024 * 1024, 'a'));
  // Listing reads the tools' files to work out the states, so a single unreadable file fails the
  // whole listing, even with no prompt saved.
  EXPECT_TRUE(lib.list().ok());  // exactly the cap is read
  put_file(home.agents(), std::string(1024 * 1024 + 1, 'a'));
  EXPECT_TRUE(refused_with(lib.list(), kovra_app::prompts::kTooLargeMessage));
  put_file(home.agents(), "\xff");
  EXPECT_TRUE(refused_with(lib.list(), kovra_app::prompts::kNotUtf8Message));
  // The path has to be free before the link can be created, since create_symlink fails on an
  // existing entry.
  fs::remove(home.agents());
  put_file(home.root() / "elsewhere.md", "x");
  // The target holds valid short text, so only the link can be the reason for the refusal.
  fs::create_symlink(home.root() / "elsewhere.md", home.agents());
  EXPECT_TRUE(refused_with(lib.list(), kovra_app::prompts::kSymlinkMessage));
  fs::remove(home.agents());
  fs::create_directories(home.agents());
  EXPECT_TRUE(refused_with(lib.list(), kovra_app::prompts::kNotRegularMessage));
}

TEST(PromptLibraryFiles, RelativeToolFolderIsRefusedNamingTheVariable) {
  PromptHome home;
  // Set before the library is obtained and kept until the test ends, so both calls below see the
  // relative folder.
  kovra_test::EnvGuard relative("CODEX_HOME", "rel/codex");
  const PromptLibrary lib = home.library();
  EXPECT_TRUE(refused_with(lib.list(), kovra_app::tool_roots::kCodexHomeRelativeMessage));
  EXPECT_TRUE(refused_with(lib.save_prompt(prompt("codex", "n", "c")),
                           kovra_app::tool_roots::kCodexHomeRelativeMessage));
}

TEST(PromptLibraryStore, DamagedStoreIsNamed) {
  PromptHome home;
  // A repeated top-level key counts as damage even though both values are the same empty object.
  put_file(home.store(), R"({"prompts": {}, "prompts": {}})");
  Result<Catalog> c = home.library().list();
  ASSERT_FALSE(c.ok());
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(c.error().message().rfind(kovra_app::prompts::kDamagedPrefix, 0), 0u);
}

// The process stops dead after each write of set_enabled; the next listing
// leaves prompt file and store both as before or both as after.
TEST(PromptLibraryCrash, EveryStepRecovers) {
  for (bool enable : {true, false}) {
    // Crash points count from 1. If the operation reports fewer steps than crash_at, the child
    // finishes normally, so the checks below have to hold for a completed change as well.
    for (int crash_at = 1; crash_at <= 4; ++crash_at) {
      SCOPED_TRACE(std::to_string(crash_at) + (enable ? " enable" : " disable"));
      PromptHome home;
      put_file(home.agents(), "mine\n");
      const PromptLibrary lib = home.library();
      const Prompt p = *lib.save_prompt(prompt("codex", "p", "ours\n"));
      // The disable rounds need an enabled prompt to start from.
      if (!enable) {
        ASSERT_TRUE(lib.set_enabled("codex", p.id, true).ok());
      }
      // Both states are taken after the optional enable and before the fork, so "before" means
      // just before the operation that gets cut off.
      const auto file_before = file_or_none(home.agents());
      const auto store_before = file_or_none(home.store());
      // The child can die in the middle of a write while the parent lives on to inspect the disk,
      // the only thing the two still share.
      const pid_t pid = ::fork();
      if (pid == 0) {
        int seen = 0;
        kovra_app::step_hook::Scoped hook([&](std::string_view) {
          // _exit runs no destructors or exit handlers, so nothing can tidy up or roll back on the
          // way out, much as when a process is killed.
          if (++seen == crash_at) ::_exit(42);
        });
        (void)lib.set_enabled("codex", p.id, enable);
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Either exit code will do: 42 for a crash at the chosen step, 0 for a run that got to the
      // end.
      ASSERT_TRUE(WIFEXITED(status));
      // This first operation after the crash does the recovery, so the journal and both files may
      // be looked at only after it.
      Result<Catalog> c = lib.list();
      ASSERT_TRUE(c.ok()) << c.error().to_string();
      EXPECT_FALSE(fs::exists(home.journal()));
      const bool file_old = file_or_none(home.agents()) == file_before;
      const bool store_old = file_or_none(home.store()) == store_before;
      // One old and one new would mean a half-applied change: a prompt marked enabled whose text
      // is not in the file, or the reverse.
      EXPECT_EQ(file_old, store_old);
      // An old file means the operation did not take effect. While enabling, old gives true !=
      // true, so "disabled", and new gives "enabled". While disabling, old gives true != false, so
      // "enabled", and new gives "disabled".
      EXPECT_EQ(row(*c, "codex", p.id)->state, (file_old != enable) ? "enabled" : "disabled");
      // Whatever happened, disabling ends with the user's file.
      ASSERT_TRUE(lib.set_enabled("codex", p.id, false).ok());
      // The call above succeeds even where recovery had already left the prompt disabled, so this
      // check fits every round.
      EXPECT_EQ(file_or_none(home.agents()), "mine\n");
    }
  }
}

TEST(PromptLibraryLock, BrokenLockRefusesEveryOperation) {
  PromptHome home;
  // The broken state belongs to the process-wide LOCK and outlasts this test's objects. A child
  // takes it along when it exits, and later tests find the lock usable.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const PromptLibrary lib = home.library();
    try {
      // The exception leaves the block while the guard is held, so the guard is released during
      // unwinding. That is what marks the lock as broken.
      auto guard = kovra_app::prompts::LOCK.acquire();
      throw 1;
    } catch (int) {
    }
    // Failures recorded by gtest in the child would never reach the parent, so the outcome travels
    // as the exit code.
    const bool refused = refused_with(lib.list(), kovra_app::prompts::kLockUnavailableMessage) &&
                         refused_with(lib.import_current("codex"),
                                      kovra_app::prompts::kLockUnavailableMessage);
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WEXITSTATUS has a meaning only after a normal exit, hence the order of the two tests.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// On a refusal this records a failure and returns a null value, so the calling test carries on
// instead of dereferencing an error.
Json normalized(const std::string& text) {
  Result<Json> r = kovra_app::prompts::portable::normalize(text);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : Json();
}

TEST(PromptPortable, NormalizeDisablesAndChecks) {
  const std::string enabled = R"({"prompts": {"codex:p": {"id": "p", "client": "codex", "name": "n",
    "description": "d", "content": "c", "enabled": true, "revision": "r", "applied_revision": "r",
    "previous_content": "old"}}})";
  const Json once = normalized(enabled);
  // A reference into once, which has to stay alive while it is used.
  const Json& rec = once["prompts"]["codex:p"];
  // Whether a prompt is applied, and which text it replaced, describe one machine's files. A
  // backup therefore comes out disabled with both fields null, whatever the input said.
  EXPECT_EQ(rec["enabled"], false);
  EXPECT_TRUE(rec["applied_revision"].is_null());
  EXPECT_TRUE(rec["previous_content"].is_null());
  EXPECT_EQ(rec["content"], "c");
  // The revision "r" from the input is not kept but computed again from the name, description and
  // content, here "n:d:c".
  EXPECT_EQ(rec["revision"], kovra_app::prompts::revision("n:d:c"));
  // Normalising its own output changes nothing, so a backup can pass through repeatedly.
  EXPECT_EQ(normalized(once.dump()), once);

  EXPECT_TRUE(refused_with(kovra_app::prompts::portable::normalize("[]"),
                           kovra_app::prompts::kBackupInvalidMessage));
  // Key, id and client are given separately so that they can disagree. The values go into the JSON
  // unescaped, so they must not contain quotes or backslashes.
  const auto with = [](std::string key, std::string id, std::string client, std::string content) {
    return R"({"prompts": {")" + key + R"(": {"id": ")" + id + R"(", "client": ")" + client +
           R"(", "name": "n", "description": "", "content": ")" + content +
           R"(", "enabled": false, "revision": "r"}}})";
  };
  // The key must be client, colon, id. Here the id part differs; in the next case the client part
  // does.
  EXPECT_TRUE(refused_with(kovra_app::prompts::portable::normalize(with("codex:q", "p", "codex", "c")),
                           kovra_app::prompts::kBackupKeyMismatchMessage));
  EXPECT_TRUE(refused_with(kovra_app::prompts::portable::normalize(with("claude:p", "p", "codex", "c")),
                           kovra_app::prompts::kBackupKeyMismatchMessage));
  // From here on the key matches the record, so the refusal comes from the bad id, the empty
  // content or the unknown client itself.
  EXPECT_TRUE(refused_with(kovra_app::prompts::portable::normalize(with("codex:a/b", "a/b", "codex", "c")),
                           kovra_app::prompts::kBadIdMessage));
  EXPECT_TRUE(refused_with(kovra_app::prompts::portable::normalize(with("codex:p", "p", "codex", "")),
                           kovra_app::prompts::kEmptyContentMessage));
  EXPECT_TRUE(refused_with(kovra_app::prompts::portable::normalize(with("x:p", "p", "x", "c")),
                           kovra_app::prompts::kUnsupportedClientMessage));

  for (const std::size_t count : {std::size_t{5000}, std::size_t{5001}}) {
    Json store = {{"prompts", Json::object()}};
    for (std::size_t i = 0; i < count; ++i) {
      // Running numbers keep the keys distinct; a repeated key would merge two records, and the
      // count would fall short of the limit under test.
      const std::string id = "p" + std::to_string(i);
      store["prompts"]["codex:" + id] = {{"id", id},          {"client", "codex"}, {"name", "n"},
                                        {"description", ""},  {"content", "c"},    {"enabled", false},
                                        {"revision", "r"}};
    }
    Result<Json> r = kovra_app::prompts::portable::normalize(store.dump());
    if (count == 5000) {
      EXPECT_TRUE(r.ok());
    } else {
      EXPECT_TRUE(refused_with(r, kovra_app::prompts::kBackupTooManyMessage));
    }
  }
}

}  // namespace
