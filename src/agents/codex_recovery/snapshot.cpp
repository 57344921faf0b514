#include "agents/codex_recovery/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "agents/codex_recovery/guarded_files.h"
#include "agents/codex_recovery/records.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/formats/json.h"
#include "core/formats/toml.h"
#include "core/paths.h"

namespace kovra_agents::codex_recovery {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::Fd;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::SecretString;
namespace toml = kovra_core::toml;

namespace {

constexpr std::string_view kHandshakeFields[] = {"host", "connection", "upgrade",
                                                 "sec-websocket-key", "sec-websocket-version"};

// The variables every snapshot lists after the provider's own: with the
// last four, every one the connection check reads (its roots and its proxy),
// so that a change of any of them makes an earlier view stale.
constexpr const char* kConnectionVariables[] = {
    "CODEX_HOME", "CODEX_CA_CERTIFICATE", "SSL_CERT_FILE", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY",
    "NO_PROXY",   "SSL_CERT_DIR",         "https_proxy",   "all_proxy",   "no_proxy"};

bool token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The members of a table in ascending byte order of their keys.
std::vector<const toml::Table::Entry*> sorted_entries(const toml::Table& table) {
  std::vector<const toml::Table::Entry*> entries;
  for (const toml::Table::Entry& e : table.entries()) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->key().name() < b->key().name(); });
  return entries;
}

// The string members of `table` in key order; a member of another type
// refuses with `message`.
Result<std::vector<std::pair<std::string, const std::string*>>> string_members(
    const toml::Table& table, std::string_view message) {
  std::vector<std::pair<std::string, const std::string*>> out;
  for (const toml::Table::Entry* e : sorted_entries(table)) {
    const std::string* s = e->item().as_string();
    if (s == nullptr) return failure(message);
    out.emplace_back(e->key().name(), s);
  }
  return out;
}

KovraError official_unavailable(std::string_view message) {
  return failure(message).with("reason", kOfficialEndpointReason);
}

Result<fs::path> canonical_path(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return KovraError::io(ec);
  return out;
}

Result<Fd> open_read(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return KovraError::last_os_error();
  return fd;
}

bool bool_member(const toml::Table& table, std::string_view key) {
  const toml::Item* item = table.get(key);
  return item != nullptr && item->as_bool() == std::optional<bool>(true);
}

// The credential Codex presents to the provider, or none. `auth` is the
// content of auth.json (empty when absent).
Result<std::optional<SecretString>> credential(const toml::Table& provider,
                                               std::string_view provider_name,
                                               const SecretString& auth,
                                               std::vector<EnvironmentEntry>& environment) {
  if (const std::string* env_key =
          provider.get("env_key") ? provider.get("env_key")->as_string() : nullptr) {
    std::optional<SecretString> value = latest_value(env_key->c_str());
    if (!value) {
      return KovraError(ErrorCode::CredentialMissingInConfig,
                        "当前服务商指定的密钥环境变量未设置；未改用其他账户凭据。");
    }
    environment.push_back({*env_key, SecretString(value->view())});
    return std::optional<SecretString>(std::move(*value));
  }
  if (const toml::Item* bearer = provider.get("experimental_bearer_token");
      bearer && bearer->as_string()) {
    return std::optional<SecretString>(SecretString(std::string_view(*bearer->as_string())));
  }
  // Codex sends the key of auth.json only to a provider that asks for it, or
  // to OpenAI itself: nothing else receives it.
  const bool takes_auth_key =
      provider_name == "openai" || bool_member(provider, "requires_openai_auth");
  if (auth.empty() || !takes_auth_key) return std::optional<SecretString>();
  Result<kovra_core::json::Doc> doc = kovra_core::json::parse(auth.view());
  if (!doc.ok()) return failure("Codex 凭据文件无法解析。");
  std::optional<SecretString> key;
  kovra_core::json::Json& root = doc->value();
  if (root.is_object()) {
    auto it = root.find("OPENAI_API_KEY");
    if (it != root.end() && it->is_string()) {
      key.emplace(std::move(it->get_ref<std::string&>()));
    }
  }
  // Wipe the parsed copies of every other string as well.
  std::vector<kovra_core::json::Json*> stack{&root};
  while (!stack.empty()) {
    kovra_core::json::Json* v = stack.back();
    stack.pop_back();
    if (v->is_string()) kovra_core::wipe(v->get_ref<std::string&>());
    if (v->is_structured()) {
      for (auto& child : *v) stack.push_back(&child);
    }
  }
  return key;
}

}  // namespace

Result<fs::path> discover_home() {
  fs::path candidate;
  if (std::optional<SecretString> set = latest_value("CODEX_HOME")) {
    candidate = fs::path(std::string(set->view()));
  } else {
    candidate = kovra_core::paths::home_dir() / ".codex";
  }
  std::error_code ec;
  if (candidate.is_absolute() && fs::is_directory(candidate, ec)) return canonical_path(candidate);
  return failure("无法定位有效的 CODEX_HOME 目录，请检查当前用户环境配置。");
}

Result<void> require_current_home(const fs::path& home) {
  const fs::path now = KOVRA_TRY(discover_home());
  if (now != home) return failure("CODEX_HOME 指向已改变，请重新检测；未覆盖另一目录的数据。");
  return {};
}

std::optional<SecretString> latest_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  const std::string_view value(raw);
  if (!kovra_core::encoding::is_valid_utf8(value) || blank(value)) return std::nullopt;
  return SecretString(value);
}

std::optional<fs::path> current_ca() {
  if (std::optional<SecretString> named = latest_value("CODEX_CA_CERTIFICATE")) {
    const fs::path path(std::string(named->view()));
    bool ours = false;
    if (path.filename() == "codex-ca-bundle.pem") {
      for (fs::path up = path.parent_path(); !up.empty(); up = up.parent_path()) {
        if (up.filename() == "codex-recovery") {
          ours = true;
          break;
        }
        if (up == up.parent_path()) break;
      }
    }
    if (!ours) return path;
  }
  if (std::optional<SecretString> file = latest_value("SSL_CERT_FILE")) {
    return fs::path(std::string(file->view()));
  }
  return std::nullopt;
}

Result<std::string> read_bounded(const fs::path& path, std::size_t limit, kovra_core::ReadFn read) {
  Fd fd = KOVRA_TRY(open_read(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return KovraError::last_os_error();
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > limit) {
    return failure("配置或 CA 文件不符合读取限制，未修改。");
  }
  std::optional<std::string> bytes = KOVRA_TRY(
      kovra_core::read_capped(fd.get(), limit, static_cast<std::size_t>(st.st_size), read));
  if (!bytes) return failure("配置或 CA 文件超过读取限制。");
  return std::move(*bytes);
}

Result<std::string> file_identity(const fs::path& path) {
  Fd fd = KOVRA_TRY(open_read(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return KovraError::last_os_error();
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

Result<void> insert_header(HeaderMap& map, std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return token_char(static_cast<unsigned char>(c));
      })) {
    return failure("服务商请求头名称无效。");
  }
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (std::find(std::begin(kHandshakeFields), std::end(kHandshakeFields), lower) !=
      std::end(kHandshakeFields)) {
    return failure("服务商自定义请求头覆盖了握手字段，无法安全检测。");
  }
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return failure("服务商请求头内容无效。");
  }
  for (Header& h : map) {
    if (h.name == lower) {
      h.value = SecretString(value);
      return {};
    }
  }
  map.push_back({std::move(lower), SecretString(value)});
  return {};
}

Result<Snapshot> Snapshot::read(const fs::path& home_in) {
  Snapshot s;
  s.home = KOVRA_TRY(canonical_path(home_in));

  std::error_code ec;
  s.config_path = fs::canonical(s.home / "config.toml", ec);
  if (ec == std::errc::no_such_file_or_directory) {
    return official_unavailable("默认官方配置没有显式 API 地址，网络检查跳过。");
  }
  if (ec) return failure("无法读取 Codex 配置，请检查目录权限。");
  s.config = SecretString(KOVRA_TRY(read_bounded(s.config_path, kConfigLimit)));
  if (!kovra_core::encoding::is_valid_utf8(s.config.view()))
    return failure("Codex 配置不是有效 UTF-8。");
  Result<toml::Document> parsed = toml::Document::parse(s.config.view());
  if (!parsed.ok()) return failure("Codex 配置无法解析，未修改。");
  const toml::Table& root = parsed->root();

  // The active provider: the profile's model_provider, else the root's.
  const toml::Item* deciding = root.get("model_provider");
  if (const toml::Item* profile = root.get("profile")) {
    const std::string* name = profile->as_string();
    const toml::Table* profiles = root.get_table("profiles");
    const toml::Item* entry =
        (name != nullptr && profiles != nullptr) ? profiles->get(*name) : nullptr;
    if (entry == nullptr) return failure("当前 Codex profile 不存在。");
    if (const toml::Table* t = entry->as_table_like();
        t != nullptr && t->get("model_provider") != nullptr) {
      deciding = t->get("model_provider");
    }
  }
  const std::string provider_name =
      (deciding != nullptr && deciding->as_string() != nullptr) ? *deciding->as_string() : "openai";

  const toml::Table* providers = root.get_table("model_providers");
  const toml::Table* provider =
      providers != nullptr ? providers->get_table(provider_name) : nullptr;
  const std::string* base_url = (provider != nullptr && provider->get("base_url") != nullptr)
                                    ? provider->get("base_url")->as_string()
                                    : nullptr;
  if (base_url == nullptr) {
    if (provider_name == "openai")
      return official_unavailable("当前官方配置没有显式 API 地址，网络检查跳过。");
    return failure("当前自定义服务商未配置有效 API 地址，请检查配置。");
  }

  Result<kovra_core::url::Url> url = kovra_core::url::Url::parse(*base_url);
  if (!url.ok()) return failure("当前服务商地址无效。");
  s.url = std::move(url).value();
  if (s.url.scheme() != "https" || !s.url.has_host() || s.url.hostname().empty() ||
      s.url.has_credentials() || s.url.fragment().has_value()) {
    return failure("诊断仅支持无内嵌凭据的 HTTPS 服务商地址。");
  }
  std::string path = s.url.pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  constexpr std::string_view kResponses = "/responses";
  if (!path.ends_with(kResponses)) path += kResponses;
  s.url.set_pathname(path);

  if (const toml::Table* headers = provider->get_table("http_headers")) {
    for (const auto& [name, value] :
         KOVRA_TRY(string_members(*headers, "服务商请求头格式无效。"))) {
      KOVRA_TRY(insert_header(s.headers, name, *value));
    }
  }
  if (const toml::Table* headers = provider->get_table("env_http_headers")) {
    for (const auto& [name, variable] :
         KOVRA_TRY(string_members(*headers, "服务商环境请求头格式无效。"))) {
      std::optional<SecretString> value = latest_value(variable->c_str());
      if (value) KOVRA_TRY(insert_header(s.headers, name, value->view()));
      s.environment.push_back({*variable, std::move(value)});
    }
  }
  if (const toml::Table* query = provider->get_table("query_params")) {
    for (const auto& [name, value] : KOVRA_TRY(string_members(*query, "服务商查询参数无效。"))) {
      s.url.append_query_pair(name, *value);
    }
  }

  const fs::path auth = s.home / "auth.json";
  struct stat st {};
  if (::stat(auth.c_str(), &st) == 0) {
    s.auth_path = KOVRA_TRY(canonical_path(auth));
    s.auth = SecretString(KOVRA_TRY(read_bounded(*s.auth_path, kConfigLimit)));
  }
  std::optional<SecretString> bearer =
      KOVRA_TRY(credential(*provider, provider_name, s.auth, s.environment));
  if (bearer && !blank(bearer->view())) {
    SecretString value;
    value.reserve(7 + bearer->size());
    value.append("Bearer ");
    value.append(bearer->view());
    KOVRA_TRY(insert_header(s.headers, "authorization", value.view()));
  }

  if (std::optional<fs::path> ca = current_ca()) {
    s.ca_path = KOVRA_TRY(canonical_path(*ca));
    s.ca = KOVRA_TRY(read_bounded(*s.ca_path, kCaLimit));
    KOVRA_TRY(pem_parts(s.ca));
  }

  for (const char* name : kConnectionVariables) s.environment.push_back({name, latest_value(name)});

  s.identities.push_back(KOVRA_TRY(file_identity(s.config_path)));
  if (s.auth_path) s.identities.push_back(KOVRA_TRY(file_identity(*s.auth_path)));
  if (s.ca_path) s.identities.push_back(KOVRA_TRY(file_identity(*s.ca_path)));

  Result<fs::path> now = discover_home();
  s.current_home = now.ok() && *now == s.home;
  return s;
}

Result<std::string> Snapshot::token() const {
  using kovra_core::json::Json;
  for (const fs::path* p : {&home, &config_path}) {
    if (!kovra_core::encoding::is_valid_utf8(p->native())) {
      return KovraError(ErrorCode::Internal, std::string(kovra_core::json::kInvalidPathMessage));
    }
  }
  for (const auto* p : {&auth_path, &ca_path}) {
    if (*p && !kovra_core::encoding::is_valid_utf8((*p)->native())) {
      return KovraError(ErrorCode::Internal, std::string(kovra_core::json::kInvalidPathMessage));
    }
  }
  auto optional_path = [](const std::optional<fs::path>& p) {
    return p ? Json(p->native()) : Json(nullptr);
  };
  Json env = Json::array();
  for (const EnvironmentEntry& e : environment) {
    env.push_back(
        Json::array({e.name, e.value ? Json(std::string(e.value->view())) : Json(nullptr)}));
  }
  Json inputs = Json::array({home.native(), config_path.native(), optional_path(auth_path),
                             kovra_core::digest::sha256_hex(config.view()),
                             kovra_core::digest::sha256_hex(auth.view()),
                             user_ca ? Json(*user_ca) : Json(nullptr), optional_path(ca_path),
                             kovra_core::digest::sha256_hex(ca), std::move(env), Json(identities)});
  std::string text = inputs.dump();
  std::string token = kovra_core::digest::sha256_hex(text);
  kovra_core::wipe(text);
  for (Json& pair : inputs[8]) {
    if (pair[1].is_string()) kovra_core::wipe(pair[1].get_ref<std::string&>());
  }
  return token;
}

Result<void> Snapshot::unchanged(const fs::path& home_path) const {
  if (current_home) KOVRA_TRY(require_current_home(home));
  const Snapshot fresh = KOVRA_TRY(Snapshot::read(home_path));
  const std::string now = KOVRA_TRY(fresh.token());
  const std::string then = KOVRA_TRY(token());
  if (now != then) return failure(kChangedMessage);
  return {};
}

}  // namespace kovra_agents::codex_recovery
