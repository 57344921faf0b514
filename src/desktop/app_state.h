// What the shell needs of the application object: the page's snapshot, the
// event broadcast and the two settings it reads at the window's edge.
//
// The application object plugs in through RealAppState
// (desktop/real_app_state.h); tests may put a fake of their own in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/runtime/runtime_channel.h"

namespace kovra_desktop {

using Json = nlohmann::ordered_json;
using kovra_core::Result;

struct ShellSettings {
  std::string theme;  // "light", "dark", anything else: follow the system
  bool close_to_tray = true;
};

// One item of an event subscription.
struct EventItem {
  enum class Kind : std::uint8_t { Event, Lagged, Closed };
  Kind kind = Kind::Closed;
  Json event;                // the AppEvent's JSON form, for Kind::Event
  std::uint64_t missed = 0;  // for Kind::Lagged
};

class EventSubscription {
 public:
  virtual ~EventSubscription() = default;
  // Waits for the next item; Closed also when `cancel` was cancelled.
  virtual EventItem next(const kovra_core::runtime::CancelToken& cancel) = 0;
};

class AppState {
 public:
  virtual ~AppState() = default;
  // The reply of get_snapshot.
  virtual Result<Json> snapshot() = 0;
  virtual std::unique_ptr<EventSubscription> subscribe() = 0;
  // Never waits: nullopt while the settings lock is held by a writer.
  virtual std::optional<ShellSettings> try_shell_settings() = 0;
};

using AppFactory = std::function<Result<std::shared_ptr<AppState>>()>;

// One received item of a broadcast as the shell sees it; `to_json` turns a
// value into its page form.
template <typename T, typename ToJson>
EventItem event_item(kovra_core::runtime::Received<T> got, ToJson&& to_json) {
  namespace runtime = kovra_core::runtime;
  EventItem item;
  switch (got.status) {
    case runtime::RecvStatus::Value:
      item.kind = EventItem::Kind::Event;
      item.event = to_json(std::move(*got.value));
      break;
    case runtime::RecvStatus::Lagged:
      item.kind = EventItem::Kind::Lagged;
      item.missed = got.missed;
      break;
    default:
      item.kind = EventItem::Kind::Closed;
      break;
  }
  return item;
}

// A subscription over a Broadcast of AppEvent JSON values.
class BroadcastSubscription final : public EventSubscription {
 public:
  explicit BroadcastSubscription(kovra_core::runtime::Broadcast<Json>::Receiver receiver)
      : receiver_(std::move(receiver)) {}
  EventItem next(const kovra_core::runtime::CancelToken& cancel) override;

 private:
  kovra_core::runtime::Broadcast<Json>::Receiver receiver_;
};

// Creates the application data folder, private, when it is missing; an
// unusable folder fails start-up. A folder that already exists and belongs
// to this user is made private (0700) as well, and so are the state files in
// it (0600): the settings, the lines, the probe history, the manifest, the
// file store and the published-configuration cache. What belongs to someone
// else, or is not a plain file, is left as it is.
Result<void> prepare_data_dir();

}  // namespace kovra_desktop
