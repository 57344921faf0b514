/*
 * Changes several client files as one unit by keeping a journal of their old and new contents in
 * the vault. Control runs from commit_many_marked(), which validates and builds the journal,
 * through the lock's marker and commit_proper(), into recover_many_marked(), which also serves a
 * later run after an interruption. The committed record decides the outcome: once its digest
 * matches the journal's, the new files stay, otherwise the old contents go back. The order marker,
 * journal, files, record, and on the way out journal before marker, lets recovery tell from what
 * is left how far a commit came.
 */
#include "app/transactions/secure_multi_transaction.h"

#include <map>
#include <set>

#include "app/transactions/client_files.h"
#include "app/transactions/client_io.h"
#include "app/transactions/lexical_path.h"
#include "app/transactions/step_hook.h"
#include "core/backup.h"
#include "core/digest.h"
#include "core/store/secret.h"

namespace kovra_app::secure_client_transaction {
namespace fs = std::filesystem;
using client_io::refusal;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::SecretString;
using kovra_core::vault::Vault;

namespace {

// Leaves the journal in place on success and on failure alike, because the caller's recovery pass
// deletes it after deciding between keeping and undoing. If storing the journal fails, no file has
// been touched yet.
Result<void> commit_proper(const Vault& vault, std::string_view journal_name,
                           std::string_view committed_name, std::string_view journal_text,
                           const std::vector<MultiChange>& changes,
                           std::string_view committed_record) {
  if (!vault.set(journal_name, journal_text).ok()) return refusal(kMultiJournalNotStoredMessage);
  step_hook::reached("journal-stored");
  // Every file is checked once more before the first is written.
  for (const MultiChange& change : changes) {
    if (KOVRA_TRY(read(change.path)) != change.before) return refusal(kClientChangedMessage);
  }
  for (const MultiChange& change : changes) {
    // Read again right before its own write, since earlier writes in this loop take time. If the
    // second of three files changed meanwhile, the first is already written, and recovery then
    // refuses because the second holds neither `before` nor `after`.
    if (KOVRA_TRY(read(change.path)) != change.before) return refusal(kClientChangedMessage);
    KOVRA_TRY(write(change.path, change.after, change.mode));
    step_hook::reached("client-written");
  }
  // This is the commit point, so it must follow the last file write. A stop before it gets the
  // files rolled back, a stop after it leaves them as written.
  KOVRA_TRY(vault.set(committed_name, committed_record));
  step_hook::reached("record-stored");
  return kovra_core::ok();
}

// The journal goes first: a stop in between leaves a marker alone, which the next recovery simply
// removes. The other order would leave a journal without a marker, which recovery refuses.
Result<void> finish_recovery(const ProcessLock& lock, std::string_view owner, const Vault& vault,
                             std::string_view journal_name) {
  KOVRA_TRY(vault.remove(journal_name));
  step_hook::reached("journal-deleted");
  KOVRA_TRY(lock.finish(owner));
  step_hook::reached("marker-removed");
  return kovra_core::ok();
}

}  // namespace

Result<void> commit_many_marked(const ProcessLock& lock, std::string_view owner,
                                std::string_view transaction, const Vault& vault,
                                std::string_view journal_name, std::string_view committed_name,
                                std::vector<MultiChange> changes,
                                std::string_view committed_record) {
  if (changes.empty() || changes.size() > kMaxMultiChanges) return refusal(kMultiCountMessage);
  if (KOVRA_TRY(vault.get(journal_name))) return refusal(kMultiUnfinishedMessage);
  const std::optional<SecretString> current_record = KOVRA_TRY(vault.get(committed_name));
  // Recovery recognises a finished commit by the record's digest. With an unchanged record, a
  // commit stopped before its first write would already look finished and its files would not be
  // restored.
  if (current_record && current_record->view() == committed_record) {
    return refusal(kMultiRecordUnchangedMessage);
  }

  MultiJournal journal{
      std::string(transaction), kovra_core::digest::sha256_hex(committed_record), {}};
  std::set<std::string, std::less<>> labels;
  std::set<std::string> path_keys;
  for (const MultiChange& change : changes) {
    // Labels must be unique because recovery finds paths by label, and path keys because two
    // entries for one file could not both match its content.
    if (!labels.insert(change.label).second ||
        !path_keys.insert(lexical_path::key(change.path)).second) {
      return refusal(kMultiDuplicateMessage);
    }
    if (KOVRA_TRY(read(change.path)) != change.before) return refusal(kClientChangedMessage);
    std::optional<std::uint32_t> before_mode =
        change.before ? kovra_core::backup::permission_bits(change.path) : std::nullopt;
    // 0600 is stored as absent, so a file with 0644 keeps its bits in the journal while one with
    // 0600 adds no key.
    if (before_mode == 0600u) before_mode.reset();
    journal.changes.push_back({change.label, KOVRA_TRY(path_digest(change.path)), change.before,
                               change.after, before_mode});
  }
  std::string text = KOVRA_TRY(kovra_core::json::to_compact(kovra_core::json::write(journal)));

  // A failed begin() returns without the recovery pass, as neither the journal nor a file has been
  // written by this call.
  const Result<void> begun = lock.begin(owner, transaction);
  if (!begun.ok()) {
    kovra_core::wipe(text);
    return begun;
  }
  step_hook::reached("marker-written");
  Result<void> result =
      commit_proper(vault, journal_name, committed_name, text, changes, committed_record);
  kovra_core::wipe(text);  // it holds the files' contents, which may be secrets

  std::map<std::string, fs::path, std::less<>> paths;
  // Labels and paths are moved out of `changes`, so this has to come after commit_proper(), the
  // last user of them.
  for (MultiChange& change : changes)
    paths.emplace(std::move(change.label), std::move(change.path));
  const Resolver own = [&paths](std::string_view label) -> Result<fs::path> {
    const auto it = paths.find(label);
    if (it == paths.end()) return refusal(kMultiUnknownLabelMessage);
    return it->second;
  };
  // Runs after success too, where it finds the matching record and only clears the journal and
  // marker. An error here returns at once and so hides `result`.
  KOVRA_TRY(recover_many_marked(lock, owner, vault, journal_name, committed_name, own));
  return result;
}

Result<void> recover_many_marked(const ProcessLock& lock, std::string_view owner,
                                 const Vault& vault, std::string_view journal_name,
                                 std::string_view committed_name, const Resolver& resolver) {
  const std::optional<Marker> marker = KOVRA_TRY(lock.check_owner(owner));
  const std::optional<SecretString> stored = KOVRA_TRY(vault.get(journal_name));
  // No journal means no file write is pending: either nothing was started, or a commit stopped
  // before storing its journal or after deleting it.
  if (!stored) {
    if (!marker) return kovra_core::ok();
    KOVRA_TRY(lock.finish(owner));
    step_hook::reached("marker-removed");
    return kovra_core::ok();
  }
  if (!marker) return refusal(kMultiMarkerMissingMessage);
  Result<MultiJournal> parsed = kovra_core::json::read_text<MultiJournal>(stored->view());
  if (!parsed.ok()) return refusal(kMultiDamagedJournalMessage);
  const MultiJournal& journal = parsed.value();
  if (journal.transaction != marker->transaction) return refusal(kMarkerMismatchMessage);
  if (journal.changes.empty() || journal.changes.size() > kMaxMultiChanges) {
    return refusal(kMultiJournalCountMessage);
  }

  std::vector<fs::path> paths;
  std::set<std::string, std::less<>> labels;
  std::set<std::string> path_keys;
  for (const MultiEntry& entry : journal.changes) {
    fs::path path = KOVRA_TRY(resolver(entry.label));
    // The digest ties each label to the path used at commit, so old content is not written to
    // another file when the resolver's answer has changed.
    if (!labels.insert(entry.label).second || !path_keys.insert(lexical_path::key(path)).second ||
        KOVRA_TRY(path_digest(path)) != entry.path_digest) {
      return refusal(kMultiPathChangedMessage);
    }
    paths.push_back(std::move(path));
  }

  const std::optional<SecretString> record = KOVRA_TRY(vault.get(committed_name));
  // The files are not read on this branch, so edits made after a finished commit stay as they are.
  if (record && kovra_core::digest::sha256_hex(record->view()) == journal.committed_digest) {
    return finish_recovery(lock, owner, vault, journal_name);
  }

  // Every file is checked before any is written back.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::optional<std::string> current = KOVRA_TRY(read(paths[i]));
    if (current != journal.changes[i].before && current != journal.changes[i].after) {
      return refusal(kMultiEditedBeforeRecoveryMessage);
    }
  }
  // Entries that still hold `before` are skipped, so a pass stopped halfway can be repeated: with
  // two of three files restored, the next run writes just the third.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    KOVRA_TRY(rollback_multi_entry(journal.changes[i], paths[i]));
  }
  return finish_recovery(lock, owner, vault, journal_name);
}

// Reads the file anew, because it may have changed since the caller's check. `after` is compared
// first, so an entry whose `before` and `after` are equal is still rewritten and gets its earlier
// permission bits back.
Result<void> rollback_multi_entry(const MultiEntry& entry, const fs::path& path) {
  const std::optional<std::string> current = KOVRA_TRY(read(path));
  if (current == entry.after) {
    KOVRA_TRY(write(path, entry.before, entry.before_mode));
    step_hook::reached("client-restored");
    return kovra_core::ok();
  }
  if (current == entry.before) return kovra_core::ok();
  return refusal(kMultiEditedDuringRecoveryMessage);
}

}  // namespace kovra_app::secure_client_transaction

using kovra_app::secure_client_transaction::MultiEntry;
using kovra_app::secure_client_transaction::MultiJournal;

kovra_core::Result<MultiEntry> kovra_core::json::Codec<MultiEntry>::read(const Node& n) {
  RecordReader r(n, "MultiEntry");
  MultiEntry v;
  r.required("label", v.label);
  r.required("path_digest", v.path_digest);
  r.optional("before", v.before);
  r.optional("after", v.after);
  r.optional("before_mode", v.before_mode);
  return r.finish(std::move(v));
}

kovra_core::json::Json kovra_core::json::Codec<MultiEntry>::write(const MultiEntry& v) {
  Json out = object({{"label", v.label},
                     {"path_digest", v.path_digest},
                     {"before", json::write(v.before)},
                     {"after", json::write(v.after)}});
  // Written as a plain number, so 0644 appears as 420.
  if (v.before_mode) out["before_mode"] = *v.before_mode;
  return out;
}

kovra_core::Result<MultiJournal> kovra_core::json::Codec<MultiJournal>::read(const Node& n) {
  RecordReader r(n, "MultiJournal");
  MultiJournal v;
  r.required("transaction", v.transaction);
  r.required("committed_digest", v.committed_digest);
  r.required("changes", v.changes);
  return r.finish(std::move(v));
}

kovra_core::json::Json kovra_core::json::Codec<MultiJournal>::write(const MultiJournal& v) {
  return object({{"transaction", v.transaction},
                 {"committed_digest", v.committed_digest},
                 {"changes", json::write(v.changes)}});
}
