#include "app/configuration/local_providers/client_entries.h"

#include <algorithm>
#include <array>

#include "core/formats/jsonc.h"
#include "core/text.h"

namespace kovra_app::configuration::local_providers::clients {

using kovra_core::ErrorCode;
using kovra_core::KovraError;

namespace {

KovraError refuse(std::string_view message) {
  return KovraError::make(ErrorCode::ConfigAmbiguous, std::string(message));
}

struct FormatRule {
  std::string_view client;
  std::string_view fallback;
  std::array<std::string_view, 4> accepted;
};

constexpr std::string_view kAll[] = {"openai_chat", "openai_responses", "anthropic", "gemini_native"};

constexpr FormatRule kRules[] = {
    {"opencode", "openai_chat", {kAll[0], kAll[1], kAll[2], kAll[3]}},
    {"openclaw", "openai_chat", {kAll[0], kAll[1], kAll[2], kAll[3]}},
    {"kimi", "openai_chat", {kAll[0], kAll[1], kAll[2], kAll[3]}},
    {"pi", "openai_chat", {kAll[0], kAll[1], kAll[2], kAll[3]}},
    {"omp", "openai_chat", {kAll[0], kAll[1], kAll[2], kAll[3]}},
    {"mcode", "openai_chat", {kAll[0], kAll[1], kAll[2]}},
    {"qoder", "openai_chat", {kAll[0], kAll[1], kAll[2]}},
    {"qoder_cn", "openai_chat", {kAll[0], kAll[1], kAll[2]}},
    {"zcode", "openai_chat", {kAll[0], kAll[1], kAll[2]}},
    {"hermes", "openai_chat", {kAll[0], kAll[1], kAll[2]}},
    {"copilot", "openai_chat", {kAll[0], kAll[1], kAll[2]}},
    {"dsh", "openai_chat", {kAll[0], kAll[1], kAll[2]}},
    {"workbuddy", "openai_chat", {kAll[0]}},
    {"codebuddy", "openai_chat", {kAll[0]}},
    {"codex", "openai_responses", {kAll[1]}},
    {"grokbuild", "openai_responses", {kAll[1]}},
    {"claude", "anthropic", {kAll[2]}},
    {"claude_desktop", "anthropic", {kAll[2]}},
    {"gemini", "gemini_native", {kAll[3]}},
    {"antigravity", "gemini_native", {kAll[3]}},
};

bool has_reference(std::string_view value) {
  return value.find("{env:") != std::string_view::npos ||
         value.find("{file:") != std::string_view::npos;
}

bool array_holds_entry(const Json& list) {
  return std::any_of(list.begin(), list.end(), [](const Json& item) {
    return item.is_string() && item.get<std::string>() == kOpenCodeEntry;
  });
}

}  // namespace

Result<std::string> api_format(std::string_view client, const std::optional<std::string>& requested) {
  const FormatRule* rule = nullptr;
  for (const auto& r : kRules) {
    if (r.client == client) rule = &r;
  }
  if (rule == nullptr) return refuse(kUnsupportedProviderClientMessage);
  const std::string_view candidate =
      requested && !requested->empty() ? std::string_view(*requested) : rule->fallback;
  for (std::string_view accepted : rule->accepted) {
    if (!accepted.empty() && accepted == candidate) return std::string(candidate);
  }
  return refuse(kIncompatibleFormatMessage);
}

std::string package(std::string_view api_format) {
  if (api_format == "openai_responses") return "@ai-sdk/openai";
  if (api_format == "anthropic") return "@ai-sdk/anthropic";
  if (api_format == "gemini_native") return "@ai-sdk/google";
  return "@ai-sdk/openai-compatible";
}

Result<std::string> opencode_plan(const std::optional<std::string>& current,
                                  const kovra_core::settings::LocalProvider& provider,
                                  std::string_view secret, bool bound) {
  if (has_reference(provider.base_url) || has_reference(provider.model) || has_reference(secret)) {
    return refuse(kOpenCodeReferenceMessage);
  }
  auto doc = KOVRA_TRY(kovra_core::jsonc::JsoncDocument::parse(current ? *current : "{}"));
  Json value = doc.value();
  const std::string entry(kOpenCodeEntry);
  for (const char* table : {"provider", "providers"}) {
    auto it = value.find(table);
    if (it != value.end() && !it->is_object()) return refuse(kOpenCodeNotObjectMessage);
  }
  if (auto shadow = value.find("providers"); shadow != value.end() && shadow->contains(entry)) {
    return refuse(kOpenCodeSameNameMessage);
  }
  if (auto own = value.find("provider"); !bound && own != value.end() && own->contains(entry)) {
    return refuse(kOpenCodeSameNameMessage);
  }
  if (auto disabled = value.find("disabled_providers"); disabled != value.end()) {
    if (!disabled->is_array() || array_holds_entry(*disabled)) return refuse(kOpenCodeListsMessage);
  }
  if (auto enabled = value.find("enabled_providers"); enabled != value.end()) {
    if (!enabled->is_array() || enabled->empty() || !array_holds_entry(*enabled)) {
      return refuse(kOpenCodeListsMessage);
    }
  }
  if (!value.contains("provider")) value["provider"] = Json::object();
  const std::string format = KOVRA_TRY(api_format("opencode", provider.api_format));
  Json models = Json::object();
  models[provider.model] = Json::object({{"name", provider.model}});
  Json options = Json::object();
  options["baseURL"] = provider.base_url;
  options["apiKey"] = std::string(secret);
  Json item = Json::object();
  item["name"] = provider.name;
  item["npm"] = package(format);
  item["options"] = std::move(options);
  item["models"] = std::move(models);
  value["provider"][entry] = std::move(item);
  value["model"] = entry + "/" + provider.model;
  // A new file is written as plain pretty JSON.
  if (!current) return kovra_core::json::to_pretty(value);
  KOVRA_TRY(doc.apply(std::move(value)));
  return doc.validated_source();
}

std::string env_name(std::string_view line) {
  std::string_view rest = kovra_core::text::trim(line);
  if (rest.size() >= 7 && rest.starts_with("export ")) rest.remove_prefix(7);
  return std::string(kovra_core::text::trim(rest.substr(0, rest.find('='))));
}

bool managed_env_line(std::string_view line) {
  const std::string name = env_name(line);
  return name == "GEMINI_API_KEY" || name == "GOOGLE_GEMINI_BASE_URL" || name == "GEMINI_MODEL" ||
         name == "GOOGLE_GENAI_USE_VERTEXAI";
}

Result<Json> json_object(const std::optional<std::string>& text) {
  auto doc = kovra_core::json::parse(text ? std::string_view(*text) : std::string_view("{}"));
  if (!doc.ok()) return refuse(kGeminiInvalidJsonMessage);
  if (!doc->value().is_object()) return refuse(kGeminiNotObjectMessage);
  return std::move(*doc).take();
}

}  // namespace kovra_app::configuration::local_providers::clients
