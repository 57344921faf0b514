#include "desktop/agent_commands.h"

#include <algorithm>

#include "agents/claude.h"
#include "agents/codex.h"
#include "agents/manifest.h"
#include "agents/ownership.h"
#include "app/configuration/app_engine.h"
#include "app/configuration/local_providers/modes.h"
#include "app/configuration/plan.h"
#include "app/configuration/point_marks.h"
#include "app/configuration/recovery.h"
#include "core/atomic.h"
#include "core/paths.h"
#include "core/rfc3339.h"
#include "desktop/kept_copies.h"
#include "desktop/key_commands.h"
#include "desktop/real_app_state.h"
#include "desktop/uninstall.h"

namespace kovra_desktop::agents {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::json::Json;
namespace json = kovra_core::json;
namespace manifest = kovra_agents::manifest;
namespace fs = std::filesystem;
namespace modes = kovra_app::configuration::local_providers::modes;

namespace {

// The secure-store entry that belongs to a tool's binding alone: the copy of
// a local provider's key.
std::optional<std::string> binding_secret(const App& app, const std::string& key) {
  auto settings = app.settings.read();
  auto it = settings->agents.find(key);
  if (it == settings->agents.end() || !it->second.applied_binding) return std::nullopt;
  const auto& binding = *it->second.applied_binding;
  if (binding.credential_ref.source != "local_provider" || binding.vault_handle.empty()) {
    return std::nullopt;
  }
  return binding.vault_handle;
}

// The secret of a binding, once the tool's state is forgotten and saved.
Result<void> forget_secret(App& app, const std::optional<std::string>& secret) {
  if (secret) KOVRA_TRY(app.vault->remove(*secret));
  return {};
}

// The honest answer when no record of a pinned original can be read: which
// record is damaged and where the copies from before the first connection
// are, instead of claiming that none was ever kept.
std::optional<KovraError> damaged_record() {
  const fs::path record = kovra_core::paths::manifest_path();
  std::vector<std::string> damaged;
  std::error_code ec;
  if (auto bytes = kovra_core::atomic::read_optional(record); !bytes.ok()) {
    damaged.push_back(record.string());
  } else if (*bytes && !manifest::from_text(**bytes)) {
    damaged.push_back(record.string());
  }
  const std::string aside_prefix = record.filename().string() + std::string(manifest::kUnreadableInfix);
  for (fs::directory_iterator it(record.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(aside_prefix)) damaged.push_back(it->path().string());
  }
  if (damaged.empty()) return std::nullopt;
  std::vector<std::string> copies;
  for (const fs::path& p : {kovra_core::paths::codex_config_path(), kovra_core::paths::codex_auth_path()}) {
    const fs::path copy = p.string() + ".kovra-original";
    if (fs::is_regular_file(fs::symlink_status(copy, ec))) copies.push_back(copy.string());
  }
  auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "" : "、") + i;
    return out;
  };
  std::string message = "接入记录已损坏（" + joined(damaged) +
                        "），无法确认首次接入前的原始配置，文件未做任何修改。";
  message += copies.empty()
                 ? std::string("没有找到首次接入前的副本。")
                 : "首次接入前的副本在 " + joined(copies) + "；可核对后把它复制回原处（去掉 .kovra-original）手动恢复。";
  KovraError e(ErrorCode::ConfigRestoreFailed, std::move(message));
  e.set("damaged", Json(damaged));
  e.set("copies", Json(copies));
  return e;
}

// When the file at `path` was last written; none when that cannot be read.
std::optional<fs::file_time_type> written_at(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

// Which record of each lost write is damaged, and where its copies are.
std::string lost_writes_text(const std::vector<cfg::KeptPoint>& lost) {
  std::string out;
  for (const cfg::KeptPoint& p : lost) {
    out += "上次中断的接入未能回滚：" + p.problem + "。该次接入前的副本原样保留在 " +
           p.folder.string();
    std::string copies;
    for (const cfg::KeptCopy& c : p.copies) {
      copies += (copies.empty() ? "" : "、") + c.copy.filename().string();
      if (c.original) copies += "（" + c.original->string() + "）";
    }
    if (!copies.empty()) out += "：" + copies;
    out += "，未做改动。";
  }
  return out;
}

KovraError lost_writes_error(const std::vector<cfg::KeptPoint>& lost, std::string_view what) {
  KovraError e(ErrorCode::ConfigRestoreFailed, std::string(what) + lost_writes_text(lost));
  Json points = Json::array();
  for (const cfg::KeptPoint& p : lost) points.push_back(cfg::kept_point_json(p));
  e.set("points", std::move(points));
  return e;
}

// Where the pages take the connection out of config.toml when no copy from
// before can: a disconnect, which needs the record of a connection.
constexpr std::string_view kTakeConnectionOut =
    "要移除中转连接，可在“诊断与维护”页选择 Codex，用“断开接入”断开（若提示没有找到连接记录，先在“工具”页重新连接 Codex "
    "一次，再断开）。";

// What a refusal adds while config.toml still carries the connection.
std::string connection_left_text(std::string_view provider_id) {
  if (!config_carries(provider_id)) return "";
  return "Codex 配置文件 " + kovra_core::paths::codex_config_path().string() + " 仍带有中转连接。" +
         std::string(kTakeConnectionOut);
}

// The refusal of a restore that has nothing to put back: which record is
// damaged and where the copies are, or kNothingToRestore; while config.toml
// carries the connection, where to take it out. None when there is a copy.
std::optional<KovraError> nothing_to_restore(const manifest::Manifest& m,
                                             const LostCodexWrites& lost) {
  if (kovra_agents::codex::has_pinned_original(m) || !lost.copies.empty()) return std::nullopt;
  if (auto damaged = damaged_record()) return damaged;
  const std::string left = connection_left_text(lost.provider_id);
  if (!lost.points.empty()) {
    return lost_writes_error(
        lost.points, "没有找到首次接入前的原始副本，无法恢复原始配置；文件未做任何修改。" + left);
  }
  return KovraError(ErrorCode::ConfigRestoreFailed, std::string(kNothingToRestore) + left);
}

// Whether the manifest records a copy of the file `id` names that is a way
// back: a pinned copy, of config.toml one without the connection to
// `provider_id` or one the record says the user had routed so by hand.
bool recorded_way_back(const manifest::Manifest& m, std::string_view id, std::string_view provider_id) {
  std::vector<std::string_view> ids{id};
  if (id == manifest::kCodexConfig) ids.push_back(manifest::kCodexConfigOriginal);
  for (std::string_view entry : ids) {
    auto it = m.files.find(std::string(entry));
    if (it == m.files.end() || !it->second.pinned_original) continue;
    if (id != manifest::kCodexConfig || it->second.pinned_connected_by_user ||
        !kovra_agents::codex::copy_carries_connection(*it->second.pinned_original, provider_id)) {
      return true;
    }
  }
  return false;
}

// The kept points of Codex's writes that start-up could not roll back.
std::vector<cfg::KeptPoint> codex_kept_points() {
  std::vector<cfg::KeptPoint> out;
  for (cfg::KeptPoint& p : cfg::kept_points()) {
    if (p.tool == "codex") out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

UnrecordedOriginals unrecorded_originals(const manifest::Manifest& m, std::string_view provider_id) {
  UnrecordedOriginals out;
  for (std::string_view id : {manifest::kCodexConfig, manifest::kCodexAuth, manifest::kCodexConfigOriginal}) {
    if (m.files.contains(std::string(id))) return out;
  }
  if (!config_carries(provider_id)) return out;
  return originals_beside({kovra_core::paths::codex_config_path(), kovra_core::paths::codex_auth_path()});
}

UnrecordedOriginals originals_beside(const std::vector<fs::path>& files) {
  UnrecordedOriginals out;
  std::string named;
  for (const fs::path& file : files) {
    std::optional<kovra_core::backup::BackupRecord> copy = kovra_agents::ownership::earlier_original(file);
    if (!copy) continue;
    named += copy->backup.string() + "\n" + copy->sha256 + "\n";
    out.copies.push_back(std::move(*copy));
  }
  if (!out.copies.empty()) out.confirm = kovra_core::backup::sha256_hex(named);
  return out;
}

KovraError unconfirmed_originals(const UnrecordedOriginals& originals) {
  std::vector<std::string> copies;
  std::string joined;
  for (const auto& c : originals.copies) {
    copies.push_back(c.backup.string());
    joined += (joined.empty() ? "" : "、") + c.backup.string();
  }
  std::string why = "没有找到 Codex 的接入记录";
  if (auto damaged = damaged_record()) {
    std::string records;
    for (const std::string& d : damaged->param("damaged")->get<std::vector<std::string>>()) {
      records += (records.empty() ? "" : "、") + d;
    }
    why = "Codex 的接入记录已损坏（" + records + "）";
  }
  KovraError e(ErrorCode::ConfigRestoreFailed,
               why + "，无法核对首次接入前的副本 " + joined +
                   " 是否完整；文件未做任何修改。请核对这些副本，确认无误后可用它们恢复原始配置。");
  e.set("copies", Json(copies));
  e.set("confirm", Json(originals.confirm));
  return e;
}

bool config_carries(std::string_view provider_id) {
  if (provider_id.empty()) return false;
  auto now = kovra_core::atomic::read_optional(kovra_core::paths::codex_config_path());
  return now.ok() && *now && kovra_agents::codex::carries_connection(**now, provider_id);
}

Result<void> forget_state(App& app, const std::string& key) {
  KOVRA_TRY(app.update_settings([&](kovra_core::settings::Settings& s) { s.agents.erase(key); }));
  return {};
}

Result<void> whole_tool_step(App& app, std::string_view tool, const std::string& key,
                             const std::function<Result<void>()>& body) {
  std::optional<kovra_core::settings::AgentState> was;
  {
    auto settings = app.settings.read();
    if (auto it = settings->agents.find(key); it != settings->agents.end()) was = it->second;
  }
  Result<void> step = cfg::as_whole_step(tool, body);
  if (step.ok()) return step;
  auto settings = app.settings.write();
  if (was) {
    settings->agents[key] = *was;
  } else {
    settings->agents.erase(key);
  }
  return step;
}

cfg::Engine engine_for(App& app, const AgentCommandOptions& options) {
  cfg::Engine engine = cfg::engine_for_app(app, keys::context(app));
  engine.services.ensure_unmanaged = [&app](std::string_view tool) {
    return ensure_unmanaged(app, tool);
  };
  if (options.adjust_engine) options.adjust_engine(engine);
  return engine;
}

Result<void> ensure_unmanaged(const App& app, std::string_view tool) {
  return kovra_app::configuration::local_providers::modes::ensure_unmanaged(app, tool);
}

Result<cfg::ConfigPreview> preview_agent_config(App& app, cfg::Engine& engine,
                                                const cfg::ConfigRequest& request) {
  KOVRA_TRY(cfg::validate_multi_agent(request.target_tools, request.codex_multi_agent));
  auto held = app.config_lock.lock();
  KOVRA_TRY(app.refresh_desktop_config_locked(false));
  return cfg::preview_locked(engine, request);
}

Result<cfg::ConfigApplyResult> apply_agent_config(App& app, cfg::Engine& engine,
                                                  const std::string& preview_id) {
  auto held = app.config_lock.lock();
  return cfg::apply_locked(engine, preview_id, std::nullopt);
}

Json run_result_json(const cfg::ConfigRunResult& run) {
  Json out = Json::object();
  out["preview"] = json::write(run.preview);
  out["result"] = run.result.to_json();
  out["key"] = run.key ? json::write(*run.key) : Json(nullptr);
  return out;
}

Result<kovra_app::agents::ConnectResult> connect_agent(
    App& app, const kovra_app::agents::ConnectRequest& request) {
  return kovra_app::agents::connect(app, keys::context(app), request);
}

Result<void> disconnect_agent(App& app, std::string_view agent, bool keep_provider_id) {
  // A tool these adapters do not own would lose its state and secret while
  // its files kept the connection.
  KOVRA_TRY(cfg::validate_agent(agent));
  auto held = app.config_lock.lock();
  KOVRA_TRY(ensure_unmanaged(app, agent));
  const std::string key = cfg::settings_key(agent);
  const std::optional<std::string> secret = binding_secret(app, key);
  // Read while the tool's state still names it.
  const std::string provider = agent == "codex" ? KOVRA_TRY(app.configured_codex_provider_id()) : std::string();
  // The files, the manifest and the settings change as one whole step.
  KOVRA_TRY(whole_tool_step(app, agent, key, [&]() -> Result<void> {
    manifest::Manifest m = KOVRA_TRY(manifest::Manifest::load());
    if (agent == "codex") {
      KOVRA_TRY(kovra_agents::codex::disconnect(provider, m, keep_provider_id && !secret));
      // Values recorded before the connection that themselves hold a key
      // this application put there would leave Codex on the relay, told as
      // disconnected: the step is undone instead. A relay table the user
      // had before, with a key of theirs, is theirs and comes back.
      const fs::path config_path = kovra_core::paths::codex_config_path();
      auto now = kovra_core::atomic::read_optional(config_path);
      if (now.ok() && *now && kovra_agents::codex::carries_connection(**now, provider) &&
          holds_key_of_ours(app, **now, config_path)) {
        const std::string path = kovra_core::paths::codex_config_path().string();
        return KovraError(ErrorCode::ConfigAmbiguous,
                          "断开后 Codex 配置文件 " + path +
                              " 仍会带有中转连接（接入前记录的值本身带有中转密钥），已撤回本次断开，文件未做任何修改。"
                              "可在“诊断与维护”页选择 Codex，用“恢复原始配置”从首次接入前的副本恢复。")
            .with("path", path);
      }
    } else {
      KOVRA_TRY(kovra_agents::claude::disconnect(m));
    }
    KOVRA_TRY(forget_state(app, key));
    // The copies of the connected files beside them keep no key (the keys
    // stay in the secure store): a copy left holding one would keep the
    // connection's key in the tool's folder under a disconnect told as done,
    // so the step is undone instead.
    const std::vector<fs::path> left = clean_tool_copies(app, agent);
    if (left.empty()) return {};
    std::string named;
    std::vector<std::string> paths;
    for (const fs::path& p : left) {
      named += (named.empty() ? "" : "、") + p.string();
      paths.push_back(p.string());
    }
    return KovraError(ErrorCode::ConfigRestoreFailed,
                      std::string("断开接入未完成：") + (agent == "codex" ? "Codex" : "Claude Code") +
                          " 文件旁保留的副本仍含本应用写入的密钥，未能清除，已撤回本次断开：" + named +
                          "。请检查磁盘空间后重试。")
        .with("copies", paths);
  }));
  KOVRA_TRY(forget_secret(app, secret));
  // The connection a lost write left in config.toml is out now: that
  // write's point has nothing left to put back, and its copies stay.
  if (agent == "codex") {
    auto now = kovra_core::atomic::read_optional(kovra_core::paths::codex_config_path());
    if (now.ok() && !(*now && kovra_agents::codex::carries_connection(**now, provider))) {
      LostCodexWrites lost;
      lost.provider_id = provider;
      lost.points = codex_kept_points();
      (void)settle_lost_writes(lost, "disconnect_agent");
    }
  }
  return {};
}

namespace {

std::optional<CopyOfFile> candidate_at(const fs::path& copy) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(copy, ec))) return std::nullopt;
  auto bytes = kovra_core::atomic::read_optional(copy);
  if (!bytes.ok() || !*bytes) return std::nullopt;
  return CopyOfFile{copy, std::move(**bytes), std::nullopt, std::nullopt};
}

// Whether the point's copy of the manifest, as it was just before the cut
// short write, records `id`: then the point's copy of that file is what an
// earlier connection wrote, not the user's own. A copy of the manifest that
// cannot be read says nothing, and counts as recording it.
bool recorded_before(const cfg::KeptPoint& point, std::string_view id) {
  const fs::path record = kovra_core::paths::manifest_path().lexically_normal();
  for (const cfg::KeptCopy& c : point.copies) {
    if (!c.original || c.original->lexically_normal() != record) continue;
    auto bytes = kovra_core::atomic::read_optional(c.copy);
    if (!bytes.ok() || !*bytes) return true;
    if ((*bytes)->empty()) return false;  // there was no manifest
    const auto before = manifest::from_text(**bytes);
    return !before || before->files.contains(std::string(id));
  }
  return true;
}

std::optional<CopyOfFile> point_copy_of(const cfg::KeptPoint& point, const fs::path& file) {
  for (const cfg::KeptCopy& c : point.copies) {
    if (!c.original || c.original->lexically_normal() != file.lexically_normal()) continue;
    auto out = candidate_at(c.copy);
    if (out) {
      out->sha256 = c.sha256;
      out->original_exists = c.original_exists;
    }
    return out;
  }
  return std::nullopt;
}

// Whether auth.json's text holds the global key a connection takes out.
bool holds_global_key(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc.ok() || !doc->value().is_object()) return false;
  const Json& v = doc->value();
  return v.contains("OPENAI_API_KEY") && v["OPENAI_API_KEY"].is_string();
}

// Whether the lost write of `point` changed `file`: its log says so (each
// change is logged before it is made, so a log that does not name the file
// says the write never changed it); or, the log lost, the file shows it:
// config.toml still carries the connection to `provider_id`, auth.json has
// lost the global key the point's copy holds, the one change a connection
// makes to it.
bool touched(const cfg::KeptPoint& point, const fs::path& file, std::string_view provider_id) {
  if (const std::optional<bool> logged = cfg::logged_change(point.folder, file)) return *logged;
  auto now = kovra_core::atomic::read_optional(file);
  if (!now.ok()) return true;  // cannot tell: as before, the copy is the way back
  if (file.lexically_normal() != kovra_core::paths::codex_auth_path().lexically_normal()) {
    return *now && kovra_agents::codex::carries_connection(**now, provider_id);
  }
  const std::optional<CopyOfFile> copy = point_copy_of(point, file);
  return copy && holds_global_key(copy->bytes) && !(*now && holds_global_key(**now));
}

bool whole(const CopyOfFile& c, const std::string& digest) {
  return kovra_core::backup::sha256_hex(c.bytes) == digest;
}

kovra_core::backup::BackupRecord record_of(const fs::path& file, const CopyOfFile& c,
                                           std::optional<bool> original_exists) {
  kovra_core::backup::BackupRecord r;
  r.original = file;
  r.backup = c.copy;
  r.sha256 = kovra_core::backup::sha256_hex(c.bytes);
  r.created_at = kovra_core::rfc3339::format_local(kovra_core::rfc3339::now());
  r.pinned = c.copy.filename().string().ends_with(".kovra-original");
  // A copy no record describes is empty for a file that did not exist, as
  // both kinds of copy are made of one.
  r.original_exists = original_exists.value_or(!c.bytes.empty());
  return r;
}

// Whether `bytes`, a copy of `file` that stands for an existing file, read
// as that file's format: TOML for config.toml, JSON for auth.json.
bool reads_as_its_format(const fs::path& file, const std::string& bytes) {
  if (file.filename() == "auth.json") return json::parse(bytes).ok();
  if (file.filename() == "config.toml") return kovra_core::toml::Document::parse(bytes).ok();
  return true;
}

}  // namespace

// Both copies were made of the same bytes, just before the write changed the
// file: a storage fault that cuts one short leaves the beginning of the
// other. Copies that differ otherwise cannot be told apart. Without a digest
// the bytes chosen must still read as the file's format: a copy cut short,
// alone or with its twin cut the same way, is no way back.
std::variant<std::monostate, kovra_core::backup::BackupRecord, CopiesDisagree, CopyDamaged> choose_way_back(
    const fs::path& file, const std::optional<CopyOfFile>& pinned, const std::optional<CopyOfFile>& point) {
  if (!pinned && !point) return std::monostate{};
  const std::optional<bool> exists = point ? point->original_exists : std::nullopt;
  if (point && point->sha256) {
    if (whole(*point, *point->sha256)) return record_of(file, *point, exists);
    if (pinned && whole(*pinned, *point->sha256)) return record_of(file, *pinned, exists);
    return CopiesDisagree{file, pinned ? std::optional<fs::path>(pinned->copy) : std::nullopt, point->copy};
  }
  const auto checked = [&](kovra_core::backup::BackupRecord r)
      -> std::variant<std::monostate, kovra_core::backup::BackupRecord, CopiesDisagree, CopyDamaged> {
    const CopyOfFile& taken = pinned && r.backup == pinned->copy ? *pinned : *point;
    if (!r.original_exists || reads_as_its_format(file, taken.bytes)) return r;
    CopyDamaged damaged{file, {}};
    if (pinned) damaged.copies.push_back(pinned->copy);
    if (point) damaged.copies.push_back(point->copy);
    return damaged;
  };
  if (!point) return checked(record_of(file, *pinned, std::nullopt));
  if (!pinned) return checked(record_of(file, *point, exists));
  const std::string& a = pinned->bytes;
  const std::string& b = point->bytes;
  if (a == b) return checked(record_of(file, *point, exists));
  if (a.size() < b.size() && b.starts_with(a)) return checked(record_of(file, *point, exists));
  if (b.size() < a.size() && a.starts_with(b)) return checked(record_of(file, *pinned, exists));
  return CopiesDisagree{file, pinned->copy, point->copy};
}

LostCodexWrites lost_codex_writes(std::string_view provider_id) {
  LostCodexWrites out;
  out.provider_id = std::string(provider_id);
  out.points = codex_kept_points();
  // Each lost write ran from its mark to the last change its log records;
  // the copies it pinned were written in between. A copy from before is
  // older, from before an earlier connection; one from after was pinned by
  // a later connection, whose record a restore or disconnect since has used
  // up: neither is used.
  struct Span {
    fs::file_time_type from, to;
    const cfg::KeptPoint* point;
  };
  std::vector<Span> spans;
  for (const cfg::KeptPoint& p : out.points) {
    const auto from = written_at(p.folder / std::string(cfg::kInProgressName));
    const auto to = written_at(p.folder / std::string(cfg::kWrittenName));
    if (from && to) spans.push_back({*from, *to, &p});
  }
  const std::pair<fs::path, std::string_view> files[] = {
      {kovra_core::paths::codex_config_path(), manifest::kCodexConfig},
      {kovra_core::paths::codex_auth_path(), manifest::kCodexAuth}};
  for (const auto& [path, id] : files) {
    const fs::path& file = path;
    // The copy pinned beside the file by one of the lost writes, and that
    // write's own copy of the file; without a pinned copy, the copy of the
    // first lost write that found the file unrecorded, the user's own.
    // A file no lost write changed is left as it is, as the restore of a
    // record leaves a file it does not record: what is there now is the
    // user's or the tool's (a login since, refreshed tokens).
    std::optional<CopyOfFile> pinned;
    const cfg::KeptPoint* from = nullptr;
    if (auto beside = kovra_agents::codex::pinned_copy_beside(file)) {
      if (const auto taken = written_at(beside->backup)) {
        for (const Span& s : spans) {
          if (s.from <= *taken && *taken <= s.to) {
            if (touched(*s.point, file, provider_id)) {
              pinned = candidate_at(beside->backup);
              from = s.point;
            }
            break;
          }
        }
      }
    }
    if (std::any_of(out.points.begin(), out.points.end(),
                    [&](const cfg::KeptPoint& p) { return touched(p, file, provider_id); })) {
      out.changed.push_back(file);
    }
    std::optional<CopyOfFile> own;
    if (from != nullptr) {
      // Compared with the pinned copy even where it is an earlier
      // connection's output: the two are then alike, and the check below
      // refuses what still carries the connection.
      own = point_copy_of(*from, file);
    } else {
      for (const cfg::KeptPoint& p : out.points) {
        if (recorded_before(p, id) || !touched(p, file, provider_id)) continue;
        if ((own = point_copy_of(p, file))) break;
      }
    }
    auto chosen = choose_way_back(file, pinned, own);
    if (auto* r = std::get_if<kovra_core::backup::BackupRecord>(&chosen)) {
      // A copy of config.toml that still runs on this system's provider is
      // no way back to the user's own: the file is left without one.
      if (id == manifest::kCodexConfig && !provider_id.empty()) {
        auto bytes = kovra_core::atomic::read_optional(r->backup);
        if (!bytes.ok() || (*bytes && kovra_agents::codex::carries_connection(**bytes, provider_id))) continue;
      }
      out.copies.push_back(std::move(*r));
    } else if (auto* d = std::get_if<CopiesDisagree>(&chosen)) {
      out.disagree.push_back(std::move(*d));
    } else if (auto* d = std::get_if<CopyDamaged>(&chosen)) {
      out.damaged.push_back(std::move(*d));
    }
  }
  return out;
}

std::optional<KovraError> copies_disagree(const manifest::Manifest& m, const LostCodexWrites& lost) {
  std::vector<std::string> named;
  std::string text;
  // A copy the manifest records is the way back of that file instead.
  const auto recorded = [&](const fs::path& file) {
    const std::string_view id = file == kovra_core::paths::codex_config_path() ? manifest::kCodexConfig
                                                                               : manifest::kCodexAuth;
    return recorded_way_back(m, id, lost.provider_id);
  };
  bool damaged = false;
  for (const CopyDamaged& d : lost.damaged) {
    if (recorded(d.file)) continue;
    damaged = true;
    std::string joined;
    for (const fs::path& c : d.copies) {
      joined += (joined.empty() ? "" : " 与 ") + c.string();
      named.push_back(c.string());
    }
    text += d.file.string() + " 的首次接入前副本 " + joined + " 不是完整的 " +
            (d.file.filename() == "auth.json" ? "JSON" : "TOML") + " 文件（可能已被截断），也没有校验值可以核对；";
  }
  for (const CopiesDisagree& d : lost.disagree) {
    if (recorded(d.file)) continue;
    std::vector<std::string> both;
    if (d.pinned) both.push_back(d.pinned->string());
    both.push_back(d.point.string());
    std::string joined;
    for (const std::string& c : both) joined += (joined.empty() ? "" : " 与 ") + c;
    text += d.file.string() + " 的首次接入前副本 " + joined + (d.pinned ? " 内容不一致" : " 与恢复记录不符") +
            "，无法确认哪一份完整；";
    named.insert(named.end(), both.begin(), both.end());
  }
  if (named.empty()) return std::nullopt;
  KovraError e(ErrorCode::ConfigRestoreFailed,
               text + "文件未做任何修改。请核对这些副本，把完整的一份复制回原处。");
  e.set("copies", Json(named));
  if (damaged) e.set("damaged", Json(true));
  return e;
}

std::vector<std::string> files_without_way_back(const manifest::Manifest& m, const LostCodexWrites& lost) {
  if (lost.points.empty()) return kovra_agents::codex::files_without_copy(m, lost.copies, lost.provider_id);
  // A write cut short may have changed either file, recorded or not.
  std::vector<std::string> out;
  bool any = false;
  for (const auto& [path, id] : {std::pair{kovra_core::paths::codex_config_path(), manifest::kCodexConfig},
                                 std::pair{kovra_core::paths::codex_auth_path(), manifest::kCodexAuth}}) {
    const fs::path file = path;
    auto it = m.files.find(std::string(id));
    const bool changed = it != m.files.end() ||
                         std::find(lost.changed.begin(), lost.changed.end(), file) != lost.changed.end();
    bool way = recorded_way_back(m, id, lost.provider_id);
    way = way || std::any_of(lost.copies.begin(), lost.copies.end(),
                             [&](const kovra_core::backup::BackupRecord& r) { return r.original == file; });
    any = any || way;
    if (!way && changed) out.push_back(file.string());
  }
  return any ? out : std::vector<std::string>{};
}

std::optional<KovraError> connection_stays(const std::vector<kovra_agents::codex::RestoreTarget>& targets,
                                           const LostCodexWrites& lost) {
  const fs::path config = kovra_core::paths::codex_config_path();
  for (const auto& t : targets) {
    // A copy of it is put back, and no such copy carries the connection
    // (restore_targets leaves those out).
    if (t.record.original.lexically_normal() == config.lexically_normal()) return std::nullopt;
  }
  if (!config_carries(lost.provider_id)) return std::nullopt;
  const std::string what =
      "Codex 配置文件 " + config.string() +
      " 带有中转连接，而首次接入前的副本中没有不带中转连接的一份，恢复后 Codex 仍会使用中转接入，因此未做恢复；文件未做任何修改。" +
      std::string(kTakeConnectionOut);
  KovraError e = lost.points.empty() ? KovraError(ErrorCode::ConfigRestoreFailed, what)
                                     : lost_writes_error(lost.points, what);
  e.set("path", Json(config.string()));
  return e;
}

bool settle_lost_writes(const LostCodexWrites& lost, std::string_view by) {
  // The connection is still there: the point is what tells of it.
  if (config_carries(lost.provider_id)) return false;
  bool all = true;
  for (const cfg::KeptPoint& p : lost.points) {
    Json note = Json::object();
    note["by"] = std::string(by);
    Json used = Json::array();
    for (const auto& c : lost.copies) {
      Json item = Json::object();
      item["file"] = c.original.string();
      item["copy"] = c.backup.string();
      used.push_back(std::move(item));
    }
    note["restored_from"] = std::move(used);
    all = cfg::settle_kept_point(p, std::move(note)).ok() && all;
  }
  return all;
}

Result<std::optional<KeptEdits>> keep_codex_edits(const std::vector<kovra_agents::codex::RestoreTarget>& targets,
                                                  const LostCodexWrites& lost) {
  std::vector<fs::path> edited;
  for (const auto& t : targets) {
    const fs::path& file = t.record.original;
    // A link or a folder is refused by the restore itself.
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
    const std::optional<std::string> now = KOVRA_TRY(kovra_core::atomic::read_optional(file));
    if (!now) continue;
    if (t.record.original_exists) {
      auto copy = kovra_core::atomic::read_optional(t.record.backup);
      if (copy.ok() && *copy && **copy == *now) continue;  // put back as it is
    }
    const std::string digest = kovra_core::backup::sha256_hex(*now);
    bool ours = t.written_sha256 == digest;
    for (const cfg::KeptPoint& p : lost.points) {
      const auto logged = cfg::logged_digests(p.folder, file);
      ours = ours || std::find(logged.begin(), logged.end(), digest) != logged.end();
    }
    // A later write merged a change of the user's or the tool's into what it
    // recorded as its own.
    if (t.user_changed) ours = false;
    if (!ours) edited.push_back(file);
  }
  if (edited.empty()) return std::optional<KeptEdits>();
  const std::string op = cfg::operation_id();
  const fs::path folder = modes::recovery_root() / op;
  auto failed = [&](KovraError e) -> Result<std::optional<KeptEdits>> {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return e;
  };
  auto captured = cfg::OperationBackup::capture_at(folder, op, edited);
  if (!captured.ok()) return failed(std::move(captured).error());
  if (auto marked = modes::mark_replaced(folder, "codex"); !marked.ok()) return failed(std::move(marked).error());
  return std::optional<KeptEdits>(KeptEdits{folder, modes::replaced_note(folder, captured->files, edited)});
}

void after_kept_edits(const std::optional<KeptEdits>& kept, const Result<void>& step) {
  if (!kept) return;
  if (step.ok()) {
    modes::prune_replaced("codex");
    return;
  }
  // The files stay as the step left them until the next start puts them
  // back: the copy stays with them.
  if (step.error().param("restore_error") != nullptr) return;
  std::error_code ec;
  fs::remove_all(kept->folder, ec);
}

namespace {

std::string settled_text(const LostCodexWrites& lost, bool settled) {
  std::string out;
  for (const cfg::KeptPoint& p : lost.points) {
    out += settled ? "上次中断的接入已一并处理，该次接入前的副本仍保留在 " + p.folder.string() + "。"
                   : "上次中断的接入未能标记为已处理，其提示可能仍会显示；该次接入前的副本仍保留在 " +
                         p.folder.string() + "。";
  }
  return out;
}

}  // namespace

Result<Json> restore_agent_original(App& app, std::string_view agent, const std::vector<std::string>& confirmed) {
  KOVRA_TRY(cfg::validate_agent(agent));
  auto held = app.config_lock.lock();
  KOVRA_TRY(ensure_unmanaged(app, agent));
  manifest::Manifest m = KOVRA_TRY(manifest::Manifest::load());
  // Claude Code has no pinned originals of its own to put back.
  if (agent != "codex") return Json(nullptr);
  const std::string provider = KOVRA_TRY(app.configured_codex_provider_id());
  LostCodexWrites lost = lost_codex_writes(provider);
  if (auto refused = copies_disagree(m, lost)) return *refused;
  // The record of the connection is gone: the copies from before it are
  // put back once the user has confirmed them.
  bool from_unrecorded = false;
  if (lost.points.empty() && lost.copies.empty()) {
    UnrecordedOriginals originals = unrecorded_originals(m, provider);
    if (!originals.copies.empty()) {
      if (!originals.confirmed_by(confirmed)) {
        return unconfirmed_originals(originals);
      }
      lost.copies = std::move(originals.copies);
      from_unrecorded = true;
    }
  }
  // Answering success here would tell the user the files are back when
  // nothing, or only one of them, was put back.
  if (auto refused = nothing_to_restore(m, lost)) return *refused;
  if (const auto without = files_without_way_back(m, lost); !without.empty() && !lost.points.empty()) {
    std::string names;
    for (const std::string& p : without) names += (names.empty() ? "" : "、") + p;
    KovraError e = lost_writes_error(lost.points, "没有 " + names + " 首次接入前的副本，无法完整恢复原始配置；文件未做任何修改。");
    e.set("paths", Json(without));
    return e;
  }
  const std::vector<kovra_agents::codex::RestoreTarget> targets =
      kovra_agents::codex::restore_targets(m, lost.copies, provider);
  // Without a copy for each file the restore itself refuses, and says why.
  if (!targets.empty() || kovra_agents::codex::files_without_copy(m, lost.copies, provider).empty()) {
    if (auto refused = connection_stays(targets, lost)) return *refused;
  }
  const std::optional<KeptEdits> kept = KOVRA_TRY(keep_codex_edits(targets, lost));
  const std::optional<std::string> secret = binding_secret(app, "codex");
  Result<void> step = whole_tool_step(app, "codex", "codex", [&]() -> Result<void> {
    KOVRA_TRY(kovra_agents::codex::restore_original(m, lost.copies, provider));
    return forget_state(app, "codex");
  });
  after_kept_edits(kept, step);
  if (!step.ok()) return std::move(step).error();
  KOVRA_TRY(forget_secret(app, secret));
  (void)clean_tool_copies(app, "codex");
  // The files the restore replaced are kept for the user's edits in them,
  // not for a key this application wrote there.
  std::string uncleaned;
  if (kept) {
    for (const fs::path& left : clean_kept_edits(app, "codex", kept->folder)) {
      uncleaned += (uncleaned.empty() ? "" : "、") + left.string();
    }
  }
  if (!uncleaned.empty()) uncleaned = "其中这些副本仍含本应用写入的密钥，未能清除，请手动删除其中的密钥：" + uncleaned + "。";
  if (lost.points.empty() && !kept && !from_unrecorded) return Json(nullptr);
  std::string message;
  if (from_unrecorded) {
    std::string from;
    for (const auto& c : lost.copies) {
      from += (from.empty() ? "" : "，") + c.original.filename().string() + " 取自 " + c.backup.string();
    }
    message = "已用确认过的首次接入前副本恢复 Codex 配置（" + from + "）。";
  } else if (lost.points.empty()) {
    message = "已从首次接入前的原始副本恢复 Codex 配置。";
  } else {
    // The files are back: the points of the lost writes are done with.
    const bool settled = settle_lost_writes(lost, "restore_agent_original");
    message = "已从首次接入前的副本恢复 Codex 配置";
    std::string from;
    for (const auto& c : lost.copies) {
      from += (from.empty() ? "" : "，") + c.original.filename().string() + " 取自 " + c.backup.string();
    }
    message += (from.empty() ? "。" : "（" + from + "）。") + settled_text(lost, settled);
  }
  Json out = Json::object();
  out["message"] = message + (kept ? kept->note + uncleaned : "");
  Json points = Json::array();
  for (const cfg::KeptPoint& p : lost.points) points.push_back(cfg::kept_point_json(p));
  out["points"] = std::move(points);
  if (kept) out["kept_copy"] = kept->folder.string();
  return out;
}

}  // namespace kovra_desktop::agents

namespace kovra_desktop::agents {

std::vector<std::string> confirmed_copies(const commands::Args& a) {
  if (!a.value("acceptCopies").is_array()) return {};
  return a.text_list("acceptCopies");
}

}  // namespace kovra_desktop::agents

namespace kovra_desktop {

using commands::Args;
using commands::Json;

void register_agent_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state,
                             const agents::AgentCommandOptions& options) {
  namespace cfg = kovra_app::configuration;
  namespace json = kovra_core::json;
  using kovra_core::Result;
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  if (!real) return;
  std::shared_ptr<kovra_app::state::App> app = real->app();

  table.set_handler("preview_agent_config", [app, options](const Args& a) -> Result<Json> {
    const auto request = a.record<cfg::ConfigRequest>("req");
    cfg::Engine engine = agents::engine_for(*app, options);
    return json::write(KOVRA_TRY(agents::preview_agent_config(*app, engine, request)));
  });
  table.set_handler("apply_agent_config", [app, options](const Args& a) -> Result<Json> {
    const std::string id = a.text("previewId");
    cfg::Engine engine = agents::engine_for(*app, options);
    return KOVRA_TRY(agents::apply_agent_config(*app, engine, id)).to_json();
  });
  table.set_handler("configure_agent", [app, options](const Args& a) -> Result<Json> {
    const auto request = a.record<cfg::ConfigRunRequest>("req");
    cfg::Engine engine = agents::engine_for(*app, options);
    return agents::run_result_json(KOVRA_TRY(cfg::configure(engine, request)));
  });
  table.set_handler("connect_agent", [app](const Args& a) -> Result<Json> {
    const auto request = a.record<kovra_app::agents::ConnectRequest>("req");
    return json::write(KOVRA_TRY(agents::connect_agent(*app, request)));
  });
  table.set_handler("disconnect_agent", [app](const Args& a) -> Result<Json> {
    const std::string agent = a.text("agent");
    const bool keep = a.boolean("keepProviderId");
    KOVRA_TRY(agents::disconnect_agent(*app, agent, keep));
    return Json(nullptr);
  });
  table.set_handler("restore_agent_original", [app](const Args& a) -> Result<Json> {
    return agents::restore_agent_original(*app, a.text("agent"), agents::confirmed_copies(a));
  });
  table.set_handler("uninstall_revert", [app](const Args& a) -> Result<Json> {
    Json lines = Json::array();
    const auto confirmed = agents::confirmed_copies(a);
    for (auto& line : KOVRA_TRY(agents::uninstall_revert(*app, nullptr, confirmed))) lines.push_back(std::move(line));
    return lines;
  });
}

}  // namespace kovra_desktop
