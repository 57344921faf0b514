#include "app/configuration/diagnostics/support_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <re2/re2.h>

#include "app/accounts/personal_key_cache.h"
#include "app/configuration/diagnostics/final_report.h"
#include "auth/session.h"
#include "app/sign_in/official_auth.h"
#include "core/atomic.h"
#include "core/encoding.h"
#include "core/net/url.h"
#include "core/redact.h"

namespace kovra_app::diagnostics {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;
using kovra_core::settings::Settings;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMask = "[REDACTED]";
// Shorter texts are left alone: replacing them would blank ordinary words.
constexpr std::size_t kShortestSecret = 6;

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool secret_name(std::string_view key) {
  const std::string k = lower(key);
  if (k == "key" || k == "pass" || k == "pwd") return true;
  for (std::string_view part : {"password", "passwd", "secret", "token", "api_key", "apikey",
                                "authorization", "access_key", "credential_value", "bearer"}) {
    if (k.find(part) != std::string::npos) return true;
  }
  return false;
}

// "scheme://user:password@host" loses its user info.
const re2::RE2& userinfo_re() {
  static const re2::RE2 re(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/?#@\s"]*@)");
  return re;
}
// Every value of a query ("?a=1&b=2") becomes the mask.
const re2::RE2& query_value_re() {
  static const re2::RE2 re(R"(([?&][^=&#\s"?]*=)[^&#\s"]*)");
  return re;
}

std::string scrub_text(std::string text, const std::vector<std::string>& forms) {
  RE2::GlobalReplace(&text, userinfo_re(), R"(\1)");
  if (text.find("://") != std::string::npos) {
    RE2::GlobalReplace(&text, query_value_re(), R"(\1[REDACTED])");
  }
  for (const std::string& f : forms) text = replace_secret(std::move(text), f);
  // Each text is masked as it is, before the report is serialised: there a
  // line feed or a tab before a key is written as an escape.
  return kovra_core::redact::full_mask(text);
}

Json scrub_value(const Json& v, const std::vector<std::string>& forms) {
  if (v.is_string()) return scrub_text(v.get<std::string>(), forms);
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) out.push_back(scrub_value(item, forms));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      const bool hide = it.value().is_string() && secret_name(it.key());
      out[scrub_text(it.key(), forms)] = hide ? Json(std::string(kMask)) : scrub_value(it.value(), forms);
    }
    return out;
  }
  return v;
}

// The secret and the encoded forms in which it could travel inside a text.
std::vector<std::string> forms_of(const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const std::string& s : secrets) {
    if (s.size() < kShortestSecret) continue;
    for (std::string f : {s, kovra_core::encoding::base64_encode(s), kovra_core::encoding::base64url_encode(s),
                          kovra_core::url::percent_encode(s, kovra_core::url::EncodeSet::Component),
                          kovra_core::url::form_urlencode(s)}) {
      while (!f.empty() && f.back() == '=') f.pop_back();
      if (f.size() >= kShortestSecret) forms.push_back(std::move(f));
    }
  }
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

// Strings under secret-sounding names anywhere in a JSON text.
void collect_named(const Json& v, std::vector<std::string>& out) {
  if (v.is_array()) {
    for (const Json& item : v) collect_named(item, out);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_string() && secret_name(it.key())) out.push_back(it.value().get<std::string>());
      collect_named(it.value(), out);
    }
  }
}

Json desktop_config_json(const kovra_app::desktop_config::DesktopConfigStatus& s) {
  return kovra_core::json::object(
      {{"backend_url", s.backend_url},
       {"status", s.status},
       {"fetched_version", s.current ? Json(s.current->config_version) : Json(nullptr)},
       {"fetched_at", opt(s.fetched_at)},
       {"checked_at", opt(s.checked_at)},
       {"error", s.error ? s.error->to_json() : Json(nullptr)}});
}

}  // namespace

std::string_view build_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

Json settings_projection(const Settings& s) {
  Json agents = Json::object();
  for (const auto& [id, a] : s.agents) {
    Json binding = nullptr;
    if (a.applied_binding) {
      const auto& b = *a.applied_binding;
      binding = kovra_core::json::object(
          {{"desktop_config", b.desktop_config ? kovra_core::json::write(*b.desktop_config) : Json(nullptr)},
           {"codex_provider_id", opt(b.codex_provider_id)},
           {"credential_source", b.credential_ref.source},
           {"model", b.model},
           {"relay_base_url", b.relay_base_url},
           {"applied_at", b.applied_at},
           {"verified_at", opt(b.verified_at)},
           {"verification", b.verification}});
    }
    agents[id] = kovra_core::json::object(
        {{"applied_binding", std::move(binding)},
         {"connected", a.connected},
         {"unmanaged_after_migration", a.unmanaged_after_migration},
         {"full_access", a.full_access},
         {"codex_multi_agent", a.codex_multi_agent ? kovra_core::json::write(*a.codex_multi_agent) : Json(nullptr)},
         {"model", opt(a.model)}});
  }
  Json providers = Json::object();
  for (const auto& [id, p] : s.local_providers) {
    providers[id] = kovra_core::json::object({{"agent", p.agent},
                                              {"name", p.name},
                                              {"api_format", p.api_format},
                                              {"base_url", p.base_url},
                                              {"model", p.model},
                                              {"platform_line", p.platform ? Json(p.platform->line_id) : Json(nullptr)}});
  }
  Json modes = Json::object();
  for (const auto& [client, m] : s.connection_modes) {
    modes[client] = kovra_core::json::object(
        {{"mode", m.mode}, {"default_provider", m.default_provider}, {"members", m.members}});
  }
  Json gateways = Json::object();
  for (const auto& [id, g] : s.provider_gateways) gateways[id] = kovra_core::json::object({{"name", g.name}});
  return kovra_core::json::object({{"schema_version", s.schema_version},
                                   {"language", s.language},
                                   {"theme", s.theme},
                                   {"issuer", s.issuer},
                                   {"relay_base_url", s.relay_base_url},
                                   {"selection_group", opt(s.selection_group)},
                                   {"selection_model", opt(s.selection_model)},
                                   {"agents", std::move(agents)},
                                   {"local_providers", std::move(providers)},
                                   {"connection_modes", std::move(modes)},
                                   {"provider_gateways", std::move(gateways)},
                                   {"notify", kovra_core::json::write(s.notify)},
                                   {"close_to_tray", s.close_to_tray},
                                   {"autostart", s.autostart},
                                   {"telemetry_opted_in", s.telemetry_opted_in},
                                   {"lines_mode", s.lines_mode},
                                   {"pinned_line", opt(s.pinned_line)},
                                   {"cli_key_source", opt(s.cli_key_source)}});
}

Json scrub(Json value, const std::vector<std::string>& secrets) {
  return scrub_value(value, forms_of(secrets));
}

std::vector<std::string> held_secrets(state::App& app) {
  std::vector<std::string> names = {std::string(state::kCliKeyEntry),
                                    std::string(state::kSessionEntry),
                                    std::string(kovra_auth::session::kAccessCacheEntry),
                                    std::string(kovra_auth::session::kRefreshPendingEntry),
                                    std::string(official_auth::kStoreEntry),
                                    "local-proxy-access-token-v1"};
  {
    const Settings s = *app.settings.read();
    for (const auto& [id, a] : s.agents) {
      if (a.applied_binding && !a.applied_binding->vault_handle.empty()) {
        names.push_back(a.applied_binding->vault_handle);
      }
    }
    for (const auto& [id, p] : s.local_providers) {
      names.push_back("local-provider-key-" + id);
      if (!p.vault_handle.empty()) names.push_back(p.vault_handle);
    }
  }
  std::vector<std::string> secrets;
  for (const std::string& name : names) {
    auto value = app.vault->get(name);
    if (!value.ok() || !*value) continue;
    const std::string text((*value)->view());
    secrets.push_back(text);
    try {
      collect_named(Json::parse(text), secrets);
    } catch (const std::exception&) {
      // Not JSON: the whole value is the secret.
    }
  }
  if (auto cache = app.personal_key_cache->lock(); cache.ok()) {
    for (const auto& [id, entry] : (*cache)->entries) secrets.emplace_back(entry.secret.view());
  }
  return secrets;
}

Result<std::string> support_report(state::App& app, const SupportReportSources& sources) {
  const state::Snapshot snap = app.snapshot();
  Json agents = nullptr;
  if (sources.agents_view) {
    if (auto view = sources.agents_view(); view.ok()) agents = std::move(*view);
  }
  const auto now = sources.now ? sources.now() : kovra_core::rfc3339::now();
  Json report = kovra_core::json::object(
      {{"generated_at", kovra_core::rfc3339::format_utc(now)},
       {"app_version", snap.version},
       {"os", std::string(build_os())},
       {"arch", std::string(build_arch())},
       {"signed_in", snap.signed_in},
       {"vault_backend", snap.vault_backend},
       {"settings", settings_projection(snap.settings)},
       {"desktop_config", desktop_config_json(snap.desktop_config)},
       {"agents", std::move(agents)},
       {"configuration_contents", std::string(kConfigurationContentsNotice)},
       {"codex_processes", sources.codex_processes ? Json(sources.codex_processes()) : Json::array()}});
  std::vector<std::string> secrets = held_secrets(app);
  if (sources.extra_secrets) {
    for (std::string& s : sources.extra_secrets()) secrets.push_back(std::move(s));
  }
  const Json scrubbed = scrub(std::move(report), secrets);
  auto text = kovra_core::json::to_pretty(scrubbed);
  if (!text.ok()) return std::move(text).error();
  return kovra_core::redact::full_mask(*text);
}

SaveDialogRequest export_dialog_request() {
  return {"导出脱敏诊断报告", "Kovra-diagnostics.txt", "文本报告", {"txt"}};
}

Result<fs::path> chosen_path(std::string_view location) {
  const KovraError unusable(ErrorCode::Io, "无法使用所选保存位置");
  if (location.starts_with("/")) return fs::path(location);
  auto url = kovra_core::url::Url::parse(location);
  if (!url.ok() || url->scheme() != "file") return unusable;
  const std::string host = url->hostname();
  if (!host.empty() && host != "localhost") return unusable;
  const std::string path = kovra_core::url::percent_decode(url->pathname());
  if (!path.starts_with("/") || path.find('\0') != std::string::npos) return unusable;
  return fs::path(path);
}

Result<std::string> save_report(std::string_view location, std::string_view text) {
  const fs::path path = KOVRA_TRY(chosen_path(location));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return KovraError(ErrorCode::ConfigAmbiguous, "保存目标不是普通文件");
  }
  KOVRA_TRY(kovra_core::atomic::write_atomic(path, text, true));
  return path.string();
}

Result<std::optional<std::string>> export_support_report(state::App& app, const SaveDialog& dialog,
                                                         const SupportReportSources& sources) {
  const std::string text = KOVRA_TRY(support_report(app, sources));
  const SaveDialogAnswer answer = dialog(export_dialog_request());
  switch (answer.kind) {
    case SaveDialogAnswer::Kind::Cancelled: return std::optional<std::string>();
    case SaveDialogAnswer::Kind::Closed: return KovraError(ErrorCode::Io, "保存对话框已关闭");
    case SaveDialogAnswer::Kind::Chosen: break;
  }
  std::string saved = KOVRA_TRY(save_report(answer.location, text));
  return std::optional<std::string>(std::move(saved));
}

}  // namespace kovra_app::diagnostics
