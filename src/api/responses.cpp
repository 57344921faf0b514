/*
 * Judges whether a Responses API answer completed the verification, either from a whole body or
 * from a stream of events. Both routes end in validate_response_object: the body right after
 * parsing, the stream at its completion event. Between events the stream checker remembers the
 * response id and two flags, so events must be passed to consume in the order they arrive. finish
 * is for the end of the stream, where it catches one that stopped without any failing event.
 */
#include "api/responses.h"

#include "core/text.h"

namespace kovra_api::client {
namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::json::Json;

KovraError api_error(std::string message) {
  return KovraError(ErrorCode::ApiError, std::move(message));
}

// A null member counts as absent, so "error": null does not fail a response.
bool present(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

bool non_blank_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() &&
         !kovra_core::text::is_blank(it->get_ref<const std::string&>());
}

bool is_text(const Json& object, const char* key, std::string_view expected) {
  auto it = object.find(key);
  // The type is tested before get_ref, which throws for a value that is not a string.
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// An assistant message with a non-blank "output_text" part.
bool message_has_text(const Json& item) {
  if (!is_text(item, "type", "message") || !is_text(item, "role", "assistant")) return false;
  auto content = item.find("content");
  if (content == item.end() || !content->is_array()) return false;
  for (const Json& part : *content) {
    if (part.is_object() && is_text(part, "type", "output_text") && non_blank_text(part, "text")) {
      return true;
    }
  }
  return false;
}

std::string carried_error_message(const Json& data) {
  // The top-level message wins over the nested one, and a blank one is passed over: {"message": "
  // ", "error": {"message": "quota exceeded"}} gives "quota exceeded". The const operator[] needs
  // an existing key, which non_blank_text has just confirmed.
  if (non_blank_text(data, "message")) return data["message"].get<std::string>();
  auto error = data.find("error");
  if (error != data.end() && error->is_object() && non_blank_text(*error, "message")) {
    return (*error)["message"].get<std::string>();
  }
  return "Responses stream reported an error";
}

}  // namespace

kovra_core::Result<void> validate_response_object(const Json& r) {
  if (!r.is_object() || present(r, "error") || !non_blank_text(r, "id")) {
    return api_error("Responses API returned an invalid result");
  }
  if (!is_text(r, "status", "completed") || present(r, "incomplete_details")) {
    return api_error("Responses API did not complete the verification response");
  }
  bool has_text = non_blank_text(r, "output_text");
  // A missing or null "output" is accepted; the text must then come from "output_text".
  if (auto output = r.find("output"); output != r.end() && !output->is_null()) {
    if (!output->is_array()) return api_error("Responses API returned an invalid result");
    for (const Json& item : *output) {
      if (!item.is_object()) return api_error("Responses API returned an invalid result");
      // An item may lack a status, unlike the response itself, which must state "completed".
      if (present(item, "status") && !is_text(item, "status", "completed")) {
        return api_error("Responses API contains unfinished output");
      }
      // The loop goes on after text is found, so that a later malformed or unfinished item still
      // fails the response.
      has_text = has_text || message_has_text(item);
    }
  }
  if (!has_text) return api_error("Responses API completed without verification text");
  return kovra_core::ok();
}

kovra_core::Result<void> validate_responses_success(std::string_view body) {
  kovra_core::Result<kovra_core::json::Doc> doc = kovra_core::json::parse(body);
  if (!doc.ok()) return api_error("Responses API returned invalid JSON");
  return validate_response_object(doc->value());
}

kovra_core::Result<void> ResponsesStreamVerification::consume(const streaming::SseEvent& event) {
  // This also refuses a "[DONE]" that follows a completed response, so a caller should stop
  // reading once completed() is true.
  if (terminal_) return api_error("Responses stream continued after the verification response");
  kovra_core::Result<void> r = handle(event);
  // Any failure is final, malformed events included: a later valid completion cannot rescue the
  // stream.
  if (!r.ok()) terminal_ = true;
  return r;
}

kovra_core::Result<void> ResponsesStreamVerification::handle(const streaming::SseEvent& event) {
  // Tested before parsing because this marker is not JSON. After a completion consume returns
  // earlier, so reaching this point means that none was seen.
  if (event.data == "[DONE]") {
    return api_error("Responses stream ended without a completed verification response");
  }
  kovra_core::Result<kovra_core::json::Doc> doc = kovra_core::json::parse(event.data);
  if (!doc.ok()) return api_error("Responses stream contains invalid JSON");
  const Json& data = doc->value();
  if (!data.is_object() || !data.contains("type") || !data["type"].is_string()) {
    return api_error("Responses stream contains an event without a type");
  }
  const std::string& type = data["type"].get_ref<const std::string&>();
  // An event without a name is judged by its type alone.
  if (event.event && *event.event != type) {
    return api_error("Responses stream event name does not match its type");
  }
  if (auto response = data.find("response"); response != data.end() && response->is_object()) {
    if (auto id = response->find("id"); id != response->end() && id->is_string()) {
      const std::string& text = id->get_ref<const std::string&>();
      // The first id seen is kept and later ones must equal it: "r1" followed by "r2" fails.
      // Events without an id pass. The check precedes the type branches, so it covers the
      // completion event too.
      if (response_id_ && *response_id_ != text) {
        return api_error("Responses stream changed its response id");
      }
      response_id_ = text;
    }
  }

  if (type == "response.completed") {
    // Set before validation, so the stream is over whether or not the response passes. completed_
    // follows only after validation, which keeps finish() failing for a bad completion.
    terminal_ = true;
    auto response = data.find("response");
    if (response == data.end()) return api_error("Responses API returned an invalid result");
    KOVRA_TRY(validate_response_object(*response));
    completed_ = true;
    return kovra_core::ok();
  }
  if (type == "response.failed" || type == "response.incomplete" || type == "response.cancelled") {
    return api_error("Responses API did not complete the verification response");
  }
  if (type == "error") return api_error(carried_error_message(data));
  // Other types are taken as progress: they are accepted and leave both flags unchanged.
  return kovra_core::ok();
}

kovra_core::Result<void> ResponsesStreamVerification::finish() const {
  // An empty stream and one that failed earlier both end here, with this same message.
  if (!completed_) {
    return api_error("Responses stream ended before the verification response completed");
  }
  return kovra_core::ok();
}

}  // namespace kovra_api::client
