// One consistent, read-only picture of everything that decides how Codex
// reaches its model provider: the Codex home, its config.toml and auth.json,
// the provider's WebSocket address with the headers and credential Codex
// would send, the CA file the environment names, the environment variables
// consulted and the identities of the input files. The token of a snapshot
// changes when any of these changes, so an action can refuse to act on a
// picture that is no longer true.
//
// Credentials stay in wiped memory: header values and environment values are
// never written into an error or a log, and leave a snapshot only as part of
// the SHA-256 behind its token.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "core/net/url.h"
#include "core/store/secret.h"

namespace kovra_agents::codex_recovery {

inline constexpr std::size_t kConfigLimit = 4u * 1024 * 1024;
inline constexpr std::size_t kCaLimit = 16u * 1024 * 1024;

inline constexpr std::string_view kOfficialEndpointReason = "official_endpoint_unavailable";
inline constexpr std::string_view kChangedMessage =
    "Codex 配置、凭据、目录或 CA 已变化，请重新检测。";

// One header: the name in lower case, the value kept secret.
struct Header {
  std::string name;
  kovra_core::SecretString value;
};
// Headers in insertion order, one value per name.
using HeaderMap = std::vector<Header>;

// One environment variable consulted, and its value when present.
struct EnvironmentEntry {
  std::string name;
  std::optional<kovra_core::SecretString> value;
};

// The value of an environment variable now; unset, not UTF-8 or blank counts
// as absent. The value is not trimmed.
std::optional<kovra_core::SecretString> latest_value(const char* name);

// The CA file the environment names for Codex: CODEX_CA_CERTIFICATE, unless
// it names a "codex-ca-bundle.pem" below a "codex-recovery" folder, else
// SSL_CERT_FILE, else none.
std::optional<std::filesystem::path> current_ca();

// The whole of a regular file of at most `limit` bytes (links followed); a
// file that grows past the limit while it is read is refused too. `read` is
// the call that reads, for tests.
kovra_core::Result<std::string> read_bounded(const std::filesystem::path& path, std::size_t limit,
                                             kovra_core::ReadFn read = ::read);

// "device:inode" of the file, both in unsigned decimal.
kovra_core::Result<std::string> file_identity(const std::filesystem::path& path);

// Puts `value` under the header `name` (folded to lower case), replacing a
// value already there. Refuses a name that is not an HTTP token, the
// handshake's own fields, and a value with control characters; the value is
// never repeated in the refusal.
kovra_core::Result<void> insert_header(HeaderMap& map, std::string_view name,
                                       std::string_view value);

class Snapshot {
 public:
  // Reads the connection inputs of the Codex home `home` (the caller passes
  // what discover_home found).
  static kovra_core::Result<Snapshot> read(const std::filesystem::path& home);

  // 64 lower-case hexadecimal characters over the paths, the hashes of the
  // files, the environment consulted and the file identities.
  kovra_core::Result<std::string> token() const;

  // Re-reads `home` and refuses when the token differs (or the Codex home
  // no longer resolves to this snapshot's).
  kovra_core::Result<void> unchanged(const std::filesystem::path& home) const;

  std::filesystem::path home;
  std::filesystem::path config_path;
  kovra_core::SecretString config;
  std::optional<std::filesystem::path> auth_path;
  kovra_core::SecretString auth;
  kovra_core::url::Url url;
  HeaderMap headers;
  std::vector<EnvironmentEntry> environment;
  std::optional<std::string> user_ca;  // never read by this system: always absent
  std::optional<std::filesystem::path> ca_path;
  std::string ca;
  std::vector<std::string> identities;
  bool current_home = false;
};

}  // namespace kovra_agents::codex_recovery
