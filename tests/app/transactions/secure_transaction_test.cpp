/*
 * Runs marked commits and recoveries of one client file and checks what is left of the file, the
 * journal entry, the record and the marker. The fixture's helpers call commit_marked and
 * recover_marked under a lock taken for that one call, while store_journal and put_marker plant
 * the leftovers of an interrupted commit. Vault::open() has to come after the TempHome or
 * FaultyVault it is meant to use, since those set the environment and the registered store.
 */
#include "app/transactions/secure_transaction.h"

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
using kovra_core::vault::Vault;
using kovra_test::content;
using kovra_test::entry;
using kovra_test::kOwner;
using kovra_test::put;
using kovra_test::refused;
using Text = std::optional<std::string>;

constexpr std::string_view kJournal = "community-provider-gemini-journal";
constexpr std::string_view kIndex = "community-provider-gemini-index";
constexpr std::string_view kLabel = "gemini";

class SecureTransaction : public ::testing::Test {
 public:
  kovra_test::TempHome home;
  // Not const because the table tests point it at a fresh home per case; the helpers read it at
  // call time and follow.
  fs::path file = home / "gemini/settings.json";

  sct::ProcessLock lock() const {
    auto r = sct::ProcessLock::acquire(file);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return std::move(r).value();
  }
  // lock() yields a temporary that lives to the end of the return statement, so the lock object is
  // gone before the caller looks at the file or the marker.
  kovra_core::Result<void> commit(const Vault& vault, std::string_view transaction,
                                  const Text& before, const Text& after,
                                  std::string_view record) const {
    return sct::commit_marked(lock(), kOwner, transaction, vault, kJournal, kIndex, kLabel, file,
                              before, after, record);
  }
  kovra_core::Result<void> recover(const Vault& vault) const {
    return sct::recover_marked(lock(), kOwner, vault, kJournal, kIndex, kLabel, file);
  }
  bool marker_present() const {
    return fs::exists(sct::ProcessLock::acquire(file).value().marker_path());
  }
  void expect_idle(const Vault& vault) const {
    EXPECT_FALSE(entry(vault, kJournal)) << "journal left";
    EXPECT_FALSE(marker_present()) << "marker left";
  }
  // Writes the entry without a commit, so a case can plant a journal that contradicts the marker
  // or the file.
  void store_journal(const Vault& vault, const sct::Journal& j) const {
    const std::string text = kovra_core::json::to_compact(kovra_core::json::write(j)).value();
    ASSERT_TRUE(vault.set(kJournal, text).ok());
  }
  void put_marker(std::string_view transaction) const {
    ASSERT_TRUE(lock().begin(kOwner, transaction).ok());
  }
};

TEST_F(SecureTransaction, CommitWritesTheFileThenTheRecord) {
  const Vault vault = Vault::open();
  put(file, "old");
  std::optional<std::string> journal_seen;
  std::vector<std::string> steps;
  {
    // The journal is deleted before commit returns, so its text has to be caught inside the hook.
    // The enclosing block ends the hook and keeps the later commits out of `steps`.
    kovra_app::step_hook::Scoped hook([&](std::string_view step) {
      steps.emplace_back(step);
      if (step == "journal-stored") journal_seen = entry(vault, kJournal);
    });
    const auto r = commit(vault, "op-1", "old", "new", R"({"transaction":"op-1"})");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  // The order is what makes a crash recoverable. The marker comes first and leaves last because
  // recovery refuses a journal without one, whereas a lone marker is simply removed. The file is
  // written before the record, so a stored record implies a finished file.
  EXPECT_EQ(steps,
            (std::vector<std::string>{"marker-written", "journal-stored", "client-written",
                                      "record-stored", "journal-deleted", "marker-removed"}));
  EXPECT_EQ(content(file), "new");
  EXPECT_EQ(kovra_test::mode_of(file), 0600u);
  EXPECT_EQ(entry(vault, kIndex), R"({"transaction":"op-1"})");
  expect_idle(vault);
  using kovra_core::digest::sha256_hex;
  // The digest covers the record's text, so recovery can compare it with the index entry without
  // the journal holding the record. 420 is octal 0644, the mode of the old file.
  EXPECT_EQ(journal_seen, R"({"label":"gemini","path_digest":")" + sha256_hex(file.string()) +
                              R"(","before":"old","after":"new","committed_digest":")" +
                              sha256_hex(R"({"transaction":"op-1"})") +
                              R"(","transaction":"op-1","before_mode":420})");

  // Removing, and a commit with nothing on either side.
  ASSERT_TRUE(commit(vault, "op-2", "new", std::nullopt, "rec-2").ok());
  EXPECT_FALSE(content(file));
  ASSERT_TRUE(commit(vault, "op-3", std::nullopt, std::nullopt, "rec-3").ok());
  EXPECT_FALSE(content(file)) << "no file created";
  expect_idle(vault);
}

TEST_F(SecureTransaction, RefusedCommitsLeaveFileAndStoreAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(SecureTransaction&, const Vault&)> setup;
    Text before;
    std::string_view refusal;
    Text file_after = "old";
    bool marker_stays = false;
  } cases[] = {
      {"record already stored",
       [](SecureTransaction&, const Vault& v) { ASSERT_TRUE(v.set(kIndex, "rec").ok()); }, "old",
       sct::kRecordUnchangedMessage},
      {"file edited after the caller read it",
       [](SecureTransaction& t, const Vault&) { put(t.file, "edited"); }, "old",
       sct::kClientChangedMessage, "edited"},
      {"planned against a missing file", [](SecureTransaction&, const Vault&) {}, std::nullopt,
       sct::kClientChangedMessage},
      {"another build's marker",
       [](SecureTransaction& t, const Vault&) {
         put(t.lock().marker_path(), R"({"owner":"com.other:gemini","transaction":"x"})");
       },
       "old", sct::kForeignMarkerMessage, "old", true},
      {"a journal of an earlier transaction",
       [](SecureTransaction& t, const Vault& v) {
         // No marker is planted here, yet one must remain: the commit writes its own for "op",
         // then meets a journal that names "earlier" and stops without clearing either.
         t.store_journal(v, {std::string(kLabel), "d", "old", "older", "c", "earlier"});
       },
       "old", sct::kMarkerMismatchMessage, "old", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the vault so that Vault::open() finds this case's vault file, not the one of
    // the previous case.
    kovra_test::TempHome fresh;
    const Vault vault = Vault::open();
    file = fresh / "gemini/settings.json";
    put(file, "old");
    c.setup(*this, vault);
    const Text journal_before = entry(vault, kJournal);
    EXPECT_TRUE(refused(commit(vault, "op", c.before, "new", "rec"), c.refusal));
    EXPECT_EQ(content(file), c.file_after);
    EXPECT_EQ(entry(vault, kJournal), journal_before);
    EXPECT_EQ(marker_present(), c.marker_stays);
  }
}

TEST_F(SecureTransaction, JournalTheStoreRefusesChangesNothing) {
  kovra_test::FaultyVault faults;
  faults.failing_set = kJournal;
  const Vault vault = Vault::open();
  // Guards the setup: on the file backend the injected fault would never fire and the commit would
  // succeed.
  ASSERT_EQ(vault.backend(), Vault::Backend::Keychain);
  put(file, "old");
  // The marker is written before the journal, so expect_idle below also proves that the commit
  // takes it back on this failure.
  EXPECT_TRUE(refused(commit(vault, "op", "old", "new", "rec"), sct::kJournalNotStoredMessage));
  EXPECT_EQ(content(file), "old");
  EXPECT_FALSE(entry(vault, kIndex));
  expect_idle(vault);
}

TEST_F(SecureTransaction, RecordTheStoreRefusesPutsTheFileBack) {
  kovra_test::FaultyVault faults;
  faults.failing_set = kIndex;
  const Vault vault = Vault::open();
  put(file, "old");
  // 0640 is neither the 0600 a commit gives a file nor the usual 0644, so finding it again shows
  // the old mode was restored, not a default.
  fs::permissions(file, static_cast<fs::perms>(0640));
  const auto r = commit(vault, "op", "old", "new", "rec");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::VaultUnavailable) << "the store's own error";
  EXPECT_EQ(content(file), "old");
  EXPECT_EQ(kovra_test::mode_of(file), 0640u) << "with the mode it had";
  expect_idle(vault);
}

// A crash at every step of a commit, its recovery pass included: the next
// recovery leaves the file with `after` exactly when the record was stored.
TEST_F(SecureTransaction, CrashAtEveryStepIsRecovered) {
  // Change, create, delete and no change. With {"same", "same"} the content cannot tell which way
  // recovery went; the record and the clean-up do.
  struct Case {
    Text before;
    Text after;
  } cases[] = {
      {"old", "new"}, {std::nullopt, "created"}, {"doomed", std::nullopt}, {"same", "same"}};
  for (const Case& c : cases) {
    // One pass for each of the six announced steps. run_crashing must return true, so a commit
    // that skipped a step, say for a missing file, would fail at k = 6.
    for (int k = 1; k <= 6; ++k) {
      SCOPED_TRACE("before " + c.before.value_or("(none)") + ", crash at step " +
                   std::to_string(k));
      kovra_test::TempHome fresh;
      const Vault vault = Vault::open();
      file = fresh / "gemini/settings.json";
      put(file, c.before);
      if (c.before) fs::permissions(file, static_cast<fs::perms>(0644));
      ASSERT_TRUE(vault.set(kIndex, "rec-old").ok());
      // The commit runs in a forked child, so the parent sees what reached the disk and nothing of
      // the child's memory. This needs the file vault; a store in memory would lose the child's
      // writes.
      ASSERT_TRUE(kovra_test::run_crashing(k, [&] {
        (void)commit(vault, "op-" + std::to_string(k), c.before, c.after, "rec-new");
      }));
      const auto r = recover(vault);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      const bool committed = entry(vault, kIndex) == "rec-new";
      // Step 4 is "record-stored". At k = 3 the file already holds `after` but the index still
      // says "rec-old", so recovery goes back to `before`; from k = 4 on the new content stays.
      EXPECT_EQ(committed, k >= 4);
      EXPECT_EQ(content(file), committed ? c.after : c.before);
      if (!committed && c.before) EXPECT_EQ(kovra_test::mode_of(file), 0644u);
      expect_idle(vault);
    }
  }
}

TEST_F(SecureTransaction, RecoveryCases) {
  using kovra_core::digest::sha256_hex;
  // The journal of an interrupted "old" -> "new" commit of this home's file.
  const auto written = [](const SecureTransaction& t) {
    // The path is hashed at call time because `file` differs per case. committed_digest matches
    // once the index entry is "rec-new".
    return sct::Journal{std::string(kLabel),
                        sha256_hex(t.file.string()),
                        "old",
                        "new",
                        sha256_hex("rec-new"),
                        "op"};
  };
  struct Case {
    const char* name;
    std::function<void(SecureTransaction&, const Vault&)> setup;
    std::string_view refusal;  // empty: recovered
    Text file;                 // afterwards
    bool journal_stays = true;
    bool marker_stays = true;
  } cases[] = {
      {"marker only: it is removed", [](SecureTransaction& t, const Vault&) { t.put_marker("op"); },
       "", "new", false, false},
      {"file holds after: before goes back",
       [&](SecureTransaction& t, const Vault& v) {
         t.put_marker("op");
         t.store_journal(v, written(t));
       },
       "", "old", false, false},
      {"record stored: only clean-up, even over an edit",
       [&](SecureTransaction& t, const Vault& v) {
         // A matching record settles the matter, so the file's content no longer counts; without
         // the record the same edit is refused, as the next case shows.
         t.put_marker("op");
         t.store_journal(v, written(t));
         ASSERT_TRUE(v.set(kIndex, "rec-new").ok());
         put(t.file, "edited");
       },
       "", "edited", false, false},
      {"edited since the crash",
       [&](SecureTransaction& t, const Vault& v) {
         // "edited" is neither the journal's before nor its after, so putting "old" back would
         // destroy a later change.
         t.put_marker("op");
         t.store_journal(v, written(t));
         put(t.file, "edited");
       },
       sct::kEditedBeforeRecoveryMessage, "edited"},
      {"journal without a marker",
       [&](SecureTransaction& t, const Vault& v) { t.store_journal(v, written(t)); },
       sct::kMarkerMissingMessage, "new", true, false},
      {"journal without transaction",
       [&](SecureTransaction& t, const Vault& v) {
         t.put_marker("op");
         sct::Journal j = written(t);
         j.transaction.reset();
         t.store_journal(v, j);
       },
       sct::kMarkerMismatchMessage, "new"},
      {"damaged journal",
       [](SecureTransaction& t, const Vault& v) {
         t.put_marker("op");
         ASSERT_TRUE(v.set(kJournal, R"({"label":"gemini"})").ok());
       },
       sct::kDamagedJournalMessage, "new"},
      {"label the resolver does not know",
       [&](SecureTransaction& t, const Vault& v) {
         t.put_marker("op");
         sct::Journal j = written(t);
         j.label = "opencode";
         t.store_journal(v, j);
       },
       sct::kClientPathChangedMessage, "new"},
      {"file moved since",
       [&](SecureTransaction& t, const Vault& v) {
         t.put_marker("op");
         sct::Journal j = written(t);
         j.path_digest = sha256_hex("/elsewhere/settings.json");
         t.store_journal(v, j);
       },
       sct::kPathChangedMessage, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kovra_test::TempHome fresh;
    const Vault vault = Vault::open();
    file = fresh / "gemini/settings.json";
    // The state after "client-written": the new content is in place and the record is not stored
    // unless setup adds it.
    put(file, "new");
    c.setup(*this, vault);
    const auto r = recover(vault);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      EXPECT_TRUE(refused(r, c.refusal));
    }
    EXPECT_EQ(content(file), c.file);
    EXPECT_EQ(entry(vault, kJournal).has_value(), c.journal_stays);
    EXPECT_EQ(marker_present(), c.marker_stays);
  }
}

}  // namespace
