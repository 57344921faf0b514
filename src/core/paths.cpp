#include "core/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kovra_core::paths {
namespace fs = std::filesystem;
namespace {

// A variable that exists with an empty value counts as unset.
std::optional<fs::path> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> env_absolute(const char* name) {
  auto value = env(name);
  if (value && !value->is_absolute()) return std::nullopt;
  return value;
}

std::optional<fs::path> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 4096);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return fs::path(found->pw_dir);
  }
}

// The home directory when one is known at all.
std::optional<fs::path> known_home() {
  if (auto home = env("HOME")) return home;
  return passwd_home();
}

// The per-user data directory of the platform's convention, when there is one.
std::optional<fs::path> platform_data_dir() {
  if (auto xdg = env_absolute("XDG_DATA_HOME")) return *xdg / kAppDataFolder;
  if (auto home = known_home()) return *home / ".local/share" / kAppDataFolder;
  return std::nullopt;
}

// Whether anything is at `p`, a link counting as itself (even a broken one);
// a look-up that fails other than with "not found" is an error.
Result<bool> exists_no_follow(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return KovraError::last_os_error();
}

}  // namespace

fs::path home_dir() {
  return known_home().value_or(fs::path("."));
}

std::optional<fs::path> absolute_home_dir() {
  std::optional<fs::path> home = known_home();
  if (home && home->is_absolute()) return home;
  return std::nullopt;
}

fs::path app_data_dir() {
  if (auto dir = env("KOVRA_DATA_DIR")) return *dir;
  if (auto dir = platform_data_dir()) return *dir;
  return home_dir() / ".kovra" / "data";
}

fs::path settings_path() {
  return app_data_dir() / "settings.json";
}
fs::path manifest_path() {
  return app_data_dir() / "manifest.json";
}
fs::path backups_dir() {
  return app_data_dir() / "backups";
}

fs::path kovra_bin_dir() {
  return home_dir() / ".kovra" / "bin";
}
fs::path kovra_runtime_dir() {
  return home_dir() / ".kovra" / "runtime";
}

fs::path codex_home() {
  return env("CODEX_HOME").value_or(home_dir() / ".codex");
}
fs::path codex_config_path() {
  return codex_home() / "config.toml";
}
fs::path codex_auth_path() {
  return codex_home() / "auth.json";
}

fs::path claude_dir() {
  return env("CLAUDE_CONFIG_DIR").value_or(home_dir() / ".claude");
}
fs::path claude_settings_path() {
  return claude_dir() / "settings.json";
}

fs::path gemini_dir() {
  return env("GEMINI_CLI_HOME").value_or(home_dir()) / ".gemini";
}

fs::path opencode_dir() {
  return env_absolute("XDG_CONFIG_HOME").value_or(home_dir() / ".config") / "opencode";
}

fs::path opencode_data_dir() {
  return env_absolute("XDG_DATA_HOME").value_or(home_dir() / ".local/share") / "opencode";
}

fs::path opencode_db_path() {
  auto db = env("OPENCODE_DB");
  if (!db) return opencode_data_dir() / "opencode.db";
  if (db->is_absolute()) return *db;
  return opencode_data_dir() / *db;
}

Result<fs::path> opencode_config_path() {
  if (auto configured = env("OPENCODE_CONFIG")) {
    if (configured->is_absolute()) return *configured;
    return KovraError(ErrorCode::ConfigAmbiguous, std::string(kOpencodeConfigRelativeMessage));
  }
  const fs::path dir = opencode_dir();
  for (const char* name : {"opencode.jsonc", "opencode.json"}) {
    fs::path candidate = dir / name;
    if (KOVRA_TRY(exists_no_follow(candidate))) return candidate;
  }
  return dir / "opencode.json";
}

}  // namespace kovra_core::paths
