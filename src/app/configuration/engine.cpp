#include "app/configuration/engine.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "app/written_keys.h"
#include "agents/claude.h"
#include "agents/claude_connection.h"
#include "agents/codex.h"
#include "agents/codex_connection.h"
#include "agents/manifest.h"
#include "app/additional_clients/configure.h"
#include "app/configuration/connection_state.h"
#include "app/configuration/model_choice.h"
#include "app/configuration/plan.h"
#include "app/configuration/recovery.h"
#include "app/configuration/sanitize.h"
#include "core/digest.h"
#include "core/paths.h"
#include "core/redact.h"
#include "core/text.h"

namespace kovra_app::configuration {

using kovra_core::ErrorCode;
using kovra_core::settings::AgentState;
using kovra_core::settings::AppliedBinding;
using kovra_core::settings::Settings;
namespace fs = std::filesystem;
namespace manifest = kovra_agents::manifest;

namespace {

KovraError ambiguous(std::string message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::move(message));
}

std::int64_t now_seconds(const Engine& engine) {
  if (engine.services.now_seconds) return engine.services.now_seconds();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<void> step(const Engine& engine, std::string_view name) {
  if (engine.services.fault) return engine.services.fault(name);
  return kovra_core::ok();
}

bool desktop_app_mode(std::string_view tool, const ConfigRequest& request) {
  return tool == "codex" && request.target_tools == std::vector<std::string>{"codex"} &&
         !request.codex_cli_only;
}

std::vector<std::string_view> manifest_ids(std::string_view tool) {
  if (tool == "codex") {
    return {manifest::kCodexConfig, manifest::kCodexAuth, manifest::kCodexConfigOriginal};
  }
  return {manifest::kClaudeSettings, manifest::kClaudeConfig};
}

Result<void> check_fingerprints(const std::map<std::string, std::optional<std::string>>& saved,
                                std::string_view message) {
  for (const auto& [path, digest] : saved) {
    auto now = fingerprint(path);
    if (!now.ok()) return std::move(now).error();
    if (*now != digest) return ambiguous(std::string(message));
  }
  return kovra_core::ok();
}

Result<bool> json_equal(std::string_view a, std::string_view b) {
  try {
    return Json::parse(a) == Json::parse(b);
  } catch (const std::exception& e) {
    return KovraError::from_json(e);
  }
}

// The body of writing one tool; any error ends it.
Result<void> write_tool(Engine& engine, const std::string& tool, const std::string& relay_base_url,
                        std::string_view key,
                        const kovra_app::desktop_config::ResolvedDesktopConfig& desktop,
                        const ConfigRequest& request, bool record_credential,
                        const std::string& vault_handle, bool desktop_app,
                        ConfigTargetResult& result) {
  const EngineServices& s = engine.services;
  kovra_agents::ConnectSpec spec = make_spec(desktop, request, relay_base_url, key);
  auto planned = planned_files(tool, spec);
  if (!planned.ok()) return std::move(planned).error();
  auto loaded = manifest::Manifest::load();
  if (!loaded.ok()) return std::move(loaded).error();
  manifest::Manifest& m = *loaded;

  if (auto f = step(engine, "write"); !f.ok()) return f;
  // Known to the way back before it reaches any file.
  if (auto r = written_keys::remember(*engine.vault, key, spec.relay_base_url); !r.ok()) return r;
  if (tool == "codex") {
    if (s.ensure_codex_home_usable) {
      if (auto r = s.ensure_codex_home_usable(); !r.ok()) return r;
    }
    if (desktop_app) {
      if (auto r = kovra_agents::codex::apply_without_backup(spec, m); !r.ok()) return std::move(r).error();
      result.configuration_written = true;
      if (auto r = kovra_agents::codex::apply_auth_without_backup(key, m); !r.ok()) return r;
    } else {
      if (auto r = kovra_agents::codex::apply(spec, m); !r.ok()) return std::move(r).error();
      result.configuration_written = true;
      if (auto r = kovra_agents::codex::apply_auth(key, m); !r.ok()) return r;
    }
  } else {
    result.configuration_written = true;
    if (auto r = kovra_agents::claude::apply(spec, m); !r.ok()) return r;
  }

  if (auto f = step(engine, "read_back"); !f.ok()) return f;
  const std::vector<fs::path> paths = target_paths(tool);
  auto first = checked_read(paths[0]);
  if (!first.ok()) return std::move(first).error();
  auto second = checked_read(paths[1]);
  if (!second.ok()) return std::move(second).error();
  if (!*first) return ambiguous("工具配置写入后缺失");
  const std::optional<std::string_view> second_view =
      *second ? std::optional<std::string_view>(**second) : std::nullopt;
  const bool matches =
      tool == "codex"
          ? kovra_agents::codex_connection::matches_binding(**first, second_view, spec.provider_id,
                                                            spec.relay_base_url, key)
          : kovra_agents::claude_connection::connection_matches_binding(**first, second_view,
                                                                        spec.relay_base_url, key);
  if (!matches) return ambiguous("当前配置中的服务商或认证覆盖项与所选连接不一致，请先检查工具配置");
  for (const PlannedFile& p : *planned) {
    auto now = checked_read(p.path);
    if (!now.ok()) return std::move(now).error();
    if (!*now) return ambiguous("配置写入后文件缺失");
    const bool as_json = p.path == paths[1];
    bool same = **now == p.content;
    if (as_json) {
      auto eq = json_equal(**now, p.content);
      if (!eq.ok()) return std::move(eq).error();
      same = *eq;
    }
    if (!same) return ambiguous("配置文件写入校验失败");
  }

  if (auto f = step(engine, "verify"); !f.ok()) return f;
  const std::string claude_model =
      request.claude_models ? request.claude_models->default_model : spec.model;
  if (!desktop_app) {
    if (tool == "codex" && request.codex_cli_only) {
      if (!s.codex_installed || !s.codex_installed()) {
        return KovraError(ErrorCode::CodexNotInstalled, "未检测到 Codex CLI，请先安装命令端。");
      }
      if (auto r = s.relay_smoke(spec.relay_base_url, key, spec.model); !r.ok()) return r;
    } else if (tool == "codex") {
      if (s.codex_final_diagnostics) {
        auto d = s.codex_final_diagnostics(spec.provider_id, key, spec.model);
        if (!d.ok()) return std::move(d).error();
        if (!d->ok) {
          return KovraError(ErrorCode::ApiError, "Codex 配置后验证未通过")
              .with("diagnostics_report", d->report);
        }
        result.diagnostics_report = d->report;
      } else if (auto r = s.relay_smoke(spec.relay_base_url, key, spec.model); !r.ok()) {
        return r;
      }
    } else {
      if (!s.claude_installed || !s.claude_installed()) {
        return KovraError(ErrorCode::ApiError, "未检测到 Claude Code，请先完成手动安装");
      }
      if (auto r = s.claude_messages(spec.relay_base_url, key, claude_model); !r.ok()) return r;
    }
  }

  if (auto f = step(engine, "store_key"); !f.ok()) return f;
  if (auto r = engine.vault->set(vault_handle, key); !r.ok()) return r;
  const std::string& source = request.credential_ref.source;
  if (record_credential && (source == "cli" || source == "external") && s.retain_cli_credential) {
    if (auto r = s.retain_cli_credential(request.credential_ref, key); !r.ok()) return r;
  }

  AppliedBinding binding;
  binding.desktop_config = desktop.applied_version();
  if (tool == "codex") binding.codex_provider_id = spec.provider_id;
  binding.credential_ref = request.credential_ref;
  binding.claude_models = spec.claude_models;
  binding.vault_handle = vault_handle;
  binding.model = tool == "claude" && request.claude_models ? request.claude_models->default_model
                                                            : request.model;
  binding.relay_base_url = relay_base_url;
  binding.applied_at = now_text();
  if (!desktop_app) binding.verified_at = binding.applied_at;
  binding.verification = desktop_app ? "configured" : "passed";
  auto fp = kovra_app::connection_state::fingerprint(tool);
  if (!fp.ok()) return std::move(fp).error();
  binding.configuration_fingerprint = *fp;

  if (auto f = step(engine, "save"); !f.ok()) return f;
  const std::string skey = settings_key(tool);
  auto held = engine.settings->write();
  Settings& doc = *held;
  std::optional<kovra_core::settings::CodexMultiAgent> multi;
  if (tool == "codex") {
    multi = request.codex_multi_agent;
    if (!multi) {
      auto prev = doc.agents.find(skey);
      if (prev != doc.agents.end()) multi = prev->second.codex_multi_agent;
    }
  }
  if (record_credential) doc.configuration_keys[skey] = request.credential_ref;
  AgentState state;
  state.applied_binding = binding;
  state.connected = true;
  state.unmanaged_after_migration = false;
  state.full_access = request.full_access;
  state.model = binding.model;
  state.codex_multi_agent = multi;
  doc.agents[skey] = std::move(state);
  return doc.save();
}

// Puts one tool's entries of the settings back as they were in `snapshot`.
void revert_tool_settings(Settings& doc, const Settings& snapshot, const std::string& skey) {
  auto revert = [&](auto& now_map, const auto& then_map) {
    auto then = then_map.find(skey);
    if (then == then_map.end()) {
      now_map.erase(skey);
    } else {
      now_map[skey] = then->second;
    }
  };
  revert(doc.agents, snapshot.agents);
  revert(doc.configuration_keys, snapshot.configuration_keys);
}

// Undoes what one failed apply changed: the tool's own files come back from
// the recovery point; in the settings and the manifest only this tool's
// entries are put back, on the documents as they are now, so that changes
// others made meanwhile survive. When nothing else changed, the captured
// bytes are written back as they were.
// With `files_unchanged` the files are still as captured: only the settings
// held in memory are put back, and nothing is written.
Result<void> undo_tool(Engine& engine, const std::string& tool, const Settings& snapshot,
                       const ConfigurationRecovery& recovery, bool files_unchanged) {
  std::vector<std::string> failures;
  auto note = [&](std::size_t index, const KovraError& e) {
    failures.push_back(recovery.paths()[index].string() + ": " + e.message());
  };
  if (files_unchanged) {
    auto held = engine.settings->write();
    Settings& doc = *held;
    revert_tool_settings(doc, snapshot, settings_key(tool));
    return kovra_core::ok();
  }
  // The files that could not be put back keep their records in the
  // manifest: the way back from their pinned originals must stay.
  std::set<std::string> not_back;
  for (std::size_t i : {0u, 1u}) {
    if (auto r = recovery.restore_only(i); !r.ok()) {
      note(i, r.error());
      not_back.insert(recovery.paths()[i].string());
    }
  }

  // The manifest.
  [&] {
    auto before_text = recovery.captured(2);
    if (!before_text.ok()) return note(2, before_text.error());
    manifest::Manifest before;
    if (*before_text) {
      if (auto parsed = manifest::from_text(**before_text)) before = std::move(*parsed);
    }
    auto current = manifest::Manifest::load();
    if (!current.ok()) return note(2, current.error());
    manifest::Manifest reverted = std::move(*current);
    for (std::string_view id : manifest_ids(tool)) {
      if (auto now = reverted.files.find(std::string(id));
          now != reverted.files.end() && not_back.contains(now->second.path)) {
        continue;
      }
      auto was = before.files.find(std::string(id));
      if (was == before.files.end()) {
        reverted.files.erase(std::string(id));
      } else {
        reverted.files[std::string(id)] = was->second;
      }
    }
    Result<void> r = reverted == before ? recovery.restore_only(2) : reverted.save();
    if (!r.ok()) note(2, r.error());
  }();

  // The settings.
  {
    auto held = engine.settings->write();
    Settings& doc = *held;
    revert_tool_settings(doc, snapshot, settings_key(tool));
    Result<void> r = doc == snapshot ? recovery.restore_only(3) : doc.save();
    if (!r.ok()) note(3, r.error());
  }

  if (failures.empty()) return kovra_core::ok();
  std::string message;
  for (const std::string& f : failures) message += (message.empty() ? "" : "; ") + f;
  return KovraError(ErrorCode::ConfigRestoreFailed, message);
}

}  // namespace

std::string settings_key(std::string_view tool) {
  return tool == "claude" ? "claude_code" : std::string(tool);
}

ConfigTargetResult apply_target(Engine& engine, const std::string& operation_id,
                                const std::string& tool, const std::string& relay_base_url,
                                std::string_view key,
                                const kovra_app::desktop_config::ResolvedDesktopConfig& desktop,
                                const ConfigRequest& request, bool record_credential) {
  ConfigTargetResult result;
  result.agent = tool;
  const Settings snapshot = *engine.settings->read();
  const bool desktop_app = desktop_app_mode(tool, request);

  Result<void> capture_fault = step(engine, "capture");
  if (!capture_fault.ok()) {
    result.error = capture_fault.error();
    return result;
  }
  // An earlier write of the tool in this run that failed and could not put
  // its files back goes back first: this write's point and its record of the
  // original then hold the files as the user had them.
  if (Result<void> held = put_back_held_steps(tool, engine.vault); !held.ok()) {
    result.error = held.error();
    return result;
  }
  auto recovery = ConfigurationRecovery::capture(operation_id, tool, desktop_app);
  if (!recovery.ok()) {
    result.error = recovery.error();
    return result;
  }
  result.backup_id = recovery->backup_id();
  const std::string vault_handle = "tool-credential-" + tool + "-" + operation_id;
  // From here until the write is settled, a crash is rolled back at the next
  // start from the recovery point.
  if (auto marked = recovery->begin(vault_handle); !marked.ok()) {
    recovery->end();
    result.error = marked.error();
    return result;
  }

  Result<void> body = write_tool(engine, tool, relay_base_url, key, desktop, request,
                                 record_credential, vault_handle, desktop_app, result);
  if (body.ok()) {
    recovery->end();
    result.status = "success";
    result.verified = !desktop_app;
    result.applied_config = desktop.applied_version();
    return result;
  }

  KovraError masked = sanitize_error(body.error(), key);
  const KovraError::Json* report = masked.param("diagnostics_report");
  result.diagnostics_report =
      report && report->is_string() ? std::optional<std::string>(report->get<std::string>())
                                    : std::nullopt;
  // A write that failed before changing anything has nothing to put back;
  // writing the same bytes again could only fail the same way.
  const bool unchanged = recovery->unchanged();
  Result<void> undone = undo_tool(engine, tool, snapshot, *recovery, unchanged);
  if (undone.ok()) {
    result.rollback = unchanged ? "not_needed" : "restored";
    result.configuration_written = false;
  } else {
    result.rollback = "failed";
    masked.set("restore_error", Json(undone.error().message()));
  }
  result.error = std::move(masked);
  (void)engine.vault->remove(vault_handle);
  // A rollback that failed keeps its mark: the next start tries again.
  if (undone.ok()) {
    recovery->end();
  } else {
    recovery->hold();
  }
  return result;
}

Result<ConfigPreview> preview_locked(Engine& engine, const ConfigRequest& request) {
  const EngineServices& s = engine.services;
  for (const std::string& tool : request.target_tools) {
    if (s.ensure_unmanaged) {
      if (auto r = s.ensure_unmanaged(tool); !r.ok()) return std::move(r).error();
    }
  }
  if (auto r = validate_multi_agent(request.target_tools, request.codex_multi_agent); !r.ok()) {
    return std::move(r).error();
  }
  auto desktop = s.current_desktop_config();
  if (!desktop.ok()) return std::move(desktop).error();
  if (request.target_tools.empty() || request.target_tools.size() > 2 ||
      kovra_core::text::is_blank(request.model)) {
    return ambiguous("请选择目标工具与模型");
  }
  std::vector<std::string> seen;
  for (const std::string& tool : request.target_tools) {
    if (auto r = validate_agent(tool); !r.ok()) return std::move(r).error();
    if (std::find(seen.begin(), seen.end(), tool) != seen.end()) return ambiguous("目标工具重复");
    seen.push_back(tool);
  }
  auto policy = s.credential_metadata(request.credential_ref, request.model);
  if (!policy.ok()) return std::move(policy).error();
  if (request.claude_models) {
    if (kovra_core::text::is_blank(request.claude_models->default_model)) {
      return ambiguous("Claude 默认模型不能为空");
    }
    auto other = s.credential_metadata(request.credential_ref, request.claude_models->default_model);
    if (!other.ok()) return std::move(other).error();
  }
  const std::string settings_relay = engine.settings->read()->relay_base_url;
  const kovra_core::site::SiteConfig site = *engine.site->read();

  std::string relay;
  if (request.relay_line_id) {
    auto line = std::find_if(site.lines.begin(), site.lines.end(),
                             [&](const auto& l) { return l.id == *request.relay_line_id; });
    if (line == site.lines.end()) return ambiguous("所选线路已不在已发布配置中");
    relay = line->base_url;
  } else {
    const bool known = std::any_of(site.lines.begin(), site.lines.end(),
                                   [&](const auto& l) { return l.base_url == settings_relay; });
    relay = known ? settings_relay : site.relay_base_url;
  }
  const bool listed = std::any_of(site.lines.begin(), site.lines.end(), [&](const auto& l) {
    return kovra_core::text::trim_trailing_slashes(l.base_url) ==
           kovra_core::text::trim_trailing_slashes(relay);
  });
  if (!listed) return ambiguous("当前线路不在已发布配置中，请重新选择线路");

  const kovra_agents::ConnectSpec spec = make_spec(*desktop, request, relay, kKeyPlaceholder);
  ConfigPreview preview;
  std::map<std::string, std::optional<std::string>> fingerprints;
  for (const std::string& tool : request.target_tools) {
    auto planned = planned_files(tool, spec);
    if (!planned.ok()) return std::move(planned).error();
    ConfigTargetPreview target{tool, {}};
    for (const PlannedFile& p : *planned) {
      auto current = checked_read(p.path);
      if (!current.ok()) return std::move(current).error();
      target.files.push_back({p.path.string(), visible_plan(p.path, *current, spec),
                              visible_plan(p.path, p.content, spec), !current->has_value()});
      fingerprints[p.path.string()] =
          *current ? std::optional<std::string>(kovra_core::digest::sha256_hex(**current))
                   : std::nullopt;
    }
    preview.targets.push_back(std::move(target));
  }
  auto manifest_fp = fingerprint(kovra_core::paths::manifest_path());
  if (!manifest_fp.ok()) return std::move(manifest_fp).error();
  fingerprints[kovra_core::paths::manifest_path().string()] = *manifest_fp;

  const std::string id = operation_id();
  const std::int64_t now = now_seconds(engine);
  const std::int64_t expires = now + kPreviewLifetimeSeconds;
  if (request.target_tools == std::vector<std::string>{"codex"} && !request.codex_cli_only) {
    preview.warnings = {"保存后请重启 Codex App，使所选配置生效。"};
  } else {
    preview.warnings = {"应用前将保存本次操作备份；失败时尝试恢复操作前配置。",
                        "新配置在工具的新会话中生效；验证请求可能产生用量。",
                        "预览仅显示应用管理的非敏感字段；其他配置将予以保留。"};
  }
  PendingConfig pending{request, *desktop, relay, *policy, std::move(fingerprints), expires};
  engine.pending->insert(id, std::move(pending), now);

  preview.desktop_config = desktop->version();
  preview.preview_id = id;
  preview.credential_ref = request.credential_ref;
  preview.model = request.model;
  preview.relay_base_url = relay;
  preview.expires_at = expiry_text(expires, 0);
  return preview;
}

Result<ConfigApplyResult> apply_locked(Engine& engine, const std::string& preview_id,
                                       const std::optional<CodexAdmission>& admission) {
  const EngineServices& s = engine.services;
  std::optional<PendingConfig> taken = engine.pending->take(preview_id);
  if (!taken) return ambiguous("预览已失效，请重新预览并确认");
  const PendingConfig& pending = *taken;
  const ConfigRequest& request = pending.request;
  for (const std::string& tool : request.target_tools) {
    if (s.ensure_unmanaged) {
      if (auto r = s.ensure_unmanaged(tool); !r.ok()) return std::move(r).error();
    }
  }
  if (pending.expires_at <= now_seconds(engine)) return ambiguous("预览已过期，请重新确认");
  auto desktop = s.current_desktop_config();
  if (!desktop.ok()) return std::move(desktop).error();
  if (!(*desktop == pending.desktop_config)) {
    return KovraError(ErrorCode::DesktopConfigChanged, "平台配置版本已改变，请重新预览");
  }
  if (auto r = check_fingerprints(pending.fingerprints, "配置文件在预览后已改变，请重新预览"); !r.ok()) {
    return std::move(r).error();
  }
  auto policy = s.credential_metadata(request.credential_ref, request.model);
  if (!policy.ok()) return std::move(policy).error();
  if (*policy != pending.credential_policy) return ambiguous("密钥策略已改变，请重新预览");
  {
    auto site = engine.site->read();
    const bool line_ok = std::any_of(site->lines.begin(), site->lines.end(), [&](const auto& l) {
      return l.base_url == pending.relay_base_url &&
             (!request.relay_line_id || l.id == *request.relay_line_id);
    });
    if (!line_ok) return ambiguous("线路配置已改变，请重新预览");
  }
  auto secret = s.resolve_secret(request.credential_ref);
  if (!secret.ok()) return std::move(secret).error();
  const std::string_view key = secret->view();

  const bool desktop_only =
      request.target_tools == std::vector<std::string>{"codex"} && !request.codex_cli_only;
  if (!desktop_only) {
    auto models = s.relay_models(pending.relay_base_url, key);
    if (!models.ok()) return sanitize_error(std::move(models).error(), key);
    auto has = [&](const std::string& m) {
      return std::find(models->begin(), models->end(), m) != models->end();
    };
    if (!has(request.model)) {
      return KovraError(ErrorCode::GroupOrModelUnavailable, "所选密钥在线路上未返回此模型，请重新选择");
    }
    const bool wants_codex = std::find(request.target_tools.begin(), request.target_tools.end(),
                                       "codex") != request.target_tools.end();
    const CodexAdmission current{pending.relay_base_url, request.model,
                                 kovra_core::SecretString(key)};
    if (wants_codex && !(admission && *admission == current)) {
      if (auto r = s.relay_smoke(pending.relay_base_url, key, request.model); !r.ok()) {
        return sanitize_error(std::move(r).error(), key);
      }
    }
    if (request.claude_models && !has(request.claude_models->default_model)) {
      return KovraError(ErrorCode::GroupOrModelUnavailable, "Claude 默认模型不在所选密钥返回的目录中");
    }
  }
  if (auto r = check_fingerprints(pending.fingerprints, "保存期间配置已改变，请重新预览"); !r.ok()) {
    return std::move(r).error();
  }

  ConfigApplyResult out;
  out.operation_id = preview_id;
  for (const std::string& tool : request.target_tools) {
    bool changed = false;
    for (const fs::path& p : target_paths(tool)) {
      auto saved = pending.fingerprints.find(p.string());
      auto now = fingerprint(p);
      if (saved == pending.fingerprints.end() || !now.ok() || *now != saved->second) changed = true;
    }
    if (changed) {
      ConfigTargetResult skipped;
      skipped.agent = tool;
      skipped.error = ambiguous("此工具配置在保存期间已改变，请重新预览");
      out.targets.push_back(std::move(skipped));
      continue;
    }
    out.targets.push_back(apply_target(engine, preview_id, tool, pending.relay_base_url, key,
                                       pending.desktop_config, request, true));
  }

  const bool all_ok = std::all_of(out.targets.begin(), out.targets.end(),
                                  [](const auto& t) { return t.status == "success"; });
  if (request.make_default && all_ok && !out.targets.empty() && s.store_cli_key) {
    const std::optional<kovra_core::SecretString> previous =
        s.cli_key ? s.cli_key() : std::nullopt;
    const Settings rollback = *engine.settings->read();
    Result<void> stored = s.store_cli_key(key);
    if (stored.ok()) {
      auto held = engine.settings->write();
      const auto& ref = request.credential_ref;
      held->cli_key_id = ref.id;
      held->cli_key_source = ref.source;
      held->cli_key_issuer = ref.issuer;
      held->cli_key_subject = ref.subject.empty() ? std::nullopt : std::optional<std::string>(ref.subject);
      held->cli_key_masked = kovra_core::redact::prefix_suffix(key);
      stored = held->save();
    }
    if (stored.ok()) {
      out.default_updated = true;
    } else {
      KovraError e = stored.error();
      Result<void> undo_key = previous ? s.store_cli_key(previous->view())
                                       : (s.forget_cli_key ? s.forget_cli_key() : kovra_core::ok());
      if (!undo_key.ok()) e.set("default_restore_error", Json(undo_key.error().message()));
      auto held = engine.settings->write();
      held->cli_key_id = rollback.cli_key_id;
      held->cli_key_source = rollback.cli_key_source;
      held->cli_key_issuer = rollback.cli_key_issuer;
      held->cli_key_subject = rollback.cli_key_subject;
      held->cli_key_masked = rollback.cli_key_masked;
      if (auto saved = held->save(); !saved.ok()) {
        e.set("default_settings_restore_error", Json(saved.error().message()));
      }
      out.targets.back().error = sanitize_error(std::move(e), key);
    }
  }
  return out;
}

Result<ConfigTargetResult> reapply_tool_locked(Engine& engine, const std::string& tool,
                                               const std::string& line_id) {
  const EngineServices& s = engine.services;
  std::optional<AgentState> state;
  {
    auto held = engine.settings->read();
    auto it = held->agents.find(settings_key(tool));
    if (it != held->agents.end()) state = it->second;
  }
  if (state && state->applied_binding &&
      state->applied_binding->credential_ref.source == "local_provider") {
    return ambiguous("本地服务商不参与平台线路切换，请在密钥页的本地服务商中切换。");
  }
  if (tool == "gemini" || tool == "workbuddy" || tool == "antigravity" || tool == "claude_desktop") {
    if (s.reapply_additional_client) {
      if (!state || !state->applied_binding) return ambiguous("工具尚未连接");
      if (auto r = s.reapply_additional_client(tool, *state->applied_binding, line_id); !r.ok()) {
        return std::move(r).error();
      }
      ConfigTargetResult done;
      done.agent = tool;
      done.status = "success";
      done.configuration_written = true;
      done.verified = true;
      return done;
    }
  }
  auto desktop = s.current_desktop_config();
  if (!desktop.ok()) return std::move(desktop).error();
  if (auto r = validate_agent(tool); !r.ok()) return std::move(r).error();
  if (!state) return ambiguous("工具尚未连接");
  if (!state->applied_binding) return ambiguous("旧版配置缺少独立凭据记录，请先确认工具配置");
  const AppliedBinding binding = *state->applied_binding;
  auto secret = s.tool_secret(binding);
  if (!secret.ok()) return std::move(secret).error();
  const std::string_view key = secret->view();
  std::string base_url;
  {
    auto site = engine.site->read();
    auto line = std::find_if(site->lines.begin(), site->lines.end(),
                             [&](const auto& l) { return l.id == line_id; });
    if (line == site->lines.end()) return ambiguous("未知线路");
    base_url = line->base_url;
  }
  const bool codex = tool == "codex";
  const bool cli_only = codex && binding.verification != "configured" &&
                        !(s.codex_desktop_installed && s.codex_desktop_installed());
  ConfigRequest request;
  request.codex_multi_agent = state->codex_multi_agent;
  request.codex_cli_only = cli_only;
  request.target_tools = {tool};
  request.credential_ref = binding.credential_ref;
  request.model = binding.model;
  request.claude_models = binding.claude_models;
  request.relay_line_id = line_id;
  request.make_default = false;
  request.full_access = state->full_access;
  if (codex && cli_only) {
    auto models = s.relay_models(base_url, key);
    if (!models.ok()) return sanitize_error(std::move(models).error(), key);
    auto chosen = choose_model(*models, std::nullopt, {binding.model}, false);
    if (!chosen.ok()) return std::move(chosen).error();
    if (auto r = s.relay_smoke(base_url, key, binding.model); !r.ok()) {
      return sanitize_error(std::move(r).error(), key);
    }
  }
  return apply_target(engine, operation_id(), tool, base_url, key, *desktop, request, false);
}

namespace {

bool fatal(const KovraError& e) { return kovra_app::additional_clients::ends_line_search(e); }

std::optional<std::string> saved_model(const Settings& settings, std::string_view tool) {
  auto it = settings.agents.find(settings_key(tool));
  if (it == settings.agents.end()) return std::nullopt;
  if (it->second.applied_binding) return it->second.applied_binding->model;
  return it->second.model;
}

std::string last_verified_model(const Settings& settings, std::string_view tool, bool app_mode) {
  auto it = settings.agents.find(settings_key(tool));
  if (it == settings.agents.end() || !it->second.applied_binding) return {};
  const AppliedBinding& b = *it->second.applied_binding;
  if (b.verification == "passed" || (tool == "codex" && app_mode && b.verification == "configured")) {
    return b.model;
  }
  return {};
}

}  // namespace

Result<ConfigRunResult> configure(Engine& engine, const ConfigRunRequest& request) {
  if (auto r = validate_multi_agent(request.target_tools, request.codex_multi_agent); !r.ok()) {
    return std::move(r).error();
  }
  std::optional<kovra_app::state::ConfigLock::Guard> held;
  if (engine.config_lock != nullptr) held.emplace(engine.config_lock->lock());
  if (request.target_tools.empty() || request.target_tools.size() > 2) return ambiguous("请选择目标工具");
  for (const std::string& tool : request.target_tools) {
    if (auto r = validate_agent(tool); !r.ok()) return std::move(r).error();
    // Before any refresh: a tool under a connection mode is not ours to touch.
    if (engine.services.ensure_unmanaged) {
      if (auto r = engine.services.ensure_unmanaged(tool); !r.ok()) return std::move(r).error();
    }
  }
  if (request.expected_binding) {
    const KovraError changed = ambiguous("工具绑定已改变，请刷新工具信息后再切换。");
    if (request.target_tools.size() != 1) return changed;
    auto settings = engine.settings->read();
    auto it = settings->agents.find(settings_key(request.target_tools[0]));
    if (it == settings->agents.end() || !it->second.applied_binding ||
        !(*it->second.applied_binding == *request.expected_binding)) {
      return changed;
    }
  }
  if (engine.services.refresh_desktop_config) {
    if (auto r = engine.services.refresh_desktop_config(); !r.ok()) return std::move(r).error();
  }
  return configure_with_current_site(engine, request);
}

Result<ConfigRunResult> configure_with_current_site(Engine& engine, const ConfigRunRequest& request) {
  const EngineServices& s = engine.services;
  if (auto r = validate_multi_agent(request.target_tools, request.codex_multi_agent); !r.ok()) {
    return std::move(r).error();
  }
  for (const std::string& tool : request.target_tools) {
    if (s.ensure_unmanaged) {
      if (auto r = s.ensure_unmanaged(tool); !r.ok()) return std::move(r).error();
    }
  }
  const bool app_mode =
      request.target_tools == std::vector<std::string>{"codex"} && !request.codex_cli_only;
  auto desktop = s.current_desktop_config();
  if (!desktop.ok()) return std::move(desktop).error();

  std::optional<kovra_api::types::UserKey> auto_key;
  std::optional<EngineServices::Ref> credential = request.credential_ref;
  if (!credential) {
    if (!s.auto_credential) return ambiguous("自动密钥尚未准备完成，请重新配置");
    auto automatic = s.auto_credential(request.target_tools);
    if (!automatic.ok()) return std::move(automatic).error();
    credential = automatic->first;
    auto_key = automatic->second;
  }
  if (auto r = s.credential_metadata(*credential, ""); !r.ok()) return std::move(r).error();
  std::optional<kovra_api::types::UserKey> key_record;
  if (credential->source == "user") {
    if (auto_key) {
      key_record = auto_key;
    } else {
      if (!credential->id) return ambiguous("缺少密钥编号");
      if (!s.get_user_key) return ambiguous("缺少密钥编号");
      auto fetched = s.get_user_key(*credential->id);
      if (!fetched.ok()) return std::move(fetched).error();
      key_record = std::move(*fetched);
    }
  }
  const kovra_core::site::SiteConfig site = *engine.site->read();
  const Settings settings = *engine.settings->read();
  const auto has = [&](const char* t) {
    return std::find(request.target_tools.begin(), request.target_tools.end(), t) !=
           request.target_tools.end();
  };
  const bool wants_codex = has("codex");
  const bool wants_claude = has("claude");

  std::string chosen_url;
  if (request.relay_line_id) {
    auto line = std::find_if(site.lines.begin(), site.lines.end(),
                             [&](const auto& l) { return l.id == *request.relay_line_id; });
    if (line == site.lines.end()) return ambiguous("所选线路已不在已发布配置中");
    chosen_url = line->base_url;
  } else {
    const bool known = std::any_of(site.lines.begin(), site.lines.end(),
                                   [&](const auto& l) { return l.base_url == settings.relay_base_url; });
    chosen_url = known ? settings.relay_base_url : site.relay_base_url;
  }
  if (std::none_of(site.lines.begin(), site.lines.end(),
                   [&](const auto& l) { return l.base_url == chosen_url; })) {
    return ambiguous("当前线路不在已发布配置中");
  }
  auto secret = s.resolve_secret(*credential);
  if (!secret.ok()) return std::move(secret).error();
  const std::string_view key = secret->view();

  const std::string primary = wants_codex ? "codex" : "claude";
  const auto& published = desktop->published.config;
  const std::string primary_default =
      primary == "codex" ? published.codex.default_model : published.claude.default_model;
  const std::vector<std::string> preferred = {saved_model(settings, primary).value_or(""),
                                              request.preferred_model.value_or(""), primary_default};

  std::vector<const kovra_core::site::LineConfig*> candidates;
  for (const auto& l : site.lines) {
    if (l.base_url == chosen_url) {
      candidates.push_back(&l);
      break;
    }
  }
  if (!request.relay_line_id) {
    for (const auto& l : site.lines) {
      if (l.base_url != chosen_url) candidates.push_back(&l);
    }
  }

  std::optional<KovraError> last;
  const kovra_core::site::LineConfig* passed = nullptr;
  std::string model;
  std::optional<kovra_core::settings::ClaudeModels> claude_models;
  for (const auto* line : candidates) {
    std::vector<std::string> models;
    if (app_mode && request.model) {
      models = {*request.model};
    } else {
      auto listed = s.relay_models(line->base_url, key);
      if (!listed.ok()) {
        if (fatal(listed.error())) return sanitize_error(std::move(listed).error(), key);
        last = std::move(listed).error();
        continue;
      }
      models = std::move(*listed);
    }
    if (key_record && key_record->model_limits_enabled) {
      std::vector<std::string> allowed;
      std::string_view rest = key_record->model_limits;
      while (true) {
        const auto comma = rest.find(',');
        const std::string_view part = rest.substr(0, comma);
        std::string_view name = kovra_core::text::trim_start(part);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        allowed.emplace_back(name);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      std::erase_if(models, [&](const std::string& m) {
        return std::find(allowed.begin(), allowed.end(), m) == allowed.end();
      });
    }
    const std::vector<std::string> aliases = {primary_default, last_verified_model(settings, primary, app_mode)};
    auto picked = choose_model_with_aliases(models, request.model, preferred, !wants_codex, aliases);
    if (!picked.ok()) {
      last = std::move(picked).error();
      continue;
    }
    std::optional<kovra_core::settings::ClaudeModels> mapping;
    if (wants_claude) {
      if (request.claude_models) {
        mapping = request.claude_models;
      } else if (wants_codex && !request.model) {
        auto second = choose_model_with_aliases(
            models, std::nullopt, {saved_model(settings, "claude").value_or(""), published.claude.default_model},
            true, {published.claude.default_model, last_verified_model(settings, "claude", false)});
        if (!second.ok()) {
          last = std::move(second).error();
          continue;
        }
        mapping = kovra_core::settings::ClaudeModels{*second, *second, *second, *second};
      } else {
        mapping = kovra_core::settings::ClaudeModels{*picked, *picked, *picked, *picked};
      }
    }
    if (wants_codex && !app_mode) {
      if (auto r = s.relay_smoke(line->base_url, key, *picked); !r.ok()) {
        if (fatal(r.error())) return sanitize_error(std::move(r).error(), key);
        last = std::move(r).error();
        continue;
      }
    }
    if (wants_claude) {
      if (auto r = s.claude_messages(line->base_url, key, mapping->default_model); !r.ok()) {
        if (fatal(r.error())) return sanitize_error(std::move(r).error(), key);
        last = std::move(r).error();
        continue;
      }
    }
    passed = line;
    model = *picked;
    claude_models = mapping;
    break;
  }
  if (passed == nullptr) {
    KovraError e = last ? *last
                        : KovraError(ErrorCode::ApiError, "没有候选线路通过模型目录与工具 API 验证");
    return sanitize_error(std::move(e), key);
  }

  ConfigRequest next;
  next.codex_multi_agent = request.codex_multi_agent;
  next.codex_cli_only = request.codex_cli_only;
  next.target_tools = request.target_tools;
  next.credential_ref = *credential;
  next.model = model;
  next.claude_models = wants_claude ? claude_models : std::nullopt;
  next.relay_line_id = passed->id;
  next.make_default = request.make_default;
  next.full_access = request.full_access;
  auto preview = preview_locked(engine, next);
  if (!preview.ok()) return std::move(preview).error();
  std::optional<CodexAdmission> admission;
  if (!app_mode) admission = CodexAdmission{passed->base_url, model, kovra_core::SecretString(key)};
  auto applied = apply_locked(engine, preview->preview_id, admission);
  if (!applied.ok()) return std::move(applied).error();
  return ConfigRunResult{std::move(*preview), std::move(*applied), std::move(key_record)};
}

}  // namespace kovra_app::configuration
