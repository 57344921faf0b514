#include "app/additional_clients/verify_workbuddy.h"

#include <chrono>
#include <optional>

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

constexpr std::size_t kReadLimit = 1048576;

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
  options.follow_redirects = false;
  options.reuse_connections = false;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(45);
  const http::Client client(std::move(options));

  Json body = Json::object();
  body["model"] = std::string(model);
  body["messages"] =
      Json::array({Json::object({{"role", "user"}, {"content", "Reply exactly: OK"}})});
  body["stream"] = true;
  body["max_tokens"] = 2048;
  http::Request request = http::Request::post(
      std::string(trim_trailing_slashes(base_url)) + "/v1/chat/completions", body.dump());
  request.header("Authorization", http::bearer(key)).header("accept", "text/event-stream");

  kovra_core::sse::Parser parser(
      kReadLimit, {ErrorCode::ApiError, "WorkBuddy 流式响应超出验证限制。",
                   "WorkBuddy 返回无效的流式事件。", "WorkBuddy 流式响应不完整。"});
  Reply reply;
  bool streamed = false;
  bool head_seen = false;
  std::string whole;
  // Set once the verdict is known before the body ends ("[DONE]" or a
  // refusal); nothing more is read then.
  std::optional<Result<void>> verdict;
  auto on_head = [&](const http::ResponseHead& head) {
    head_seen = true;
    if (head.status < 200 || head.status > 299) return false;
    streamed = is_event_stream(head.headers.get("content-type"), /*ignore_case=*/true);
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    if (!streamed) {
      if (whole.size() + chunk.size() > kReadLimit) {
        verdict = err(ErrorCode::ApiError, "WorkBuddy 验证响应过大。");
        return false;
      }
      whole.append(chunk);
      return true;
    }
    auto events = parser.feed(chunk);
    if (!events.ok()) {
      verdict = std::move(events).error();
      return false;
    }
    for (const kovra_core::sse::Event& e : *events) {
      if (kovra_core::text::trim(e.data) == "[DONE]") {
        verdict = reply.finish();
        return false;
      }
      Json doc = Json::parse(e.data, nullptr, /*allow_exceptions=*/false);
      if (doc.is_discarded()) {
        verdict = err(ErrorCode::ApiError, "WorkBuddy 返回无效的流式事件。");
        return false;
      }
      if (auto judged = reply.event(doc); !judged.ok()) {
        verdict = std::move(judged).error();
        return false;
      }
    }
    return true;
  };
  auto result = client.stream(request, on_head, on_chunk);
  request.headers.wipe_values();
  if (verdict) return *verdict;
  if (!result.ok()) {
    return err(ErrorCode::NetworkUnreachable,
               head_seen ? "WorkBuddy 流式响应中断。" : "WorkBuddy API 连接失败。");
  }
  if (result->status < 200 || result->status > 299) {
    return status_error(result->status, "WorkBuddy Chat Completions 验证失败（HTTP " +
                                            std::to_string(result->status) +
                                            "），请使用支持此接口的模型。");
  }
  if (streamed) {
    auto rest = parser.finish();
    if (!rest.ok()) return std::move(rest).error();
    return reply.finish();
  }
  Json doc = Json::parse(whole, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return err(ErrorCode::ApiError, "WorkBuddy 返回无效的 JSON 响应。");
  if (auto judged = reply.event(doc); !judged.ok()) return judged;
  return reply.finish();
}

}  // namespace kovra_app::additional_clients::workbuddy
