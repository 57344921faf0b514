// The small steps of the request chain: checks on the caller and the path,
// the route's protocol, the upstream URL and headers, and the usage tap.
#include <algorithm>
#include <cstring>

#include "app/local_proxy/json_ops.h"
#include "app/local_proxy/proxy.h"
#include "core/digest.h"
#include "core/net/url.h"
#include "core/text.h"

namespace kovra_app::local_proxy {
namespace {

using kovra_core::ErrorCode;

KovraError refusal(std::string message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::move(message));
}

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

std::optional<Permits::Permit> Permits::try_take(Permits& permits) {
  auto free = permits.free_.load();
  while (free > 0) {
    if (permits.free_.compare_exchange_weak(free, free - 1)) return Permit(&permits);
  }
  return std::nullopt;
}

Reply full(int status, std::string_view message) {
  Json body;
  body["error"]["type"] = "kovra_proxy_error";
  body["error"]["message"] = std::string(message);
  Reply reply;
  reply.status = status;
  reply.headers.add("content-type", "application/json");
  reply.body = body.dump();
  return reply;
}

bool authenticated(const Headers& headers, std::string_view token) {
  if (headers.contains("origin")) return false;
  std::optional<std::string_view> candidate;
  if (auto auth = headers.get("authorization");
      auth && visible_ascii(*auth) && auth->size() > 6 && starts_with(*auth, "Bearer ")) {
    candidate = auth->substr(7);
  } else if (auto key = headers.get("x-api-key"); key && visible_ascii(*key)) {
    candidate = *key;
  } else if (auto goog = headers.get("x-goog-api-key"); goog && visible_ascii(*goog)) {
    candidate = *goog;
  }
  return candidate && kovra_core::digest::constant_time_equal(*candidate, token);
}

std::optional<RoutePath> split_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  const auto first = target.find_first_not_of('/');
  if (first == std::string_view::npos) return std::nullopt;
  target.remove_prefix(first);
  const auto slash = target.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return RoutePath{target.substr(0, slash), target.substr(slash)};
}

std::optional<std::string> request_protocol(std::string_view path) {
  if (path == "/v1/messages/count_tokens" || path == "/v1/messages") return "anthropic";
  if (starts_with(path, "/v1beta/models/")) return "gemini_native";
  if (path == "/v1/responses/compact" || path == "/v1/responses") return "openai_responses";
  if (path == "/v1/chat/completions") return "openai_chat";
  return std::nullopt;
}

bool client_speaks(std::string_view client, std::string_view protocol) {
  if (client == "codex") return protocol == "openai_responses";
  if (client == "claude") return protocol == "anthropic";
  if (client == "gemini") return protocol == "gemini_native";
  return true;
}

Result<std::optional<StackTarget>> select_stack(
    const std::map<std::string, std::map<std::string, StackTarget>>& stacks,
    std::string_view client, std::string_view model) {
  if (auto entry = stacks.find(std::string(client)); entry != stacks.end()) {
    if (auto target = entry->second.find(std::string(model)); target != entry->second.end()) {
      return std::optional<StackTarget>(target->second);
    }
    return refusal("聚合模型已移除或未知，请在客户端重新选择；未回落到其他服务商。");
  }
  if (starts_with(model, "kovra/") || starts_with(model, "kovra-claude-")) {
    return refusal("此模型只适用于聚合模式，请重新选择模型。");
  }
  return std::optional<StackTarget>();
}

std::string format(const LocalProvider& provider) { return usage::api_format(provider); }

Result<std::string> endpoint(const LocalProvider& provider, std::string_view path) {
  std::string base(kovra_core::text::trim_trailing_slashes(provider.base_url));
  const std::string protocol = format(provider);
  std::string text;
  if (protocol == "anthropic") {
    if (path != "/v1/messages" && path != "/v1/messages/count_tokens") {
      return refusal("Anthropic 路由只接受 Messages 请求。");
    }
    text = base + std::string(ends_with(base, "/v1") ? path.substr(3) : path);
  } else if (protocol == "gemini_native") {
    const auto colon = path.rfind(':');
    const auto method = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (!starts_with(path, "/v1beta/models/") ||
        (method != "generateContent" && method != "streamGenerateContent" && method != "countTokens")) {
      return refusal("Gemini 请求路径不受支持。");
    }
    text = base + (ends_with(base, "/v1beta") ? "" : "/v1beta") + "/models/" +
           kovra_core::url::percent_encode(provider.model, kovra_core::url::EncodeSet::Component) +
           ":" + std::string(method);
  } else if (protocol == "openai_chat" || protocol == "openai_responses") {
    std::string_view rest = starts_with(path, "/v1") ? path.substr(3) : path;
    const bool ok = protocol == "openai_chat"
                        ? rest == "/chat/completions"
                        : (rest == "/responses" || rest == "/responses/compact");
    if (!ok) return refusal("请求与路由的 API 协议不匹配。");
    text = base + std::string(rest);
  } else {
    return refusal("请求与路由的 API 协议不匹配。");
  }
  auto url = kovra_core::url::Url::parse(text);
  if (!url) return refusal("无法生成上游请求地址。");
  // A key must not travel in the clear beyond this machine.
  if (url->protocol() == "http:" && !kovra_core::url::is_loopback(*url)) {
    return refusal("服务商地址不支持代理转发。");
  }
  if (url->protocol() != "http:" && url->protocol() != "https:") {
    return refusal("服务商地址不支持代理转发。");
  }
  return url->href();
}

void upstream_fields(HeadFields& out, const Headers& client_headers, std::string_view provider_format,
                     std::string_view key, const official_auth::Credential* credential, const Json* body) {
  out.add("content-type", "application/json");
  // The client's fields passed on, found in one pass over its head.
  static constexpr std::string_view kPassed[] = {"accept", "anthropic-version", "anthropic-beta", "openai-beta"};
  std::optional<std::string_view> passed[std::size(kPassed)];
  for (const auto& [name, value] : client_headers.entries()) {
    for (std::size_t i = 0; i < std::size(kPassed); ++i) {
      if (!passed[i] && kovra_core::text::ascii_iequals(name, kPassed[i])) passed[i] = value;
    }
  }
  for (std::size_t i = 0; i < std::size(kPassed); ++i) {
    if (passed[i]) out.add(kPassed[i], *passed[i]);
  }
  // The official services admit only their own clients' identity.
  if (credential && credential->kind == "codex") {
    out.add("originator", "codex_cli_rs");
    out.add("version", "0.159.0");
    out.add("user-agent", "codex_cli_rs/0.159.0");
    if (credential->account_id) out.add("chatgpt-account-id", *credential->account_id);
  } else if (credential) {
    bool user = false;
    if (body && body->is_object()) {
      const auto messages = body->find("messages");
      if (messages != body->end() && messages->is_array() && !messages->empty()) {
        const auto& last = messages->back();
        user = last.is_object() && last.contains("role") && last["role"] == "user";
      }
    }
    out.add("editor-version", "vscode/1.110.1");
    out.add("editor-plugin-version", "copilot-chat/0.38.2");
    out.add("copilot-integration-id", "vscode-chat");
    out.add("user-agent", "GitHubCopilotChat/0.38.2");
    out.add("x-github-api-version", "2025-10-01");
    out.add("openai-intent", "conversation-agent");
    out.add("x-initiator", user ? "user" : "agent");
    out.add("x-interaction-type", "conversation-agent");
  }
  if (provider_format == "gemini_native") {
    out.add("x-goog-api-key", key);
  } else if (provider_format == "anthropic") {
    out.add("x-api-key", key);
    if (!passed[1]) out.add("anthropic-version", "2023-06-01");
  } else {
    out.add("authorization", {"Bearer ", key});
  }
  if (!out.accept()) out.add("accept", "*/*");
}

Headers upstream_headers(const Headers& client_headers, std::string_view provider_format,
                         std::string_view key, const official_auth::Credential* credential,
                         const Json* body) {
  HeadFields fields;
  upstream_fields(fields, client_headers, provider_format, key, credential, body);
  return fields.headers();
}

namespace {

using usage_parser::ReplyFields;

bool has_value(const Json& event, std::string_view key) {
  const Json* m = json_ops::member(event, key);
  return m != nullptr && !m->is_null();
}
bool has_value(const ReplyFields& event, std::string_view key) { return event.has(key); }
std::optional<std::string_view> text_member(const Json& event, std::string_view key) {
  const std::string* s = json_ops::string_member(event, key);
  if (s == nullptr) return std::nullopt;
  return *s;
}
std::optional<std::string_view> text_member(const ReplyFields& event, std::string_view key) {
  return event.text(key);
}

// Whether a stream's event is one the usage readers need, noting whether it
// names the reply's id or model. Chat chunks carry "usage": null until the
// last one; only real counts are kept, so that a long stream does not crowd
// them out, and the first chunk that names the reply's id or model.
template <class Event>
bool worth_keeping(const Event& event, bool& id_kept, bool& model_kept) {
  const auto type = text_member(event, "type");
  const bool typed = type && (*type == "response.completed" || *type == "message_start" || *type == "message_delta");
  const auto names = [&](std::string_view key) {
    const auto s = text_member(event, key);
    return s && !s->empty();
  };
  const bool model = text_member(event, "modelVersion").has_value();
  const bool new_id = !id_kept && (names("id") || names("responseId"));
  const bool new_model = !model_kept && model;
  if (!has_value(event, "usage") && !has_value(event, "usageMetadata") && !typed && !new_id && !new_model) {
    return false;
  }
  id_kept = id_kept || names("id") || names("responseId");
  model_kept = model_kept || model;
  return true;
}

// Of each event only what the usage readers look at.
Json event_members(std::string_view payload) {
  return json_ops::parse_members(payload, {"type", "usage", "usageMetadata", "message", "response", "model", "id",
                                           "modelVersion", "responseId"});
}

// Of a whole reply only what the usage readers look at.
Json reply_members(std::string_view body) {
  return json_ops::parse_members(body, {"usage", "usageMetadata", "model", "id", "modelVersion", "responseId"});
}

}  // namespace

void Observer::feed(std::string_view chunk) {
  if (overflowed_) return;
  if (buffer_.size() + chunk.size() > max_bytes_) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    overflowed_ = true;
    return;
  }
  buffer_.append(chunk);
  if (!stream_) return;
  std::size_t start = 0;
  for (;;) {
    const auto nl = buffer_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(buffer_.data() + start, nl + 1 - start);
    start = nl + 1;
    if (line.size() < 5 || !starts_with(line, "data:")) continue;
    const std::string_view payload = line.substr(5);
    Json value;
    if (reading_ == Reading::text) {
      if (!line_) line_.emplace();
      if (!line_->read(payload)) {
        value = event_members(payload);
        if (value.is_discarded() || !value.is_object()) continue;
        line_->take(value);
      }
      if (!worth_keeping(*line_, id_kept_, model_kept_)) continue;
    } else {
      value = event_members(payload);
      if (value.is_discarded() || !value.is_object()) continue;
      if (!worth_keeping(value, id_kept_, model_kept_)) continue;
    }
    // Only one of the two holds events.
    if (events_.size() + fields_.size() >= max_events_) {
      overflowed_ = true;
      buffer_.clear();
      return;
    }
    if (reading_ == Reading::text) {
      fields_.push_back(*line_);
    } else {
      events_.push_back(std::move(value));
    }
  }
  buffer_.erase(0, start);
}

std::optional<TokenUsage> reply_usage(const Json& body, std::string_view protocol) {
  return TokenUsage::from_reply(body, protocol);
}

std::optional<TokenUsage> reply_text_usage(std::string_view body, std::string_view protocol) {
  // The fields are read anew for each reply; their storage serves the
  // thread's next one (its texts' only while they stay small).
  thread_local ReplyFields fields;
  std::optional<TokenUsage> usage;
  const bool read = fields.read(body);
  if (read) usage = TokenUsage::from_reply(fields, protocol);
  fields.release(4096);
  if (!read) usage = reply_usage(reply_members(body), protocol);
  return usage;
}

std::optional<TokenUsage> Observer::usage(std::string_view protocol) const {
  if (overflowed_) return std::nullopt;
  if (!stream_) {
    if (reading_ == Reading::text) return reply_text_usage(buffer_, protocol);
    return reply_usage(reply_members(buffer_), protocol);
  }
  if (reading_ == Reading::text) {
    if (protocol == "anthropic") return TokenUsage::from_claude_stream_events(fields_);
    if (protocol == "gemini_native") return TokenUsage::from_gemini_stream_chunks(fields_);
    return TokenUsage::from_codex_stream_events_auto(fields_);
  }
  if (protocol == "anthropic") return TokenUsage::from_claude_stream_events(events_);
  if (protocol == "gemini_native") return TokenUsage::from_gemini_stream_chunks(events_);
  return TokenUsage::from_codex_stream_events_auto(events_);
}

}  // namespace kovra_app::local_proxy
