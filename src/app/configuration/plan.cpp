/*
 * Computes what a connection would put into a tool's two files, without writing anything.
 * target_paths fixes the pair and its order, checked_read fetches the current contents, and
 * planned_files turns them, together with the ConnectSpec from make_spec, into the new texts in
 * that same order. visible_plan reduces such a text to what may be displayed, and fingerprint
 * hashes the present file so that a caller can notice a change. Files that cannot be parsed stop
 * the plan with ConfigAmbiguous instead of being replaced.
 */
#include "app/configuration/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "agents/claude.h"
#include "agents/codex.h"
#include "core/atomic.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/formats/json.h"
#include "core/paths.h"
#include "core/redact.h"
#include "core/text.h"

namespace kovra_app::configuration {

using kovra_core::ErrorCode;

namespace {

KovraError ambiguous(std::string message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::move(message));
}

std::optional<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The replace handler puts a substitute character where a string is not valid UTF-8; the default
// handler would throw there.
std::string pretty_line(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The search is case-sensitive and matches parts of a name: ANTHROPIC_AUTH_TOKEN is caught by
// TOKEN, ANTHROPIC_API_KEY by KEY, while ANTHROPIC_BASE_URL is not caught.
bool names_secret(std::string_view name) {
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD"}) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// The order is relied on: planned_files takes index 0 as the main configuration and index 1 as the
// credential or first-run file.
std::vector<std::filesystem::path> target_paths(std::string_view tool) {
  namespace paths = kovra_core::paths;
  if (tool == "codex") return {paths::codex_config_path(), paths::codex_auth_path()};
  if (tool == "gemini") return {paths::gemini_dir() / "settings.json", paths::gemini_dir() / ".env"};
  return {paths::claude_settings_path(), paths::claude_dir() / "config.json"};
}

Result<std::optional<std::string>> checked_read(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the path itself, so a link is refused even when it leads to a regular file.
  // When lstat fails, for instance because nothing is there, the decision is left to
  // read_optional.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return ambiguous("配置目标不是普通文件，已停止以保护现有数据");
  }
  return kovra_core::atomic::read_optional(path);
}

Result<std::optional<std::string>> fingerprint(const std::filesystem::path& path) {
  auto content = checked_read(path);
  if (!content.ok()) return std::move(content).error();
  // An absent file gives none and an empty file gives the digest of no bytes, so the two stay
  // distinguishable.
  if (!*content) return std::optional<std::string>();
  return std::optional<std::string>(kovra_core::digest::sha256_hex(**content));
}

std::string operation_id() {
  static std::atomic<std::uint64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // The counter keeps ids apart when two threads of one process ask within the same microsecond;
  // the pid does so between processes.
  const std::uint64_t n = counter.fetch_add(1);
  return std::to_string(micros) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

kovra_agents::ConnectSpec make_spec(const kovra_app::desktop_config::ResolvedDesktopConfig& config,
                                    const ConfigRequest& request, std::string_view relay_base_url,
                                    std::string_view key) {
  const auto& codex = config.published.config.codex;
  kovra_agents::ConnectSpec spec;
  spec.provider_id = codex.provider_id;
  spec.provider_name = codex.provider_name;
  spec.relay_base_url = std::string(relay_base_url);
  spec.key = kovra_core::SecretString(key);
  spec.model = request.model;
  spec.model_reasoning_effort = codex.model_reasoning_effort;
  spec.service_tier = codex.service_tier;
  spec.full_access = request.full_access;
  spec.codex_multi_agent = request.codex_multi_agent;
  // Without a separate choice for Claude, the one requested model fills all four model slots.
  spec.claude_models = request.claude_models
                           ? *request.claude_models
                           : kovra_core::settings::ClaudeModels{request.model, request.model,
                                                                request.model, request.model};
  return spec;
}

// The same reading, removal and printing as the Codex adapter's own write,
// so that the planned text is what its read-back finds.
Result<std::string> auth_plan(const std::optional<std::string>& existing) {
  // A missing auth.json is planned as the text of an empty object, so planned_files returns two
  // files for Codex in this case as well.
  if (!existing) return kovra_agents::codex::auth_json_text(Json::object());
  Result<kovra_core::json::Doc> parsed = kovra_core::json::parse(*existing);
  if (!parsed.ok()) return ambiguous("auth.json 无法解析，未修改原配置");
  // Valid JSON of another kind, such as a list, is refused too: the key removal below works on an
  // object, and replacing the value would lose the user's data.
  if (!parsed->value().is_object()) return ambiguous("auth.json 必须是 JSON 对象");
  Json object = std::move(*parsed).take();
  kovra_agents::codex::remove_openai_api_key(object);
  return kovra_agents::codex::auth_json_text(object);
}

Result<std::vector<PlannedFile>> planned_files(std::string_view tool,
                                               const kovra_agents::ConnectSpec& spec) {
  const std::vector<std::filesystem::path> files = target_paths(tool);
  // Both files are read and checked before anything is planned, so a link at either path fails the
  // whole plan.
  auto first = checked_read(files[0]);
  if (!first.ok()) return std::move(first).error();
  std::optional<std::string> current;
  if (*first) current = kovra_core::encoding::utf8_lossy(**first);
  auto second = checked_read(files[1]);
  if (!second.ok()) return std::move(second).error();

  if (tool == "codex") {
    auto plan = kovra_agents::codex::plan(current, spec);
    if (!plan.ok()) return std::move(plan).error();
    auto auth = auth_plan(*second);
    if (!auth.ok()) return std::move(auth).error();
    return std::vector<PlannedFile>{{files[0], std::move(plan->after)}, {files[1], std::move(*auth)}};
  }
  auto plan = kovra_agents::claude::plan(current, spec);
  if (!plan.ok()) return std::move(plan).error();
  Json config = Json::object();
  // An existing file must parse to an object, whose other entries are carried into the new text;
  // an absent one starts from the empty object.
  if (*second) {
    std::optional<Json> parsed = parse_json(**second);
    if (!parsed) return ambiguous("Claude 配置文件无法解析");
    if (!parsed->is_object()) return ambiguous("Claude 配置必须是 JSON 对象");
    config = std::move(*parsed);
  }
  // Added only when the name is missing. A value already there is kept, even null, because
  // contains looks at the name alone.
  if (!config.contains("primaryApiKey")) config["primaryApiKey"] = "any";
  return std::vector<PlannedFile>{{files[0], std::move(plan->text)}, {files[1], pretty_line(config)}};
}

std::string visible_plan(const std::filesystem::path& path, const std::optional<std::string>& content,
                         const kovra_agents::ConnectSpec& spec) {
  if (!content) return "文件尚不存在";
  // This test comes before any parsing, so the credential file's text does not reach the output in
  // any form.
  if (path == kovra_core::paths::codex_auth_path()) return "凭据文件（所有内容已隐藏）";
  const std::string_view key = spec.key.view();
  if (path == kovra_core::paths::codex_config_path()) {
    std::optional<std::string> managed =
        kovra_agents::codex::managed_preview(kovra_core::encoding::utf8_lossy(*content), spec.provider_id);
    // The key is masked in the managed part as well, since it can stand there as a plain value.
    return kovra_core::redact::mask_with_key(managed ? *managed : "配置文件无法解析", key,
                                             kHiddenValue);
  }
  std::optional<Json> parsed = parse_json(*content);
  if (!parsed || !parsed->is_object()) return "工具首次运行配置（其他内容已隐藏）";
  auto env = parsed->find("env");
  if (env == parsed->end() || !env->is_object()) return "工具首次运行配置（其他内容已隐藏）";
  Json view = Json::object();
  // Only the names listed here are copied out of env. Any other variable and everything outside
  // env is left out of the view, so a new setting stays hidden until it is added to this list.
  for (const char* name :
       {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL",
        "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
        "ANTHROPIC_DEFAULT_HAIKU_MODEL"}) {
    auto v = env->find(name);
    if (v == env->end()) continue;
    // Any name that speaks of a key, token, secret or password is hidden.
    view[name] = names_secret(name) ? Json(std::string(kHiddenValue)) : *v;
  }
  // A second pass over the finished text, for a key that sits under a name not caught by
  // names_secret, for example inside the base URL.
  return kovra_core::redact::mask_with_key(view.dump(2, ' ', false, Json::error_handler_t::replace),
                                           key, kHiddenValue);
}

}  // namespace kovra_app::configuration
