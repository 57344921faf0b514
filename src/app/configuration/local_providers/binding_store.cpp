#include "app/configuration/local_providers/binding_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "app/community_clients.h"
#include "app/transactions/local_transaction.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/formats/json_fields.h"
#include "core/paths.h"

namespace lps = kovra_app::configuration::local_providers;

namespace kovra_core::json {
namespace {

const auto& binding_fields() {
  static const auto table =
      std::make_tuple(fields::required("provider_id", &lps::clients::Binding::provider_id),
                      fields::required("revision", &lps::clients::Binding::revision),
                      fields::required("digest", &lps::clients::Binding::digest),
                      fields::required("baseline_id", &lps::clients::Binding::baseline_id),
                      fields::required("labels", &lps::clients::Binding::labels));
  return table;
}
const auto& store_fields() {
  static const auto table =
      std::make_tuple(fields::required("clients", &lps::clients::Store::clients));
  return table;
}
const auto& captured_fields() {
  static const auto table =
      std::make_tuple(fields::required("label", &lps::clients::Captured::label),
                      fields::optional("content", &lps::clients::Captured::content),
                      fields::omitted_when_none("mode", &lps::clients::Captured::mode));
  return table;
}
const auto& baseline_fields() {
  static const auto table =
      std::make_tuple(fields::required("files", &lps::clients::Baseline::files));
  return table;
}
const auto& community_fields() {
  using B = lps::community::Binding;
  static const auto table = std::make_tuple(
      fields::required("generation", &B::generation), fields::required("provider_id", &B::provider_id),
      fields::required("revision", &B::revision), fields::required("path_hash", &B::path_hash),
      fields::optional("before", &B::before), fields::required("applied", &B::applied),
      fields::optional("model", &B::model), fields::optional("mode", &B::mode));
  return table;
}
const auto& snapshot_fields() {
  using S = lps::community::dsh::Snapshot;
  static const auto table =
      std::make_tuple(fields::required("path_hash", &S::path_hash),
                      fields::optional("before", &S::before), fields::required("applied", &S::applied),
                      fields::optional("mode", &S::mode));
  return table;
}
const auto& dsh_fields() {
  using B = lps::community::dsh::Binding;
  static const auto table = std::make_tuple(
      fields::required("generation", &B::generation), fields::required("provider_id", &B::provider_id),
      fields::required("revision", &B::revision), fields::required("files", &B::files));
  return table;
}

}  // namespace

KOVRA_DEFINE_TABLE_CODEC(lps::clients::Binding, "Binding", binding_fields)
KOVRA_DEFINE_TABLE_CODEC(lps::clients::Store, "Store", store_fields)
KOVRA_DEFINE_TABLE_CODEC(lps::clients::Captured, "Captured", captured_fields)
KOVRA_DEFINE_TABLE_CODEC(lps::clients::Baseline, "Baseline", baseline_fields)
KOVRA_DEFINE_TABLE_CODEC(lps::community::Binding, "Binding", community_fields)
KOVRA_DEFINE_TABLE_CODEC(lps::community::dsh::Snapshot, "Snapshot", snapshot_fields)
KOVRA_DEFINE_TABLE_CODEC(lps::community::dsh::Binding, "Binding", dsh_fields)

}  // namespace kovra_core::json

namespace kovra_app::configuration::local_providers {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;

namespace {

KovraError ambiguous(std::string message) {
  return KovraError::make(ErrorCode::ConfigAmbiguous, std::move(message));
}

}  // namespace

namespace clients {

bool supports(std::string_view client) { return client == "gemini" || client == "opencode"; }

Result<std::optional<std::string>> checked_limit(const fs::path& path, std::uint64_t limit) {
  struct stat st {};
  for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return KovraError::io_message(dir.string());
    } else if (!S_ISDIR(st.st_mode)) {
      return ambiguous("客户端配置经过链接或非常规目录，已停止操作。");
    }
    if (dir == dir.parent_path()) break;
  }
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return KovraError::io_message(path.string());
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    return ambiguous("客户端配置必须是 16 MiB 以内的普通文件。");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return KovraError::io_message(path.string());
  std::string text(static_cast<std::size_t>(limit + 1), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > limit) return ambiguous("客户端配置超出大小限制。");
  if (!kovra_core::encoding::is_valid_utf8(text)) return ambiguous("客户端配置不是 UTF-8。");
  return std::optional<std::string>(std::move(text));
}

Result<Library> Library::native() {
  auto opencode = kovra_core::paths::opencode_config_path();
  if (!opencode.ok()) return opencode.error();
  return Library(kovra_core::paths::app_data_dir() / "local-client-bindings",
                 kovra_core::paths::gemini_dir(), std::move(opencode).value());
}

Result<fs::path> Library::baseline_path(std::string_view id) const {
  bool ok = !id.empty() && id.size() <= 100;
  for (char c : id) {
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-');
  }
  if (!ok) return ambiguous("客户端原始备份编号无效。");
  return originals_folder() / (std::string(id) + ".json");
}

Result<std::vector<fs::path>> Library::targets(std::string_view client) const {
  if (client == "gemini") return std::vector<fs::path>{gemini_ / "settings.json", gemini_ / ".env"};
  if (client == "opencode") return std::vector<fs::path>{opencode_};
  return ambiguous("不支持的本地客户端。");
}

std::string Library::label(std::string_view client, std::size_t index, const fs::path& path) {
  return std::string(client) + ":" + std::to_string(index) + ":" +
         kovra_core::digest::sha256_hex(kovra_core::encoding::utf8_lossy(path.native()));
}

Result<Store> Library::load() const {
  const fs::path store = store_path();
  if (auto first = checked_limit(store, kStoreLimit); !first.ok()) return first.error();
  const Library self = *this;
  auto resolver = [self](std::string_view label) { return self.resolve(label); };
  if (auto r = kovra_app::local_transaction::recover(store, resolver); !r.ok()) return r.error();
  auto text = checked_limit(store, kStoreLimit);
  if (!text.ok()) return text.error();
  if (!text->has_value()) return Store{};
  auto read = kovra_core::json::read_text<Store>(**text);
  if (!read.ok()) return ambiguous("本地客户端绑定记录损坏，已保留现场。");
  return read;
}

Result<bool> Library::uses(std::string_view provider_id) const {
  auto store = load();
  if (!store.ok()) return store.error();
  for (const auto& [client, b] : store->clients) {
    if (b.provider_id == provider_id) return true;
  }
  return false;
}

}  // namespace clients

namespace community {

namespace {

template <typename Record>
Result<std::optional<Record>> read_binding(const std::optional<kovra_core::SecretString>& stored,
                                           std::string_view damaged) {
  if (!stored) return std::optional<Record>();
  auto read = kovra_core::json::read_text<Record>(stored->view());
  if (!read.ok()) return ambiguous(std::string(damaged));
  if (read->provider_id.empty()) return std::optional<Record>();
  return std::optional<Record>(std::move(read).value());
}

constexpr std::string_view kDamagedRecord = "客户端恢复记录损坏，已保留现场。";
constexpr std::string_view kDamagedDshRecord = "DSH 恢复记录损坏。";

std::string index_entry(std::string_view client) {
  return "community-provider-" + std::string(client) + "-index";
}

}  // namespace

Result<std::optional<Binding>> binding(const kovra_core::vault::Vault& vault,
                                       std::string_view client) {
  auto stored = vault.get(index_entry(client));
  if (!stored.ok()) return stored.error();
  return read_binding<Binding>(*stored, kDamagedRecord);
}

Result<std::vector<std::string>> bound_clients(const kovra_core::vault::Vault& vault) {
  // Every record and journal from one read of the store.
  std::vector<std::string> names;
  for (std::string_view client : kovra_app::community_clients::clients()) {
    names.push_back(index_entry(client));
    names.push_back("community-provider-" + std::string(client) + "-journal");
  }
  const auto found = KOVRA_TRY(vault.get_each({names.begin(), names.end()}));
  std::vector<std::string> out;
  std::size_t i = 0;
  for (std::string_view client : kovra_app::community_clients::clients()) {
    const auto& stored = found[i].value;
    const bool bound = client == "dsh" ? KOVRA_TRY(read_binding<dsh::Binding>(stored, kDamagedDshRecord)).has_value()
                                       : KOVRA_TRY(read_binding<Binding>(stored, kDamagedRecord)).has_value();
    if (bound || found[i + 1].value.has_value()) out.emplace_back(client);
    i += 2;
  }
  return out;
}

namespace dsh {

Result<std::optional<Binding>> binding(const kovra_core::vault::Vault& vault) {
  auto stored = vault.get(index_entry("dsh"));
  if (!stored.ok()) return stored.error();
  return read_binding<Binding>(*stored, kDamagedDshRecord);
}

Result<fs::path> folder() {
  const char* env = std::getenv("DSH_HOME");
  fs::path dir = env != nullptr && *env != '\0' ? fs::path(env) : kovra_core::paths::home_dir() / ".dsh";
  if (!dir.is_absolute()) return ambiguous("DSH 配置目录必须为绝对路径。");
  return dir;
}

Result<fs::path> path(const fs::path& folder, std::string_view target) {
  if (target == "credentials") return folder / ".credentials.yaml";
  if (target == "home") return folder / "cordis.patch.yml";
  if (target == "web" || target == "desktop" || target == "headless" || target == "acp") {
    return folder / "profiles" / std::string(target) / "cordis.patch.yml";
  }
  return ambiguous("未知 DSH 配置目标。");
}

}  // namespace dsh
}  // namespace community
}  // namespace kovra_app::configuration::local_providers
