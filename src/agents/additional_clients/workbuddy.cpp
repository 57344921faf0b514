#include "agents/additional_clients/workbuddy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "agents/additional_clients/client_json.h"
#include "core/atomic.h"
#include "core/backup.h"
#include "core/encoding.h"
#include "core/paths.h"
#include "platform/app_locations.h"

namespace kovra_agents::additional_clients::workbuddy {

namespace fs = std::filesystem;
using kovra_core::KovraError;
using kovra_core::json::Json;

namespace {

const char* set_value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

bool owned(const Json& row) {
  const Json* tags = member(row, "tags");
  if (tags == nullptr || !tags->is_array()) return false;
  return std::any_of(tags->begin(), tags->end(), [](const Json& t) {
    return t.is_string() && t.get_ref<const std::string&>() == kManagedTag;
  });
}

bool has_id(const Json& row, std::string_view id) {
  const Json* v = member(row, "id");
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == id;
}

bool any_row_with_id(const Json& doc, std::string_view id) {
  const Json& list = rows(doc);
  return std::any_of(list.begin(), list.end(), [&](const Json& row) { return has_id(row, id); });
}

std::string sort_id(const Json& projection) {
  const Json& id = projection["id"];
  return id.is_string() ? id.get<std::string>() : std::string();
}

}  // namespace

fs::path directory() {
  if (const char* v = set_value("WORKBUDDY_CONFIG_DIR")) return fs::path(v);
  if (const char* v = set_value("CODEBUDDY_CONFIG_DIR")) return fs::path(v);
  return kovra_core::paths::home_dir() / ".workbuddy";
}

Result<fs::path> resolved_directory(const fs::path& path) {
  if (!path.is_absolute()) return refusal("WorkBuddy 配置目录必须是绝对路径。");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return KovraError::io(err);
    if (!path.has_filename() || !path.has_parent_path() || path.parent_path() == path) {
      return refusal("WorkBuddy 配置目录无效。");
    }
    const fs::path parent = KOVRA_TRY(resolved_directory(path.parent_path()));
    return parent / path.filename();
  }
  if (::stat(path.c_str(), &st) != 0) {
    return refusal("WorkBuddy 配置目录无法访问，请检查目录联接的目标是否存在。");
  }
  if (!S_ISDIR(st.st_mode)) return refusal("WorkBuddy 配置路径不是目录。");
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return refusal("无法解析 WorkBuddy 配置目录。");
  return canonical;
}

Result<void> unchanged_directory(const fs::path& configured, const fs::path& expected) {
  const fs::path now = KOVRA_TRY(resolved_directory(configured));
  if (now != expected) return refusal("WorkBuddy 配置目录位置在操作期间发生变化，请重试。");
  return kovra_core::ok();
}

Result<Json> document(const std::optional<std::string>& content) {
  if (!content) return Json::array();
  if (content->size() > kMaxModelsBytes) return refusal("WorkBuddy 模型配置过大，已保留原文件。");
  if (content->starts_with("\xEF\xBB\xBF")) return refusal("WorkBuddy 模型配置无法解析，已保留原文件。");
  auto parsed = kovra_core::json::parse(*content);
  if (!parsed.ok()) return refusal("WorkBuddy 模型配置无法解析，已保留原文件。");
  Json doc = std::move(parsed).value().take();
  if (doc.is_array()) return doc;
  if (const Json* models = member(doc, "models"); models != nullptr && models->is_array()) return doc;
  return refusal("WorkBuddy 模型配置格式不支持，已保留原文件。");
}

Json& rows(Json& doc) { return doc.is_array() ? doc : doc["models"]; }
const Json& rows(const Json& doc) { return doc.is_array() ? doc : doc["models"]; }

Result<ConfigurationTarget> inspect() {
  ConfigurationTarget target;
  target.directory = directory();
  target.resolved = KOVRA_TRY(resolved_directory(target.directory));
  target.current = KOVRA_TRY(read(target.path()));
  KOVRA_TRY(document(target.current));
  KOVRA_TRY(unchanged_directory(target.directory, target.resolved));
  return target;
}

Result<std::string> rows_fingerprint(const std::optional<std::string>& content) {
  const Json doc = KOVRA_TRY(document(content));
  std::vector<Json> projections;
  for (const Json& row : rows(doc)) {
    if (!owned(row)) continue;
    Json p = Json::object();
    for (const char* name : {"id", "url", "apiKey", "useCustomProtocol", "disabled"}) p[name] = copy_at(row, {name});
    projections.push_back(std::move(p));
  }
  if (projections.empty()) return refusal("WorkBuddy 的助手接入配置已移除。");
  std::stable_sort(projections.begin(), projections.end(),
                   [](const Json& a, const Json& b) { return sort_id(a) < sort_id(b); });
  const std::string compact = KOVRA_TRY(kovra_core::json::to_compact(Json(std::move(projections))));
  return kovra_core::backup::sha256_hex(compact);
}

Result<std::string> fingerprint() {
  const fs::path configured = directory();
  const fs::path resolved = KOVRA_TRY(resolved_directory(configured));
  const std::optional<std::string> current = KOVRA_TRY(read(resolved / "models.json"));
  KOVRA_TRY(unchanged_directory(configured, resolved));
  return rows_fingerprint(current);
}

Result<std::string> target_fingerprint_of(const fs::path& path, const std::optional<std::string>& content) {
  const std::string& name = path.native();
  if (!kovra_core::encoding::is_valid_utf8(name)) {
    return KovraError::from_json(std::string(kovra_core::json::kInvalidPathMessage));
  }
  // Written by hand: a 4 MiB file would otherwise become four million JSON
  // numbers before it is hashed.
  std::string text = "[";
  text += KOVRA_TRY(kovra_core::json::to_compact(Json(name)));
  if (!content) {
    text += ",null]";
  } else {
    text.reserve(text.size() + content->size() * 4 + 8);
    text += ",[";
    for (std::size_t i = 0; i < content->size(); ++i) {
      if (i != 0) text += ',';
      const auto byte = static_cast<unsigned char>((*content)[i]);
      if (byte >= 100) text += static_cast<char>('0' + byte / 100);
      if (byte >= 10) text += static_cast<char>('0' + byte / 10 % 10);
      text += static_cast<char>('0' + byte % 10);
    }
    text += "]]";
  }
  return kovra_core::backup::sha256_hex(text);
}

Result<std::string> target_fingerprint() {
  const ConfigurationTarget target = KOVRA_TRY(inspect());
  return target_fingerprint_of(target.path(), target.current);
}

Result<std::string> plan(const std::optional<std::string>& current, std::string_view base_url, std::string_view key,
                         std::string_view model) {
  Json doc = KOVRA_TRY(document(current));
  Json& list = rows(doc);
  std::optional<std::size_t> position;
  std::size_t matches = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (has_id(list[i], model)) {
      ++matches;
      position = i;
    }
  }
  if (matches > 1) return refusal("WorkBuddy 中存在重复模型编号，请先整理重复项。");
  Json row = Json::object();
  if (position) {
    if (!owned(list[*position])) return refusal("WorkBuddy 已有同名模型，请先检查原配置。");
    row = list[*position];
  }
  row["id"] = std::string(model);
  row["name"] = "kovrani \xC2\xB7 " + std::string(model);
  row["url"] = std::string(kovra_core::text::trim_trailing_slashes(base_url)) + "/v1/chat/completions";
  row["apiKey"] = std::string(key);
  row["vendor"] = "Custom";
  row["useCustomProtocol"] = false;
  row["supportsToolCall"] = true;
  row["disabled"] = false;
  Json tags = Json::array();
  if (const Json* old = member(row, "tags"); old != nullptr && old->is_array()) {
    for (const Json& t : *old) {
      if (t.is_string() && t.get_ref<const std::string&>().starts_with(kManagedTagPrefix)) continue;
      tags.push_back(t);
    }
  }
  for (std::string_view tag : {std::string_view("custom"), kManagedTag}) {
    const bool present = std::any_of(tags.begin(), tags.end(), [&](const Json& t) {
      return t.is_string() && t.get_ref<const std::string&>() == tag;
    });
    if (!present) tags.push_back(std::string(tag));
  }
  row["tags"] = std::move(tags);
  if (position) {
    list[*position] = std::move(row);
  } else {
    list.push_back(std::move(row));
  }
  if (doc.is_object()) {
    if (auto it = doc.find("availableModels"); it != doc.end() && it->is_array()) {
      const bool listed = std::any_of(it->begin(), it->end(), [&](const Json& m) {
        return m.is_string() && m.get_ref<const std::string&>() == model;
      });
      if (!listed) it->push_back(std::string(model));
    }
  }
  return kovra_core::json::to_pretty(doc);
}

Result<ConfigUndo> ConfigurationTarget::apply_with_previous(std::string_view base_url, std::string_view key,
                                                            std::string_view model,
                                                            const std::optional<ConfigUndo>& previous) && {
  const fs::path file = path();
  const UndoFile* entry = nullptr;
  if (previous) {
    for (const UndoFile& e : previous->files) {
      if (e.path == file) {
        entry = &e;
        break;
      }
      std::error_code a;
      std::error_code b;
      const fs::path ca = fs::canonical(e.path, a);
      const fs::path cb = fs::canonical(file, b);
      if (!a && !b && ca == cb) {
        entry = &e;
        break;
      }
    }
  }
  if (entry != nullptr) {
    if (current != std::optional<std::string>(entry->written)) {
      return refusal("WorkBuddy 配置已由其他程序修改，未覆盖；请先恢复或检查配置。");
    }
    const Json now = KOVRA_TRY(document(current));
    if (any_row_with_id(now, model)) {
      const Json before = KOVRA_TRY(document(entry->original));
      if (any_row_with_id(before, model)) return refusal("WorkBuddy 原始配置已有同名模型，未覆盖。");
    }
  } else {
    const Json now = KOVRA_TRY(document(current));
    if (any_row_with_id(now, model)) return refusal("WorkBuddy 已有同名模型且无法确认归属，请先检查原配置。");
  }
  // A reconnection replaces what the earlier one wrote: the plan starts from
  // the file as it was before (the file still holds exactly what was
  // written), so the earlier row and its key do not stay behind.
  const std::optional<std::string>& base = entry != nullptr ? entry->original : current;
  const std::string planned = KOVRA_TRY(plan(base, base_url, key, model));
  KOVRA_TRY(unchanged_directory(directory, resolved));
  test_hooks::run_before_recheck(file);
  const std::optional<std::string> again = KOVRA_TRY(read(file));
  if (again != current) return refusal("WorkBuddy 配置正在变化，请重试。");
  const auto bits = original_bits(file, current);
  KOVRA_TRY(kovra_core::atomic::write_atomic(file, planned, true));
  return ConfigUndo({UndoFile{file, current, planned, bits}});
}

Detection detect() { return workbuddy_detection::detect(); }

}  // namespace kovra_agents::additional_clients::workbuddy

namespace kovra_agents::additional_clients::workbuddy_detection {

namespace fs = std::filesystem;

Detection detect() {
  for (const fs::path& candidate : kovra_platform::app_locations::current().workbuddy) {
    if (!candidate.is_absolute()) continue;
    std::error_code ec;
    const fs::file_status status = fs::status(candidate, ec);
    if (ec || !(fs::is_regular_file(status) || fs::is_directory(status))) continue;
    Detection d;
    d.installed = true;
    d.path = candidate.string();
    d.evidence = {std::string(kEvidence)};
    // The version file inside the app's own folder; a single-file app has none.
    if (fs::is_directory(status)) {
      auto content = kovra_core::atomic::read_optional(candidate / "version");
      if (content.ok() && *content && kovra_core::encoding::is_valid_utf8(**content)) {
        const std::string_view v = kovra_core::text::trim(**content);
        if (!v.empty() && v.size() <= 95 && !kovra_core::text::has_control(v)) d.version = std::string(v);
      }
    }
    return d;
  }
  return Detection{};
}

}  // namespace kovra_agents::additional_clients::workbuddy_detection
