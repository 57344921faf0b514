/*
 * Changes one client file together with a committed record in the vault, so that an interruption
 * leaves either both new or the file put back. commit_marked() sets the lock's marker, lets
 * commit_proper() store a journal, write the file and store the record, and then always passes
 * through recover_marked() if the marker could be set. That function compares the record's digest
 * with the journal's to choose between cleaning up and restoring the old content. Journal removal
 * comes before marker removal on each path, since a journal without its marker is refused.
 */
#include "app/transactions/secure_transaction.h"

#include "app/transactions/client_io.h"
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

Result<void> finish(const ProcessLock& lock, std::string_view owner) {
  KOVRA_TRY(lock.finish(owner));
  step_hook::reached("marker-removed");
  return kovra_core::ok();
}

Result<void> delete_journal(const Vault& vault, std::string_view journal_name) {
  KOVRA_TRY(vault.remove(journal_name));
  step_hook::reached("journal-deleted");
  return kovra_core::ok();
}

// Whether the committed entry holds the record the journal was written for.
Result<bool> committed(const Vault& vault, std::string_view committed_name,
                       std::string_view digest) {
  // A missing record counts as not committed, while a failed vault read is passed on as an error,
  // so it does not trigger a rollback.
  const std::optional<SecretString> record = KOVRA_TRY(vault.get(committed_name));
  return record && kovra_core::digest::sha256_hex(record->view()) == digest;
}

// Runs with the marker already set. A refusal before the journal is stored leaves the file
// untouched, and a failure after it is undone by the caller's recovery pass.
Result<void> commit_proper(std::string_view transaction, const Vault& vault,
                           std::string_view journal_name, std::string_view committed_name,
                           std::string_view label, const fs::path& path,
                           const std::optional<std::string>& before,
                           const std::optional<std::string>& after,
                           std::string_view committed_record,
                           std::optional<std::uint32_t> after_mode) {
  // An existing journal may hold the only copy of an earlier file content, so it must not be
  // overwritten by the new one.
  if (KOVRA_TRY(vault.get(journal_name))) return refusal(kUnfinishedTransactionMessage);
  const std::optional<SecretString> current_record = KOVRA_TRY(vault.get(committed_name));
  // The new record must differ from the old, or recovery would take a commit that never reached
  // the file for a finished one.
  if (current_record && current_record->view() == committed_record) {
    return refusal(kRecordUnchangedMessage);
  }
  if (KOVRA_TRY(read(path)) != before) return refusal(kClientChangedMessage);

  std::optional<std::uint32_t> before_mode =
      before ? kovra_core::backup::permission_bits(path) : std::nullopt;
  if (before_mode == 0600u) before_mode.reset();
  const Journal journal{std::string(label),
                        KOVRA_TRY(path_digest(path)),
                        before,
                        after,
                        kovra_core::digest::sha256_hex(committed_record),
                        std::string(transaction),
                        before_mode};
  std::string text = KOVRA_TRY(kovra_core::json::to_compact(kovra_core::json::write(journal)));
  // The result is checked only after the wipe, so the text is cleared when storing fails as well.
  const Result<void> stored = vault.set(journal_name, text);
  kovra_core::wipe(text);  // it holds the file's contents, which may be secrets
  if (!stored.ok()) return refusal(kJournalNotStoredMessage);
  step_hook::reached("journal-stored");

  // Catches an edit made while the journal was being stored. Recovery then finds neither `before`
  // nor `after` in the file and keeps the journal, unless the edit happens to equal `after`.
  if (KOVRA_TRY(read(path)) != before) return refusal(kClientChangedMessage);
  KOVRA_TRY(write(path, after, after_mode));
  step_hook::reached("client-written");
  // From here on recovery keeps the new file. Stopped one step earlier, with the file written but
  // the old record in place, it would restore `before`.
  KOVRA_TRY(vault.set(committed_name, committed_record));
  step_hook::reached("record-stored");
  return delete_journal(vault, journal_name);
}

}  // namespace

Result<void> commit_marked(const ProcessLock& lock, std::string_view owner,
                           std::string_view transaction, const Vault& vault,
                           std::string_view journal_name, std::string_view committed_name,
                           std::string_view label, const fs::path& path,
                           const std::optional<std::string>& before,
                           const std::optional<std::string>& after,
                           std::string_view committed_record,
                           std::optional<std::uint32_t> after_mode) {
  // If the marker cannot be set, the call ends here without recovery, as nothing else has been
  // changed.
  KOVRA_TRY(lock.begin(owner, transaction));
  step_hook::reached("marker-written");
  Result<void> result = commit_proper(transaction, vault, journal_name, committed_name, label, path,
                                      before, after, committed_record, after_mode);
  // Captures by reference, which holds because recover_marked() uses it only during the call
  // below. The label can differ when the vault still has a journal from another transaction.
  const Resolver own = [&](std::string_view asked) -> Result<fs::path> {
    if (asked != label) return refusal(kOwnLabelMismatchMessage);
    return path;
  };
  // After a successful commit the journal is already gone and this removes just the marker. After
  // a failed one it restores the file, and its own error takes the place of `result`.
  KOVRA_TRY(recover_marked(lock, owner, vault, journal_name, committed_name, own));
  return result;
}

Result<void> recover_marked(const ProcessLock& lock, std::string_view owner, const Vault& vault,
                            std::string_view journal_name, std::string_view committed_name,
                            const Resolver& resolver) {
  const std::optional<Marker> marker = KOVRA_TRY(lock.check_owner(owner));
  const std::optional<SecretString> stored = KOVRA_TRY(vault.get(journal_name));
  // Without a journal there is nothing to undo; only the marker may be left.
  if (!stored) return finish(lock, owner);
  if (!marker) return refusal(kMarkerMissingMessage);
  Result<Journal> parsed = kovra_core::json::read_text<Journal>(stored->view());
  if (!parsed.ok()) return refusal(kDamagedJournalMessage);
  const Journal& journal = parsed.value();
  // A journal and marker from different transactions do not describe the same commit, so neither
  // is used or removed.
  if (journal.transaction != marker->transaction) return refusal(kMarkerMismatchMessage);

  const fs::path path = KOVRA_TRY(resolver(journal.label));
  // Checked before the file is read or written, so the old content cannot land in a file other
  // than the one the journal was made for.
  if (KOVRA_TRY(path_digest(path)) != journal.path_digest) return refusal(kPathChangedMessage);

  // Decided before looking at the file: once the record is stored, a later edit of the file is no
  // obstacle and is kept.
  if (KOVRA_TRY(committed(vault, committed_name, journal.committed_digest))) {
    KOVRA_TRY(delete_journal(vault, journal_name));
    return finish(lock, owner);
  }

  const std::optional<std::string> current = KOVRA_TRY(read(path));
  // A missing file compares as nullopt. If the commit created the file with "x", `before` is
  // nullopt and `after` is "x": finding "x" leads to removal, finding no file needs no write, and
  // finding "y" is refused.
  const bool holds_before = current == journal.before;
  const bool holds_after = current == journal.after;
  if (!holds_before && !holds_after) return refusal(kEditedBeforeRecoveryMessage);
  if (holds_after) {
    // Equal to both: written back all the same, which leaves `before` exactly.
    KOVRA_TRY(write(path, journal.before, journal.before_mode));
    step_hook::reached("client-restored");
  }
  KOVRA_TRY(delete_journal(vault, journal_name));
  return finish(lock, owner);
}

// For callers that know the one file concerned: a journal with another label is refused instead of
// being applied to `path`.
Result<void> recover_marked(const ProcessLock& lock, std::string_view owner, const Vault& vault,
                            std::string_view journal_name, std::string_view committed_name,
                            std::string_view label, const fs::path& path) {
  const Resolver expected = [&](std::string_view asked) -> Result<fs::path> {
    if (asked != label) return refusal(kClientPathChangedMessage);
    return path;
  };
  return recover_marked(lock, owner, vault, journal_name, committed_name, expected);
}

}  // namespace kovra_app::secure_client_transaction

using kovra_app::secure_client_transaction::Journal;

// `transaction` may be absent here, yet recovery still compares it with the marker's before it
// uses the journal.
kovra_core::Result<Journal> kovra_core::json::Codec<Journal>::read(const Node& n) {
  RecordReader r(n, "Journal");
  Journal v;
  r.required("label", v.label);
  r.required("path_digest", v.path_digest);
  r.optional("before", v.before);
  r.optional("after", v.after);
  r.required("committed_digest", v.committed_digest);
  r.optional("transaction", v.transaction);
  r.optional("before_mode", v.before_mode);
  return r.finish(std::move(v));
}

kovra_core::json::Json kovra_core::json::Codec<Journal>::write(const Journal& v) {
  Json out = object({{"label", v.label},
                     {"path_digest", v.path_digest},
                     {"before", json::write(v.before)},
                     {"after", json::write(v.after)},
                     {"committed_digest", v.committed_digest},
                     {"transaction", json::write(v.transaction)}});
  // The key is left out when there are no bits to keep, which covers both a file that did not
  // exist and one that had 0600.
  if (v.before_mode) out["before_mode"] = *v.before_mode;
  return out;
}
