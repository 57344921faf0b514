#include "agents/additional_clients/zcode_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include "agents/additional_clients/ccs_group_c.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/formats/json.h"

namespace kovra_agents::additional_clients::zcode_lock {

namespace fs = std::filesystem;
using kovra_core::Result;
using ccs_group_c::failure;

namespace {

constexpr std::size_t kMaxOwnerBytes = 4096;
constexpr auto kRetry = std::chrono::milliseconds(25);
constexpr auto kEmptyAge = std::chrono::milliseconds(100);

std::atomic<std::uint64_t> acquisitions{0};

bool is_owner_name(std::string_view name) {
  return kovra_core::encoding::is_valid_utf8(name) && name.size() >= 11 && name.substr(0, 6) == "owner-" &&
         name.substr(name.size() - 5) == ".json";
}

// Names of the directory's entries, "." and ".." left out.
Result<std::vector<std::string>> list(const fs::path& directory) {
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) return kovra_core::KovraError::io(errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return kovra_core::KovraError::io(err);
  return names;
}

// The pid of an owner record, when the file is a small regular file holding
// a JSON object with a positive integer "pid".
std::optional<std::uint64_t> owner_pid(const fs::path& file) {
  kovra_core::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxOwnerBytes) {
    return std::nullopt;
  }
  auto text = kovra_core::read_capped(fd.get(), kMaxOwnerBytes, static_cast<std::size_t>(st.st_size));
  if (!text.ok() || !*text) return std::nullopt;
  auto doc = kovra_core::json::parse(**text);
  if (!doc.ok()) return std::nullopt;
  const auto& v = doc->value();
  if (!v.is_object() || !v.contains("pid")) return std::nullopt;
  const auto& pid = v["pid"];
  if (pid.is_number_unsigned() && pid.get<std::uint64_t>() > 0) return pid.get<std::uint64_t>();
  if (pid.is_number_integer() && !pid.is_number_unsigned() && pid.get<std::int64_t>() > 0) {
    return static_cast<std::uint64_t>(pid.get<std::int64_t>());
  }
  return std::nullopt;
}

// Breaks a lock left behind: an empty directory at least 100 ms old, or one
// whose only owner record names a process that is gone. Any doubt: nothing.
void break_stale(const fs::path& directory) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  auto names = list(directory);
  if (!names.ok()) return;
  if (names->empty()) {
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (std::chrono::system_clock::now() - modified >= kEmptyAge) ::rmdir(directory.c_str());
    return;
  }
  if (names->size() != 1 || !is_owner_name(names->front())) return;
  const fs::path owner = directory / names->front();
  const auto pid = owner_pid(owner);
  if (!pid || process_alive(*pid)) return;
  if (::unlink(owner.c_str()) == 0) ::rmdir(directory.c_str());
}

void remove_lock(const fs::path& directory, const fs::path& owner) {
  ::unlink(owner.c_str());
  ::rmdir(directory.c_str());
}

}  // namespace

bool process_alive(std::uint64_t pid) {
  if (pid > static_cast<std::uint64_t>(INT_MAX)) return true;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

Result<bool> holds(const fs::path& directory, std::string_view own_name) {
  const auto names = KOVRA_TRY(list(directory));
  std::size_t owners = 0;
  bool own = false;
  for (const std::string& n : names) {
    if (!is_owner_name(n)) continue;
    ++owners;
    own = own || n == own_name;
  }
  return owners == 1 && own;
}

Result<ZcodeLock> ZcodeLock::acquire(const fs::path& config_path, std::chrono::milliseconds timeout) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return failure("系统时间无效，无法获取 ZCode 配置锁。");
  const auto created_at = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  const auto pid = static_cast<std::int64_t>(::getpid());
  const std::string token = std::to_string(pid) + "-" + std::to_string(created_at) + "-" +
                            std::to_string(acquisitions.fetch_add(1));
  const std::string owner_name = "owner-" + token + ".json";
  kovra_core::json::Json record = kovra_core::json::Json::object();
  record["pid"] = pid;
  record["createdAt"] = created_at;
  record["token"] = token;
  const std::string content = record.dump();
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  fs::path directory = config_path;
  directory += ".lock";
  const fs::path owner = directory / owner_name;
  for (;;) {
    // Only this user needs to see or change the lock.
    if (::mkdir(directory.c_str(), 0700) == 0) {
      kovra_core::Fd fd(::open(owner.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.valid()) {
        remove_lock(directory, owner);
        return failure("无法创建 ZCode 配置锁。");
      }
      std::size_t done = 0;
      while (done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          fd.reset();
          remove_lock(directory, owner);
          return failure("无法写入 ZCode 配置锁。");
        }
        done += static_cast<std::size_t>(n);
      }
      fd.reset();
      auto held = holds(directory, owner_name);
      if (!held.ok()) {
        remove_lock(directory, owner);
        return failure("无法检查 ZCode 配置锁。");
      }
      if (*held) return ZcodeLock(directory, owner);
      remove_lock(directory, owner);  // another writer raced in
    } else if (errno == EEXIST) {
      break_stale(directory);
    } else {
      return failure("无法获取 ZCode 配置锁。");
    }
    if (std::chrono::steady_clock::now() >= deadline) return failure("ZCode 配置正被使用，请稍后重试。");
    std::this_thread::sleep_for(kRetry);
  }
}

ZcodeLock::ZcodeLock(ZcodeLock&& other) noexcept
    : directory_(std::move(other.directory_)), owner_(std::move(other.owner_)) {
  other.directory_.clear();
  other.owner_.clear();
}

ZcodeLock& ZcodeLock::operator=(ZcodeLock&& other) noexcept {
  if (this != &other) {
    release();
    directory_ = std::move(other.directory_);
    owner_ = std::move(other.owner_);
    other.directory_.clear();
    other.owner_.clear();
  }
  return *this;
}

ZcodeLock::~ZcodeLock() { release(); }

void ZcodeLock::release() {
  if (directory_.empty()) return;
  remove_lock(directory_, owner_);
  directory_.clear();
  owner_.clear();
}

}  // namespace kovra_agents::additional_clients::zcode_lock
