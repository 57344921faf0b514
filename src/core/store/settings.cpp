#include "core/store/settings.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/atomic.h"
#include "core/paths.h"
#include "core/site/site.h"
#include "core/text.h"

namespace kovra_core::settings {
namespace {

Settings defaults_from(const site::SiteConfig& site) {
  Settings s;
  s.issuer = site.issuer;
  s.client_id = site.client_id;
  s.relay_base_url = site.relay_base_url;
  s.quota_per_unit = site.quota_per_unit;
  return s;
}

// What may be said about a read failure without quoting the file: the
// parser's syntax errors quote the text where they stopped, and the record
// reader's type errors quote the value they refused.
std::string reason_without_content(const std::string& message) {
  static const RE2 position(R"(at line (\d+), column (\d+))");
  std::string line, column;
  if (RE2::PartialMatch(message, position, &line, &column)) {
    return "not valid JSON at line " + line + ", column " + column;
  }
  // Field names in these come from the record tables, not from the file.
  for (std::string_view own : {"missing field", "duplicate field", "invalid length"}) {
    if (message.starts_with(own)) return message;
  }
  for (std::string_view kind : {"invalid type", "invalid value"}) {
    if (!message.starts_with(kind)) continue;
    const std::size_t expected = message.rfind(", expected ");
    if (expected == std::string::npos) return std::string(kind);
    return std::string(kind) + message.substr(expected);
  }
  return "unreadable content";
}

// A copy beside `path` that already holds exactly `bytes`, if any.
std::optional<std::filesystem::path> existing_copy(const std::filesystem::path& path,
                                                   const std::string& prefix,
                                                   const std::string& bytes) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path.parent_path(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code size_ec;
    if (it->file_size(size_ec) != bytes.size() || size_ec) continue;
    Result<std::optional<std::string>> held = atomic::read_optional(it->path());
    if (held.ok() && held.value() == bytes) return it->path();
  }
  return std::nullopt;
}

// Keeps the bytes of a settings file that did not read, so that the defaults
// now in use cannot overwrite the user's providers, bindings and modes for
// good at the next save. When no copy can be made, loading stops with the
// copy's error: the file stays the only copy and nothing may replace it.
Result<void> keep_unreadable(const std::filesystem::path& path, const std::string& bytes,
                             const KovraError& why) {
  const std::string prefix = path.filename().string() + std::string(kUnreadableCopyInfix);
  const std::string reason = reason_without_content(why.message());
  if (auto kept = existing_copy(path, prefix, bytes)) {
    std::fprintf(stderr,
                 "kovra: settings file %s does not read (%s); using defaults; its content is "
                 "kept in %s\n",
                 path.c_str(), reason.c_str(), kept->c_str());
    return kovra_core::ok();
  }
  const std::filesystem::path copy = atomic::aside_path(path, kUnreadableCopyInfix);
  const Result<void> written = atomic::write_atomic(copy, bytes, /*private_file=*/true);
  if (!written.ok()) {
    KovraError e(written.error().code(),
                 "settings file " + path.string() + " does not read (" + reason +
                     ") and could not be copied to " + copy.string() + ": " +
                     written.error().message());
    e.set("path", json::Json(path.string()));
    return e;
  }
  std::fprintf(stderr,
               "kovra: settings file %s does not read (%s); using defaults; its content was "
               "copied to %s\n",
               path.c_str(), reason.c_str(), copy.c_str());
  return kovra_core::ok();
}

}  // namespace

Settings Settings::defaults() {
  return defaults_from(site::SiteConfig::builtin());
}

Result<Settings> Settings::load() {
  const std::filesystem::path path = paths::settings_path();
  std::optional<std::string> bytes = KOVRA_TRY(atomic::read_optional(path));
  const site::SiteConfig site = site::SiteConfig::builtin();
  Settings s;
  if (!bytes) {
    s = defaults_from(site);
  } else if (Result<Settings> stored = json::read_text<Settings>(*bytes); stored.ok()) {
    s = std::move(stored).value();
  } else {
    // A blank file holds nothing worth keeping.
    if (!text::is_blank(*bytes)) KOVRA_TRY(keep_unreadable(path, *bytes, stored.error()));
    s = defaults_from(site);
  }
  repair_client_id(s, site.issuer, site.client_id);
  return s;
}

Result<void> Settings::save() const {
  const std::string bytes = KOVRA_TRY(json::to_pretty(sort_value(json::write(*this))));
  return atomic::write_atomic(paths::settings_path(), bytes, /*private_file=*/true);
}

std::string default_theme() {
  return "light";
}

// Members are moved, not copied, into their new order: the value is ours.
json::Json sort_value(json::Json value) {
  using Json = json::Json;
  if (value.is_array()) {
    for (Json& item : value) item = sort_value(std::move(item));
    return value;
  }
  if (!value.is_object()) return value;
  auto& members = value.get_ref<Json::object_t&>();
  std::vector<Json::object_t::value_type*> order;
  order.reserve(members.size());
  for (auto& m : members) order.push_back(&m);
  // std::string compares bytes as unsigned char: byte order of UTF-8 keys.
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  Json out = Json::object();
  auto& sorted = out.get_ref<Json::object_t&>();
  sorted.reserve(order.size());
  for (auto* m : order) sorted.emplace_back(m->first, sort_value(std::move(m->second)));
  return out;
}

bool repair_client_id(Settings& s, std::string_view site_issuer, std::string_view site_client_id) {
  if (s.issuer != site_issuer) return false;
  if (!text::is_blank(s.client_id) && s.client_id.find("REPLACE") == std::string::npos) {
    return false;
  }
  s.client_id = std::string(site_client_id);
  return true;
}

}  // namespace kovra_core::settings

namespace kovra_core::json {
namespace {

using settings::Settings;

const auto& settings_fields() {
  static const auto table = std::make_tuple(
      fields::required("schema_version", &Settings::schema_version),
      fields::required("language", &Settings::language),
      fields::defaulted("theme", &Settings::theme, settings::default_theme()),
      fields::required("issuer", &Settings::issuer),
      fields::required("client_id", &Settings::client_id),
      fields::required("relay_base_url", &Settings::relay_base_url),
      fields::optional("selection_group", &Settings::selection_group),
      fields::optional("selection_model", &Settings::selection_model),
      fields::defaulted("agents", &Settings::agents, decltype(Settings::agents){}),
      fields::defaulted("configuration_keys", &Settings::configuration_keys,
                        decltype(Settings::configuration_keys){}),
      fields::defaulted("local_providers", &Settings::local_providers,
                        decltype(Settings::local_providers){}),
      fields::defaulted("connection_modes", &Settings::connection_modes,
                        decltype(Settings::connection_modes){}),
      fields::defaulted("provider_gateways", &Settings::provider_gateways,
                        decltype(Settings::provider_gateways){}),
      fields::defaulted("pending_local_credential_cleanup",
                        &Settings::pending_local_credential_cleanup, std::vector<std::string>{}),
      fields::defaulted("notify", &Settings::notify, settings::NotifySettings{}),
      fields::required("quota_per_unit", &Settings::quota_per_unit),
      // Absent reads as false and "", unlike the default record.
      fields::defaulted("close_to_tray", &Settings::close_to_tray, false),
      fields::defaulted("autostart", &Settings::autostart, false),
      fields::defaulted("telemetry_opted_in", &Settings::telemetry_opted_in, false),
      fields::defaulted("lines_mode", &Settings::lines_mode, ""),
      fields::optional("pinned_line", &Settings::pinned_line),
      fields::optional("cli_key_id", &Settings::cli_key_id),
      fields::optional("cli_key_masked", &Settings::cli_key_masked),
      fields::optional("cli_key_source", &Settings::cli_key_source),
      fields::optional("cli_key_issuer", &Settings::cli_key_issuer),
      fields::optional("cli_key_subject", &Settings::cli_key_subject),
      fields::defaulted("disclosure_accepted", &Settings::disclosure_accepted, false));
  return table;
}

}  // namespace

KOVRA_DEFINE_TABLE_CODEC(Settings, "Settings", settings_fields)

}  // namespace kovra_core::json
