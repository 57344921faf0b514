/*
 * Defines how the configuration records travel as JSON and the checks made before a request is
 * acted on. The first half ties JSON names to struct members in field tables and turns each table
 * into a codec. The second half builds the result objects by hand, validates tools, settings and
 * ids, and produces time texts. scope_fingerprint and ensure_confirmed_scope belong together: the
 * first condenses everything a line switch depends on into one digest, and the second compares the
 * digest the user confirmed with a fresh one.
 */
#include "app/configuration/records.h"

#include <chrono>

#include "core/digest.h"
#include "core/rfc3339.h"

namespace kovra_core::json {

using kovra_app::configuration::ConfigFilePreview;
using kovra_app::configuration::ConfigPreview;
using kovra_app::configuration::ConfigRequest;
using kovra_app::configuration::LineSwitchPreview;
using kovra_app::configuration::LineSwitchTarget;
using kovra_app::configuration::ConfigRunRequest;
using kovra_app::configuration::ConfigTargetPreview;

namespace {

// The table is built on the first call and shared afterwards; initialisation of a local static is
// thread-safe. The return type is deduced, so each of these functions has to stand above the codec
// line that uses it.
const auto& request_fields() {
  static const auto table = std::make_tuple(
      fields::optional("codex_multi_agent", &ConfigRequest::codex_multi_agent),
      fields::defaulted("codex_cli_only", &ConfigRequest::codex_cli_only, false),
      fields::required("target_tools", &ConfigRequest::target_tools),
      fields::required("credential_ref", &ConfigRequest::credential_ref),
      fields::required("model", &ConfigRequest::model),
      fields::optional("claude_models", &ConfigRequest::claude_models),
      fields::optional("relay_line_id", &ConfigRequest::relay_line_id),
      fields::defaulted("make_default", &ConfigRequest::make_default, false),
      fields::defaulted("full_access", &ConfigRequest::full_access, false));
  return table;
}

// Differs from ConfigRequest in that credential_ref and model may be missing here; target_tools is
// still required. A field added to both structs needs a row in both tables.
const auto& run_request_fields() {
  static const auto table = std::make_tuple(
      fields::optional("codex_multi_agent", &ConfigRunRequest::codex_multi_agent),
      fields::defaulted("codex_cli_only", &ConfigRunRequest::codex_cli_only, false),
      fields::required("target_tools", &ConfigRunRequest::target_tools),
      fields::optional("credential_ref", &ConfigRunRequest::credential_ref),
      fields::optional("model", &ConfigRunRequest::model),
      fields::optional("preferred_model", &ConfigRunRequest::preferred_model),
      fields::optional("relay_line_id", &ConfigRunRequest::relay_line_id),
      fields::optional("claude_models", &ConfigRunRequest::claude_models),
      fields::defaulted("make_default", &ConfigRunRequest::make_default, false),
      fields::defaulted("full_access", &ConfigRunRequest::full_access, false),
      fields::optional("expected_binding", &ConfigRunRequest::expected_binding));
  return table;
}

// All four fields are required, so creates_file is stated explicitly and a reader need not infer
// it from the before text.
const auto& file_preview_fields() {
  static const auto table =
      std::make_tuple(fields::required("path", &ConfigFilePreview::path),
                      fields::required("before", &ConfigFilePreview::before),
                      fields::required("after", &ConfigFilePreview::after),
                      fields::required("creates_file", &ConfigFilePreview::creates_file));
  return table;
}

const auto& target_preview_fields() {
  static const auto table =
      std::make_tuple(fields::required("agent", &ConfigTargetPreview::agent),
                      fields::required("files", &ConfigTargetPreview::files));
  return table;
}

// Every field is required here, warnings included, so a preview without warnings still has to
// carry its list.
const auto& preview_fields() {
  static const auto table =
      std::make_tuple(fields::required("desktop_config", &ConfigPreview::desktop_config),
                      fields::required("preview_id", &ConfigPreview::preview_id),
                      fields::required("targets", &ConfigPreview::targets),
                      fields::required("credential_ref", &ConfigPreview::credential_ref),
                      fields::required("model", &ConfigPreview::model),
                      fields::required("relay_base_url", &ConfigPreview::relay_base_url),
                      fields::required("expires_at", &ConfigPreview::expires_at),
                      fields::required("warnings", &ConfigPreview::warnings));
  return table;
}

// Only the agent is required; a target can be recorded without a model, credential or address.
const auto& line_switch_target_fields() {
  static const auto table =
      std::make_tuple(fields::required("agent", &LineSwitchTarget::agent),
                      fields::optional("model", &LineSwitchTarget::model),
                      fields::optional("credential_ref", &LineSwitchTarget::credential_ref),
                      fields::optional("relay_base_url", &LineSwitchTarget::relay_base_url));
  return table;
}

// The list of skipped tools has an empty default, so a preview that lacks the key can still be
// read; the other fields have no such fallback.
const auto& line_switch_preview_fields() {
  static const auto table = std::make_tuple(
      fields::required("desktop_config", &LineSwitchPreview::desktop_config),
      fields::required("line_id", &LineSwitchPreview::line_id),
      fields::required("relay_base_url", &LineSwitchPreview::relay_base_url),
      fields::required("scope_fingerprint", &LineSwitchPreview::scope_fingerprint),
      fields::required("targets", &LineSwitchPreview::targets),
      fields::defaulted("skipped", &LineSwitchPreview::skipped, std::vector<std::string>{}));
  return table;
}

// The page's records: unknown keys skipped, no array form.
constexpr RecordShape kPageRecord{.accepts_array = false, .denies_unknown = false};

}  // namespace

// Only the two request records take the page's shape. The other five leave the shape argument out
// and get the macro's own default, so a change to kPageRecord does not reach them.
KOVRA_DEFINE_TABLE_CODEC(ConfigRequest, "ConfigRequest", request_fields, kPageRecord)
KOVRA_DEFINE_TABLE_CODEC(ConfigRunRequest, "ConfigRunRequest", run_request_fields, kPageRecord)
KOVRA_DEFINE_TABLE_CODEC(ConfigFilePreview, "ConfigFilePreview", file_preview_fields)
KOVRA_DEFINE_TABLE_CODEC(ConfigTargetPreview, "ConfigTargetPreview", target_preview_fields)
KOVRA_DEFINE_TABLE_CODEC(ConfigPreview, "ConfigPreview", preview_fields)
KOVRA_DEFINE_TABLE_CODEC(LineSwitchTarget, "LineSwitchTarget", line_switch_target_fields)
KOVRA_DEFINE_TABLE_CODEC(LineSwitchPreview, "LineSwitchPreview", line_switch_preview_fields)

}  // namespace kovra_core::json

namespace kovra_app::configuration {

using kovra_core::ErrorCode;
namespace json = kovra_core::json;

// Optional members that are not set are written as null, so the object has the same nine keys for
// success and failure.
Json ConfigTargetResult::to_json() const {
  Json out = Json::object();
  out["applied_config"] = applied_config ? json::write(*applied_config) : Json(nullptr);
  out["agent"] = agent;
  out["status"] = status;
  out["configuration_written"] = configuration_written;
  out["verified"] = verified;
  out["rollback"] = rollback;
  out["backup_id"] = backup_id ? Json(*backup_id) : Json(nullptr);
  out["error"] = error ? error->to_json() : Json(nullptr);
  out["diagnostics_report"] = diagnostics_report ? Json(*diagnostics_report) : Json(nullptr);
  return out;
}

Json ConfigApplyResult::to_json() const {
  Json list = Json::array();
  for (const ConfigTargetResult& t : targets) list.push_back(t.to_json());
  Json out = Json::object();
  out["operation_id"] = operation_id;
  out["targets"] = std::move(list);
  out["default_updated"] = default_updated;
  // Here an empty list leaves the key out altogether, so a reader has to treat a missing skipped
  // as no tools skipped.
  if (!skipped.empty()) {
    Json names = Json::array();
    for (const std::string& tool : skipped) names.push_back(tool);
    out["skipped"] = std::move(names);
  }
  return out;
}

// The names are compared exactly, so Codex with a capital is refused. gemini is refused as well,
// although target_paths knows its files.
Result<void> validate_agent(std::string_view tool) {
  if (tool == "codex" || tool == "claude") return kovra_core::ok();
  return KovraError(ErrorCode::ConfigAmbiguous, "此工具尚不支持配置");
}

// Without a setting there is nothing to check and any target list passes. With one, codex must be
// among the targets: claude alone is refused, while claude and codex together give the result of
// the setting's own validate.
Result<void> validate_multi_agent(const std::vector<std::string>& targets,
                                  const std::optional<kovra_core::settings::CodexMultiAgent>& multi) {
  if (!multi) return kovra_core::ok();
  for (const std::string& t : targets) {
    if (t == "codex") return multi->validate();
  }
  return KovraError(ErrorCode::ConfigAmbiguous, "多智能体设置仅适用于 Codex。");
}

// Two calls give the same digest only if the scope serialises to the same text. The maps are
// walked in key order, so the order of insertion does not matter. Reordering the array or adding
// an element changes every digest, and a preview confirmed before such a change would no longer
// match.
Result<std::string> scope_fingerprint(
    std::string_view line_id, std::string_view relay_base_url,
    const std::map<std::string, kovra_core::settings::AgentState>& agents,
    const std::map<std::string, std::optional<std::string>>& files,
    const std::optional<kovra_core::desktop_config::DesktopConfigVersion>& desktop_config) {
  Json agent_map = Json::object();
  for (const auto& [key, state] : agents) agent_map[key] = json::write(state);
  Json file_map = Json::object();
  // An absent file is written as null and not left out, so creating or deleting a file between
  // preview and switch changes the digest just as an edit does.
  for (const auto& [path, digest] : files) file_map[path] = digest ? Json(*digest) : Json(nullptr);
  // The array keeps the parts apart: line id ab with address c and line id a with address bc would
  // be equal if simply joined, but differ as separate JSON strings.
  Json scope = Json::array({Json(std::string(line_id)), Json(std::string(relay_base_url)),
                            std::move(agent_map), std::move(file_map),
                            desktop_config ? json::write(*desktop_config) : Json(nullptr)});
  Result<std::string> text = json::to_compact(scope);
  // A scope that cannot be serialised returns its error, so no digest of a partial text is handed
  // out.
  if (!text.ok()) return std::move(text).error();
  return kovra_core::digest::sha256_hex(*text);
}

Result<void> ensure_confirmed_scope(std::string_view expected, std::string_view actual) {
  // The emptiness test matters when both texts are empty: they are equal, yet nothing was
  // confirmed, so the switch is refused.
  if (!expected.empty() && expected == actual) return kovra_core::ok();
  return KovraError(ErrorCode::ConfigAmbiguous, "连接的工具、凭据或配置已改变，请重新预览线路切换");
}

// Keeps an id to a single path component before it is joined to a folder. Two dots are refused
// anywhere, so a..b fails too, and a zero byte is refused because system calls would end the path
// there. The digits and hyphens produced by operation_id pass.
Result<void> ensure_path_safe_id(std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos || id.find("..") != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return KovraError(ErrorCode::ConfigAmbiguous, "操作标识无效");
  }
  return kovra_core::ok();
}

std::string expiry_text(std::int64_t unix_seconds, std::uint32_t nanos) {
  return kovra_core::rfc3339::format(unix_seconds, nanos, 0);
}

// Goes through expiry_text so that the current time and an expiry time have the same form.
std::string now_text() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // 1'700'000'000'250'000'000 ns splits into 1'700'000'000 seconds and 250'000'000 nanoseconds.
  // The cast to unsigned relies on a clock at or after 1970, since an earlier time could give a
  // negative remainder.
  return expiry_text(ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
}

}  // namespace kovra_app::configuration
