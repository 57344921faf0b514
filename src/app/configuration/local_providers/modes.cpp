#include "app/configuration/local_providers/modes.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>

#include "app/configuration/connection_state.h"
#include "app/configuration/plan.h"
#include "app/local_proxy/config.h"
#include "app/state.h"
#include "core/atomic.h"
#include "core/backup.h"
#include "core/encoding.h"
#include "core/formats/toml.h"
#include "core/paths.h"
#include "core/store/secret.h"

namespace kovra_app::configuration::local_providers::modes {

namespace fs = std::filesystem;
namespace json = kovra_core::json;
using kovra_core::ErrorCode;

namespace {

KovraError refuse(std::string message) { return KovraError(ErrorCode::ConfigAmbiguous, std::move(message)); }

Result<std::string> digest_of(const Json& list) {
  auto text = json::to_compact(list);
  if (!text.ok()) return text.error();
  return kovra_core::backup::sha256_hex(*text);
}

// A map's written form, "{}" when empty.
template <class Map>
Json map_json(const Map& m) {
  Json out = json::write(m);
  if (!out.is_object()) out = Json::object();
  return out;
}

bool masked_key(std::string key) {
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"key", "token", "secret", "password", "authorization"}) {
    if (key.find(word) != std::string::npos) return true;
  }
  return key == "env" || key == "headers" || key == "http_headers";
}

void mask(Json& value) {
  if (value.is_array()) {
    for (Json& item : value) mask(item);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (masked_key(key)) {
        member = std::string(kHidden);
      } else {
        mask(member);
      }
    }
  }
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

std::string read_small(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  std::getline(in, out);
  return out;
}

bool codex_name(std::string_view name, const std::optional<std::string>& exe) {
  for (std::string_view n : {"codex", "codex.exe", "codexapp.exe", "codex helper", "codex helper (renderer)"}) {
    if (name == n) return true;
  }
  for (std::string_view n : {"chatgpt", "chatgpt.exe", "electron", "electron.exe"}) {
    if (name == n) return !exe || exe->find("codex") != std::string::npos;
  }
  return false;
}

}  // namespace

ModePlan::~ModePlan() { kovra_core::wipe(secret); }

fs::path recovery_root() { return kovra_core::paths::backups_dir() / "connection-modes"; }

bool keeps_replaced(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(folder / std::string(kReplacedName), ec));
}

namespace {

// The client a replaced-files note names; none when it cannot be read.
std::optional<std::string> replaced_client(const fs::path& folder) {
  auto text = kovra_core::atomic::read_optional(folder / std::string(kReplacedName));
  if (!text.ok() || !*text || (*text)->size() > 4096) return std::nullopt;
  auto parsed = json::parse(**text);
  if (!parsed.ok()) return std::nullopt;
  const Json& root = parsed->value();
  if (!root.is_object() || !root.contains("client") || !root["client"].is_string()) return std::nullopt;
  return root["client"].get<std::string>();
}

// The time that leads an operation identifier, for ordering.
std::uint64_t leading_time(std::string_view name) {
  std::uint64_t time = 0;
  for (char c : name) {
    if (c < '0' || c > '9' || time > (UINT64_MAX - 9) / 10) break;
    time = time * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return time;
}

}  // namespace

std::vector<fs::path> replaced_copies(std::string_view client) {
  std::vector<std::pair<std::uint64_t, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(recovery_root(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_directory(e) || it->is_symlink(e) || !keeps_replaced(it->path())) continue;
    if (!client.empty() && replaced_client(it->path()) != client) continue;
    found.emplace_back(leading_time(it->path().filename().string()), it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [time, path] : found) out.push_back(std::move(path));
  return out;
}

Result<void> mark_replaced(const fs::path& folder, std::string_view client) {
  Json note = Json::object();
  note["client"] = std::string(client);
  const std::string text = KOVRA_TRY(json::to_pretty(note));
  return kovra_core::atomic::write_atomic(folder / std::string(kReplacedName), text, true);
}

void prune_replaced(std::string_view client) {
  std::vector<fs::path> kept = replaced_copies(client);
  if (kept.size() <= kReplacedKept) return;
  kept.resize(kept.size() - kReplacedKept);
  std::error_code ec;
  for (const fs::path& folder : kept) fs::remove_all(folder, ec);
}

std::string replaced_note(const fs::path& folder, const std::vector<kovra_core::backup::BackupRecord>& captured,
                          const std::vector<fs::path>& targets) {
  std::string copies;
  for (const auto& r : captured) {
    if (!r.original_exists || std::find(targets.begin(), targets.end(), r.original) == targets.end()) continue;
    copies += (copies.empty() ? "" : "、") + r.backup.filename().string() + "（" + r.original.string() + "）";
  }
  std::string out = "被替换的文件已另存在 " + folder.string();
  if (!copies.empty()) out += "：" + copies;
  return out + "。";
}

fs::path catalog(std::string_view client) {
  return kovra_core::paths::app_data_dir() / "connection-catalogs" / (std::string(client) + ".json");
}

std::vector<fs::path> mode_paths(std::string_view client) {
  std::vector<fs::path> out = target_paths(client);
  if (client == "codex") out.push_back(catalog("codex"));
  return out;
}

Result<fs::path> resolve(std::string_view target) {
  if (target == "proxy") return local_proxy::path();
  if (target == "codex_catalog") return catalog("codex");
  for (std::string_view client : {"codex", "claude"}) {
    const auto paths = target_paths(client);
    if (target == std::string(client) + "_primary") return paths[0];
    if (target == std::string(client) + "_aux") return paths[1];
  }
  return refuse("未知连接事务目标。");
}

Result<std::optional<std::string>> read_text(const fs::path& path) {
  auto read = checked_read(path);
  if (!read.ok()) return read.error();
  if (*read && !kovra_core::encoding::is_valid_utf8(**read)) return refuse("配置不是 UTF-8。");
  return std::move(*read);
}

Result<std::string> mode_files(std::string_view client) {
  Json list = Json::array();
  for (const fs::path& p : mode_paths(client)) {
    auto read = checked_read(p);
    if (!read.ok()) return read.error();
    list.push_back(*read ? Json(kovra_core::backup::sha256_hex(**read)) : Json(nullptr));
  }
  return digest_of(list);
}

Result<std::string> state_hash(const Settings& settings, const ProxyConfig& config) {
  Json list = Json::array();
  list.push_back(map_json(settings.local_providers));
  list.push_back(map_json(settings.connection_modes));
  list.push_back(local_proxy::to_json(config));
  return digest_of(list);
}

Result<std::string> proxy_hash(const ProxyConfig& config, std::string_view client) {
  const Json whole = local_proxy::to_json(config);
  const std::string key(client);
  Json list = Json::array();
  list.push_back(config.port);
  list.push_back(whole["routes"].contains(key) ? whole["routes"][key] : Json(nullptr));
  list.push_back(whole["stacks"].contains(key) ? whole["stacks"][key] : Json(nullptr));
  return digest_of(list);
}

std::string redact_config(std::string_view text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    auto doc = kovra_core::toml::Document::parse(text);
    if (!doc.ok()) return std::string(kUnpreviewable);
    value = kovra_core::toml::to_json(doc->root());
  }
  mask(value);
  auto printed = json::to_pretty(value);
  return printed.ok() ? std::move(*printed) : std::string();
}

std::vector<ConfigFilePreview> file_previews(const std::vector<FileChange>& changes, std::string_view secret) {
  std::vector<ConfigFilePreview> out;
  for (const FileChange& c : changes) {
    ConfigFilePreview p;
    p.path = c.path.string();
    p.before = c.before ? redact_config(*c.before) : std::string();
    p.after = c.after ? redact_config(replace_all(*c.after, secret, kHidden)) : std::string();
    p.creates_file = !c.before.has_value();
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::string> proxy_token(state::App& app) {
  auto token = local_proxy::access_token(*app.vault);
  if (!token.ok() && token.error().code() == ErrorCode::ConfigAmbiguous) return refuse("无法生成本地令牌。");
  return token;
}

std::string alias(std::string_view client, std::string_view provider, std::string_view model) {
  if (client == "claude") return "kovra-claude-" + std::string(provider) + "--" + std::string(model);
  return "kovra/" + std::string(provider) + "/" + std::string(model);
}

std::string proxy_provider_name(std::string_view client) { return "Kovra 本地代理 / " + std::string(client); }

std::string proxy_provider_base(std::uint16_t port, std::string_view client, std::string_view format) {
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/" + std::string(client);
  if (format == "openai_responses" || format == "openai_chat") base += "/v1";
  return base;
}

std::vector<std::string> codex_running() {
  std::set<std::string> names;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return {};
  while (const dirent* e = ::readdir(dir)) {
    const std::string pid = e->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::string base = "/proc/" + pid;
    std::error_code ec;
    std::optional<std::string> exe;
    if (auto link = fs::read_symlink(base + "/exe", ec); !ec) exe = link.string();
    std::string lowered_exe = exe.value_or("");
    for (char& c : lowered_exe) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::optional<std::string> lowered;
    if (exe) lowered = lowered_exe;
    // The kernel keeps 15 bytes of a name; the executable's own name is whole.
    std::vector<std::string> candidates = {read_small(base + "/comm")};
    if (exe) candidates.push_back(fs::path(*exe).filename().string());
    for (std::string name : candidates) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!name.empty() && codex_name(name, lowered)) {
        names.insert(name);
        break;
      }
    }
  }
  ::closedir(dir);
  return {names.begin(), names.end()};
}

Result<void> ensure_unmanaged(const state::App& app, std::string_view client) {
  auto settings = app.settings.read();
  if (settings->connection_modes.contains(std::string(client))) return refuse(std::string(kModeManaged));
  return {};
}

bool mode_connection_changed(const state::App& app, std::string_view client, const ConnectionMode& record,
                             std::string_view fingerprint) {
  if (fingerprint == record.fingerprint) return false;
  if (record.mode == "stack") return true;
  return !connection_state::verify_current(app, client).ok();
}

}  // namespace kovra_app::configuration::local_providers::modes

namespace kovra_core::json {

namespace {

using kovra_app::configuration::local_providers::modes::Preview;
using kovra_app::configuration::local_providers::modes::Request;
using kovra_app::configuration::local_providers::modes::View;

const auto& request_fields() {
  static const auto table = std::make_tuple(
      fields::required("client", &Request::client), fields::required("mode", &Request::mode),
      fields::required("default_provider", &Request::default_provider),
      fields::required("members", &Request::members),
      fields::required("expected_config", &Request::expected_config),
      fields::required("expected_state", &Request::expected_state),
      fields::defaulted("accept_conflicts", &Request::accept_conflicts, false));
  return table;
}

const auto& view_fields() {
  static const auto table = std::make_tuple(
      fields::required("client", &View::client), fields::required("mode", &View::mode),
      fields::required("status", &View::status), fields::optional("default_provider", &View::default_provider),
      fields::required("members", &View::members),
      fields::required("config_fingerprint", &View::config_fingerprint),
      fields::required("state_fingerprint", &View::state_fingerprint), fields::required("running", &View::running),
      fields::omitted_when_none("kept_copy", &View::kept_copy),
      fields::omitted_when_none("message", &View::message));
  return table;
}

constexpr RecordShape kObjectOnly{.accepts_array = false};

}  // namespace

KOVRA_DEFINE_TABLE_CODEC(Request, "Request", request_fields, kObjectOnly)
KOVRA_DEFINE_TABLE_CODEC(View, "View", view_fields, kObjectOnly)

Json Codec<Preview>::write(const Preview& v) {
  Json out = Json::object();
  Json files = Json::array();
  for (const auto& f : v.files) files.push_back(json::write(f));
  out["files"] = std::move(files);
  Json models = Json::array();
  for (const auto& m : v.models) models.push_back(m);
  out["models"] = std::move(models);
  out["warnings"] = json::write(v.warnings);
  return out;
}

}  // namespace kovra_core::json
