#include "desktop/resource_links.h"

#include "core/net/url.h"
#include "platform/shell.h"

namespace kovra_desktop::resource_links {

nlohmann::ordered_json to_json(const PendingLink& link) {
  return nlohmann::ordered_json::object({{"id", link.id}, {"url", link.url}});
}

namespace {

// The canonical text of an import link, or nullopt when the text is not one.
std::optional<std::string> canonical_import_link(std::string_view text) {
  auto parsed = kovra_core::url::Url::parse(text);
  if (!parsed) return std::nullopt;
  const kovra_core::url::Url& url = *parsed;
  // The host is compared as written: a non-special scheme keeps its case, so
  // "V1" is refused. The query is not examined.
  if (url.scheme() != kScheme || url.hostname() != "v1" || url.has_opaque_path() ||
      url.pathname() != "/import" || !url.username().empty() || !url.password().empty() ||
      url.port_number().has_value() || url.fragment().has_value()) {
    return std::nullopt;
  }
  return url.href();
}

}  // namespace

bool ResourceLinks::offer(std::string_view text) {
  std::lock_guard lock(m_);
  std::size_t waiting_bytes = 0;
  for (const PendingLink& link : queue_) waiting_bytes += link.url.size();
  if (text.size() > kMaxBytes || queue_.size() >= kMaxWaiting ||
      text.size() + waiting_bytes > kMaxBytes) {
    return false;
  }
  std::optional<std::string> url = canonical_import_link(text);
  if (!url) return false;
  // Canonicalisation percent-encodes and can make the text several times
  // longer: the stored form must fit the limits too.
  if (url->size() > kMaxBytes || url->size() + waiting_bytes > kMaxBytes) return false;
  for (const PendingLink& link : queue_)
    if (link.url == *url) return false;
  queue_.push_back({++last_id_, std::move(*url)});
  return true;
}

std::optional<PendingLink> ResourceLinks::front() const {
  std::lock_guard lock(m_);
  if (queue_.empty()) return std::nullopt;
  return queue_.front();
}

void ResourceLinks::dismiss(std::uint64_t id) {
  std::lock_guard lock(m_);
  if (!queue_.empty() && queue_.front().id == id) queue_.pop_front();
}

std::size_t ResourceLinks::size() const {
  std::lock_guard lock(m_);
  return queue_.size();
}

void bring_to_front(kovra_platform::Window* window) {
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->focus();
}

void receive(ResourceLinks& links, kovra_platform::Window* window, kovra_platform::Page* page,
             std::string_view text) {
  if (!links.offer(text)) return;
  bring_to_front(window);
  if (page) page->emit(kAvailableEvent, nullptr);
}

}  // namespace kovra_desktop::resource_links
