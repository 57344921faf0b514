// What a loopback relay answers the real tools in their end-to-end tests: a
// streamed OpenAI Responses reply (Codex) and an Anthropic Messages reply,
// streamed when the request asks for it (Claude Code), each carrying one
// text; and the environment under which Claude Code runs offline.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "support/http_server.h"

namespace kovra_test {

HttpReply responses_stream(std::string_view text);
HttpReply messages_reply(const HttpRequest& request, std::string_view text);

// Changes to the environment of the Claude Code process: no key, address,
// model or proxy from this process, no updater, telemetry or other traffic
// but to 127.0.0.1, and `work` as its folder. An empty value removes the
// variable.
std::map<std::string, std::string> claude_offline_environment(const std::string& work);

}  // namespace kovra_test
