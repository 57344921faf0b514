/*
 * Exercises a transaction that changes several client files and one store as a group. A commit
 * checks the files against the plan, writes a journal beside the store, then the clients, then the
 * store, and removes the journal. Recovery reads a journal left behind and compares the store's
 * digest with the recorded one, to decide between finishing and putting files back. An outside
 * edit stops recovery, and settle then resolves it in one of two ways. Failures come from replaced
 * file system calls and crashes from numbered steps; the fixture supplies the paths, the resolver
 * and the state checks.
 */
#include "app/transactions/local_transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "app/transactions/transaction_support.h"

namespace {

namespace fs = std::filesystem;
namespace lt = kovra_app::local_transaction;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_test::content;
using kovra_test::put;
using kovra_test::refused;
using Text = std::optional<std::string>;

constexpr std::string_view kUnknownName = "未知连接事务目标。";

// The paths are derived from home, which therefore has to be declared first. The journal path is
// written out by hand and not taken from journal_path, so a change in the naming rule shows up as
// failing tests.
class LocalTransaction : public ::testing::Test {
 public:
  kovra_test::TempHome home;
  fs::path store = home / "store/bindings.json";
  fs::path journal = home / "store/bindings.transaction.json";

  fs::path client(std::string_view name) const { return home / ("clients/" + std::string(name)); }

  // The store owner's resolver: one-letter names, anything else unknown.
  lt::Resolver resolver() const {
    // A journal holds names and no paths, so recovery needs this function to find the files, while
    // a commit gets its paths in the changes. The lambda captures the fixture and must not outlive
    // it. The letters a to q are seventeen names, enough for the test with too many changes.
    return [this](std::string_view name) -> Result<fs::path> {
      if (name.size() != 1 || name[0] < 'a' || name[0] > 'q') {
        return KovraError(ErrorCode::ConfigAmbiguous, std::string(kUnknownName));
      }
      return client(name);
    };
  }

  // An absent before means that the file does not exist yet, and an absent after means that the
  // commit removes it. An empty string is a file with no bytes.
  struct Plan {
    std::string name;
    Text before;
    Text after;
  };
  // Puts every file in its `before` state and returns the changes.
  std::vector<lt::FileChange> prepare(const std::vector<Plan>& plans) const {
    std::vector<lt::FileChange> out;
    for (const Plan& p : plans) {
      put(client(p.name), p.before);
      out.push_back({p.name, client(p.name), p.before, p.after});
    }
    return out;
  }
  // Absent text is compared too, so a file that should be gone fails the check if it exists.
  void expect_state(const std::vector<Plan>& plans, bool after) const {
    for (const Plan& p : plans) {
      EXPECT_EQ(content(client(p.name)), after ? p.after : p.before) << p.name;
    }
  }
  // Stages the state a crash would leave, without running a commit. This allows journals that a
  // commit would not write, such as one with seventeen changes.
  void write_journal(const lt::Journal& j) const {
    put(journal, kovra_core::json::to_compact(kovra_core::json::write(j)).value());
  }
};

// Created, changed, removed, unchanged, and removed though already missing.
const std::vector<LocalTransaction::Plan> kFive = {
    {"a", std::nullopt, "a-new"}, {"b", "b-old", "b-new"}, {"c", "c-old", std::nullopt},
    {"d", "d-same", "d-same"},    {"e", "e-old", "e-new"},
};

TEST_F(LocalTransaction, JournalLivesBesideTheStore) {
  // The last extension gives way to .transaction.json, so a.b.json keeps its "a.b". A name without
  // an extension has it appended, and the leading dot of .hidden does not count as the start of an
  // extension.
  struct Case {
    const char* store;
    const char* journal;
  } cases[] = {
      {"/x/settings.json", "/x/settings.transaction.json"},
      {"/x/store", "/x/store.transaction.json"},
      {"/x/a.b.json", "/x/a.b.transaction.json"},
      {"/x/.hidden", "/x/.hidden.transaction.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(lt::journal_path(c.store), fs::path(c.journal)) << c.store;
}

TEST_F(LocalTransaction, ReadAcceptsOnlyRegularUtf8Files) {
  const fs::path dir = home / "read";
  fs::create_directories(dir);
  kovra_test::write_file(dir / "plain", "text ✓");
  kovra_test::write_file(dir / "empty", "");
  kovra_test::write_file(dir / "latin1", "caf\xe9");
  fs::create_symlink(dir / "plain", dir / "link");
  fs::create_directory(dir / "folder");
  // A blocking open for reading would hang on this pipe, as it has no writer; the read has to
  // refuse it without waiting.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  struct Case {
    const char* name;
    Text text;                      // when read
    std::string_view refusal = {};  // otherwise
  } cases[] = {
      {"missing", std::nullopt},
      {"plain", "text ✓"},
      {"empty", ""},
      {"latin1", {}, lt::kNotUtf8Message},
      {"link", {}, lt::kUnsupportedFileMessage},
      {"folder", {}, lt::kUnsupportedFileMessage},
      {"pipe", {}, lt::kUnsupportedFileMessage},
  };
  for (const Case& c : cases) {
    const auto r = lt::read(dir / c.name);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r.value(), c.text) << c.name;
    } else {
      EXPECT_TRUE(refused(r, c.refusal)) << c.name;
    }
  }
}

TEST_F(LocalTransaction, SizeCapIs128MiBInclusive) {
  const fs::path at_cap = home / "at-cap";
  const fs::path over = home / "over";
  // The cap itself and one byte more, to pin the exact edge.
  for (const auto& [path, size] :
       {std::pair{at_cap, lt::kMaxFileBytes}, std::pair{over, lt::kMaxFileBytes + 1}}) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: no disk used
    ::close(fd);
  }
  // The hole in a sparse file reads as zero bytes, which are valid UTF-8, so size alone decides
  // the result.
  const auto r = lt::read(at_cap);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value()->size(), lt::kMaxFileBytes);
  EXPECT_TRUE(refused(lt::read(over), lt::kUnsupportedFileMessage));
  // Nor is an oversized file replaced or removed.
  EXPECT_TRUE(refused(lt::write(over, "small"), lt::kUnsupportedFileMessage));
  EXPECT_TRUE(refused(lt::write(over, std::nullopt), lt::kUnsupportedFileMessage));
  // The unchanged size shows that neither refused call truncated or replaced the file.
  EXPECT_EQ(fs::file_size(over), lt::kMaxFileBytes + 1);
}

TEST_F(LocalTransaction, WriteReplacesPrivatelyAndNeverThroughALink) {
  const fs::path target = home / "target";
  const fs::path link = home / "nested/new/link";
  put(target, "kept");
  // The folders above the link are real, so the refusals below are caused by the link as the last
  // component.
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);

  EXPECT_TRUE(refused(lt::write(link, "new"), lt::kUnsupportedFileMessage));
  EXPECT_TRUE(refused(lt::write(link, std::nullopt), lt::kUnsupportedFileMessage));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(content(target), "kept");

  const fs::path fresh = home / "made/on/demand";
  ASSERT_TRUE(lt::write(fresh, "x").ok());
  EXPECT_EQ(content(fresh), "x");
  EXPECT_EQ(kovra_test::mode_of(fresh), 0600u);
  // Given bits are the file's from the first byte, whatever the umask; the
  // link is still refused.
  const mode_t umask_was = ::umask(077);
  const auto given = lt::write(home / "made/given", "g", 0644u);
  ::umask(umask_was);
  ASSERT_TRUE(given.ok()) << given.error().to_string();
  EXPECT_EQ(content(home / "made/given"), "g");
  EXPECT_EQ(kovra_test::mode_of(home / "made/given"), 0644u);
  EXPECT_TRUE(refused(lt::write(link, "new", 0644u), lt::kUnsupportedFileMessage));
  ASSERT_TRUE(lt::write(fresh, std::nullopt).ok());
  EXPECT_FALSE(content(fresh));
  EXPECT_TRUE(lt::write(fresh, std::nullopt).ok()) << "removing a missing file succeeds";
}

TEST_F(LocalTransaction, CommitJournalsFirstAndWritesTheStoreLast) {
  put(store, "store-old");
  auto changes = prepare(kFive);
  // Captured inside the hook, because the journal is gone by the time the commit returns.
  std::optional<std::string> journal_seen;
  std::vector<std::string> steps;
  {
    // The hook runs between the steps of the commit, so it can look at the disk as a crash at that
    // point would leave it.
    kovra_app::step_hook::Scoped hook([&](std::string_view step) {
      steps.emplace_back(step);
      if (step == "journal-written") {
        journal_seen = content(journal);
        EXPECT_EQ(kovra_test::mode_of(journal), 0600u);
      }
      if (step != "store-written" && step != "journal-removed") {
        EXPECT_EQ(content(store), "store-old") << "store written before " << step;
      }
    });
    const auto r = lt::commit_many(store, std::move(changes), "store-new");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  // Five client steps are expected although d has equal contents and c is a removal: each change
  // counts as a step, whether or not the text differs. The crash tests below rely on this count of
  // eight.
  EXPECT_EQ(steps, (std::vector<std::string>{"journal-written", "client-written", "client-written",
                                             "client-written", "client-written", "client-written",
                                             "store-written", "journal-removed"}));
  expect_state(kFive, /*after=*/true);
  EXPECT_EQ(content(store), "store-new");
  EXPECT_EQ(kovra_test::mode_of(store), 0600u);
  // The file was 0644 before; the commit leaves its replacement private.
  EXPECT_EQ(kovra_test::mode_of(client("b")), 0600u);
  EXPECT_FALSE(content(journal));

  using kovra_core::digest::sha256_hex;
  // The files were the user's, 0644: a rollback gives those bits back.
  EXPECT_EQ(journal_seen, R"({"changes":[{"client":"a","before":null,"after":"a-new"},)"
                          R"({"client":"b","before":"b-old","after":"b-new","before_mode":420},)"
                          R"({"client":"c","before":"c-old","after":null,"before_mode":420},)"
                          R"({"client":"d","before":"d-same","after":"d-same","before_mode":420},)"
                          R"({"client":"e","before":"e-old","after":"e-new","before_mode":420}],)"
                          R"("store_digest":")" +
                              sha256_hex("store-new") + R"(","previous_store_digest":")" +
                              sha256_hex("store-old") + R"("})");
}

TEST_F(LocalTransaction, SingleCommitWithoutAStoreYet) {
  // The store does not exist at this point, so the commit has to create it as its last write.
  put(client("a"), "old");
  ASSERT_TRUE(lt::commit(store, "a", client("a"), "old", std::nullopt, "{}").ok());
  EXPECT_FALSE(content(client("a")));
  EXPECT_EQ(content(store), "{}");
  // A removal of a file that is already gone still succeeds.
  ASSERT_TRUE(lt::commit(store, "a", client("a"), std::nullopt, std::nullopt, "{}").ok());
}

TEST_F(LocalTransaction, RefusedCommitsChangeNothing) {
  struct Case {
    const char* name;
    // A function and not a ready list, because some cases also add a link or a folder. It runs
    // after the loop has reset the files and before commit_many is entered.
    std::function<std::vector<lt::FileChange>(LocalTransaction&)> changes;
    std::string_view message;
  } cases[] = {
      {"no change", [](auto&) { return std::vector<lt::FileChange>{}; }, lt::kChangeCountMessage},
      {"17 changes",
       [](LocalTransaction& t) {
         std::vector<lt::FileChange> out;
         // Seventeen changes, from a to q.
         for (char c = 'a'; c <= 'q'; ++c) {
           out.push_back({std::string(1, c), t.client(std::string(1, c)), std::nullopt, "x"});
         }
         return out;
       },
       lt::kChangeCountMessage},
      {"one name twice",
       [](LocalTransaction& t) {
         return std::vector<lt::FileChange>{{"a", t.client("a"), "a-old", "1"},
                                            {"a", t.client("b"), "b-old", "2"}};
       },
       lt::kDuplicateTargetMessage},
      {"one file spelled twice",
       [](LocalTransaction& t) {
         // The names differ and so do the path texts, but both lead to one file. Comparing names
         // or raw strings would let two changes write it in turn.
         const fs::path twice = t.client("a").parent_path() / "./a";
         return std::vector<lt::FileChange>{{"a", t.client("a"), "a-old", "1"},
                                            {"b", twice, "a-old", "2"}};
       },
       lt::kDuplicateTargetMessage},
      {"file exists, plan says missing",
       [](LocalTransaction& t) {
         return std::vector<lt::FileChange>{{"a", t.client("a"), std::nullopt, "1"}};
       },
       lt::kClientChangedMessage},
      {"file missing, plan says present",
       [](LocalTransaction& t) {
         // The plan expects an empty file and there is none. Empty and missing must not be treated
         // as equal.
         return std::vector<lt::FileChange>{{"z", t.client("z"), "", "1"}};
       },
       lt::kClientChangedMessage},
      {"second file edited since planning",
       [](LocalTransaction& t) {
         // The first change matches the disk and the second does not. As a must still hold "a-old"
         // afterwards, the whole plan has to be checked before the first write.
         return std::vector<lt::FileChange>{{"a", t.client("a"), "a-old", "1"},
                                            {"b", t.client("b"), "b-older", "2"}};
       },
       lt::kClientChangedMessage},
      {"target is a link",
       [](LocalTransaction& t) {
         // The link leads to text that equals the planned before, so a check that followed it
         // would find nothing wrong.
         fs::create_symlink(t.client("a"), t.client("l"));
         return std::vector<lt::FileChange>{{"l", t.client("l"), "a-old", "1"}};
       },
       lt::kUnsupportedFileMessage},
      {"a folder at the journal path",
       [](LocalTransaction& t) {
         // Anything at the journal path blocks a new commit, even something that cannot be read as
         // a journal.
         fs::create_directories(t.journal);
         return std::vector<lt::FileChange>{{"a", t.client("a"), "a-old", "1"}};
       },
       lt::kPendingJournalMessage},
  };
  for (const Case& c : cases) {
    put(store, "store-old");
    put(client("a"), "a-old");
    put(client("b"), "b-old");
    const auto r = lt::commit_many(store, c.changes(*this), "store-new");
    EXPECT_TRUE(refused(r, c.message)) << c.name;
    EXPECT_EQ(content(client("a")), "a-old") << c.name;
    EXPECT_EQ(content(client("b")), "b-old") << c.name;
    EXPECT_EQ(content(store), "store-old") << c.name;
    std::error_code ec;
    // The folder case leaves a directory here, which has no text to compare; elsewhere a refused
    // commit must leave no journal.
    if (!fs::is_directory(journal)) {
      EXPECT_FALSE(content(journal)) << c.name;
    }
    fs::remove_all(journal, ec);
    // The link must go before the next case. Remove deletes the link itself, not the file it
    // points to.
    fs::remove(client("l"), ec);
  }
}

TEST_F(LocalTransaction, FailureOnTheThirdOfFiveFilesPutsTheFirstTwoBack) {
  const std::vector<Plan> plans = {{"a", "a-old", "a-new"},
                                   {"b", std::nullopt, "b-new"},
                                   {"c", "c-old", "c-new"},
                                   {"d", "d-old", "d-new"},
                                   {"e", "e-old", "e-new"}};
  put(store, "store-old");
  // The files are put in place before the failing calls are installed, so the set-up stays outside
  // the injected failure.
  auto changes = prepare(plans);
  kovra_test::FailingFs fs_ops;
  // The number says which rename onto that name fails. Here the first one to c fails, after a and
  // b have been written and before d and e are reached.
  fs_ops.fail_rename_to["c"] = 1;
  kovra_core::atomic::ScopedFsOps scoped(fs_ops);

  const auto r = lt::commit_many(store, std::move(changes), "store-new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Io) << "the failed write's own error";
  // For b this means that the file is gone again, since the commit had created it.
  expect_state(plans, /*after=*/false);
  EXPECT_EQ(content(store), "store-old");
  EXPECT_FALSE(content(journal));
}

TEST_F(LocalTransaction, FailedRollbackKeepsTheJournalForRecovery) {
  const std::vector<Plan> plans = {{"a", "a-old", "a-new"}, {"b", "b-old", "b-new"}};
  put(store, "store-old");
  auto changes = prepare(plans);
  {
    // The failing calls last until the end of this block, so the recovery further down runs on the
    // normal ones.
    kovra_test::FailingFs fs_ops;
    fs_ops.fail_rename_to["b"] = 1;  // the apply stops at b
    // The first rename onto a is the commit's write and succeeds; the second is the rollback,
    // which puts "a-old" back.
    fs_ops.fail_rename_to["a"] = 2;  // and putting a back fails too
    kovra_core::atomic::ScopedFsOps scoped(fs_ops);
    const auto r = lt::commit_many(store, std::move(changes), "store-new");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
    EXPECT_TRUE(r.error().message().starts_with(lt::kRollbackFailedPrefix)) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(lt::kRollbackFailedSuffix));
  }
  EXPECT_EQ(content(client("a")), "a-new");
  ASSERT_TRUE(content(journal));
  // The plan fits what a holds now, yet it is refused. Accepting it would replace the one record
  // of how to undo the earlier commit.
  EXPECT_TRUE(
      refused(lt::commit(store, "a", client("a"), "a-new", "x", "s"), lt::kPendingJournalMessage));

  ASSERT_TRUE(lt::recover(store, resolver()).ok());
  expect_state(plans, /*after=*/false);
  EXPECT_EQ(content(store), "store-old");
  EXPECT_FALSE(content(journal));
}

TEST_F(LocalTransaction, JournalThatCannotBeRemovedIsFinishedByRecovery) {
  put(store, "store-old");
  auto changes = prepare({{"a", "a-old", "a-new"}});
  {
    kovra_test::FailingFs fs_ops;
    // By the time the journal is removed the store has been written, so the commit counts as done
    // and reports success despite this failure.
    fs_ops.fail_unlink_of[journal.filename().string()] = 1;
    kovra_core::atomic::ScopedFsOps scoped(fs_ops);
    ASSERT_TRUE(lt::commit_many(store, std::move(changes), "store-new").ok());
  }
  ASSERT_TRUE(content(journal));
  put(client("a"), "edited since");
  // The store's digest equals the one in the journal, so what remains is removing the journal.
  // Comparing the client files as well would wrongly stop at the edited a.
  ASSERT_TRUE(lt::recover(store, resolver()).ok());
  EXPECT_EQ(content(client("a")), "edited since") << "a finished commit touches no file";
  EXPECT_FALSE(content(journal));
}

TEST_F(LocalTransaction, RecoveryCases) {
  using kovra_core::digest::sha256_hex;
  // The last member is left empty, so these cases cover a journal that records no earlier store
  // digest.
  const lt::Journal two{{{"a", "a-old", "a-new"}, {"b", std::nullopt, "b-new"}},
                        sha256_hex("store-new"),
                        std::nullopt};
  struct Case {
    const char* name;
    std::function<void(LocalTransaction&)> setup;
    std::string_view refusal;  // empty: recovery succeeds
    Text a, b;                 // the files afterwards
  } cases[] = {
      {"no store: every file holding after goes back",
       [&](LocalTransaction& t) {
         // With no store the recorded digest cannot match, so the group counts as unfinished. a
         // returns to "a-old", and b, which was absent before, is removed.
         t.write_journal(two);
         put(t.client("a"), "a-new");
         put(t.client("b"), "b-new");
       },
       "", "a-old", std::nullopt},
      {"store differs: half-written group goes back",
       [&](LocalTransaction& t) {
         t.write_journal(two);
         put(t.store, "store-old");
         put(t.client("a"), "a-new");
         // The crash came before b was written. It already is in its before state, so putting the
         // group back concerns a alone.
         put(t.client("b"), std::nullopt);
       },
       "", "a-old", std::nullopt},
      {"store matches: finished, files left as they are",
       [&](LocalTransaction& t) {
         t.write_journal(two);
         put(t.store, "store-new");
         put(t.client("a"), "a-old");
         // Neither file matches what the commit would have left, but a matching store settles the
         // question before the files matter.
         put(t.client("b"), "someone else's");
       },
       "", "a-old", "someone else's"},
      {"edited file: nothing written",
       [&](LocalTransaction& t) {
         t.write_journal(two);
         put(t.client("a"), "a-new");
         // b holds neither its before nor its after. a could be put back on its own, yet it must
         // stay "a-new": the files are all examined before the first is written.
         put(t.client("b"), "someone else's");
       },
       lt::kExternalChangeMessage, "a-new", "someone else's"},
      {"name the resolver no longer knows",
       [&](LocalTransaction& t) {
         lt::Journal j = two;
         // The unknown name comes last, and a is still expected to keep "a-new". Names are
         // therefore resolved before anything is put back.
         j.changes.push_back({"gone", std::nullopt, "x"});
         t.write_journal(j);
         put(t.client("a"), "a-new");
       },
       kUnknownName, "a-new", std::nullopt},
      {"unparsable journal", [](LocalTransaction& t) { put(t.journal, R"({"changes":[)"); },
       lt::kDamagedJournalMessage, std::nullopt, std::nullopt},
      {"journal without store_digest",
       [](LocalTransaction& t) { put(t.journal, R"({"changes":[{"client":"a"}]})"); },
       lt::kDamagedJournalMessage, std::nullopt, std::nullopt},
      {"journal with a duplicated key",
       [](LocalTransaction& t) {
         // Both copies of the key hold the same value, and the journal still counts as damaged.
         put(t.journal, R"({"changes":[],"changes":[],"store_digest":""})");
       },
       lt::kDamagedJournalMessage, std::nullopt, std::nullopt},
      {"journal without changes",
       [](LocalTransaction& t) { put(t.journal, R"({"changes":[],"store_digest":""})"); },
       lt::kJournalCountMessage, std::nullopt, std::nullopt},
      {"journal with 17 changes",
       [](LocalTransaction& t) {
         lt::Journal j;
         for (int i = 0; i < 17; ++i) j.changes.push_back({"a", std::nullopt, std::nullopt});
         t.write_journal(j);
       },
       lt::kJournalCountMessage, std::nullopt, std::nullopt},
      {"journal that is a link",
       [](LocalTransaction& t) {
         // The target is well formed but lists no changes. Following the link would give the count
         // message, so the expected refusal proves that the link was not opened.
         put(t.home / "elsewhere", R"({"changes":[],"store_digest":""})");
         fs::create_directories(t.journal.parent_path());
         fs::create_symlink(t.home / "elsewhere", t.journal);
       },
       lt::kUnsupportedFileMessage, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Removing the store folder also clears a journal kept by the previous case, which would
    // otherwise be found first.
    fs::remove_all(home / "store", ec);
    fs::remove_all(home / "clients", ec);
    c.setup(*this);
    const auto r = lt::recover(store, resolver());
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      // Uses symlink_status because a plain exists follows links and would report a dangling
      // journal link as absent.
      EXPECT_FALSE(fs::exists(fs::symlink_status(journal))) << c.name;
    } else if (c.refusal == lt::kDamagedJournalMessage) {
      // The stop names the journal and what the user can do with it.
      const std::string named = std::string(lt::kDamagedJournalMessage) +
                                std::string(lt::kDamagedJournalWhere) + journal.string() +
                                std::string(lt::kDamagedJournalAdvice);
      // Compares the complete message, including the path, where the next branch checks just the
      // beginning.
      EXPECT_TRUE(refused(r, named)) << c.name;
      EXPECT_EQ(r.error().param("path")->get<std::string>(), journal.string()) << c.name;
      EXPECT_TRUE(fs::exists(fs::symlink_status(journal))) << c.name << ": journal kept";
    } else if (c.refusal == lt::kExternalChangeMessage) {
      // Followed by where the journal is and the ways on.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error().message().starts_with(c.refusal)) << c.name;
      EXPECT_TRUE(fs::exists(fs::symlink_status(journal))) << c.name << ": journal kept";
    } else {
      EXPECT_TRUE(refused(r, c.refusal)) << c.name;
      EXPECT_TRUE(fs::exists(fs::symlink_status(journal))) << c.name << ": journal kept";
    }
    EXPECT_EQ(content(client("a")), c.a) << c.name;
    EXPECT_EQ(content(client("b")), c.b) << c.name;
  }
}

TEST_F(LocalTransaction, RollbackRewritesAFileEqualToBothContents) {
  put(client("a"), "same");
  put(client("b"), "b-old");
  const ino_t a_before = kovra_test::inode_of(client("a"));
  const ino_t b_before = kovra_test::inode_of(client("b"));
  // For a, before and after are the same text. It counts as holding what the commit wrote and is
  // written again, which replaces the file and changes its inode. b holds its before and not its
  // after, so it is not touched.
  ASSERT_TRUE(lt::rollback({{"a", "same", "same"}, {"b", "b-old", "b-new"}}, resolver()).ok());
  EXPECT_NE(kovra_test::inode_of(client("a")), a_before) << "written back";
  EXPECT_EQ(kovra_test::inode_of(client("b")), b_before) << "holds before: left alone";
  EXPECT_EQ(content(client("a")), "same");
}

// A crash at every step of a commit, and of the recovery that follows it:
// afterwards the group is wholly old or wholly new, with a store to match.
TEST_F(LocalTransaction, CrashAtEveryStepEndsWhollyOldOrWhollyNew) {
  for (const bool store_kept : {false, true}) {
    // With store_kept the commit writes the store's current bytes again, so
    // the store's digest alone cannot tell a finished commit.
    const std::string store_new = store_kept ? "store-old" : "store-new";
    // Returns new changes each time, since a commit takes them by move. Dropping the store folder
    // also removes any journal from the previous round.
    const auto reset = [&] {
      std::error_code ec;
      fs::remove_all(home / "store", ec);
      put(store, "store-old");
      return prepare(kFive);
    };
    // One undisturbed run counts the steps, so the loop follows the commit if its number of steps
    // changes; the assertion then points to the expectations that depend on it.
    const std::size_t steps = kovra_test::steps_of([&] {
                                ASSERT_TRUE(lt::commit_many(store, reset(), store_new).ok());
                              }).size();
    ASSERT_EQ(steps, 8u);

    for (int k = 1; k <= static_cast<int>(steps); ++k) {
      // The first pass lets recovery run undisturbed, and the second also stops one recovery at
      // its first step.
      for (int recovery_crash : {0, 1}) {
        SCOPED_TRACE("store kept " + std::to_string(store_kept) + ", crash at step " +
                     std::to_string(k) + ", recovery crash " + std::to_string(recovery_crash));
        auto changes = reset();
        ASSERT_TRUE(kovra_test::run_crashing(
            k, [&] { (void)lt::commit_many(store, std::move(changes), store_new); }));
        if (recovery_crash > 0) {
          // A recovery that itself stops part-way is resumed by the next one.
          kovra_test::run_crashing(recovery_crash, [&] { (void)lt::recover(store, resolver()); });
        }
        const auto r = lt::recover(store, resolver());
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_FALSE(content(journal));
        // The file a tells the two outcomes apart, as it is missing before and "a-new" after. The
        // state check then requires the other four files to agree with it, so a mixed group fails.
        const bool is_new = content(client("a")) == kFive[0].after;
        expect_state(kFive, is_new);
        EXPECT_EQ(content(store), is_new ? store_new : "store-old");
        if (!store_kept) {
          // Step 1 is the journal, steps 2 to 6 are the five clients and step 7 is the store. A
          // crash at 6 must end old and one at 7 new. When the store's bytes do not change, this
          // test asks for a consistent group and leaves the turning point open.
          EXPECT_EQ(is_new, k >= 7) << "new exactly once the store was written";
        }
      }
    }
  }
}

TEST_F(LocalTransaction, CrashThenExternalEditIsNeverOverwritten) {
  for (const bool store_kept : {false, true}) {
    const std::string store_new = store_kept ? "store-old" : "store-new";
    // The eight steps counted by the test above.
    for (int k = 1; k <= 8; ++k) {
      SCOPED_TRACE("store kept " + std::to_string(store_kept) + ", crash at step " +
                   std::to_string(k));
      std::error_code ec;
      fs::remove_all(home / "store", ec);
      put(store, "store-old");
      auto changes = prepare(kFive);
      ASSERT_TRUE(kovra_test::run_crashing(
          k, [&] { (void)lt::commit_many(store, std::move(changes), store_new); }));
      // The edit comes after the crash and before recovery, and fits neither text that the journal
      // has for b.
      put(client("b"), "edited by the user");
      const auto r = lt::recover(store, resolver());
      EXPECT_EQ(content(client("b")), "edited by the user");
      // Both outcomes are allowed, depending on how far the commit got. At step 7 with a new store
      // it is finished, so recovery drops the journal and succeeds. At step 1 the group has to go
      // back, and the edit stops it. In either case b must keep the user's text.
      if (r.ok()) {
        EXPECT_FALSE(content(journal));
      } else {
        EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
        EXPECT_TRUE(r.error().message().starts_with(lt::kExternalChangeMessage));
        EXPECT_TRUE(content(journal)) << "kept for a later recovery";
      }
    }
  }
}

}  // namespace

namespace {

// After a crash, one file still holds what the commit wrote and another was
// edited since: recovery names the journal and a copy of the edited file's
// earlier content, and settle() offers the two ways on, each setting the
// journal aside beside the store.
TEST_F(LocalTransaction, AnEditAfterACrashIsNamedAndSettledEitherWay) {
  // The digest is a placeholder that no store has to match: the store folder is removed in each
  // round and not filled again, so recovery sees an unfinished commit.
  const lt::Journal two{{{"a", "a-old", "a-new"}, {"b", "b-old", "b-new"}}, "digest-of-nothing", std::nullopt};
  const fs::path folder = journal.parent_path();
  // The name is made from the journal's stem, the position of the change counted from 1, and the
  // client name. Since b is the second change, the ending is "2-b".
  const fs::path copy = folder / "bindings.transaction.before-2-b";
  struct Case {
    lt::Settle how;
    Text b_after;
    const char* kept;  // what else the set-aside journal has beside it
    Text kept_text;
  };
  // Either way one text of b ends up in the file and the other beside the set-aside journal.
  // Keeping the current file saves "b-old" there, and putting back saves the user's edit, so
  // neither choice loses text.
  const Case cases[] = {
      {lt::Settle::keep_current, "someone else's", "bindings.transaction.set-aside-1.before-2-b", "b-old"},
      {lt::Settle::put_back, "b-old", "bindings.transaction.set-aside-1.edited-2-b", "someone else's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    std::error_code ec;
    fs::remove_all(home / "store", ec);
    write_journal(two);
    // Remembered so that the journal can be compared byte for byte once it has been set aside.
    const std::string journal_text = *content(journal);
    put(client("a"), "a-new");
    put(client("b"), "someone else's");

    // Recovery is repeated to show that a refusal is stable: the second attempt names the same
    // copy and gives the same message, with no further numbered copy.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto r = lt::recover(store, resolver());
      const std::string named = std::string(lt::kExternalChangeMessage) +
                                std::string(lt::kPendingJournalWhere) + journal.string() +
                                std::string(lt::kEarlierCopiesWhere) + copy.string() +
                                std::string(lt::kSettleAdvice);
      ASSERT_TRUE(refused(r, named)) << "attempt " << attempt;
      // The paths are also given as structured values, so a caller need not pick them out of the
      // message. Only b appears under files, because a still holds what the commit wrote.
      EXPECT_EQ(r.error().params().dump(),
                kovra_core::json::Json::object({{"journal", journal.string()},
                                                {"copies", kovra_core::json::Json::array({copy.string()})},
                                                {"files", kovra_core::json::Json::array({client("b").string()})}})
                    .dump());
      EXPECT_EQ(content(copy), "b-old");
      EXPECT_EQ(content(client("a")), "a-new");
      EXPECT_EQ(content(client("b")), "someone else's");
    }

    const auto settled = lt::settle(store, resolver(), c.how);
    ASSERT_TRUE(settled.ok()) << settled.error().to_string();
    // The first dereference opens the Result and the second the optional path inside it, which is
    // empty when nothing had to be set aside.
    ASSERT_TRUE(*settled);
    EXPECT_EQ(**settled, folder / "bindings.transaction.set-aside-1.json");
    EXPECT_EQ(content(**settled), journal_text);
    EXPECT_EQ(content(folder / c.kept), c.kept_text);
    EXPECT_FALSE(content(journal));
    // Its text now lives under the set-aside name, or is back in b itself.
    EXPECT_FALSE(content(copy));
    EXPECT_EQ(content(client("a")), "a-old") << "what the commit wrote goes back either way";
    EXPECT_EQ(content(client("b")), c.b_after);
    EXPECT_TRUE(lt::recover(store, resolver()).ok());

    // A later one is set aside under the next free name.
    write_journal(two);
    // b is deliberately not reset here, so it keeps what the first settle left, and this decides
    // which branch below applies.
    put(client("a"), "a-new");
    const auto second = lt::settle(store, resolver(), c.how);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    if (c.how == lt::Settle::keep_current) {
      ASSERT_TRUE(*second);
      // b still holds the user's edit, so the new journal meets the same conflict. The number 1 is
      // taken by the first journal, which must not be overwritten.
      EXPECT_EQ(**second, folder / "bindings.transaction.set-aside-2.json");
    } else {
      // b holds its earlier text again: the ordinary rollback settles it.
      EXPECT_FALSE(*second);
      EXPECT_FALSE(content(folder / "bindings.transaction.set-aside-2.json"));
    }
    EXPECT_FALSE(content(journal));
    EXPECT_EQ(content(client("a")), "a-old");
  }
  // Without a journal settle succeeds and returns an empty optional, so calling it needlessly is
  // not an error.
  EXPECT_FALSE(*lt::settle(store, resolver(), lt::Settle::put_back)) << "nothing to settle";
}

}  // namespace
