// A relay line for the probe tests: a loopback server that answers the
// capability exchange and paces its Responses streams like a real line
// serving the probe profile (first delta after 200 ms, then one every
// 100 ms), with scripted misbehaviour per line. Each line lives under a path
// prefix of its own ("/<name>"), so one server carries many lines.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "core/site/site.h"
#include "support/http_server.h"

namespace kovra_lines::testing {

// These targets match what paced_stream does by default: 200 ms to the first delta, then 100 + 100
// ms to the third and 100 ms more to the end, 500 in all. Change both together, or a good line no
// longer fits its own profile.
inline const std::string kSupportedCapability =
    R"({"object":"line_probe","protocol_version":1,"enabled":true,"profile":{"id":"responses-v1",)"
    R"("model":"kovra-line-probe-v1","target_first_delta_ms":200,"delta_interval_ms":100,)"
    R"("delta_count":3,"completion_target_ms":500}})";

// Each kind departs from Good in one point only, so a test can tie the outcome it sees to that
// point.
enum class Stream {
  Good,
  WrongNonce,
  Silent,       // headers at once, no content for 3.5 s
  Long,         // content in time, completion after 6 s
  HeadersLate,  // status line after 3.5 s
  NoProfileHeaders,
};

inline std::string sse(const std::string& json) { return "data: " + json + "\n\n"; }

// Builds the whole reply up front; the pacing lies in the waits stored with the chunks. Sequence
// numbers run from 1 to 11 without a gap: 1 to 4 in the head, 5 to 7 in the deltas, 8 to 11 in the
// tail.
inline kovra_test::HttpReply paced_stream(const std::string& nonce, Stream kind,
                                          std::chrono::milliseconds first_delta = std::chrono::milliseconds(200),
                                          std::chrono::milliseconds interval = std::chrono::milliseconds(100)) {
  using std::chrono::milliseconds;
  kovra_test::HttpReply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  if (kind != Stream::NoProfileHeaders) {
    r.headers.push_back({"x-synthetic-probe-version", "1"});
    r.headers.push_back({"x-synthetic-probe-profile", "responses-v1"});
  }
  if (kind == Stream::HeadersLate) r.delay = milliseconds(3500);
  // The prefix makes the echo differ from whatever nonce was sent, even an empty one.
  const std::string echoed = kind == Stream::WrongNonce ? "not-" + nonce : nonce;
  const std::string meta = R"("metadata":{"kovra_probe_nonce":")" + echoed +
                           R"(","kovra_probe_profile":"responses-v1","kovra_probe_actual_first_delta_ms":)" +
                           std::to_string(first_delta.count()) + R"(,"kovra_probe_max_timer_drift_ms":1})";
  const std::string head =
      sse(R"({"type":"response.created","sequence_number":1,"response":{"id":"resp_1",)" + meta + "}}") +
      sse(R"({"type":"response.in_progress","sequence_number":2})") +
      sse(R"({"type":"response.output_item.added","sequence_number":3})") +
      sse(R"({"type":"response.content_part.added","sequence_number":4})");
  // The text goes into the JSON unescaped, so callers pass it already escaped: "\\n" below is a
  // backslash and an n, which a JSON reader turns into a line feed.
  auto delta = [](const std::string& text, int seq) {
    return sse(R"({"type":"response.output_text.delta","sequence_number":)" + std::to_string(seq) +
               R"(,"delta":")" + text + R"("})");
  };
  const std::string tail = sse(R"({"type":"response.output_text.done","sequence_number":8})") +
                           sse(R"({"type":"response.content_part.done","sequence_number":9})") +
                           sse(R"({"type":"response.output_item.done","sequence_number":10})") +
                           sse(R"({"type":"response.completed","sequence_number":11,"response":{"id":"resp_1","status":"completed"}})");
  const milliseconds first = kind == Stream::Silent ? milliseconds(3500) : first_delta;
  // Each wait counts from the chunk before. Good sends at 0, 200, 300, 400 and 500 ms; Long has
  // its content out by 400 ms but its tail only at 6400 ms.
  r.chunks = {{milliseconds(0), head},
              {first, delta("O", 5)},
              {interval, delta("K", 6)},
              {interval, delta("\\n", 7)},
              {kind == Stream::Long ? milliseconds(6000) : interval, tail}};
  return r;
}

class ProbePeer {
 public:
  // Status and body are captured by value because the handler runs after this call has returned.
  void capability(const std::string& name, int status, std::string body) {
    server.on("GET", "/" + name + "/v1/line-probe", [status, body](const kovra_test::HttpRequest&) {
      kovra_test::HttpReply r;
      r.status = status;
      r.headers = {{"Content-Type", "application/json"}};
      r.body = body;
      return r;
    });
  }
  void slow_capability(const std::string& name, std::chrono::milliseconds delay) {
    server.on("GET", "/" + name + "/v1/line-probe", [delay](const kovra_test::HttpRequest&) {
      kovra_test::HttpReply r;
      r.delay = delay;
      r.body = kSupportedCapability;
      return r;
    });
  }
  // The nonce comes from the request itself, so a good line echoes the value the runner made up
  // for that sample.
  void responses(const std::string& name, Stream kind) {
    server.on("POST", "/" + name + "/v1/responses", [kind](const kovra_test::HttpRequest& req) {
      // With exceptions switched off, a malformed body gives a discarded value, which is not an
      // object, and the nonce stays empty.
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      std::string nonce;
      if (body.is_object() && body.contains("metadata")) {
        nonce = body["metadata"].value("kovra_probe_nonce", "");
      }
      return paced_stream(nonce, kind);
    });
  }
  // Answers without the probe headers and without a stream, so the status is all the runner has to
  // judge by.
  void responses_status(const std::string& name, int status) {
    server.on("POST", "/" + name + "/v1/responses", [status](const kovra_test::HttpRequest&) {
      kovra_test::HttpReply r;
      r.status = status;
      r.body = "{}";
      return r;
    });
  }
  // A line that serves the profile and streams `kind`.
  kovra_core::site::LineConfig line(const std::string& name, Stream kind = Stream::Good) {
    capability(name, 200, kSupportedCapability);
    responses(name, kind);
    return config(name);
  }
  // Registers no route. The line's prefix is part of the base URL, so the paths added to it reach
  // this line's handlers.
  kovra_core::site::LineConfig config(const std::string& name) const {
    kovra_core::site::LineConfig c;
    c.id = name;
    c.display_name = name;
    c.base_url = server.url("/" + name);
    return c;
  }

  // Public so that tests can ask how often a path was requested.
  kovra_test::HttpServer server;
};

}  // namespace kovra_lines::testing
