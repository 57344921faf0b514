#include "app/transactions/local_transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "app/transactions/client_io.h"
#include "app/transactions/lexical_path.h"
#include "app/transactions/step_hook.h"
#include "core/atomic.h"
#include "core/backup.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/fd.h"

namespace kovra_app::local_transaction {
namespace fs = std::filesystem;
using client_io::refusal;
using kovra_core::ErrorCode;
using kovra_core::KovraError;

namespace {

bool unsupported(const struct stat& st) {
  return !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes;
}

using kovra_core::Fd;

// Writes without the check of write(): for callers that have just read the
// file themselves. Other bits than 0600 are given to the temporary file before
// the rename, so the file never shows the content with the wrong mode.
Result<void> replace(const fs::path& path, const std::optional<std::string>& content,
                     std::optional<std::uint32_t> mode) {
  if (content && (!mode || (*mode & 07777) == 0600)) {
    return kovra_core::atomic::write_atomic(path, *content, /*private_file=*/true);
  }
  if (content) {
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return KovraError::io(ec.value());
    const Fd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return KovraError::last_os_error();
    return kovra_core::atomic::write_atomic_at(dir.get(), path.filename().string(), *content,
                                               static_cast<mode_t>(*mode & 07777));
  }
  if (kovra_core::atomic::fs_ops().unlink(path.c_str()) != 0 && errno != ENOENT) {
    return KovraError::last_os_error();
  }
  return kovra_core::ok();
}

// Removing a journal that is already gone reaches the same state.
Result<void> remove_journal(const fs::path& path) {
  if (kovra_core::atomic::fs_ops().unlink(path.c_str()) != 0 && errno != ENOENT) {
    return KovraError::last_os_error();
  }
  step_hook::reached("journal-removed");
  return kovra_core::ok();
}

// The journal of an interrupted transaction with each change's file, and
// what recovery makes of it.
struct Pending {
  Journal journal;
  std::vector<fs::path> paths;
  bool finished = false;  // the commit got through; only the journal is left
  // Changes whose file holds neither `before` nor `after`, in journal order.
  std::vector<std::size_t> edited;
};

// The journal read and checked, every label resolved, nullopt without one.
Result<std::optional<Pending>> load_pending(const fs::path& store_path, const Resolver& resolver) {
  const fs::path journal_file = journal_path(store_path);
  const std::optional<std::string> text = KOVRA_TRY(read(journal_file));
  if (!text) return std::optional<Pending>{};
  Result<Journal> parsed = kovra_core::json::read_text<Journal>(*text);
  if (!parsed.ok()) {
    return KovraError(ErrorCode::ConfigAmbiguous,
                      std::string(kDamagedJournalMessage) + std::string(kDamagedJournalWhere) +
                          journal_file.string() + std::string(kDamagedJournalAdvice))
        .with("path", journal_file.string());
  }
  Pending pending;
  pending.journal = std::move(parsed).value();
  const Journal& journal = pending.journal;
  if (journal.changes.empty() || journal.changes.size() > kMaxChanges) {
    return refusal(kJournalCountMessage);
  }
  pending.paths.reserve(journal.changes.size());
  for (const Change& change : journal.changes) {
    pending.paths.push_back(KOVRA_TRY(resolver(change.client)));
  }

  const std::optional<std::string> store = KOVRA_TRY(read(store_path));
  pending.finished = store && kovra_core::digest::sha256_hex(*store) == journal.store_digest;
  if (pending.finished && journal.previous_store_digest == journal.store_digest) {
    // The commit kept the store as it was, so the store cannot tell whether
    // it got that far: it finished only if every client file holds `after`.
    for (std::size_t i = 0; i < pending.paths.size() && pending.finished; ++i) {
      pending.finished = KOVRA_TRY(read(pending.paths[i])) == journal.changes[i].after;
    }
  }
  if (pending.finished) return std::optional<Pending>(std::move(pending));
  for (std::size_t i = 0; i < pending.paths.size(); ++i) {
    const Change& change = journal.changes[i];
    const std::optional<std::string> current = KOVRA_TRY(read(pending.paths[i]));
    if (current != change.before && current != change.after) pending.edited.push_back(i);
  }
  return std::optional<Pending>(std::move(pending));
}

// "<folder>/<stem>.<kind>-<n>-<file name>": a file kept beside a journal
// whose name without ".json" is `stem`, for change `index` (from 0).
fs::path beside(const fs::path& journal_file, std::string_view kind, std::size_t index,
                const fs::path& client_file) {
  return journal_file.parent_path() /
         (journal_file.stem().string() + "." + std::string(kind) + "-" + std::to_string(index + 1) +
          "-" + client_file.filename().string());
}

// The refusal of a recovery that met a file edited since: the copies of the
// edited files' earlier content are written, and the text and the details
// name them with the journal.
KovraError refuse_edited(const fs::path& store_path, const Pending& pending) {
  const fs::path journal_file = journal_path(store_path);
  std::vector<std::string> copies;
  std::vector<std::string> files;
  for (const std::size_t i : pending.edited) {
    files.push_back(pending.paths[i].string());
    const std::optional<std::string>& before = pending.journal.changes[i].before;
    if (!before) continue;
    const fs::path copy = earlier_copy_path(store_path, i, pending.paths[i]);
    Result<void> written = kovra_core::atomic::write_atomic(copy, *before, /*private_file=*/true);
    if (!written.ok()) return std::move(written).error();
    copies.push_back(copy.string());
  }
  std::string text = std::string(kExternalChangeMessage) + std::string(kPendingJournalWhere) +
                     journal_file.string();
  if (copies.empty()) {
    text += kNoEarlierFile;
  } else {
    text += kEarlierCopiesWhere;
    for (std::size_t i = 0; i < copies.size(); ++i) text += (i ? "、" : "") + copies[i];
  }
  text += kSettleAdvice;
  return refusal(text).with("journal", journal_file.string()).with("copies", copies).with("files", files);
}

}  // namespace

fs::path earlier_copy_path(const fs::path& store_path, std::size_t index, const fs::path& client_file) {
  return beside(journal_path(store_path), "before", index, client_file);
}

fs::path journal_path(const fs::path& store_path) {
  fs::path out = store_path;
  out.replace_extension("transaction.json");
  return out;
}

Result<std::optional<std::string>> read(const fs::path& path) {
  // O_NOFOLLOW and fstat on the descriptor: the entry examined is the one
  // read, even when a link is swapped in meanwhile. O_NONBLOCK keeps a named
  // pipe from hanging the open.
  const Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>{};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<std::string>{};
      return KovraError::io(err);
    }
    if (unsupported(st)) return refusal(kUnsupportedFileMessage);
    return KovraError::io(err);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return KovraError::last_os_error();
  if (unsupported(st)) return refusal(kUnsupportedFileMessage);

  std::string bytes =
      KOVRA_TRY(client_io::read_capped_utf8(file.get(), static_cast<std::size_t>(st.st_size),
                                            kMaxFileBytes, kFileGrewMessage, kNotUtf8Message));
  return std::optional<std::string>(std::move(bytes));
}

Result<void> write(const fs::path& path, const std::optional<std::string>& content,
                   std::optional<std::uint32_t> mode) {
  KOVRA_TRY(read(path));
  return replace(path, content, mode);
}

Result<void> commit(const fs::path& store_path, std::string client, fs::path path,
                    std::optional<std::string> before, std::optional<std::string> after,
                    std::string_view store_bytes) {
  std::vector<FileChange> changes;
  changes.push_back({std::move(client), std::move(path), std::move(before), std::move(after)});
  return commit_many(store_path, std::move(changes), store_bytes);
}

Result<void> commit_many(const fs::path& store_path, std::vector<FileChange> changes,
                         std::string_view store_bytes) {
  if (changes.empty() || changes.size() > kMaxChanges) return refusal(kChangeCountMessage);

  std::map<std::string, fs::path, std::less<>> paths;
  std::set<std::string> path_keys;
  std::vector<std::optional<std::uint32_t>> before_modes;
  for (const FileChange& change : changes) {
    if (!paths.emplace(change.client, change.path).second ||
        !path_keys.insert(lexical_path::key(change.path)).second) {
      return refusal(kDuplicateTargetMessage);
    }
    const std::optional<std::string> current = KOVRA_TRY(read(change.path));
    if (current != change.before) return refusal(kClientChangedMessage);
    // Private bits are what a journal without them means.
    std::optional<std::uint32_t> bits =
        current ? kovra_core::backup::permission_bits(change.path) : std::nullopt;
    before_modes.push_back(bits && *bits != 0600 ? bits : std::nullopt);
  }

  const fs::path journal_file = journal_path(store_path);
  struct stat st {};
  if (::lstat(journal_file.c_str(), &st) == 0) return refusal(kPendingJournalMessage);

  Journal journal;
  journal.changes.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    FileChange& change = changes[i];
    journal.changes.push_back({std::move(change.client), std::move(change.before),
                               std::move(change.after), change.mode, before_modes[i]});
  }
  changes.clear();
  journal.store_digest = kovra_core::digest::sha256_hex(store_bytes);
  if (Result<std::optional<std::string>> store = read(store_path); store.ok() && store.value()) {
    journal.previous_store_digest = kovra_core::digest::sha256_hex(**store);
  }
  const std::string text =
      KOVRA_TRY(kovra_core::json::to_compact(kovra_core::json::write(journal)));
  if (text.size() > kMaxFileBytes) return refusal(kJournalTooLargeMessage);
  KOVRA_TRY(kovra_core::atomic::write_atomic(journal_file, text, /*private_file=*/true));
  step_hook::reached("journal-written");

  const Resolver resolver = [&paths](std::string_view client) -> Result<fs::path> {
    const auto it = paths.find(client);
    if (it == paths.end()) return refusal(kUnknownTargetMessage);
    return it->second;
  };
  auto apply = [&]() -> Result<void> {
    for (const Change& change : journal.changes) {
      const fs::path path = KOVRA_TRY(resolver(change.client));
      const std::optional<std::string> current = KOVRA_TRY(read(path));
      if (current != change.before) return refusal(kClientChangedMessage);
      KOVRA_TRY(replace(path, change.after, change.mode));
      step_hook::reached("client-written");
    }
    // The store goes last: once it holds the new content, the commit is done.
    KOVRA_TRY(kovra_core::atomic::write_atomic(store_path, store_bytes, /*private_file=*/true));
    step_hook::reached("store-written");
    return kovra_core::ok();
  };

  Result<void> applied = apply();
  if (applied.ok()) {
    // A journal left behind is recognised as finished by the next recovery.
    (void)remove_journal(journal_file);
    return kovra_core::ok();
  }
  Result<void> undone = rollback(journal.changes, resolver);
  if (!undone.ok()) {
    return refusal(std::string(kRollbackFailedPrefix) + undone.error().message() +
                   std::string(kRollbackFailedSuffix));
  }
  KOVRA_TRY(remove_journal(journal_file));
  return std::move(applied).error();
}

Result<void> rollback(const std::vector<Change>& changes, const Resolver& resolver) {
  // Check every file before writing any, so that a refusal changes nothing.
  for (const Change& change : changes) {
    const fs::path path = KOVRA_TRY(resolver(change.client));
    const std::optional<std::string> current = KOVRA_TRY(read(path));
    if (current != change.before && current != change.after) {
      return refusal(kExternalChangeMessage);
    }
  }
  for (const Change& change : changes) {
    const fs::path path = KOVRA_TRY(resolver(change.client));
    const std::optional<std::string> current = KOVRA_TRY(read(path));
    // A file equal to both is written back too: it costs nothing and leaves
    // `before` exactly.
    if (current != change.after) continue;
    KOVRA_TRY(replace(path, change.before, change.before_mode));
    step_hook::reached("client-restored");
  }
  return kovra_core::ok();
}

Result<void> recover(const fs::path& store_path, const Resolver& resolver) {
  const std::optional<Pending> pending = KOVRA_TRY(load_pending(store_path, resolver));
  if (!pending) return kovra_core::ok();
  if (!pending->finished) {
    if (!pending->edited.empty()) return refuse_edited(store_path, *pending);
    KOVRA_TRY(rollback(pending->journal.changes, resolver));
  }
  return remove_journal(journal_path(store_path));
}

Result<std::optional<fs::path>> settle(const fs::path& store_path, const Resolver& resolver,
                                       Settle how) {
  const std::optional<Pending> pending = KOVRA_TRY(load_pending(store_path, resolver));
  if (!pending) return std::optional<fs::path>{};
  if (pending->finished || pending->edited.empty()) {
    KOVRA_TRY(recover(store_path, resolver));
    return std::optional<fs::path>{};
  }
  const fs::path journal_file = journal_path(store_path);
  fs::path aside;
  for (int n = 1;; ++n) {
    aside = journal_file.parent_path() /
            (journal_file.stem().string() + ".set-aside-" + std::to_string(n) + ".json");
    struct stat st {};
    if (::lstat(aside.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return KovraError::last_os_error();
    }
  }

  const std::vector<Change>& changes = pending->journal.changes;
  const auto is_edited = [&](std::size_t i) {
    return std::find(pending->edited.begin(), pending->edited.end(), i) != pending->edited.end();
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& change = changes[i];
    const fs::path& path = pending->paths[i];
    const std::optional<std::string> current = KOVRA_TRY(read(path));
    if (current == change.before) continue;
    if (is_edited(i)) {
      if (how == Settle::keep_current) continue;
      // The edit is kept before the earlier content goes over it.
      if (current) {
        KOVRA_TRY(kovra_core::atomic::write_atomic(beside(aside, "edited", i, path), *current,
                                                   /*private_file=*/true));
      }
    } else if (current != change.after) {
      // Edited between the check and now: left to the next attempt.
      return refusal(kExternalChangeMessage);
    }
    KOVRA_TRY(replace(path, change.before, change.before_mode));
    step_hook::reached("client-restored");
  }

  // The copies of earlier content go with the journal, under its new name.
  for (const std::size_t i : pending->edited) {
    const std::optional<std::string>& before = changes[i].before;
    if (!before) continue;
    const fs::path copy = earlier_copy_path(store_path, i, pending->paths[i]);
    const fs::path moved = beside(aside, "before", i, pending->paths[i]);
    if (kovra_core::atomic::fs_ops().rename(copy.c_str(), moved.c_str()) != 0) {
      if (errno != ENOENT) return KovraError::last_os_error();
      KOVRA_TRY(kovra_core::atomic::write_atomic(moved, *before, /*private_file=*/true));
    }
  }
  if (kovra_core::atomic::fs_ops().rename(journal_file.c_str(), aside.c_str()) != 0) {
    return KovraError::last_os_error();
  }
  step_hook::reached("journal-set-aside");
  return std::optional<fs::path>(aside);
}

}  // namespace kovra_app::local_transaction

using kovra_app::local_transaction::Change;
using kovra_app::local_transaction::Journal;

kovra_core::Result<Change> kovra_core::json::Codec<Change>::read(const Node& n) {
  RecordReader r(n, "Change");
  Change v;
  r.required("client", v.client);
  r.optional("before", v.before);
  r.optional("after", v.after);
  r.optional("mode", v.mode);
  r.optional("before_mode", v.before_mode);
  return r.finish(std::move(v));
}

kovra_core::json::Json kovra_core::json::Codec<Change>::write(const Change& v) {
  Json out = object(
      {{"client", v.client}, {"before", json::write(v.before)}, {"after", json::write(v.after)}});
  if (v.mode) out["mode"] = *v.mode;
  if (v.before_mode) out["before_mode"] = *v.before_mode;
  return out;
}

kovra_core::Result<Journal> kovra_core::json::Codec<Journal>::read(const Node& n) {
  RecordReader r(n, "Journal");
  Journal v;
  r.required("changes", v.changes);
  r.required("store_digest", v.store_digest);
  r.optional("previous_store_digest", v.previous_store_digest);
  return r.finish(std::move(v));
}

kovra_core::json::Json kovra_core::json::Codec<Journal>::write(const Journal& v) {
  Json out = object({{"changes", json::write(v.changes)}, {"store_digest", v.store_digest}});
  if (v.previous_store_digest) out["previous_store_digest"] = *v.previous_store_digest;
  return out;
}
