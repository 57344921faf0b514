/*
 * Turns an event into the text the page receives. event_kind() gives the tag, event_json() puts it
 * first and adds the members of the event's type, and event_text() serialises the result. All
 * three only read the event.
 */
#include "app/events.h"

#include <type_traits>

namespace kovra_app {

namespace {

using kovra_core::json::Json;

// Only an absent value becomes null; a present 0 or empty string is written as it is.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// One overload per alternative of AppEvent: a new alternative without one does not compile. The
// returned views point at literals and so outlive the event.
struct Kind {
  std::string_view operator()(const AuthChanged&) const { return "auth_changed"; }
  std::string_view operator()(const LoginFailed&) const { return "login_failed"; }
  std::string_view operator()(const InstallProgress&) const { return "install_progress"; }
  std::string_view operator()(const QuotaUpdated&) const { return "quota_updated"; }
  std::string_view operator()(const Notify&) const { return "notify"; }
  std::string_view operator()(const LineSwitched&) const { return "line_switched"; }
  std::string_view operator()(const ErrorEvent&) const { return "error"; }
  std::string_view operator()(const LineProbeProgress&) const { return "line_probe_progress"; }
};

}  // namespace

std::string_view event_kind(const AppEvent& event) {
  return std::visit(Kind{}, event);
}

Json event_json(const AppEvent& event) {
  Json out = Json::object();
  // Set before the visit so that it is the first key.
  out["kind"] = std::string(event_kind(event));
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The branches must be chosen at compile time, since each names members that other event
        // types lack. A type without its own branch falls to the last one, which needs a member
        // "fields".
        if constexpr (std::is_same_v<E, AuthChanged>) {
          out["signed_in"] = e.signed_in;
        } else if constexpr (std::is_same_v<E, LoginFailed> || std::is_same_v<E, ErrorEvent>) {
          out["code"] = e.code;
          out["message"] = e.message;
        } else if constexpr (std::is_same_v<E, InstallProgress>) {
          out["stage"] = e.stage;
          out["downloaded"] = e.downloaded;
          out["total"] = opt(e.total);
        } else if constexpr (std::is_same_v<E, QuotaUpdated>) {
          out["quota"] = e.quota;
          out["unlimited"] = e.unlimited;
          out["band"] = e.band;
          out["usd"] = e.usd;
        } else if constexpr (std::is_same_v<E, Notify>) {
          out["title"] = e.title;
          out["body"] = e.body;
          out["band"] = e.band;
        } else if constexpr (std::is_same_v<E, LineSwitched>) {
          out["from"] = opt(e.from);
          out["to"] = e.to;
          out["moved"] = e.moved;
          out["kept"] = e.kept;
        } else {
          // A "kind" inside the report itself never overrides the tag.
          if (e.fields.is_object()) {
            // A report that is not an object, such as an array, adds nothing, and the event
            // carries its kind alone.
            for (const auto& [key, value] : e.fields.items()) {
              if (key != "kind") out[key] = value;
            }
          }
        }
      },
      event);
  return out;
}

std::string event_text(const AppEvent& event) {
  auto text = kovra_core::json::to_compact(event_json(event));
  // Every member is a plain value the writer accepts; an error here would be
  // a non-UTF-8 text, shown lossily rather than dropping the event.
  if (text.ok()) return *text;
  // Writes without indentation, leaves non-ASCII text unescaped and puts U+FFFD in place of
  // invalid bytes, where the default handler would throw.
  return event_json(event).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kovra_app
