/*
 * Derives one digest per client file from its resolved, lower-cased path, and names both the lock
 * file and the marker after it. Acquiring goes from checks on the client path, through the digest,
 * to an flock() on a descriptor that the ProcessLock then owns. Starting and finishing a
 * transaction both pass through check_owner first, so another owner's marker stops either one.
 */
#include "app/transactions/client_lock.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "app/transactions/client_io.h"
#include "app/transactions/lexical_path.h"
#include "core/unicode_case.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/paths.h"

namespace kovra_app::secure_client_transaction {
namespace fs = std::filesystem;
using client_io::refusal;
using kovra_core::ErrorCode;
using kovra_core::KovraError;

namespace {

// Full Unicode lower-casing of valid UTF-8 text; anything else is no path a
// lock can name.
Result<std::string> lower_case(std::string_view text) {
  kovra_core::unicode_case::Lowered lowered = kovra_core::unicode_case::full_lower(text);
  if (lowered.not_utf8) return refusal(kInvalidClientPathMessage);
  if (!lowered.text) return KovraError::io_message(lowered.failure);
  return std::move(*lowered.text);
}

// The first `count` names as an absolute path: "a", "b", "c" with 2 gives "/a/b", and 0 gives "/".
std::string join(const std::vector<std::string>& names, std::size_t count) {
  std::string out = "/";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('/');
    out.append(names[i]);
  }
  return out;
}

}  // namespace

Result<std::string> lock_digest(const fs::path& path) {
  const std::vector<std::string> names = lexical_path::components(path);
  // No names means the root itself, and a final ".." names a directory, so neither can be a client
  // file.
  if (names.empty() || names.back() == "..") return refusal(kInvalidClientPathMessage);

  // The nearest directory above the file that exists (links followed); the
  // names below it that do not exist yet are kept to be appended again.
  std::size_t depth = names.size() - 1;
  for (;;) {
    struct stat st {};
    if (::stat(join(names, depth).c_str(), &st) == 0) break;
    // Stepping above a ".." would leave it among the names appended unresolved below, so the path
    // is refused instead.
    if (depth == 0 || names[depth - 1] == "..") return refusal(kInvalidClientPathMessage);
    --depth;
  }
  std::unique_ptr<char, decltype(&::free)> real(::realpath(join(names, depth).c_str(), nullptr),
                                                &::free);
  if (!real) return KovraError::last_os_error();
  std::string canonical = real.get();
  // With "/home/u/New/Cfg.json" and no "New", depth drops from 3 to 2, "/home/u" is resolved, then
  // "New" and "Cfg.json" are appended. The file's own name is never resolved.
  for (std::size_t i = depth; i < names.size(); ++i) {
    if (!canonical.ends_with('/')) canonical.push_back('/');
    canonical.append(names[i]);
  }
  // Resolving links can bring in names that the given path did not contain, so the result is
  // checked again.
  if (!kovra_core::encoding::is_valid_utf8(canonical)) return refusal(kInvalidClientPathMessage);
  const std::string lowered = KOVRA_TRY(lower_case(canonical));
  return kovra_core::digest::sha256_hex(lowered);
}

ProcessLock::ProcessLock(detail::Fd file, fs::path lock_path, fs::path marker_path)
    : file_(std::move(file)),
      lock_path_(std::move(lock_path)),
      marker_path_(std::move(marker_path)) {}

ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up before the other's descriptor is taken over; the self-check
    // keeps a self-move from dropping it.
    release();
    file_ = std::move(other.file_);
    lock_path_ = std::move(other.lock_path_);
    marker_path_ = std::move(other.marker_path_);
  }
  return *this;
}

ProcessLock::~ProcessLock() {
  release();
}

void ProcessLock::release() {
  if (!file_.valid()) return;
  ::flock(file_.get(), LOCK_UN);  // closing releases it anyway
  file_ = detail::Fd();
}

Result<ProcessLock> ProcessLock::acquire(const fs::path& path) {
  // Called only for its checks: lock_digest starts every path at "/", so a relative one would be
  // taken as lying under the root.
  KOVRA_TRY(path_digest(path));
  KOVRA_TRY(read(path));
  const std::string digest = KOVRA_TRY(lock_digest(path));

  const fs::path folder = kovra_core::paths::home_dir() / kLockFolder;
  const fs::path lock_path = folder / (digest + ".lock");
  // Checked before the folder is created, so that no directory is made through a link, and again
  // afterwards, on the tree that now exists.
  KOVRA_TRY(read(lock_path));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return KovraError::io(ec);
  KOVRA_TRY(read(lock_path));

  const detail::Parent parent =
      KOVRA_TRY(detail::open_parent(AT_FDCWD, lock_path, detail::kSystemLinks));
  if (!parent.dir.valid()) return KovraError::io(ENOENT);
  // Opened without O_TRUNC and never replaced: flock() belongs to the open file, so all holders
  // must meet on the same one.
  detail::Fd file(::openat(parent.dir.get(), parent.name.c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!file.valid()) return KovraError::last_os_error();
  struct stat st {};
  // O_NOFOLLOW refuses only links; another special file under this name could still open.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return refusal(kInvalidLockFileMessage);
  }
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return refusal(kLockBusyMessage);
  return ProcessLock(std::move(file), lock_path, folder / (digest + ".pending"));
}

Result<std::optional<Marker>> ProcessLock::check_owner(std::string_view owner) const {
  const std::optional<std::string> text = KOVRA_TRY(read(marker_path_));
  if (!text) return std::optional<Marker>{};
  Result<Marker> marker = kovra_core::json::read_text<Marker>(*text);
  if (!marker.ok()) return refusal(kDamagedMarkerMessage);
  if (marker->owner != owner) return refusal(kForeignMarkerMessage);
  return std::optional<Marker>(std::move(marker).value());
}

Result<void> ProcessLock::begin(std::string_view owner, std::string_view transaction) const {
  const std::optional<Marker> current = KOVRA_TRY(check_owner(owner));
  // With a marker of owner "A", begin for "A" is refused here as unfinished, while begin for "B"
  // already failed in check_owner.
  if (current) return refusal(kUnfinishedTransactionMessage);
  const Marker marker{std::string(owner), std::string(transaction)};
  const std::string text = KOVRA_TRY(kovra_core::json::to_compact(kovra_core::json::write(marker)));
  return write(marker_path_, text);
}

Result<void> ProcessLock::finish(std::string_view owner) const {
  // Keeps a damaged or foreign marker from being removed; the transaction name is not compared.
  KOVRA_TRY(check_owner(owner));
  return write(marker_path_, std::nullopt);
}

}  // namespace kovra_app::secure_client_transaction

using kovra_app::secure_client_transaction::Marker;

// Both fields are required, so a marker lacking one is reported by check_owner as damaged.
kovra_core::Result<Marker> kovra_core::json::Codec<Marker>::read(const Node& n) {
  RecordReader r(n, "Marker");
  Marker v;
  r.required("owner", v.owner);
  r.required("transaction", v.transaction);
  return r.finish(std::move(v));
}

// The keys must match those in read(), or begin would write markers that check_owner rejects.
kovra_core::json::Json kovra_core::json::Codec<Marker>::write(const Marker& v) {
  return object({{"owner", v.owner}, {"transaction", v.transaction}});
}
