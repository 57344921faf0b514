#include "app/additional_clients/verify_workbuddy.h"

#include <chrono>
#include <optional>

#include "app/additional_clients/probe.h"
#include "app/additional_clients/verify_gemini.h"
#include "core/net/sse.h"
#include "core/text.h"

namespace kovra_app::additional_clients::workbuddy {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;
namespace http = kovra_core::http;

namespace {

KovraError err(ErrorCode code, std::string_view message) {
  return KovraError(code, std::string(message));
}

// An "index" that is a non-negative integer other than 0.
bool other_choice(const Json& choice) {
  auto index = choice.find("index");
  if (index == choice.end()) return false;
  if (index->is_number_unsigned()) return index->get<std::uint64_t>() != 0;
  if (index->is_number_integer()) return index->get<std::int64_t>() > 0;
  return false;
}

}  // namespace

Result<void> Reply::event(const Json& document) {
  if (!document.is_object()) return kovra_core::ok();
  if (auto error = document.find("error"); error != document.end() && !error->is_null()) {
    return err(ErrorCode::ApiError, "WorkBuddy 流式接口返回错误，请更换兼容模型或线路。");
  }
  auto choices = document.find("choices");
  if (choices == document.end() || !choices->is_array()) return kovra_core::ok();
  static const Json::json_pointer kDelta("/delta/content");
  static const Json::json_pointer kMessage("/message/content");
  for (const Json& choice : *choices) {
    if (!choice.is_object() || other_choice(choice)) continue;
    if (auto reason = choice.find("finish_reason");
        reason != choice.end() && reason->is_string()) {
      if (reason->get_ref<const std::string&>() != "stop") {
        return err(ErrorCode::ApiError, "WorkBuddy 验证回答未正常完成。");
      }
      finished = true;
    }
    const Json* content = nullptr;
    if (choice.contains(kDelta)) {
      content = &choice.at(kDelta);
    } else if (choice.contains(kMessage)) {
      content = &choice.at(kMessage);
    }
    if (content != nullptr && content->is_string() &&
        !kovra_core::text::is_blank(content->get_ref<const std::string&>())) {
      answered = true;
    }
  }
  return kovra_core::ok();
}

Result<void> Reply::finish() const {
  if (answered && finished) return kovra_core::ok();
  return err(ErrorCode::ApiError, "WorkBuddy 流未包含完整的验证回答。");
}

Result<void> verify(std::string_view base_url, std::string_view key, std::string_view model,
                    http::ClientOptions options) {
  Json body = Json::object();
  body["model"] = std::string(model);
  body["messages"] =
      Json::array({Json::object({{"role", "user"}, {"content", "Reply exactly: OK"}})});
  body["stream"] = true;
  body["max_tokens"] = 2048;
  http::Request request = http::Request::post(
      std::string(trim_trailing_slashes(base_url)) + "/v1/chat/completions", body.dump());
  request.header("Authorization", http::bearer(key)).header("accept", "text/event-stream");

  ProbeSpec spec;
  spec.timeout = std::chrono::seconds(45);
  spec.stream_type_ignores_case = true;
  spec.no_response = "WorkBuddy API 连接失败。";
  spec.interrupted = "WorkBuddy 流式响应中断。";
  spec.status_prefix = "WorkBuddy Chat Completions 验证失败（HTTP ";
  spec.status_suffix = "），请使用支持此接口的模型。";
  spec.whole_too_large = err(ErrorCode::ApiError, "WorkBuddy 验证响应过大。");
  kovra_core::sse::Parser parser(
      kProbeReadLimit, {ErrorCode::ApiError, "WorkBuddy 流式响应超出验证限制。",
                        "WorkBuddy 返回无效的流式事件。", "WorkBuddy 流式响应不完整。"});
  Reply reply;
  // The verdict once "[DONE]" is read; nothing after it is read.
  std::optional<Result<void>> done;
  auto on_events = [&](const std::vector<kovra_core::sse::Event>& events) -> Result<bool> {
    for (const kovra_core::sse::Event& e : events) {
      if (kovra_core::text::trim(e.data) == "[DONE]") {
        done = reply.finish();
        return true;
      }
      Json doc = Json::parse(e.data, nullptr, /*allow_exceptions=*/false);
      if (doc.is_discarded()) return err(ErrorCode::ApiError, "WorkBuddy 返回无效的流式事件。");
      KOVRA_TRY(reply.event(doc));
    }
    return false;
  };
  const ProbeRead read = KOVRA_TRY(run_probe(std::move(options), request, spec, parser, on_events));
  if (done) return *done;
  if (read.streamed) {
    KOVRA_TRY(parser.finish());
    return reply.finish();
  }
  Json doc = Json::parse(read.whole, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return err(ErrorCode::ApiError, "WorkBuddy 返回无效的 JSON 响应。");
  KOVRA_TRY(reply.event(doc));
  return reply.finish();
}

}  // namespace kovra_app::additional_clients::workbuddy
