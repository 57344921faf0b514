// Encrypted resource backups: the MCP, prompt, project and skill libraries,
// the user-defined providers with their API keys and the provider gateways,
// sealed with a passphrase into one ".kovra-backup" file; previewed against
// this installation as an additive merge with a token; restored under a
// journal (transaction.h) that the next start finishes or rolls back.
//
// The file is a compact JSON envelope in clear text holding the PBKDF2
// parameters and the Base64 of an AES-256-GCM ciphertext; the ciphertext
// decrypts to the compact JSON archive. Every refusal is CONFIG_AMBIGUOUS with
// a fixed message; I/O failures are IO or DISK_FULL with the system's text.
// Passphrases, derived keys, plaintext and API keys are wiped when released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/store/secret.h"
#include "core/store/settings.h"
#include "core/store/vault.h"

namespace kovra_app::resource_backup {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::SecretString;
using kovra_core::json::Json;
using kovra_core::settings::LocalProvider;
using kovra_core::settings::ProviderGateway;
using kovra_core::settings::Settings;
using kovra_core::vault::Vault;
namespace fs = std::filesystem;

// ---- limits and names ---------------------------------------------------------

inline constexpr std::size_t kMinPassphraseBytes = 12;
inline constexpr std::size_t kMaxPassphraseBytes = 1024;
inline constexpr std::uint32_t kIterations = 210000;
inline constexpr std::size_t kMaxPlaintextBytes = 83886080;    // 80 MiB
inline constexpr std::size_t kMaxFileBytes = 167772160;        // 160 MiB
inline constexpr std::size_t kMaxSkillFileBytes = 33554432;    // 32 MiB
inline constexpr std::size_t kMaxStoreFileBytes = 67108864;    // 64 MiB
inline constexpr std::size_t kMaxJournalBytes = 335544320;     // 320 MiB
inline constexpr std::string_view kFormat = "kovra-resource-backup";
inline constexpr std::string_view kKdf = "PBKDF2-SHA256/AES-256-GCM";
inline constexpr std::string_view kExtension = "kovra-backup";
inline constexpr std::string_view kJournalName = "resource-restore.json";
inline constexpr std::string_view kHandlePrefix = "resource-backup-";
inline constexpr std::string_view kMcpStore = "mcp/servers.json";
inline constexpr std::string_view kPromptStore = "prompt-library/prompts.json";
inline constexpr std::string_view kProjectStore = "project-library/projects.json";
inline constexpr std::string_view kInstalledPrefix = "skill-library/installed/";

// The CONFIG_AMBIGUOUS refusal of this module.
KovraError refuse(std::string_view message);

// ---- records --------------------------------------------------------------------

// A user-defined provider with its API key in clear text.
struct Provider {
  LocalProvider profile;
  SecretString key;
};

// The plaintext of a backup file. Skill file contents are Base64 text; they
// are wiped with the archive.
struct Archive {
  std::uint32_t version = 1;
  std::string created_at;
  std::map<std::string, Provider> providers;
  std::map<std::string, ProviderGateway> gateways;
  std::map<std::string, Json> stores;
  std::map<std::string, std::map<std::string, std::string>> skills;
  std::set<std::string> executable;

  Archive() = default;
  Archive(Archive&&) = default;
  Archive& operator=(Archive&&) = default;
  ~Archive();
};

// The compact JSON text of an archive, keys in the order of the format, in a
// buffer that is wiped when released. INTERNAL when a text is not UTF-8.
Result<SecretString> write_archive(const Archive& archive);
// Reads the compact JSON text of an archive (strict at the top level and in
// each provider); "备份资源格式无效。" otherwise.
Result<Archive> read_archive(std::string_view text);

// The result of an export.
struct Exported {
  std::string path;
  std::string sha256;
  std::uint64_t resources = 0;
  Json to_json() const;
};

struct Entry {
  std::string kind;
  std::string name;
  std::string action;  // "add" or "skip"
};

struct Preview {
  std::string token;
  std::string created_at;
  std::vector<Entry> entries;
  std::vector<std::string> warnings;
  Json to_json() const;
};

struct Restored {
  std::uint64_t added = 0;
  std::uint64_t skipped = 0;
  Json to_json() const;
};

// What a restore would do, worked out under the library locks.
struct RestorePlan {
  Settings settings;
  Preview preview;
  std::map<std::string, std::string> contents;  // relative path -> new bytes
  std::map<std::string, SecretString> secrets;  // secure-store entry -> API key
  std::set<std::string> executable;
};

// ---- the file (seal, open) --------------------------------------------------------

// The AES-256-GCM key derived from a passphrase; the derived bytes live only
// inside the cipher context.
class Cipher {
 public:
  Cipher(Cipher&&) noexcept;
  Cipher& operator=(Cipher&&) noexcept;
  ~Cipher();
  // Encrypts in place and appends the 16-byte tag.
  Result<void> seal(std::string_view nonce, SecretString& buffer) const;
  // Checks and strips the tag, decrypting in place.
  Result<void> open(std::string_view nonce, SecretString& buffer) const;

 private:
  friend Result<Cipher> cipher(std::string_view passphrase, std::string_view salt);
  explicit Cipher(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

Result<Cipher> cipher(std::string_view passphrase, std::string_view salt);
Result<std::string> seal(const Archive& archive, std::string_view passphrase);
Result<Archive> open(std::string_view file, std::string_view passphrase);
// The same, letting the file's bytes go as soon as the envelope is read.
Result<Archive> open(std::string&& file, std::string_view passphrase);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string digest(std::string_view bytes);
// A regular file of at most `limit` bytes, not followed through a final
// symbolic link; nullopt when nothing is at the path.
Result<std::optional<std::string>> read(const fs::path& path, std::size_t limit);

// The secure random source; tests replace it to make it fail.
using RandomSource = std::function<Result<std::string>(std::size_t)>;
void set_random_source(RandomSource source);

// ---- archive rules ----------------------------------------------------------------

// `skill_limit`: the most decoded bytes one skill's files hold together.
Result<void> validate(const Archive& archive, std::size_t skill_limit = kMaxSkillFileBytes);
Result<Json> normalize(std::string_view name, const Json& value);
bool skill_name(std::string_view name);
bool safe_skill_file(std::string_view path);
// skills::portable_key(): what two names share on a file system that
// ignores case and normalises Unicode.
std::string portable_key(std::string_view text);

// ---- collecting and exporting -----------------------------------------------------

Result<Exported> export_backup(const fs::path& data_dir, const Settings& settings,
                               const Vault& vault, const fs::path& target,
                               std::string_view passphrase);
Result<std::string> encrypted_bytes(const fs::path& data_dir, const Settings& settings,
                                    const Vault& vault, std::string_view passphrase);

// The four library locks in the order MCP, prompts, skills, projects.
class LibraryLocks;
Result<std::shared_ptr<LibraryLocks>> lock_libraries();
// Whether the restore journal is there (following links; failures: absent).
bool journal_present(const fs::path& data_dir);

template <class F>
auto locked(const fs::path& data_dir, F&& operation) -> decltype(operation()) {
  auto locks = lock_libraries();
  if (!locks.ok()) return std::move(locks).error();
  if (journal_present(data_dir)) {
    return refuse("有未完成的资源恢复，请重新启动应用处理恢复记录。");
  }
  return operation();
}

Result<Archive> collect(const fs::path& data_dir, const Settings& settings, const Vault& vault);
Result<Json> store(const fs::path& data_dir, std::string_view file, std::string_view member);
Result<fs::path> resolve(const fs::path& data_dir, std::string_view relative);
Result<void> skill_files(const fs::path& root, const fs::path& folder,
                         std::map<std::string, std::string>& files, std::uint64_t& total,
                         int depth);

// ---- planning and preview ------------------------------------------------------------

Result<Preview> preview(const fs::path& data_dir, const Settings& settings,
                        const fs::path& backup, std::string_view passphrase);
Result<RestorePlan> plan(const fs::path& data_dir, const Settings& settings,
                         const Archive& archive, std::string_view backup_digest);

// ---- restore and recovery --------------------------------------------------------------

Result<std::pair<Settings, Restored>> restore(const fs::path& data_dir, const Settings& settings,
                                              const Vault& vault, const fs::path& backup,
                                              std::string_view passphrase,
                                              std::string_view expected_token);
Result<void> recover(const fs::path& data_dir, const Vault& vault);

}  // namespace kovra_app::resource_backup
