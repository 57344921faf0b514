// The self-updater: a throttled check of the signed update feed, the
// download of the announced package with its size limit and signature
// check, and the hand-over of the verified package to the installer, each
// step guarded by a generation counter so that a late result of a
// superseded step is dropped. Every change is sent to the page as
// "app-update" with the full status.
//
// The feed: GET of the endpoint ("{{target}}" and "{{arch}}" filled in, a
// "check" query pair added) answers 200 with
//   {"version": "1.3.0", "notes": "...", "url": "https://...", "signature": "..."}
// where "signature" is the package's minisign signature file (as text or
// base64), 204 when there is no release, and 404 when the feed has no entry
// for this system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/net/http.h"
#include "core/rfc3339.h"
#include "core/runtime/runtime.h"

namespace kovra_desktop::updater {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kUpdateEvent = "app-update";

inline constexpr std::chrono::seconds kStartupDelay{5};
inline constexpr std::chrono::seconds kUnforcedInterval{21'600};
inline constexpr std::chrono::seconds kForcedInterval{3};
inline constexpr std::chrono::seconds kCheckTimeout{30};
inline constexpr std::chrono::seconds kDownloadTimeout{600};
inline constexpr std::chrono::seconds kFreshness{86'400};
inline constexpr std::uint64_t kMaxPackageBytes = 536'870'912;  // 512 MiB
inline constexpr std::chrono::milliseconds kProgressInterval{100};
inline constexpr std::size_t kNotesLength = 6'000;  // Unicode scalar values

// Messages the page shows.
namespace message {
inline constexpr std::string_view kNotConfigured = "此版本尚未配置可用的在线更新。";
inline constexpr std::string_view kNoPackage = "当前系统暂未提供在线更新包。";
inline constexpr std::string_view kCheckFailed = "暂时无法检查更新，请稍后重试。";
inline constexpr std::string_view kReleaseInvalid = "更新信息验证失败，请稍后重试。";
inline constexpr std::string_view kCheckAgain = "请重新检查更新后再下载。";
inline constexpr std::string_view kTooLarge = "更新包超过允许的大小，已停止下载。";
inline constexpr std::string_view kSignature = "更新包签名验证失败，已停止更新。请重新下载。";
inline constexpr std::string_view kDownloadFailed = "更新包下载失败，请检查网络后重试。";
inline constexpr std::string_view kEmptyOrInvalid = "更新包为空或无效，请重新下载。";
inline constexpr std::string_view kNotVerified = "请先下载并验证更新包。";
inline constexpr std::string_view kStateChanged = "更新状态已变化，请重新检查更新。";
inline constexpr std::string_view kExpired = "更新包已过期，请重新检查并下载更新。";
inline constexpr std::string_view kConfigBusy = "工具正在安装、配置或迁移，请完成后再安装更新。";
inline constexpr std::string_view kInstallFailed = "无法启动更新安装，请稍后重试。";
}  // namespace message

enum class Phase : std::uint8_t {
  Idle,
  Checking,
  Current,
  Available,
  Downloading,
  Ready,
  Installing,
  Error,
  Unavailable,
};

std::string_view phase_name(Phase phase);

// What the page sees; every key always written, absent ones as null.
struct Status {
  Phase phase = Phase::Idle;
  std::string current_version;
  std::optional<std::string> available_version;
  std::optional<std::string> notes;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;
  std::optional<std::string> last_checked_at;

  Json to_json() const;
};

struct ReleaseIdentity {
  std::string version;
  std::string url;
  std::string signature;
  bool operator==(const ReleaseIdentity&) const = default;
};

// A release as the check found it.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
  std::string running_version;  // the version the check compared against

  ReleaseIdentity identity() const { return {version, url, signature}; }
};

// The updater's part of the application context.
struct UpdaterConfig {
  std::string public_key;              // minisign; "REPLACE" in it: not configured
  std::vector<std::string> endpoints;  // HTTPS URL templates
  bool insecure_transport = false;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
};

// The configuration is usable: key present and not a placeholder, at least
// one endpoint, no insecure option, every endpoint plain HTTPS with a host.
bool config_valid(const UpdaterConfig& config);

// The endpoint with "check=<unix_ms>" added to its query, keeping any query
// it has (before the fragment-free end).
std::string with_check_query(std::string_view endpoint, std::int64_t unix_ms);

// The first `kNotesLength` Unicode scalar values of `notes`.
std::string cut_notes(std::string_view notes);

// The download URL may be used: "https", no user name or password, no
// fragment, a host.
bool release_url_acceptable(std::string_view url);

// "linux", and the processor as the feed names it ("x86_64", "aarch64",
// "armv7", "i686"); nullopt for a processor the feed does not serve.
std::optional<std::string> host_arch();

// A length the package may have: 1 to `cap` bytes.
inline bool package_size_ok(std::uint64_t size, std::uint64_t cap = kMaxPackageBytes) {
  return size >= 1 && size <= cap;
}

using Package = std::shared_ptr<const std::string>;

struct Deps {
  // Monotonic time of the throttle and of the freshness checks.
  const kovra_core::runtime::Clock* clock = &kovra_core::runtime::Clock::system();
  // Wall time of "last_checked_at" and of the "check" query pair.
  std::function<kovra_core::rfc3339::TimePoint()> wall_now = kovra_core::rfc3339::now;
  // The running version ("current_version").
  std::string current_version{KOVRA_VERSION};
  // Reads the updater's configuration; nullopt when it is missing.
  std::function<std::optional<UpdaterConfig>()> config;
  // The base options of the check and the download (a test CA, connect-to).
  kovra_core::http::ClientOptions http;
  std::string target = "linux";
  std::optional<std::string> arch = host_arch();
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  // Sends "app-update" to the page; may be empty (nothing sent).
  std::function<void(const Json&)> send;
  // Tries the application's configuration lock without waiting; the
  // returned handle holds it, nullptr when someone else holds it.
  std::function<std::shared_ptr<void>()> try_config_lock;
  // Installs the verified package; by default install_package() into this
  // process's own installation.
  std::function<kovra_core::Result<void>(const Release&, const Package&)> install;
  // Ends the process and starts the installed application; by default
  // restart_self(). Returns only when that failed.
  std::function<void()> restart;
  kovra_core::runtime::Runtime* runtime = nullptr;  // nullptr: the global one
};

// The machine; one per process, shared by the commands and the tasks.
class AppUpdates : public std::enable_shared_from_this<AppUpdates> {
 public:
  static std::shared_ptr<AppUpdates> create(Deps deps);

  // Copies the status under the lock and sends it as "app-update".
  Status emit();
  Status status();

  // check_app_update: may start the check task; answers at once.
  Status start_check(bool force);
  // download_app_update: may start the download task; answers at once.
  Status download();
  // install_app_update: blocks until the install ended; after a successful
  // one the process restarts (when `restart` returns, the answer is the
  // status with the install failure).
  Status install();

  // Waits kStartupDelay on the clock, then start_check(false).
  void schedule_startup_check();

  // Replaces the sender of "app-update" (the shell sets it once its page
  // exists).
  void set_sender(std::function<void(const Json&)> send);

 private:
  explicit AppUpdates(Deps deps);

  struct Machine;
  kovra_core::runtime::Runtime& runtime();
  void run_check(std::vector<std::string> endpoints, std::uint64_t gen);
  void run_download(Release release, std::uint64_t gen);
  void send(const Status& status);

  Deps deps_;
  std::mutex m_;
  std::unique_ptr<Machine> machine_;
  std::mutex send_m_;
};

}  // namespace kovra_desktop::updater
