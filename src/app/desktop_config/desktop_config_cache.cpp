#include "app/desktop_config/desktop_config_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/atomic.h"
#include "core/digest.h"
#include "core/formats/json_stream.h"
#include "core/rfc3339.h"

namespace kovra_app::desktop_config {
namespace {

namespace atomic = kovra_core::atomic;
namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::ok;

constexpr std::string_view kNotRegular = "desktop configuration cache is not a regular file";
constexpr std::string_view kLockNotRegular =
    "desktop configuration cache lock is not a regular file";

// Closes a descriptor (and so releases its flock) on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) atomic::fs_ops().close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Whether something other than a regular file (a link included) is at path.
bool is_non_regular(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// The "W/" of a weak tag, removed when the tag is long enough to carry it.
std::string_view strip_weak(std::string_view tag) {
  if (tag.size() >= 2 && tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

}  // namespace

KovraError invalid(std::string message) {
  return KovraError(ErrorCode::DesktopConfigInvalid, std::move(message));
}

fs::path cache_file_path(const fs::path& cache_dir, std::string_view backend_url) {
  return cache_dir / (kovra_core::digest::sha256_hex(backend_url) + ".json");
}

fs::path lock_file_path(const fs::path& cache_path) {
  fs::path lock = cache_path;
  lock.replace_extension(".lock");
  return lock;
}

Result<void> CachedConfig::validate(std::string_view expected_backend_url) {
  if (format_version != kCacheFormatVersion || backend_url != expected_backend_url) {
    return invalid("desktop configuration cache belongs to another backend");
  }
  KOVRA_TRY(published.normalize());
  KOVRA_TRY(published.config.codex.validate_supported());
  if (!kovra_core::rfc3339::parse(fetched_at)) {
    return invalid("invalid desktop configuration cache timestamp");
  }
  if (etag) {
    const std::string expected =
        "\"desktop-config-" + std::to_string(published.config_version) + "\"";
    if (strip_weak(*etag) != expected) {
      return invalid("desktop configuration cache ETag is inconsistent");
    }
  }
  return ok();
}

Result<CachedConfig> read_cached_config(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"format_version", "backend_url", "published", "etag",
                                               "fetched_at"};
  constexpr std::uint64_t kEtagOptional = 1u << 3;
  kovra_core::json_stream::Reader r(text);
  CachedConfig out;
  KOVRA_TRY(r.object(
      "CachedConfig", kKeys,
      [&](std::size_t i) -> Result<void> {
        switch (i) {
          case 0: {
            std::uint64_t v = 0;
            KOVRA_TRY(r.unsigned_integer(v, 0xFFFFFFFFULL, "u32"));
            out.format_version = static_cast<std::uint32_t>(v);
            return ok();
          }
          case 1:
            return r.string(out.backend_url);
          case 2:
            out.published = KOVRA_TRY(kovra_core::desktop_config::read_published(r));
            return ok();
          case 3:
            return r.nullable_string(out.etag);
          default:
            return r.string(out.fetched_at);
        }
      },
      kEtagOptional));
  KOVRA_TRY(r.finish());
  return out;
}

Result<std::optional<CachedConfig>> read_cache(const fs::path& path, std::string_view backend_url) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<CachedConfig>();
    return KovraError::from_io(errno);
  }
  if (!S_ISREG(st.st_mode)) return invalid(std::string(kNotRegular));

  // The check above and the open below are two steps; whatever replaces the
  // file in between is caught on the descriptor: O_NOFOLLOW refuses a link
  // (ELOOP), fstat anything else, and O_NONBLOCK keeps a FIFO from hanging.
  const int raw =
      atomic::fs_ops().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (raw < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<CachedConfig>();
    if (err == ELOOP) return invalid(std::string(kNotRegular));
    return KovraError::from_io(err);
  }
  Fd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return KovraError::from_io(errno);
  if (!S_ISREG(st.st_mode)) return invalid(std::string(kNotRegular));

  std::string bytes(kMaxCacheBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = atomic::fs_ops().read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return KovraError::from_io(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxCacheBytes) return invalid("desktop configuration cache is too large");
  bytes.resize(got);

  Result<CachedConfig> record = read_cached_config(bytes);
  if (!record.ok()) return invalid("invalid desktop configuration cache");
  KOVRA_TRY(record->validate(backend_url));
  return std::optional<CachedConfig>(std::move(record).value());
}

Result<void> check_revision(const PublishedDesktopConfig& received,
                            const PublishedDesktopConfig& accepted) {
  if (received.config_version < accepted.config_version) {
    return KovraError(ErrorCode::DesktopConfigChanged,
                      "NewAPI returned an older desktop configuration")
        .with("accepted_version", accepted.config_version)
        .with("received_version", received.config_version);
  }
  if (received.config_version > accepted.config_version) return ok();
  if (received.schema_version == accepted.schema_version && received.product == accepted.product &&
      received.published_at == accepted.published_at && received.config == accepted.config) {
    return ok();
  }
  return KovraError(ErrorCode::DesktopConfigChanged,
                    "desktop configuration content changed without a new version")
      .with("config_version", received.config_version);
}

Result<void> persist_cache(const fs::path& path, const CachedConfig& record) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return invalid("desktop configuration cache has no parent");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return KovraError::from_io(ec);

  const fs::path lock = lock_file_path(path);
  if (is_non_regular(lock)) return invalid(std::string(kLockNotRegular));
  // As for the cache file: a link planted after the check is refused by
  // O_NOFOLLOW, anything else by fstat.
  const int raw = atomic::fs_ops().open(
      lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (raw < 0) {
    const int err = errno;
    if (err == ELOOP) return invalid(std::string(kLockNotRegular));
    return KovraError::from_io(err);
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return KovraError::from_io(errno);
  if (!S_ISREG(st.st_mode)) return invalid(std::string(kLockNotRegular));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return KovraError(ErrorCode::DesktopConfigUnavailable,
                        "another process is updating desktop configuration");
    }
    return KovraError::from_io(errno);
  }

  // Under the lock: what another process may have stored meanwhile.
  Result<std::optional<CachedConfig>> on_disk = read_cache(path, record.backend_url);
  if (on_disk.ok()) {
    if (on_disk->has_value()) KOVRA_TRY(check_revision(record.published, (*on_disk)->published));
  } else if (is_non_regular(path)) {
    return std::move(on_disk).error();
  }
  // Otherwise a damaged, foreign or vanished file, which this one replaces.

  const std::string text = KOVRA_TRY(kovra_core::json::to_compact(kovra_core::json::write(record)));
  return atomic::write_atomic(path, text, /*private_file=*/true);
}

}  // namespace kovra_app::desktop_config

namespace kovra_core::json {

Json Codec<kovra_app::desktop_config::CachedConfig>::write(
    const kovra_app::desktop_config::CachedConfig& v) {
  return object({{"format_version", v.format_version},
                 {"backend_url", v.backend_url},
                 {"published", json::write(v.published)},
                 {"etag", json::write(v.etag)},
                 {"fetched_at", v.fetched_at}});
}

}  // namespace kovra_core::json
