// What the back end tells the page outside a command's own reply. Every
// event is written as one compact JSON object whose first key is "kind";
// absent optional values are written as null, never left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/formats/json.h"
#include "core/runtime/runtime_channel.h"

namespace kovra_app {

struct AuthChanged {
  bool signed_in = false;
};
struct LoginFailed {
  std::string code;
  std::string message;
};
struct InstallProgress {
  std::string stage;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
struct QuotaUpdated {
  std::int64_t quota = 0;
  bool unlimited = false;
  std::string band;
  double usd = 0;
};
struct Notify {
  std::string title;
  std::string body;
  std::string band;
};
// `moved` names the connected tools the switch wrote for the new line,
// `kept` those that stay on a provider of their own.
struct LineSwitched {
  std::optional<std::string> from;
  std::string to;
  std::vector<std::string> moved;
  std::vector<std::string> kept;
};
struct ErrorEvent {
  std::string code;
  std::string message;
};
// A line-probe run's progress report: an object holding its keys in their
// own order; they are written at the top level, right after "kind".
struct LineProbeProgress {
  kovra_core::json::Json fields = kovra_core::json::Json::object();
};

using AppEvent = std::variant<AuthChanged, LoginFailed, InstallProgress, QuotaUpdated, Notify,
                              LineSwitched, ErrorEvent, LineProbeProgress>;

// The tag written under "kind".
std::string_view event_kind(const AppEvent& event);
kovra_core::json::Json event_json(const AppEvent& event);
// Compact text, as the page receives it.
std::string event_text(const AppEvent& event);

// The channel keeps this many of the newest events for a slow receiver.
inline constexpr std::size_t kEventCapacity = 64;

using EventChannel = kovra_core::runtime::Broadcast<AppEvent>;
using EventSender = EventChannel::Sender;
using EventReceiver = EventChannel::Receiver;

}  // namespace kovra_app
