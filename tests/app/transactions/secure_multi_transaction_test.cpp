/*
 * Tests a transaction that changes several files and one vault record together, so that after an
 * error or a crash either all of them hold the new state or none does. The fixture writes the
 * starting files, then drives commit and recovery through the same owner, vault entry names and
 * labels. A commit leaves a marker on disk and a journal in the vault while it runs, and recovery
 * reads both to choose between finishing and putting the files back. Tests either run a real
 * commit, interrupted at a chosen point, or build the leftovers by hand. Loops over cases make a
 * fresh home for each, so no state carries over.
 */
#include "app/transactions/secure_multi_transaction.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "app/transactions/secure_support.h"

namespace {

namespace fs = std::filesystem;
namespace sct = kovra_app::secure_client_transaction;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::vault::Vault;
using kovra_test::content;
using kovra_test::entry;
using kovra_test::kOwner;
using kovra_test::put;
using kovra_test::refused;
using Text = std::optional<std::string>;

// Vault entries used by commit and recovery alike: the journal exists only while a transaction is
// unfinished, while the index holds the record whose storing decides that the commit took place.
constexpr std::string_view kJournal = "community-provider-dsh-journal";
constexpr std::string_view kIndex = "community-provider-dsh-index";
// The resolver's own error text. Recovery has to pass it on unchanged, which the unknown label
// case checks.
constexpr std::string_view kUnknownDsh = "未知 DSH 配置目标。";

// One file's content on either side of a transaction. An empty optional means the file does not
// exist, so nullopt before is a creation and nullopt after is a removal.
struct Plan {
  std::string label;
  Text before;
  Text after;
};

// Created, changed and removed.
const std::vector<Plan> kThree = {
    {"credentials", std::nullopt, "token: new"},
    {"config", "model: old", "model: new"},
    {"state", "stale", std::nullopt},
};

// The members are public because the case tables reach them through a reference to this class from
// inside the generated test classes, where protected access through a base reference would not
// compile.
class SecureMultiTransaction : public ::testing::Test {
 public:
  kovra_test::TempHome home;

  fs::path dsh() const { return home.home() / ".dsh"; }
  fs::path path_of(std::string_view label) const { return dsh() / (std::string(label) + ".yaml"); }
  // Returned by value and used as a temporary, so the lock object lives until the end of the full
  // expression that asked for it. No test keeps one between two helper calls.
  sct::ProcessLock lock() const {
    auto r = sct::ProcessLock::acquire(path_of("credentials"));
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return std::move(r).value();
  }
  // The DSH resolver: the labels of its files, anything else unknown.
  sct::Resolver resolver() const {
    // Captures the fixture, so the resolver must not outlive it. Paths are computed at call time
    // and therefore follow a home that was swapped after the fixture was built.
    return [this](std::string_view label) -> Result<fs::path> {
      for (const Plan& p : kThree) {
        if (p.label == label) return path_of(label);
      }
      return KovraError(ErrorCode::ConfigAmbiguous, std::string(kUnknownDsh));
    };
  }
  // Puts the starting contents on disk as well as returning the changes, so some tests call it
  // only for the files. The mode of each change keeps its default unless the test sets it.
  std::vector<sct::MultiChange> prepare(const std::vector<Plan>& plans) const {
    std::vector<sct::MultiChange> out;
    for (const Plan& p : plans) {
      put(path_of(p.label), p.before);
      // The user's files, readable by others.
      if (p.before) fs::permissions(path_of(p.label), static_cast<fs::perms>(0644));
      out.push_back({p.label, path_of(p.label), p.before, p.after});
    }
    return out;
  }
  void expect_files(const std::vector<Plan>& plans, bool after) const {
    // Compares optionals, so a plan with no content on the chosen side also requires that the file
    // is absent.
    for (const Plan& p : plans)
      EXPECT_EQ(content(path_of(p.label)), after ? p.after : p.before) << p.label;
  }
  Result<void> commit(const Vault& vault, std::vector<sct::MultiChange> changes,
                      std::string_view record = "rec-new") const {
    // The transaction name is always "op"; recovery cases that write a marker by hand use the same
    // name so that it matches their journal.
    return sct::commit_many_marked(lock(), kOwner, "op", vault, kJournal, kIndex,
                                   std::move(changes), record);
  }
  Result<void> recover(const Vault& vault) const {
    return sct::recover_many_marked(lock(), kOwner, vault, kJournal, kIndex, resolver());
  }
  bool marker_present() const { return fs::exists(lock().marker_path()); }
  void expect_idle(const Vault& vault) const {
    EXPECT_FALSE(entry(vault, kJournal)) << "journal left";
    EXPECT_FALSE(marker_present()) << "marker left";
  }
  // Builds by hand the journal a commit would have left behind. The digest is that of "rec-new",
  // the default record of commit(), so with no such record in the index recovery must treat the
  // transaction as not committed.
  sct::MultiJournal journal_of(const std::vector<Plan>& plans,
                               std::string transaction = "op") const {
    sct::MultiJournal j{std::move(transaction), kovra_core::digest::sha256_hex("rec-new"), {}};
    for (const Plan& p : plans) {
      j.changes.push_back({p.label, sct::path_digest(path_of(p.label)).value(), p.before, p.after});
    }
    return j;
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return. A failure ends this
  // helper, not the test that called it.
  void store_journal(const Vault& vault, const sct::MultiJournal& j) const {
    ASSERT_TRUE(
        vault.set(kJournal, kovra_core::json::to_compact(kovra_core::json::write(j)).value()).ok());
  }
};

TEST_F(SecureMultiTransaction, CommitChangesEveryFileAndStoresTheRecord) {
  const Vault vault = Vault::open();
  std::optional<std::string> journal_seen;
  std::vector<std::string> steps;
  {
    // The hook lives in its own block so that it is gone before the checks below.
    kovra_app::step_hook::Scoped hook([&](std::string_view step) {
      steps.emplace_back(step);
      // The journal is deleted again before commit returns, so its text can only be caught while
      // the step is being reported.
      if (step == "journal-stored") journal_seen = entry(vault, kJournal);
    });
    auto changes = prepare(kThree);
    // Only "config" gets an explicit mode; "credentials" keeps the default and so shows what a
    // created file receives.
    changes[1].mode = 0640;
    const auto r = commit(vault, std::move(changes));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  EXPECT_EQ(kovra_test::mode_of(path_of("credentials")), 0600u) << "private unless told";
  EXPECT_EQ(kovra_test::mode_of(path_of("config")), 0640u) << "with the mode it was given";
  // The order is what makes a crash recoverable. The journal is stored before the first file
  // changes, so the old contents are known, and the record only after the last one. The journal
  // goes before the marker: a marker alone recovers quietly, while a journal without its marker is
  // refused.
  EXPECT_EQ(steps, (std::vector<std::string>{"marker-written", "journal-stored", "client-written",
                                             "client-written", "client-written", "record-stored",
                                             "journal-deleted", "marker-removed"}));
  expect_files(kThree, /*after=*/true);
  EXPECT_EQ(entry(vault, kIndex), "rec-new");
  expect_idle(vault);
  using kovra_core::digest::sha256_hex;
  const auto d = [&](const char* label) { return sha256_hex(path_of(label).string()); };
  // Compares the exact text, so field names and their order count too. An absent file is written
  // as null and has no before_mode; for the other two it is 420, the decimal form of the 0644 set
  // by prepare().
  EXPECT_EQ(journal_seen, R"({"transaction":"op","committed_digest":")" + sha256_hex("rec-new") +
                              R"(","changes":[{"label":"credentials","path_digest":")" +
                              d("credentials") +
                              R"(","before":null,"after":"token: new"},{"label":"config",)"
                              R"("path_digest":")" +
                              d("config") +
                              R"(","before":"model: old","after":"model: new","before_mode":420},)"
                              R"({"label":"state","path_digest":")" +
                              d("state") + R"(","before":"stale","after":null,"before_mode":420}]})");
}

TEST_F(SecureMultiTransaction, RefusalsBeforeTheMarkerChangeNothing) {
  struct Case {
    const char* name;
    // Runs after the starting files are written and may also alter the vault, which lets a case
    // plant a record or a journal before the commit.
    std::function<std::vector<sct::MultiChange>(SecureMultiTransaction&, const Vault&)> make;
    std::string_view refusal;
  } cases[] = {
      {"no change", [](auto&, auto&) { return std::vector<sct::MultiChange>{}; },
       sct::kMultiCountMessage},
      {"17 changes",
       [](SecureMultiTransaction& t, const Vault&) {
         std::vector<sct::MultiChange> out;
         for (int i = 0; i < 17; ++i) {
           const std::string label = "f" + std::to_string(i);
           out.push_back({label, t.path_of(label), std::nullopt, "x"});
         }
         return out;
       },
       sct::kMultiCountMessage},
      {"one label twice",
       [](SecureMultiTransaction& t, const Vault&) {
         // The paths differ and both before values match the disk, so the repeated label is the
         // only ground for refusal.
         return std::vector<sct::MultiChange>{{"config", t.path_of("config"), "model: old", "1"},
                                              {"config", t.path_of("state"), "stale", "2"}};
       },
       sct::kMultiDuplicateMessage},
      {"two labels, one file",
       [](SecureMultiTransaction& t, const Vault&) {
         // A different spelling of the same file, so comparing the path strings as given would
         // miss the duplicate.
         const fs::path again = t.dsh().string() + "//./config.yaml";
         return std::vector<sct::MultiChange>{{"config", t.path_of("config"), "model: old", "1"},
                                              {"alias", again, "model: old", "2"}};
       },
       sct::kMultiDuplicateMessage},
      {"record already stored",
       [](SecureMultiTransaction& t, const Vault& v) {
         // Recovery tells a finished commit by the record in the index. If the new record were
         // there beforehand, a crash before the files were written would look like a completed
         // transaction.
         EXPECT_TRUE(v.set(kIndex, "rec-new").ok());
         return std::vector<sct::MultiChange>{{"config", t.path_of("config"), "model: old", "1"}};
       },
       sct::kMultiRecordUnchangedMessage},
      {"unfinished journal",
       [](SecureMultiTransaction& t, const Vault& v) {
         EXPECT_TRUE(v.set(kJournal, "{}").ok());
         return std::vector<sct::MultiChange>{{"config", t.path_of("config"), "model: old", "1"}};
       },
       sct::kMultiUnfinishedMessage},
      {"file edited since planning",
       [](SecureMultiTransaction& t, const Vault&) {
         // The first change is valid and only the second is stale, since the disk holds "stale"
         // and not "fresh". "config" must stay untouched, so all files are compared before any is
         // written.
         return std::vector<sct::MultiChange>{{"config", t.path_of("config"), "model: old", "1"},
                                              {"state", t.path_of("state"), "fresh", "2"}};
       },
       sct::kClientChangedMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kovra_test::TempHome fresh;
    const Vault vault = Vault::open();
    // The fixture's paths follow HOME, so they now point into `fresh`.
    put(path_of("config"), "model: old");
    put(path_of("state"), "stale");
    auto changes = c.make(*this, vault);
    // Read after the case has run, so a planted journal is expected to survive the refusal, and in
    // the other cases none may appear.
    const Text journal_before = entry(vault, kJournal);
    EXPECT_TRUE(refused(commit(vault, std::move(changes)), c.refusal));
    EXPECT_EQ(content(path_of("config")), "model: old");
    EXPECT_EQ(content(path_of("state")), "stale");
    EXPECT_EQ(entry(vault, kJournal), journal_before);
    EXPECT_FALSE(marker_present());
  }
}

TEST_F(SecureMultiTransaction, FailedWriteOfTheSecondFilePutsTheFirstBack) {
  const Vault vault = Vault::open();
  kovra_test::FailingFs fs_ops;
  fs_ops.fail_rename_to["config.yaml"] = 1;
  // The lambda is called at once and limits the failing file operations to the commit; the checks
  // afterwards use the normal ones.
  const auto r = [&] {
    kovra_core::atomic::ScopedFsOps scoped(fs_ops);
    return commit(vault, prepare(kThree));
  }();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Io) << "the write's own error";
  // "credentials" did not exist before, so putting it back means removing it.
  expect_files(kThree, /*after=*/false);
  EXPECT_FALSE(entry(vault, kIndex));
  expect_idle(vault);
}

TEST_F(SecureMultiTransaction, RecordTheStoreRefusesPutsEveryFileBack) {
  kovra_test::FaultyVault faults;
  // The index is set after all three files are written, so this refusal forces the longest way
  // back: one file to remove, one to restore and one to recreate.
  faults.failing_set = kIndex;
  const Vault vault = Vault::open();
  const auto r = commit(vault, prepare(kThree));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::VaultUnavailable);
  expect_files(kThree, /*after=*/false);
  // "state" had been deleted by then, so its mode has to come from what the transaction noted
  // beforehand. "credentials" is left out because it no longer exists.
  for (const char* label : {"config", "state"}) {
    EXPECT_EQ(kovra_test::mode_of(path_of(label)), 0644u) << label << ": put back with its mode";
  }
  expect_idle(vault);

  // Here the failure comes after the marker is written but before any file changes, so
  // expect_idle() checks that the marker is withdrawn too.
  faults.failing_set = kJournal;
  EXPECT_TRUE(refused(commit(vault, prepare(kThree)), sct::kMultiJournalNotStoredMessage));
  expect_files(kThree, /*after=*/false);
  expect_idle(vault);
}

TEST_F(SecureMultiTransaction, CrashAtEveryStepIsRecovered) {
  // Three file writes plus five other steps make 8. With another number of files in kThree, both
  // this bound and the 6 below would shift.
  for (int k = 1; k <= 8; ++k) {
    SCOPED_TRACE("crash at step " + std::to_string(k));
    kovra_test::TempHome fresh;
    const Vault vault = Vault::open();
    auto changes = prepare(kThree);
    ASSERT_TRUE(kovra_test::run_crashing(k, [&] { (void)commit(vault, std::move(changes)); }));
    const auto r = recover(vault);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const bool committed = entry(vault, kIndex) == "rec-new";
    // Storing the record is step 6: marker, journal, three files, record. A crash at step 5 leaves
    // every file new but no record, so all go back; from step 6 on the new contents stay.
    EXPECT_EQ(committed, k >= 6);
    expect_files(kThree, committed);
    expect_idle(vault);
  }
}

TEST_F(SecureMultiTransaction, RecoveryCases) {
  // One file to create and one to change, enough to have a first entry already written and a
  // second one not.
  const std::vector<Plan> two = {kThree[0], kThree[1]};
  struct Case {
    const char* name;
    std::function<void(SecureMultiTransaction&, const Vault&)> setup;
    std::string_view refusal;  // empty: recovered
    // The defaults suit a refusal, which must leave journal and marker in place so that recovery
    // can be tried again; cases that recover override both.
    bool journal_stays = true;
    bool marker_stays = true;
  } cases[] = {
      {"half written: back to before",
       [&](SecureMultiTransaction& t, const Vault& v) {
         // The marker is begun without a commit, so the files and the vault stay as the case
         // arranges them.
         ASSERT_TRUE(t.lock().begin(kOwner, "op").ok());
         t.store_journal(v, t.journal_of(two));
         put(t.path_of("credentials"), "token: new");
       },
       "", false, false},
      {"nothing at all", [](auto&, auto&) {}, "", false, false},
      {"marker only",
       [](SecureMultiTransaction& t, const Vault&) {
         ASSERT_TRUE(t.lock().begin(kOwner, "op").ok());
       },
       "", false, false},
      {"journal without a marker",
       [&](SecureMultiTransaction& t, const Vault& v) { t.store_journal(v, t.journal_of(two)); },
       sct::kMultiMarkerMissingMessage, true, false},
      {"another transaction's journal",
       [&](SecureMultiTransaction& t, const Vault& v) {
         ASSERT_TRUE(t.lock().begin(kOwner, "op").ok());
         // The marker says "op" and the journal "other", so the two do not belong together
         // although each is well formed.
         t.store_journal(v, t.journal_of(two, "other"));
       },
       sct::kMarkerMismatchMessage},
      {"damaged journal",
       [](SecureMultiTransaction& t, const Vault& v) {
         ASSERT_TRUE(t.lock().begin(kOwner, "op").ok());
         // Valid JSON, but without the committed_digest that a stored journal carries.
         ASSERT_TRUE(v.set(kJournal, R"({"transaction":"op","changes":[]})").ok());
       },
       sct::kMultiDamagedJournalMessage},
      {"17 entries",
       [](SecureMultiTransaction& t, const Vault& v) {
         ASSERT_TRUE(t.lock().begin(kOwner, "op").ok());
         // The entries repeat a label and carry a digest that fits no path, yet the count is what
         // gets reported, so it is checked before the entries are looked at.
         sct::MultiJournal j = t.journal_of({});
         for (int i = 0; i < 17; ++i)
           j.changes.push_back({"config", "d", std::nullopt, std::nullopt});
         t.store_journal(v, j);
       },
       sct::kMultiJournalCountMessage},
      {"label the resolver does not know",
       [&](SecureMultiTransaction& t, const Vault& v) {
         ASSERT_TRUE(t.lock().begin(kOwner, "op").ok());
         sct::MultiJournal j = t.journal_of(two);
         // The first entry is sound and its file is already written. It must still hold "token:
         // new" afterwards, so every label is resolved before anything is put back.
         j.changes[1].label = "gone";
         t.store_journal(v, j);
         put(t.path_of("credentials"), "token: new");
       },
       kUnknownDsh},
      {"one label twice",
       [&](SecureMultiTransaction& t, const Vault& v) {
         ASSERT_TRUE(t.lock().begin(kOwner, "op").ok());
         sct::MultiJournal j = t.journal_of(two);
         j.changes[1] = j.changes[0];
         t.store_journal(v, j);
       },
       sct::kMultiPathChangedMessage},
      {"file moved since",
       [&](SecureMultiTransaction& t, const Vault& v) {
         ASSERT_TRUE(t.lock().begin(kOwner, "op").ok());
         sct::MultiJournal j = t.journal_of(two);
         // The label still resolves, but to a path whose digest differs from the journal's. Old
         // contents are not written to a place the transaction never touched.
         j.changes[1].path_digest = kovra_core::digest::sha256_hex("/old/home/.dsh/config.yaml");
         t.store_journal(v, j);
       },
       sct::kMultiPathChangedMessage},
      {"second file edited since the crash",
       [&](SecureMultiTransaction& t, const Vault& v) {
         ASSERT_TRUE(t.lock().begin(kOwner, "op").ok());
         t.store_journal(v, t.journal_of(two));
         put(t.path_of("credentials"), "token: new");
         // Neither the before nor the after content, so it is the user's own edit. The first file
         // could be rolled back, but stays as it is, because all files are checked before the
         // first write.
         put(t.path_of("config"), "model: mine");
       },
       sct::kMultiEditedBeforeRecoveryMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kovra_test::TempHome fresh;
    const Vault vault = Vault::open();
    // Called for the files alone; the returned changes are not needed, as recovery works from the
    // journal.
    prepare(two);
    c.setup(*this, vault);
    // Taken after the setup, which may have changed the files, so a refusal is measured against
    // what recovery actually found.
    const Text credentials = content(path_of("credentials"));
    const Text config = content(path_of("config"));
    const auto r = recover(vault);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      expect_files(two, /*after=*/false);
    } else {
      EXPECT_TRUE(refused(r, c.refusal));
      EXPECT_EQ(content(path_of("credentials")), credentials) << "nothing written";
      EXPECT_EQ(content(path_of("config")), config) << "nothing written";
    }
    EXPECT_EQ(entry(vault, kJournal).has_value(), c.journal_stays);
    EXPECT_EQ(marker_present(), c.marker_stays);
  }
}

TEST_F(SecureMultiTransaction, RollbackOfOneEntry) {
  const fs::path file = path_of("config");
  // The name hides the vault helper entry() for the rest of this test.
  const sct::MultiEntry entry{"config", sct::path_digest(file).value(), "old", "new"};
  struct Case {
    Text current;
    std::string_view refusal;
    Text afterwards;
  } cases[] = {
      {"new", "", "old"},
      {"old", "", "old"},
      {"theirs", sct::kMultiEditedDuringRecoveryMessage, "theirs"},
  };
  for (const Case& c : cases) {
    put(file, c.current);
    const auto r = sct::rollback_multi_entry(entry, file);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << *c.current;
    } else {
      EXPECT_TRUE(refused(r, c.refusal)) << *c.current;
    }
    EXPECT_EQ(content(file), c.afterwards);
  }
  const sct::MultiEntry removal{"state", "", std::nullopt, "created"};
  put(path_of("state"), "created");
  ASSERT_TRUE(sct::rollback_multi_entry(removal, path_of("state")).ok());
  EXPECT_FALSE(content(path_of("state"))) << "a file that did not exist is removed again";
}

}  // namespace
