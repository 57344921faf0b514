#include "app/written_keys.h"

#include <algorithm>
#include <mutex>

#include "core/formats/json.h"

namespace kovra_app::written_keys {

namespace {

using kovra_core::json::Json;

// One read-modify-write of the record at a time within the process.
std::mutex& record_lock() {
  static std::mutex m;
  return m;
}

std::string without_trailing_slash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

void add(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

Written parse(std::string_view text) {
  Written out;
  auto doc = kovra_core::json::parse(text);
  if (!doc.ok() || !doc->value().is_object()) return out;
  const Json& root = doc->value();
  for (const auto& [name, list] : {std::pair{"keys", &out.keys}, std::pair{"urls", &out.urls}}) {
    const auto it = root.find(name);
    if (it == root.end() || !it->is_array()) continue;
    for (const Json& v : *it) {
      if (v.is_string()) add(*list, v.get<std::string>());
    }
  }
  return out;
}

Result<std::string> print(const Written& written) {
  Json root = Json::object();
  root["keys"] = written.keys;
  root["urls"] = written.urls;
  return kovra_core::json::to_compact(root);
}

namespace {

Result<Written> recall_locked(const kovra_core::vault::Vault& vault) {
  const auto stored = KOVRA_TRY(vault.get(kEntry));
  if (!stored) return Written{};
  return parse(stored->view());
}

Result<void> keep_locked(const kovra_core::vault::Vault& vault, const Written& written) {
  if (written.keys.empty() && written.urls.empty()) return vault.remove(kEntry);
  const std::string text = KOVRA_TRY(print(written));
  return vault.set(kEntry, text);
}

}  // namespace

Result<void> remember(const kovra_core::vault::Vault& vault, std::string_view key,
                      std::string_view url) {
  const bool key_counts = key.size() >= kShortestKey && key.find('\n') == std::string_view::npos;
  const std::string route = without_trailing_slash(url);
  if (!key_counts && route.empty()) return {};
  const std::lock_guard guard(record_lock());
  Written written = KOVRA_TRY(recall_locked(vault));
  const Written before = written;
  if (key_counts) add(written.keys, std::string(key));
  if (!route.empty()) add(written.urls, route);
  if (written.keys == before.keys && written.urls == before.urls) return {};
  return keep_locked(vault, written);
}

Result<Written> recall(const kovra_core::vault::Vault& vault) {
  const std::lock_guard guard(record_lock());
  return recall_locked(vault);
}

Result<void> keep(const kovra_core::vault::Vault& vault, const Written& written) {
  const std::lock_guard guard(record_lock());
  return keep_locked(vault, written);
}

bool routes_to(std::string_view text, const std::vector<std::string>& urls) {
  return std::any_of(urls.begin(), urls.end(), [&](const std::string& url) {
    return !url.empty() && text.find(url) != std::string_view::npos;
  });
}

}  // namespace kovra_app::written_keys
