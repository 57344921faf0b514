#include <mutex>

#include "agents/additional_clients/antigravity.h"
#include "agents/additional_clients/claude_desktop.h"
#include "agents/additional_clients/gemini.h"
#include "agents/additional_clients/workbuddy.h"
#include "app/additional_clients/configure.h"
#include "app/additional_clients/page.h"
#include "app/additional_clients/rules.h"
#include "app/state.h"
#include "core/runtime/runtime.h"

namespace kovra_app::additional_clients {

namespace files = kovra_agents::additional_clients;
using kovra_core::json::Json;
using kovra_core::settings::AppliedBinding;
using kovra_core::settings::Settings;

namespace {

std::mutex& page_services_mutex() {
  static std::mutex m;
  return m;
}

PageServices& page_services_slot() {
  static PageServices s;
  return s;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// A Windows extended-length prefix never helps the reader of a path.
std::string display_path(std::string text) {
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
  if (text.starts_with("\\\\?\\")) return text.substr(4);
  return text;
}

bool differs(const Result<std::optional<std::string>>& current, const AppliedBinding& binding) {
  return !current.ok() || !*current || **current != binding.configuration_fingerprint;
}

bool changed_since(const Services& services, const PageServices& page, state::App& app,
                   std::string_view client, const AppliedBinding& binding) {
  if (client == "codex_cli") return !page.verify_codex || !page.verify_codex(app).ok();
  if (client == "workbuddy" && binding.credential_ref.source == "local_provider") {
    if (!services.files.workbuddy_target_fingerprint) return true;
    return differs(services.files.workbuddy_target_fingerprint(), binding);
  }
  if (!services.files.fingerprint) return true;
  return differs(services.files.fingerprint(client), binding);
}

std::optional<std::string> configuration_path(const Services& services, std::string_view client) {
  if (client == "antigravity") return files::antigravity::config_path().string();
  if (client != "workbuddy" || !services.files.workbuddy_inspect) return std::nullopt;
  auto target = services.files.workbuddy_inspect();
  if (!target.ok() || !*target) return std::nullopt;
  return display_path((*target)->path.string());
}

}  // namespace

DetectionCache& cache() {
  static DetectionCache c;
  return c;
}

Json to_json(const ClientView& row) {
  Json out = Json::object();
  out["tool"] = row.tool;
  out["detection"] = kovra_agents::to_json(row.detection);
  out["configured"] = row.configured;
  out["changed"] = row.changed;
  out["model"] = optional_text(row.model);
  out["relay_base_url"] = optional_text(row.relay_base_url);
  out["configuration_path"] = optional_text(row.configuration_path);
  return out;
}

Json to_json(const std::vector<ClientView>& rows) {
  Json out = Json::array();
  for (const ClientView& row : rows) out.push_back(to_json(row));
  return out;
}

bool binding_configuration_saved(std::string_view client, const AppliedBinding& binding) {
  if (client == "codex_cli") {
    if (binding.verification == "configured")
      return !binding.verified_at && !binding.configuration_fingerprint.empty();
    return binding.verification == "passed" && binding.verified_at.has_value();
  }
  return binding.verification == "passed";
}

std::string settings_key(std::string_view client) {
  return client == "codex_cli" ? std::string("codex") : std::string(client);
}

void install_page_services(PageServices services) {
  std::lock_guard lock(page_services_mutex());
  page_services_slot() = std::move(services);
}

PageServices installed_page_services() {
  std::lock_guard lock(page_services_mutex());
  return page_services_slot();
}

Result<DetectionMap> detect_all(const PageServices& s) {
  // Each detection runs its own probes (npm's prefix, a tool's --version),
  // so they are asked at once: the page waits for the slowest, not the sum.
  using Detector = std::function<Detection()>;
  const std::pair<const char*, Detector> detectors[] = {
      {"codex_cli", s.detect_codex_cli ? s.detect_codex_cli : Detector(&kovra_agents::codex::detect)},
      {"gemini", s.detect_gemini ? s.detect_gemini : Detector(&files::detect_gemini)},
      {"antigravity", s.detect_antigravity ? s.detect_antigravity : Detector(&files::antigravity::detect)},
      {"workbuddy", s.detect_workbuddy ? s.detect_workbuddy : Detector(&files::workbuddy::detect)},
      {"claude_desktop",
       s.detect_claude_desktop ? s.detect_claude_desktop : Detector(&files::detect_claude_desktop)},
  };
  kovra_core::runtime::Runtime& runtime = kovra_core::runtime::Runtime::global();
  std::vector<kovra_core::runtime::Task<Detection>> tasks;
  for (const auto& [client, detect] : detectors) tasks.push_back(runtime.run_blocking(detect));
  // Every task ends before any result is looked at.
  DetectionMap map;
  bool unfinished = false;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    try {
      map.emplace(detectors[i].first, tasks[i].join());
    } catch (...) {
      unfinished = true;
    }
  }
  if (unfinished) return failure(kDetectionUnfinishedMessage);
  return map;
}

namespace {

Result<DetectionMap> detections(const PageServices& page, bool force) {
  const kovra_core::runtime::Clock& clock = page.clock ? *page.clock : kovra_core::runtime::Clock::system();
  auto held = cache().lock();
  if (!force && *held && clock.now() - (*held)->at <= kDetectionFreshFor) return (*held)->detections;
  DetectionMap fresh = KOVRA_TRY(detect_all(page));
  *held = CachedDetections{clock.now(), fresh};
  return fresh;
}

}  // namespace

Result<std::vector<ClientView>> view(const Services& services, const PageServices& page,
                                     state::App& app, bool force) {
  const DetectionMap detected = KOVRA_TRY(detections(page, force));
  const Settings settings = *app.settings.read();
  std::vector<ClientView> rows;
  for (const auto& [client, detection] : detected) {
    ClientView row;
    row.tool = client;
    row.detection = detection;
    const auto agent = settings.agents.find(settings_key(client));
    const AppliedBinding* binding = nullptr;
    if (agent != settings.agents.end() && agent->second.applied_binding)
      binding = &*agent->second.applied_binding;
    row.configured = binding != nullptr && agent->second.connected &&
                     binding_configuration_saved(client, *binding);
    row.changed = row.configured && changed_since(services, page, app, client, *binding);
    row.configuration_path = configuration_path(services, client);
    if (binding != nullptr) {
      row.model = binding->model;
      row.relay_base_url = binding->relay_base_url;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<ClientView>> view(state::App& app, bool force) {
  return view(installed_services(), installed_page_services(), app, force);
}

}  // namespace kovra_app::additional_clients
