/*
 * Finds, checks and lists the CA backups kept for one Codex home, and sets the CA variable for a
 * command about to run. recovery_root maps a home to its folder, and both list_backups and
 * restore_ca start from it; the home written in the journal must then match as well, because the
 * folder name is a shortened hash. restore_ca takes its locks in a fixed order, first the store's,
 * then the journal's, then those of the certificate files, and keeps them until it returns.
 * list_backups takes no such lock and passes over backups whose journal it cannot read.
 */
#include "agents/codex_recovery/ca_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "agents/codex_recovery/guarded_files.h"
#include "agents/codex_recovery/snapshot.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/formats/json.h"
#include "core/paths.h"

namespace kovra_agents::codex_recovery {

namespace fs = std::filesystem;
namespace json = kovra_core::json;
using kovra_core::ErrorCode;
using kovra_core::Fd;
using kovra_core::KovraError;
using kovra_core::Result;

namespace {

// Takes a whole-file lock without waiting; false when another holder has it.
bool try_lock(int fd, int how) {
  int rc = 0;
  do {
    // LOCK_NB turns a held lock into an error at once, so the loop repeats just for an interrupted
    // call. Other errors also end as false.
    rc = ::flock(fd, how | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Letters, digits and dashes after "ca-" leave no way to write a slash or a dot, so the id stays a
// single folder name. "ca-12-b" passes, while "ca-" alone has size 3 and fails.
bool valid_backup_id(std::string_view id) {
  return id.size() > 3 && id.starts_with("ca-") &&
         std::all_of(id.begin() + 3, id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-';
         });
}

}  // namespace

Result<Journal> parse_journal(std::string_view text) {
  json::Doc doc = KOVRA_TRY(json::parse(text));
  const json::Node root = doc.root();
  if (!root.value().is_object()) return json::invalid_type(root.value(), "struct Journal");
  json::RecordReader r(root, "Journal");
  Journal j;
  r.required("home", j.home);
  r.required("created_at", j.created_at);
  r.required("status", j.status);
  r.optional("previous_user", j.previous_user);
  r.optional("previous_ca", j.previous_ca);
  r.optional("previous_ca_hash", j.previous_ca_hash);
  r.required("installed", j.installed);
  r.required("installed_hash", j.installed_hash);
  r.optional("previous_ca_identity", j.previous_ca_identity);
  r.optional("installed_identity", j.installed_identity);
  return r.finish(std::move(j));
}

Result<std::string> journal_text(const Journal& j) {
  // An absent value is written as null rather than left out, so the text has the same ten members
  // for any journal.
  auto opt = [](const auto& v) { return v ? json::write(*v) : json::Json(nullptr); };
  return json::to_compact(json::object({{"home", json::write(j.home)},
                                        {"created_at", j.created_at},
                                        {"status", j.status},
                                        {"previous_user", opt(j.previous_user)},
                                        {"previous_ca", opt(j.previous_ca)},
                                        {"previous_ca_hash", opt(j.previous_ca_hash)},
                                        {"installed", json::write(j.installed)},
                                        {"installed_hash", j.installed_hash},
                                        {"previous_ca_identity", opt(j.previous_ca_identity)},
                                        {"installed_identity", opt(j.installed_identity)}}));
}

fs::path recovery_root(const fs::path& home) {
  // The path text is hashed as given: "/h/x" and "/h/x/" lead to different folders, so callers
  // must agree on one spelling. restore_ca uses the canonical path.
  const std::string key =
      kovra_core::digest::sha256_hex(kovra_core::encoding::utf8_lossy(home.native())).substr(0, 16);
  return kovra_core::paths::app_data_dir() / "codex-recovery" / key;
}

Result<OpenJournal> open_journal(const fs::path& path) {
  // Without O_CREAT a missing journal is an error. O_CLOEXEC keeps a started program from
  // inheriting the descriptor and, with it, the lock.
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return KovraError::last_os_error();
  if (!try_lock(fd.get(), LOCK_EX)) return failure("备份清单正在使用，未覆盖。");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return KovraError::last_os_error();
  if (static_cast<std::uintmax_t>(st.st_size) > kJournalLimit)
    return failure("备份清单超过读取限制。");
  // The file can grow after fstat, so the limit is applied again to the bytes being read.
  std::optional<std::string> text = KOVRA_TRY(
      kovra_core::read_capped(fd.get(), kJournalLimit, static_cast<std::size_t>(st.st_size)));
  if (!text) return failure("备份清单超过读取限制。");
  Journal journal = KOVRA_TRY(parse_journal(*text));
  return OpenJournal{std::move(fd), std::move(journal)};
}

Result<std::vector<TlsRecoveryBackup>> list_backups(const fs::path& home) {
  const fs::path root = recovery_root(home);
  std::error_code ec;
  (void)fs::status(root, ec);
  // A store that was never created counts as empty, not as a failure.
  if (ec) return std::vector<TlsRecoveryBackup>{};

  std::vector<TlsRecoveryBackup> rows;
  fs::directory_iterator it(root, ec);
  if (ec) return KovraError::io(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return KovraError::io(ec);
    const std::string name = kovra_core::encoding::utf8_lossy(it->path().filename().native());
    if (name.size() < 3 || !name.starts_with("ca-")) continue;
    // symlink_status does not follow links, so a link to a directory is passed over too.
    const fs::file_status type = fs::symlink_status(it->path(), ec);
    if (ec) return KovraError::io(ec);
    if (!fs::is_directory(type)) continue;
    Result<std::string> text = read_bounded(it->path() / "journal.json", kJournalLimit);
    if (!text.ok()) continue;
    Result<Journal> journal = parse_journal(*text);
    // Two homes can share a shortened hash, so a journal that names another home is not listed.
    if (!journal.ok() || journal->home != home) continue;
    rows.push_back(
        {it->path().filename().string(), journal->created_at, journal->status, it->path()});
  }
  // A failed increment leaves the end iterator, which ends the loop, so its error has to be picked
  // up here.
  if (ec) return KovraError::io(ec);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const TlsRecoveryBackup& a, const TlsRecoveryBackup& b) {
                     // Compares the times as text, largest first; equal times keep the order of
                     // the directory scan.
                     return a.created_at > b.created_at;
                   });
  return rows;
}

Result<void> restore_ca(const fs::path& home, std::string_view backup_id) {
  std::error_code ec;
  const fs::path canonical_home = fs::canonical(home, ec);
  if (ec) return KovraError::io(ec);
  // The identifier becomes a folder name below the store: nothing else may
  // pass, whatever the caller checked.
  if (!valid_backup_id(backup_id)) return failure("备份身份不匹配。");

  const fs::path root = recovery_root(canonical_home);
  KOVRA_TRY(ensure_directory(root));
  // O_NOFOLLOW refuses a link in place of the lock file. The lock lives in the descriptor, so it
  // holds until the function returns and keeps out a second restore for this home.
  const Fd lock(
      ::open((root / "operation.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return KovraError::last_os_error();
  if (!try_lock(lock.get(), LOCK_EX)) return failure("另一个证书操作正在运行。");

  const fs::path folder = root / std::string(backup_id);
  KOVRA_TRY(ensure_directory(folder));
  const OpenJournal open = KOVRA_TRY(open_journal(folder / "journal.json"));
  // The journal must belong to this home and name the bundle in its own folder, so a journal
  // copied from elsewhere is refused before its paths are opened.
  if (open.journal.home != canonical_home ||
      open.journal.installed != folder / "codex-ca-bundle.pem") {
    return failure("备份身份不匹配。");
  }
  const Fd installed = KOVRA_TRY(pin_file(open.journal.installed));
  // Declared outside the condition so that the pin lasts to the end of the function.
  std::optional<Fd> previous;
  if (open.journal.previous_ca) previous = KOVRA_TRY(pin_file(*open.journal.previous_ca));
  // A backup that was not put back already is never applied here.
  if (open.journal.status != "restored")
    return failure("当前 CA 环境或文件已被其他操作修改，未覆盖。");
  return {};
}

Result<void> apply_latest_ca(process::Command& command) {
  const std::optional<fs::path> ca = current_ca();
  std::optional<fs::path> canonical;
  // Resolved before the environment is touched: a CA path that cannot be resolved leaves the
  // command unchanged.
  if (ca) {
    std::error_code ec;
    canonical = fs::canonical(*ca, ec);
    if (ec) return KovraError::io(ec);
  }
  // A command without an environment of its own gets the process's, so that the other variables
  // are kept.
  if (!command.env) command.env = process::process_environment();
  if (canonical) {
    (*command.env)["CODEX_CA_CERTIFICATE"] = canonical->native();
  } else {
    command.env->erase("CODEX_CA_CERTIFICATE");
  }
  return {};
}

void mark_launched() {}

}  // namespace kovra_agents::codex_recovery
