#include "app/additional_clients/verify_gemini.h"

#include <chrono>

#include "app/additional_clients/probe.h"
#include "core/net/sse.h"
#include "core/text.h"

namespace kovra_app::additional_clients {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;
namespace http = kovra_core::http;

namespace {

KovraError err(ErrorCode code, std::string_view message) {
  return KovraError(code, std::string(message));
}

bool model_is_plain(std::string_view model) {
  for (char c : model) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool is_event_stream(const std::optional<std::string_view>& content_type, bool ignore_case) {
  if (!content_type) return false;
  for (char c : *content_type) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  constexpr std::string_view kType = "text/event-stream";
  if (content_type->size() < kType.size()) return false;
  const std::string_view head = content_type->substr(0, kType.size());
  return ignore_case ? kovra_core::text::ascii_lower(head) == kType : head == kType;
}

std::string_view trim_trailing_slashes(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return base_url;
}

KovraError status_error(int status, std::string message) {
  ErrorCode code = ErrorCode::ApiError;
  if (status == 401 || status == 403) code = ErrorCode::ApiKeyInvalid;
  if (status == 429) code = ErrorCode::RateLimited;
  return KovraError(code, std::move(message));
}

Result<GeminiFlags> gemini_event(const Json& document) {
  if (document.is_object()) {
    auto error = document.find("error");
    const bool blocked = document.contains(Json::json_pointer("/promptFeedback/blockReason"));
    if ((error != document.end() && !error->is_null()) || blocked) {
      return err(ErrorCode::ApiError, "Gemini 返回错误或拦截了连接测试。");
    }
  }
  GeminiFlags flags;
  if (!document.is_object()) return flags;
  auto candidates = document.find("candidates");
  if (candidates == document.end() || !candidates->is_array()) return flags;
  for (const Json& candidate : *candidates) {
    if (!candidate.is_object()) continue;
    auto reason = candidate.find("finishReason");
    if (reason != candidate.end() && reason->is_string()) {
      if (reason->get_ref<const std::string&>() != "STOP") {
        return err(ErrorCode::ApiError, "Gemini 验证响应未正常完成。");
      }
      flags.finished = true;
    }
    const Json::json_pointer parts_path("/content/parts");
    if (!candidate.contains(parts_path)) continue;
    const Json& parts = candidate.at(parts_path);
    if (!parts.is_array()) continue;
    for (const Json& part : parts) {
      if (!part.is_object()) continue;
      auto thought = part.find("thought");
      if (thought != part.end() && *thought == true) continue;
      auto text = part.find("text");
      if (text != part.end() && text->is_string() &&
          !kovra_core::text::is_blank(text->get_ref<const std::string&>())) {
        flags.answered = true;
        break;
      }
    }
  }
  return flags;
}

Result<void> verify_gemini(std::string_view base_url, std::string_view key, std::string_view model,
                           http::ClientOptions options) {
  if (!model_is_plain(model)) {
    return err(ErrorCode::ConfigAmbiguous, "Gemini 模型标识不能包含路径或特殊字符。");
  }
  Json body = Json::object();
  body["contents"] = Json::array(
      {Json::object({{"role", "user"}, {"parts", Json::array({{{"text", "Reply exactly: OK"}}})}})});
  body["generationConfig"] = Json::object(
      {{"responseModalities", Json::array({"TEXT"})}, {"maxOutputTokens", 2048}, {"candidateCount", 1}});
  const std::string url = std::string(trim_trailing_slashes(base_url)) + "/v1beta/models/" +
                          std::string(model) + ":streamGenerateContent?alt=sse";
  http::Request request = http::Request::post(url, body.dump());
  request.header("x-goog-api-key", std::string(key)).header("accept", "text/event-stream");

  ProbeSpec spec;
  spec.timeout = std::chrono::seconds(30);
  spec.no_response = "Gemini 原生接口连接失败。";
  spec.interrupted = "Gemini 流式响应中断。";
  spec.status_prefix = "Gemini 原生流式接口验证失败（HTTP ";
  spec.status_suffix = "）";
  spec.whole_too_large = err(ErrorCode::ConfigAmbiguous, "Gemini 响应超出验证限制。");
  kovra_core::sse::Parser parser(kProbeReadLimit,
                                 {ErrorCode::ApiError, "Gemini 流式响应超出验证限制。",
                                  "Gemini 流式事件无效。", "Gemini 流式响应不完整。"});
  GeminiFlags state;
  auto on_events = [&](const std::vector<kovra_core::sse::Event>& events) -> Result<bool> {
    for (const kovra_core::sse::Event& e : events) {
      Json doc = Json::parse(e.data, nullptr, /*allow_exceptions=*/false);
      if (doc.is_discarded()) return err(ErrorCode::ConfigAmbiguous, "Gemini 流式事件无效。");
      const GeminiFlags flags = KOVRA_TRY(gemini_event(doc));
      state.answered |= flags.answered;
      state.finished |= flags.finished;
    }
    // The rest of the body is never read once a finish is seen.
    return state.finished;
  };
  const ProbeRead read = KOVRA_TRY(run_probe(std::move(options), request, spec, parser, on_events));
  if (!read.streamed) {
    Json doc = Json::parse(read.whole, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return err(ErrorCode::ConfigAmbiguous, "Gemini 返回无效响应。");
    const std::vector<Json> docs = doc.is_array() ? doc.get<std::vector<Json>>() : std::vector<Json>{doc};
    for (const Json& d : docs) {
      const GeminiFlags flags = KOVRA_TRY(gemini_event(d));
      state.answered |= flags.answered;
      state.finished |= flags.finished;
    }
  }
  if (!state.answered || !state.finished) {
    return err(ErrorCode::ApiError, "Gemini 流未包含完整的验证回答。");
  }
  return kovra_core::ok();
}

}  // namespace kovra_app::additional_clients
