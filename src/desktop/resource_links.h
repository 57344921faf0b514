// Resource-import links of the application's URL scheme
// ("kovradesktop://v1/import?…"): a small queue that the page drains with
// pending_resource_link and dismiss_resource_link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kovra_platform {
class Window;
class Page;
}  // namespace kovra_platform

namespace kovra_desktop::resource_links {

inline constexpr std::string_view kScheme = "kovradesktop";
inline constexpr std::size_t kMaxWaiting = 8;
inline constexpr std::size_t kMaxBytes = 3 * 1024 * 1024;
inline constexpr std::string_view kAvailableEvent = "resource-import-available";

struct PendingLink {
  std::uint64_t id = 0;
  std::string url;  // canonical form
  bool operator==(const PendingLink&) const = default;
};

nlohmann::ordered_json to_json(const PendingLink& link);

class ResourceLinks {
 public:
  // Queues the link when it is acceptable and returns true; every refusal
  // (too long, queue full, not an import link, already waiting) is silent.
  bool offer(std::string_view text);
  // The oldest waiting link.
  std::optional<PendingLink> front() const;
  // Removes the oldest link when it has this id; anything else changes nothing.
  void dismiss(std::uint64_t id);
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::deque<PendingLink> queue_;
  std::uint64_t last_id_ = 0;
};

// Offers one link; when it is queued, brings the window to the front and
// tells the page (both best effort).
void receive(ResourceLinks& links, kovra_platform::Window* window, kovra_platform::Page* page,
             std::string_view text);

// Show, restore and focus, each failure ignored.
void bring_to_front(kovra_platform::Window* window);

}  // namespace kovra_desktop::resource_links
